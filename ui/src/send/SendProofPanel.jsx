// The inspector's Send proof panel: the title and description that go into the package, the button, and
// the result with the unlock link, the password, the large-file note and the cover sheet line. An export
// without a link (a build without a viewer page) shows the password alone and says why once.
import { useState } from 'react';
import { errorText } from '../bridge/invoke.js';
import { copyText } from '../frame/AssetInspector.jsx';
import { NO_VIEWER_PAGE_TEXT, PROOF_NOT_SAVED_TEXT, largeFileNote, saveCoverSheet, sendProof } from './sendProof.js';

const SHARED_NOTE =
  'The Send Proof file carries the file itself, your title (or the file name, if you leave the title blank), your description, and its Kestrel time and account ID. Anyone you send it to sees these on the check page. Any location or other details your camera saved inside the file go along too. Review what you share.';

const stored = (value) => (typeof value === 'string' ? value : '');

function CopyButton({ value, what, copied, onCopied }) {
  const copy = () => copyText(value).then(() => onCopied(what), () => {});
  const label = what === 'link' ? 'Link' : 'Password';
  return <button type="button" onClick={copy}>{copied === what ? `${label} copied` : `Copy ${label.toLowerCase()}`}</button>;
}

function ProofResult({ result, coverLine }) {
  const [copied, setCopied] = useState(null);
  const link = typeof result.link === 'string' && result.link ? result.link : null;
  return (
    <div className="send-result" role="status">
      <p>Proof saved to {result.path}. Signed by {result.ownerAddress}.</p>
      {link ? (
        <>
          <p className="send-label">Unlock link. Send it with the file.</p>
          <code className="send-value">{link}</code>
        </>
      ) : null}
      <p className="send-label">Password. Paste this into the Viewer. It opens the file.</p>
      <code className="send-value">{result.unlockKey}</code>
      <div className="send-copies">
        {link ? <CopyButton value={link} what="link" copied={copied} onCopied={setCopied} /> : null}
        <CopyButton value={result.unlockKey} what="password" copied={copied} onCopied={setCopied} />
      </div>
      {link ? null : <p className="send-note">{NO_VIEWER_PAGE_TEXT}</p>}
      {link && result.opensInBrowser === false ? <p className="send-note">{largeFileNote()}</p> : null}
      {coverLine ? <p className="send-note">{coverLine}</p> : null}
      {result.note ? <p className="send-note">{result.note}</p> : null}
    </div>
  );
}

// Keyed by the asset, so every selection starts with fresh fields and no result.
export function SendProofPanel({ asset }) {
  const [title, setTitle] = useState(stored(asset?.title));
  const [description, setDescription] = useState(stored(asset?.description));
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [result, setResult] = useState(null);
  const [coverLine, setCoverLine] = useState(null);
  const [attempt, setAttempt] = useState(0);
  const disabled = busy || !asset;

  const send = async () => {
    setError(null);
    setResult(null);
    setCoverLine(null);
    setAttempt((n) => n + 1);
    setBusy(true);
    let exported = null;
    try {
      exported = await sendProof({ asset, title, description });
    } catch (failure) {
      setError(errorText(failure, PROOF_NOT_SAVED_TEXT));
    } finally {
      setBusy(false);
    }
    if (!exported) return;
    setResult(exported);
    setCoverLine(await saveCoverSheet(asset.id));
  };

  return (
    <section className="send-proof" aria-labelledby="send-proof-heading">
      <h3 id="send-proof-heading" className="visually-hidden">Send proof</h3>
      <label className="send-field">
        <span>Title</span>
        <input
          aria-label="Send Proof title"
          maxLength={80}
          value={title}
          disabled={disabled}
          onChange={(event) => setTitle(event.target.value)}
        />
      </label>
      <label className="send-field">
        <span>Description</span>
        <textarea
          aria-label="Send Proof description"
          rows={3}
          maxLength={280}
          value={description}
          disabled={disabled}
          onChange={(event) => setDescription(event.target.value)}
        />
      </label>
      <p className="send-note">{SHARED_NOTE}</p>
      <button type="button" className="primary" disabled={disabled} onClick={send}>
        {busy ? 'Kestreling proof…' : 'Send proof'}
      </button>
      {error ? <p className="alert" role="alert">{error}</p> : null}
      {result ? <ProofResult key={attempt} result={result} coverLine={coverLine} /> : null}
    </section>
  );
}
