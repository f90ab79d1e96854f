// The certificate sheet of the selected asset, on archival or obsidian paper; "?asset=<id>" in the
// address selects that asset when the page opens and whenever it changes.
import { useEffect } from 'react';
import { useSearchParams } from 'react-router';
import { displayName, utcText } from '../assets/assetText.js';
import { FileTile } from '../assets/FileTile.jsx';
import { BrandLockup } from '../brand/BrandLockup.jsx';
import { useWorkspace } from '../workspace/Workspace.jsx';
import { CLOSING_SENTENCE } from './certificatePdf.js';
import './certificate.css';

export const NO_ASSET_TEXT = 'Kestrel a package to print its certificate.';
export const NOT_ANCHORED_TEXT = 'Not anchored. The digest remains in this Archive.';

function collectionName(snapshot, asset) {
  return snapshot.collections.find((collection) => collection.id === asset.collectionId)?.name || 'Archive';
}

function SheetRows({ rows }) {
  return (
    <dl className="sheet-rows">
      {rows.map(([label, value]) => (
        <div key={label}>
          <dt>{label}</dt>
          <dd>{value}</dd>
        </div>
      ))}
    </dl>
  );
}

function CertificateSheet({ asset, snapshot, paper }) {
  const description = typeof asset.description === 'string' ? asset.description.trim() : '';
  const collection = collectionName(snapshot, asset);
  const anchor = typeof asset.anchorReference === 'string' ? asset.anchorReference.trim() : '';
  return (
    <article className={`certificate-sheet paper-${paper === 'obsidian' ? 'obsidian' : 'archival'}`} aria-label="Certificate">
      <header className="certificate-head">
        <BrandLockup size="sheet" />
        <p className="overline">Certificate of Kestrel</p>
        <h1>{displayName(asset)}</h1>
        {description ? <p className="certificate-description">{description}</p> : null}
      </header>
      <section className="certificate-identity" aria-label="File">
        <FileTile asset={asset} />
        <div>
          <p className="certificate-file">{asset.filename}</p>
          <p className="certificate-id">{asset.id}</p>
          <p>{collection}</p>
        </div>
      </section>
      <section className="certificate-digest" aria-label="SHA-256 Digest">
        <p className="overline">SHA-256 Digest</p>
        <p className="digest">{asset.sha256}</p>
      </section>
      <SheetRows
        rows={[
          ['Kestreled UTC', utcText(asset.sealedAt)],
          ['Collection', collection],
          ['Polygon anchor', anchor || NOT_ANCHORED_TEXT],
        ]}
      />
      <p className="note certificate-closing">{CLOSING_SENTENCE}</p>
    </article>
  );
}

export function CertificateStage() {
  const workspace = useWorkspace();
  const [params] = useSearchParams();
  const wanted = params.get('asset');
  const { select } = workspace;

  useEffect(() => {
    if (wanted) select(wanted);
  }, [wanted, select]);

  const { asset } = workspace;
  return (
    <main className="certificate-stage" data-page="Certificate">
      {asset ? (
        <CertificateSheet asset={asset} snapshot={workspace.snapshot} paper={workspace.paper} />
      ) : (
        <p className="note certificate-empty">{NO_ASSET_TEXT}</p>
      )}
    </main>
  );
}
