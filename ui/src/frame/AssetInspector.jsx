// The inspector of the selected asset in the Archive section: its preview, names, busy lines, tags, the
// key-value list and its actions.
import { Link } from 'react-router';
import { FileTile } from '../assets/FileTile.jsx';
import { displayName, isTxHash, sizeText, utcText } from '../assets/assetText.js';
import { assetMovePercent, assetMoveText } from '../workspace/moveText.js';
import {
  NOT_READY_TEXT, PLAYABLE_KINDS, SHOWN_KINDS, openSealedFile, scrollViewerIntoView, startPlayer,
} from './frameActions.js';
import { BusyLine } from './BusyLine.jsx';
import { KeyValueList } from './KeyValueList.jsx';
import { certificateLink, packageId, proofStudioLink, unlockingLine } from './frameText.js';
import { useFrame } from './frameContext.js';
import { TagsPanel } from './TagsPanel.jsx';
import { SendProofPanel } from '../send/SendProofPanel.jsx';

export const DIGEST_COPIED_TEXT = 'Digest copied.';
export const DIGEST_NOT_COPIED_TEXT = 'The digest could not be copied.';
const DOCUMENT_KINDS = new Set(['pdf', 'document']);

function Viewer({ asset, url }) {
  const kind = asset.mediaKind;
  let content = <FileTile asset={asset} />;
  if (url && kind === 'image') content = <img id="inspector-photo" src={url} alt={displayName(asset)} />;
  else if (url && kind === 'video') {
    content = (
      <video id="inspector-player" src={url} poster={asset.thumbnailDataUrl || undefined} controls preload="metadata" playsInline />
    );
  } else if (url && kind === 'audio') content = <audio id="inspector-player" src={url} controls />;
  else if (url && kind === 'pdf') content = <iframe src={url} title={asset.filename} />;
  else if (url && kind === 'document') content = <iframe src={url} title={asset.filename} sandbox="" />;
  return <div id="inspector-viewer" className="inspector-viewer">{content}</div>;
}

function MoveLine({ entry }) {
  const percent = assetMovePercent(entry);
  return (
    <BusyLine>
      {assetMoveText(entry)}
      {percent === null ? null : ` · ${percent}%`}
      {percent === null ? null : <progress max="100" value={percent} aria-hidden="true" />}
    </BusyLine>
  );
}

// The clipboard API where the web view grants it, else the older copy command on a hidden field.
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch {
    const focused = document.activeElement;
    const field = document.createElement('textarea');
    field.value = text;
    field.setAttribute('readonly', '');
    field.style.cssText = 'position: fixed; opacity: 0;';
    document.body.appendChild(field);
    field.select();
    const copied = document.execCommand('copy');
    field.remove();
    focused?.focus?.();
    if (!copied) throw new Error(DIGEST_NOT_COPIED_TEXT);
  }
}

function KeyValues({ asset, archiveName, collectionName, note }) {
  const workspace = useFrame().workspace;
  const copyDigest = () =>
    copyText(asset.sha256 ?? '').then(
      () => workspace.setNotice(DIGEST_COPIED_TEXT),
      () => workspace.setNotice(DIGEST_NOT_COPIED_TEXT, 'error'),
    );
  const rows = [
    ['Package ID', <code key="id">{packageId(asset)}</code>],
    [
      'SHA-256 Digest',
      <span key="digest" className="digest">
        <code>{asset.sha256}</code>
        <button type="button" onClick={copyDigest}>Copy</button>
      </span>,
    ],
    ['Kestreled UTC', utcText(asset.sealedAt)],
    ['Archive', archiveName ?? collectionName ?? ''],
    ['Media Specs', asset.mediaKind],
    ['Storage Path', 'Libraries on this computer'],
  ];
  if (asset.phoneAnchorClaim) rows.push(['Phone anchor claim', `Unverified ${asset.phoneAnchorClaim}`]);
  if (isTxHash(asset.anchorReference)) rows.push(['Anchor', asset.anchorReference.trim()]);
  const reason = typeof note?.reason === 'string' ? note.reason.trim() : '';
  if (reason) rows.push(['Anchor note', reason]);
  return <KeyValueList rows={rows} />;
}

function mainLabel(asset, loading, opening) {
  if (opening) return 'Opening…';
  if (PLAYABLE_KINDS.has(asset.mediaKind)) return loading ? 'Unlocking to play…' : 'Play';
  return 'View';
}

function MainButton({ asset }) {
  const { workspace, openingId, setOpening } = useFrame();
  const kind = asset.mediaKind;
  const loading = workspace.previewStatus === 'loading';
  const opening = openingId === asset.id;
  const disabled = opening || (loading && (PLAYABLE_KINDS.has(kind) || kind === 'image'));
  const press = () => {
    if (PLAYABLE_KINDS.has(kind)) {
      if (!startPlayer()) workspace.setNotice(workspace.previewError || NOT_READY_TEXT, workspace.previewError ? 'error' : 'info');
    } else if (SHOWN_KINDS.has(kind)) scrollViewerIntoView();
    else openSealedFile(asset, { setOpening, setNotice: workspace.setNotice });
  };
  return (
    <button type="button" className="primary" disabled={disabled} onClick={press}>
      {mainLabel(asset, loading, opening)}
    </button>
  );
}

export function AssetInspector({ asset }) {
  const { workspace, openingId, setOpening } = useFrame();
  const { snapshot } = workspace;
  const archive = snapshot.archives.find((a) => a.id === asset.archiveId);
  const collection = snapshot.collections.find((c) => c.id === asset.collectionId);
  const title = typeof asset.title === 'string' ? asset.title.trim() : '';
  const description = typeof asset.description === 'string' ? asset.description.trim() : '';
  const move = workspace.moves?.[asset.id];
  const opening = openingId === asset.id;

  return (
    <div className="asset-inspector">
      <Viewer asset={asset} url={workspace.previewStatus === 'ready' ? workspace.previewUrl : null} />
      <h3 className="inspector-name">{displayName(asset)}</h3>
      {title ? <p className="inspector-filename">{asset.filename}</p> : null}
      <p className="inspector-meta">{collection?.name || 'Archive'} · {sizeText(asset.byteSize)}</p>
      {description ? <p className="inspector-description">{description}</p> : null}
      {move ? <MoveLine entry={move} /> : null}
      {workspace.previewStatus === 'loading' ? <BusyLine>{unlockingLine(asset)}</BusyLine> : null}
      {workspace.previewStatus === 'failed' ? <p className="alert" role="alert">{workspace.previewError}</p> : null}
      <div className="inspector-buttons">
        <button type="button" onClick={() => workspace.requestCaption(asset.id)}>Add title &amp; description</button>
        {DOCUMENT_KINDS.has(asset.mediaKind) ? (
          <button type="button" disabled={opening} onClick={() => openSealedFile(asset, { setOpening, setNotice: workspace.setNotice })}>
            {opening ? 'Opening…' : 'Open file'}
          </button>
        ) : null}
      </div>
      <TagsPanel key={asset.id} asset={asset} />
      <KeyValues
        asset={asset}
        archiveName={archive?.name}
        collectionName={collection?.name}
        note={workspace.anchorNotes?.[asset.id]}
      />
      <div className="inspector-actions">
        <MainButton asset={asset} />
        <Link to={certificateLink(asset)}>Open Certificate</Link>
      </div>
      <SendProofPanel key={`send-${asset.id}`} asset={asset} />
      <div className="inspector-actions">
        <Link to={proofStudioLink(asset)}>Verify in Proof Studio</Link>
      </div>
    </div>
  );
}
