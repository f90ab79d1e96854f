// The verdict of the last comparison: the chip, the two previews when the files differ, the hex rows,
// both digests and the count line.
import { utcText } from '../assets/assetText.js';
import { comparisonLine, hexRows } from './proofText.js';

const NO_PREVIEW_TEXT = 'No preview for this kind of file. The digest table below still compares the bytes.';

function PanePreview({ kind, url, poster, label, original }) {
  if (url && kind === 'video') {
    return <video src={url} poster={original ? poster || undefined : undefined} controls preload="metadata" playsInline aria-label={label} />;
  }
  if (url && kind === 'audio') return <audio src={url} controls aria-label={label} />;
  if (url && kind === 'image') return <img src={url} alt={label} />;
  // Other kinds have no player: the original pane shows the asset's thumbnail instead.
  if (url && original && poster) return <img src={poster} alt={label} />;
  return <p className="note">{NO_PREVIEW_TEXT}</p>;
}

function Panes({ result, base, suspectName }) {
  const kind = base?.mediaKind ?? result.mediaKind;
  const poster = base?.thumbnailDataUrl ?? null;
  const suspect = result.suspectName || suspectName || 'Suspect';
  return (
    <div className="proof-panes">
      <figure className="proof-pane">
        <figcaption><span className="overline">Kestreled original</span> {result.filename}</figcaption>
        <PanePreview kind={kind} url={result.originalPreview} poster={poster} label={`Kestreled original ${result.filename}`} original />
      </figure>
      <figure className="proof-pane">
        <figcaption><span className="overline">Suspect file</span> {suspect}</figcaption>
        <PanePreview kind={kind} url={result.suspectPreview} label={`Suspect file ${suspect}`} />
      </figure>
    </div>
  );
}

function HexTable({ result }) {
  return (
    <table className="proof-hex">
      <thead>
        <tr><th scope="col">Offset</th><th scope="col">Kestreled original</th><th scope="col">Suspect file</th><th scope="col">State</th></tr>
      </thead>
      <tbody>
        {hexRows(result.expected, result.actual).map((row) => (
          <tr key={row.offset} className={row.match ? 'hex-match' : 'hex-mismatch'}>
            <th scope="row">{row.offset}</th>
            <td><code>{row.recorded}</code></td>
            <td><code>{row.computed}</code></td>
            <td>{row.match ? 'MATCH' : 'MISMATCH'}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

export function ComparisonResult({ result, base, suspectName }) {
  return (
    <section className="proof-result" aria-labelledby="proof-result-heading">
      <div className="proof-result-head">
        <h2 id="proof-result-heading">Cryptographic comparison</h2>
        {result.match
          ? <span className="chip chip-match">Verified match</span>
          : <span className="chip chip-alert alert">The files differ</span>}
      </div>
      {result.match ? null : <Panes result={result} base={base} suspectName={suspectName} />}
      <HexTable result={result} />
      <h3>Kestreled original digest</h3>
      <p><code className="proof-digest">{result.expected}</code></p>
      <h3>Suspect digest</h3>
      <p><code className="proof-digest">{result.actual}</code></p>
      <p className="proof-count">{comparisonLine(result)}</p>
      <p className="note">{result.filename} · {utcText(result.sealedAt)}</p>
    </section>
  );
}
