// "/login": sign in with a 6-digit code sent by e-mail.
import { useEffect, useRef, useState } from 'react';
import { useLocation, useNavigate, useSearchParams } from 'react-router';
import { BrandLockup } from '../../brand/BrandLockup.jsx';
import { auth, SIGN_IN_UNAVAILABLE_TEXT } from '../../auth/authClient.js';
import { safeNextPath } from '../../auth/safeNextPath.js';
import { recordStep } from '../../funnel/funnel.js';
import { isNetworkError, networkErrorText, withTimeout } from '../../net/network.js';
import { UpdateAvailableButton, UpdateCheckControl } from '../../updates/UpdateControls.jsx';

export const SIGN_IN_LIMIT_MS = 15_000;
const DEFAULT_INFO = 'Email a code, then sign in with that code.';
const ENTER_CODE_TEXT = 'Enter the 6-digit code from your email.';
const LINK_NOT_CONFIRMED_TEXT = 'That sign-in link could not be confirmed. Request a new one.';

function LoginIntro() {
  const [params] = useSearchParams();
  const source = (params.get('src') ?? '').trim().toLowerCase();
  if (source === 'ios' || source === 'android') {
    return (
      <section className="login-intro">
        <p className="eyebrow">Continue on your computer</p>
        <h1>Finish setting up your Local Archive.</h1>
        <p className="lead">Sign in with the email you use in the Kestrelshot app. We'll email you a 6-digit code.</p>
        <p className="small">Next: one download to set up your Local Archive on this computer.</p>
      </section>
    );
  }
  return (
    <section className="login-intro">
      <p className="eyebrow">Welcome from Kestrelshot</p>
      <h1>Sign in to your Archive on this computer.</h1>
      <p className="lead">Preserve the original. Prove it hasn't changed. Send your photo or video with proof the recipient can verify.</p>
      <p className="lead">Use the same email as your Kestrelshot app. We'll email you a 6-digit code. Then add a photo or video, view it, and send a proof.</p>
    </section>
  );
}

function AuthError() {
  const [params] = useSearchParams();
  if (params.get('error') !== 'auth') return null;
  return <p className="alert" role="alert">{LINK_NOT_CONFIRMED_TEXT}</p>;
}

const offline = () => typeof navigator !== 'undefined' && navigator.onLine === false;
// What an offline web view fails with before any request is made (its text picks the offline sentence).
const OFFLINE_FAILURE = new Error('offline');

// The text for a failed request: the network sentences, a raised error's message, or the fallback.
function failureText(failure) {
  if (isNetworkError(failure)) return networkErrorText(failure);
  if (failure instanceof Error && failure.message) return failure.message;
  return SIGN_IN_UNAVAILABLE_TEXT;
}

function LoginForm() {
  const [email, setEmail] = useState('');
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(null);
  const [codeSent, setCodeSent] = useState(false);
  const [error, setError] = useState(null);
  const [retry, setRetry] = useState(null);
  const [info, setInfo] = useState(DEFAULT_INFO);
  const emailField = useRef(null);
  const codeField = useRef(null);
  const navigate = useNavigate();
  const location = useLocation();
  const [params] = useSearchParams();

  useEffect(() => {
    recordStep('sign_in_started');
  }, []);

  const reset = () => {
    setError(null);
    setInfo(null);
    setRetry(null);
  };
  const fail = (failure, step) => {
    setError(failureText(failure));
    if (isNetworkError(failure)) setRetry(step);
  };
  const address = () => email.trim().toLowerCase();

  async function sendCode() {
    reset();
    if (!emailField.current.reportValidity()) return;
    if (offline()) {
      fail(OFFLINE_FAILURE, 'send');
      return;
    }
    setBusy('send');
    try {
      const signIn = auth();
      signIn.allowAuthWrites();
      const { error: refused } = await withTimeout(signIn.createClient().signInWithOtp(address()), SIGN_IN_LIMIT_MS);
      if (refused) {
        if (isNetworkError(refused)) fail(refused, 'send');
        else setError(refused.message);
        return;
      }
      setCodeSent(true);
      recordStep('code_sent');
      setInfo(ENTER_CODE_TEXT);
      setTimeout(() => codeField.current?.focus(), 0);
    } catch (failure) {
      fail(failure, 'send');
    } finally {
      setBusy(null);
    }
  }

  async function verifyCode() {
    reset();
    const digits = code.replace(/\s+/g, '');
    if (!/^\d{6}$/.test(digits)) {
      setError(ENTER_CODE_TEXT);
      return;
    }
    if (offline()) {
      fail(OFFLINE_FAILURE, 'verify');
      return;
    }
    setBusy('verify');
    try {
      const signIn = auth();
      signIn.allowAuthWrites();
      const { error: refused } = await withTimeout(signIn.createClient().verifyOtp(address(), digits), SIGN_IN_LIMIT_MS);
      if (refused) {
        if (isNetworkError(refused)) fail(refused, 'verify');
        else setError(refused.message);
        return;
      }
      signIn.finishSignIn();
      recordStep('signed_in');
      navigate(safeNextPath(params.get('next') ?? undefined, location.hash), { replace: true });
    } catch (failure) {
      fail(failure, 'verify');
    } finally {
      setBusy(null);
    }
  }

  const submit = (event) => {
    event.preventDefault();
    if (codeSent) verifyCode();
    else sendCode();
  };

  return (
    <form className="login-form" onSubmit={submit}>
      <div className="field">
        <label htmlFor="login-email">EMAIL</label>
        <span className="field-row">
          <input
            id="login-email"
            ref={emailField}
            type="email"
            name="email"
            required
            autoComplete="email"
            value={email}
            onChange={(event) => setEmail(event.target.value)}
          />
          <button type="button" onClick={sendCode} disabled={busy !== null}>
            {busy === 'send' ? 'Sending…' : 'Email a code'}
          </button>
        </span>
      </div>
      <div className="field">
        <label htmlFor="login-code">CODE</label>
        <span className="field-row">
          <input
            id="login-code"
            ref={codeField}
            type="text"
            name="code"
            inputMode="numeric"
            required={codeSent}
            autoComplete="one-time-code"
            spellCheck={false}
            value={code}
            onChange={(event) => setCode(event.target.value)}
          />
          <button type="submit" disabled={busy !== null || !codeSent}>
            {busy === 'verify' ? 'Signing in…' : 'Sign in'}
          </button>
        </span>
      </div>
      <div className="status-area" role="status" aria-live="polite">
        {error ? <p className="alert" role="alert">{error}</p> : null}
        {retry ? (
          <button type="button" onClick={() => (retry === 'send' ? sendCode() : verifyCode())} disabled={busy !== null}>
            Retry
          </button>
        ) : null}
        {info ? <p className="info">{info}</p> : null}
      </div>
      <UpdateCheckControl />
    </form>
  );
}

// The way out of the sign-in page: back to the page the person came from in this window, or to the
// home page when the window opened here.
function BackLink() {
  const location = useLocation();
  const navigate = useNavigate();
  const cameFromAPage = location.key !== 'default';
  return (
    <button type="button" className="quiet-link login-back" onClick={() => (cameFromAPage ? navigate(-1) : navigate('/home'))}>
      ← Back
    </button>
  );
}

export function LoginPage() {
  return (
    <main className="login-page">
      <header className="first-run-header">
        <BrandLockup />
        <div className="header-end">
          <BackLink />
          <UpdateAvailableButton />
          <span>KestrelVault · Desktop</span>
        </div>
      </header>
      <div className="login-columns">
        <div className="login-left">
          <LoginIntro />
          <AuthError />
          <LoginForm />
          <p className="note">No password needed. The code expires after a few minutes.</p>
        </div>
        <div className="login-right">
          <img src="/reading-room/shield-full.svg" alt="" aria-hidden="true" width="240" height="300" />
        </div>
      </div>
    </main>
  );
}
