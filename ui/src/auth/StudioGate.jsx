// The start gate: reads the session before the page shows; a person who signed out on purpose goes to
// the sign-in page, and an unreachable backend then gets the offline screen with "Retry".
import { useCallback, useEffect, useRef, useState } from 'react';
import { useNavigate } from 'react-router';
import { recordStep } from '../funnel/funnel.js';
import { isNetworkError, networkErrorText, withTimeout } from '../net/network.js';
import { auth } from './authClient.js';

export const SESSION_READ_LIMIT_MS = 12_000;

export function StudioGate({ children }) {
  const [gate, setGate] = useState({ phase: 'checking', message: null });
  const navigate = useNavigate();
  const latest = useRef(0);

  const check = useCallback(() => {
    const mine = ++latest.current;
    const signIn = auth();
    const flagged = signIn.signOutFlagSet();
    const read = Promise.resolve().then(() => signIn.readSession());
    withTimeout(read, SESSION_READ_LIMIT_MS).then(
      (session) => {
        if (mine !== latest.current) return;
        if (!session && flagged) navigate('/login', { replace: true });
        else setGate({ phase: 'open', message: null });
      },
      (failure) => {
        if (mine !== latest.current) return;
        if (!flagged) setGate({ phase: 'open', message: null });
        else if (isNetworkError(failure)) setGate({ phase: 'offline', message: networkErrorText(failure) });
        else navigate('/login', { replace: true });
      },
    );
  }, [navigate]);

  useEffect(() => {
    recordStep('first_launch');
    check();
    return () => {
      latest.current += 1;
    };
  }, [check]);

  if (gate.phase === 'open') return children;
  if (gate.phase === 'offline') {
    const retry = () => {
      setGate({ phase: 'checking', message: null });
      check();
    };
    return (
      <main className="offline-screen">
        <h1>Can't reach KestrelVault</h1>
        <div className="alert-block" role="alert">
          <p>{gate.message}</p>
          <button type="button" onClick={retry}>Retry</button>
        </div>
      </main>
    );
  }
  return null;
}
