// The right-hand inspector: a header naming the section, then the selected asset (Archive section), a
// guide when nothing is selected, the asset on the certificate sheet, or the last proof comparison.
import { Link, useNavigate } from 'react-router';
import { countText, statusLabel } from '../assets/assetText.js';
import { SaveCertificateButton } from '../certificate/SaveCertificateButton.jsx';
import { AssetInspector } from './AssetInspector.jsx';
import { certificateLink, kvxproofName, matchingHexCount, packageId, plural } from './frameText.js';
import { useFrame } from './frameContext.js';
import { KeyValueList } from './KeyValueList.jsx';
import { libraryEntry } from './libraryTree.js';
import { NoticeLine } from './NoticeLine.jsx';

const ALL = 'all';
const OVERLINES = { certificate: 'Certificate', proof: 'Proof', archive: 'Package Inspector' };

function headerChip(section, workspace) {
  if (section === 'proof') {
    if (!workspace.proofResult) return null;
    return workspace.proofResult.match ? 'Verified' : 'Mismatch';
  }
  const asset = workspace.asset;
  return asset ? statusLabel(asset, workspace.anchorNotes?.[asset.id]) : null;
}

function ArchiveGuide({ workspace }) {
  const navigate = useNavigate();
  const { snapshot } = workspace;
  if (workspace.archiveId !== ALL) {
    const archive = snapshot.archives.find((a) => a.id === workspace.archiveId);
    const files = snapshot.assets.filter((asset) => asset.archiveId === workspace.archiveId).length;
    return (
      <div className="inspector-guide">
        <p className="overline">Archive</p>
        <h3>{archive?.name ?? 'Archive'}</h3>
        <p>{plural(files, 'file', 'files')}</p>
        <p className="note">
          {files === 0
            ? 'Add a photo or video. Then press View or Play.'
            : 'Click a file, then press View or Play. You can Kestrel it and send a proof from here.'}
        </p>
      </div>
    );
  }
  if (workspace.libraryId !== ALL) {
    const library = libraryEntry(snapshot, workspace.libraryId);
    const archives = library?.archives ?? [];
    const files = archives.reduce((sum, archive) => sum + archive.count, 0);
    return (
      <div className="inspector-guide">
        <p className="overline">Library</p>
        <h3>{library?.name || 'Library'}</h3>
        <p>{plural(archives.length, 'Archive', 'Archives')} · {plural(files, 'file', 'files')}</p>
        <p className="note">Pick an Archive to open its files.</p>
        <div className="guide-archives">
          {archives.map((archive) => (
            <button
              key={archive.id}
              type="button"
              onClick={() => {
                workspace.setArchive(archive.id);
                navigate(`/archive?archive=${encodeURIComponent(archive.id)}`);
              }}
            >
              {archive.name} <span className="count">{countText(archive.count)}</span>
            </button>
          ))}
        </div>
      </div>
    );
  }
  return (
    <div className="inspector-guide">
      <h3>Nothing selected</h3>
      <p className="note">Pick a library on the left, then an Archive. Click a file to inspect it here.</p>
    </div>
  );
}

function CertificateSection({ workspace }) {
  const current = workspace.asset;
  return (
    <div className="certificate-inspector">
      <h3 id="sheet-assets">Asset on the sheet</h3>
      <ul className="sheet-assets" aria-labelledby="sheet-assets">
        {workspace.snapshot.assets.map((asset) => (
          <li key={asset.id}>
            <button
              type="button"
              aria-current={current?.id === asset.id ? 'true' : undefined}
              onClick={() => workspace.select(asset.id)}
            >
              <span>{asset.filename}</span>
              <span className="small">{packageId(asset)} · {statusLabel(asset, workspace.anchorNotes?.[asset.id])}</span>
            </button>
          </li>
        ))}
      </ul>
      <p className="note">The sheet is the record of the digest. Printing does not re-Kestrel the file.</p>
      <NoticeLine workspace={workspace} />
      <SaveCertificateButton workspace={workspace} />
    </div>
  );
}

function ProofSection({ workspace }) {
  const result = workspace.proofResult;
  let verdict = 'Awaiting a file';
  let note = 'Open an Archive, pick a Kestreled file, then choose a suspect.';
  if (result?.match) {
    verdict = 'Verified match';
    note = 'The Kestreled original and the suspect file have the same SHA-256 digest.';
  } else if (result) {
    verdict = 'The files differ';
    note = 'The Kestreled original and the suspect file do not match. This check is tamper-evident. It does not speak for the scene.';
  }
  const same = result ? matchingHexCount(result.expected, result.actual) : null;
  return (
    <div className="proof-inspector">
      <h3 className={result && !result.match ? 'alert' : undefined}>{verdict}</h3>
      <p className="note">{note}</p>
      {result ? (
        <KeyValueList
          rows={[
            ['Package', packageId(workspace.asset)],
            ['Hex', same === null ? '—' : `${same} / 64`],
            ['File', result.filename],
            ['Kestrel', kvxproofName(result.filename)],
          ]}
        />
      ) : null}
      <Link to={certificateLink(workspace.asset)}>Open Certificate</Link>
    </div>
  );
}

export function Inspector({ section }) {
  const { workspace } = useFrame();
  const chip = headerChip(section, workspace);
  let body;
  if (section === 'certificate') body = <CertificateSection workspace={workspace} />;
  else if (section === 'proof') body = <ProofSection workspace={workspace} />;
  else if (workspace.asset) body = <AssetInspector asset={workspace.asset} />;
  else body = <ArchiveGuide workspace={workspace} />;
  return (
    <aside className="frame-inspector" aria-label="Inspector">
      <div className="inspector-head">
        <p className="overline">{OVERLINES[section]}</p>
        {chip ? <span className="chip">{chip}</span> : null}
      </div>
      {body}
    </aside>
  );
}
