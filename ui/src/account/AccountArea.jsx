// The account area at the foot of the rail: the signing key with its replacement, the signed-in e-mail
// with sign in or out, and the update check.
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { auth } from '../auth/authClient.js';
import { registerDevice } from '../auth/records.js';
import { thisComputer } from '../bridge/desktop.js';
import { invokeCommand } from '../bridge/invoke.js';
import { pageRaisedText } from '../frame/frameText.js';
import { UpdateCheckControl } from '../updates/UpdateControls.jsx';
import {
  KEY_NOT_REPLACED_TEXT, KEY_REPLACED_TEXT, KEY_UNAVAILABLE_TEXT, SIGNING_KEY_CHANGED_EVENT, keyLine,
} from './accountText.js';

const raisedMessage = (failure) => (failure instanceof Error && failure.message.trim() ? failure.message : null);

function SigningKey() {
  const place = thisComputer();
  const [key, setKey] = useState({ line: KEY_UNAVAILABLE_TEXT, error: null });
  const [replacing, setReplacing] = useState(false);
  const [outcome, setOutcome] = useState(null);

  // Read when shown and again whenever a page says the key may have changed; the last read wins.
  useEffect(() => {
    let reads = 0;
    let live = true;
    const read = () => {
      const current = ++reads;
      const fresh = () => live && current === reads;
      invokeCommand('signing_key_status', {}).then(
        (status) => fresh() && setKey({ line: keyLine(status, place), error: null }),
        (failure) => fresh() && setKey({ line: KEY_UNAVAILABLE_TEXT, error: raisedMessage(failure) }),
      );
    };
    read();
    window.addEventListener(SIGNING_KEY_CHANGED_EVENT, read);
    return () => {
      live = false;
      window.removeEventListener(SIGNING_KEY_CHANGED_EVENT, read);
    };
  }, [place]);

  const replace = async () => {
    setReplacing(true);
    setOutcome(null);
    try {
      const replaced = await invokeCommand('replace_signing_key', {});
      if (replaced) {
        setKey({ line: keyLine(replaced, place), error: null });
        registerDevice();
        setOutcome({ text: KEY_REPLACED_TEXT, error: false });
      }
    } catch (failure) {
      setOutcome({ text: pageRaisedText(failure, KEY_NOT_REPLACED_TEXT), error: true });
    } finally {
      setReplacing(false);
    }
  };

  return (
    <section className="account-key" aria-labelledby="account-key-heading">
      <h2 className="rail-heading" id="account-key-heading">Signing key</h2>
      <p className="account-line" role="status">{key.line}</p>
      {key.error ? <p className="alert" role="alert">{key.error}</p> : null}
      <button type="button" disabled={replacing} onClick={replace}>
        {replacing ? 'Replacing…' : 'Replace lost or exposed key'}
      </button>
      {outcome ? (
        <p className={outcome.error ? 'alert' : 'account-note'} role={outcome.error ? 'alert' : 'status'}>{outcome.text}</p>
      ) : null}
    </section>
  );
}

function SignedInUser() {
  const navigate = useNavigate();
  const [email, setEmail] = useState(null);

  useEffect(() => {
    let live = true;
    auth().readSession().then(
      (session) => {
        if (!live || !session?.user) return;
        setEmail(session.user.email ?? '');
        registerDevice();
      },
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);

  const signOut = async () => {
    await auth().signOutEverywhere();
    navigate('/login', { replace: true });
  };

  const signedIn = email !== null;
  return (
    <div className="account-user">
      <p className="account-line">{signedIn ? email : 'Not signed in'}</p>
      {signedIn ? (
        <button type="button" onClick={signOut}>Sign out</button>
      ) : (
        <button type="button" onClick={() => navigate('/login')}>Sign in</button>
      )}
    </div>
  );
}

export function AccountArea() {
  return (
    <div className="account-area">
      <SigningKey />
      <SignedInUser />
      <UpdateCheckControl />
    </div>
  );
}
