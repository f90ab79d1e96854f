// "/welcome": a one-screen readout that the local Archive is set up.
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { auth } from '../auth/authClient.js';
import { registerDevice } from '../auth/records.js';
import { invokeCommand } from '../bridge/invoke.js';
import { FirstRunFrame, markOnboarded } from './FirstRunFrame.jsx';

export function WelcomePage() {
  const [location, setLocation] = useState(null);
  const [email, setEmail] = useState(null);
  const [registered, setRegistered] = useState(false);
  const navigate = useNavigate();

  useEffect(() => {
    let live = true;
    markOnboarded({ always: true });
    invokeCommand('archive_location', {}).then(
      (path) => live && typeof path === 'string' && setLocation(path),
      () => {},
    );
    registerDevice().then((id) => live && setRegistered(Boolean(id)));
    auth().readSession().then((session) => live && setEmail(session?.user?.email ?? null), () => {});
    return () => {
      live = false;
    };
  }, []);

  const rows = [
    ['Archive', 'Local Archive'],
    ['Location', location ?? 'This computer'],
    ['Account', email || 'Signed in'],
    ...(registered ? [['This computer', 'Registered']] : []),
  ];
  return (
    <FirstRunFrame className="welcome-page" headerEnd={<span>KestrelVault</span>}>
      <div className="welcome-columns">
        <section className="welcome-left">
          <span className="check-mark" aria-hidden="true">✓</span>
          <p className="eyebrow">All set</p>
          <h1>Local archive established.</h1>
          <p className="lead">Your Archive is ready. Add a photo or video, view it, then send a proof the recipient can verify.</p>
          <button type="button" className="button-link" onClick={() => navigate('/home')}>Go to my Archive</button>
        </section>
        <dl className="readout">
          {rows.map(([term, value]) => (
            <div key={term} className="readout-row">
              <dt>{term}</dt>
              <dd>{value}</dd>
            </div>
          ))}
        </dl>
      </div>
    </FirstRunFrame>
  );
}
