// Open proof: a received .kvxproof file and its password are checked by the back end, its Polygon date
// stamp is asked again of the anchor relay, and its original can be extracted. The password lives only
// in this panel while the page is shown; it is never stored.
import { useState } from 'react';
import { invokeCommand } from '../bridge/invoke.js';
import { pageRaisedText } from '../frame/frameText.js';
import { recheckDateStamps, signatureAttest } from './proofRows.js';
import { extractUnlockKey, proofRowText } from './proofText.js';

export const CHOOSE_FAILED_TEXT = 'The file could not be chosen.';
const OPEN_FAILED_TEXT = 'The proof could not be opened.';
const EXTRACT_FAILED_TEXT = 'The original could not be extracted.';

export function OpenProofPanel({ invoke = invokeCommand }) {
  const [path, setPath] = useState(null);
  const [password, setPassword] = useState('');
  const [rows, setRows] = useState([]);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const [savedTo, setSavedTo] = useState(null);
  const ready = Boolean(path) && password.trim() !== '';

  async function choose() {
    setError(null);
    try {
      const chosen = await invoke('choose_kvxproof', {});
      if (typeof chosen !== 'string' || !chosen) return;
      setPath(chosen);
      setRows([]);
      setSavedTo(null);
    } catch (failure) {
      setError(pageRaisedText(failure, CHOOSE_FAILED_TEXT));
    }
  }

  async function openAndCheck() {
    setBusy(true);
    setError(null);
    setRows([]);
    try {
      const given = await invoke('verify_kvxproof', { path, unlockKey: password });
      setRows(await recheckDateStamps(given));
    } catch (failure) {
      setError(pageRaisedText(failure, OPEN_FAILED_TEXT));
    } finally {
      setBusy(false);
    }
  }

  async function extract() {
    setBusy(true);
    setError(null);
    setSavedTo(null);
    try {
      const saved = await invoke('extract_kvxproof', { path, unlockKey: password });
      if (typeof saved === 'string' && saved) setSavedTo(saved);
    } catch (failure) {
      setError(pageRaisedText(failure, EXTRACT_FAILED_TEXT));
    } finally {
      setBusy(false);
    }
  }

  return (
    <section className="open-proof" aria-labelledby="open-proof-heading" data-attest={signatureAttest(rows)}>
      <h2 id="open-proof-heading">Open proof</h2>
      <button type="button" onClick={choose}>{path ? 'Choose another .kvxproof' : 'Choose a .kvxproof file'}</button>
      {path ? <p className="proof-path"><code>{path}</code></p> : null}
      <div className="field">
        <label htmlFor="open-proof-password">Password</label>
        <input
          id="open-proof-password"
          type="password"
          autoComplete="off"
          spellCheck={false}
          value={password}
          onChange={(event) => setPassword(extractUnlockKey(event.target.value))}
        />
        <p className="note">Paste the password from Send proof. A whole link works too.</p>
      </div>
      <div className="proof-buttons">
        <button type="button" disabled={!ready || busy} onClick={openAndCheck}>{busy ? 'Checking…' : 'Open and check'}</button>
        {ready ? <button type="button" disabled={busy} onClick={extract}>Extract original</button> : null}
      </div>
      <div className="proof-rows" role="status" aria-live="polite" aria-busy={busy}>
        {rows.length > 0 ? (
          <>
            <ul>
              {rows.map((row, index) => (
                <li key={`${row?.name}-${index}`} className={`proof-row proof-row-${row?.status}`}>{proofRowText(row)}</li>
              ))}
            </ul>
            <p className="note">A passing check confirms this file and its signed record. It does not prove the physical scene was true.</p>
          </>
        ) : null}
        {savedTo ? <p>Original saved to {savedTo}. Drop that file as the suspect to confirm the digest.</p> : null}
      </div>
      {error ? <p className="alert" role="alert">{error}</p> : null}
    </section>
  );
}
