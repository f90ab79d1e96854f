// "/home": the Archive at a glance, the shelf of libraries with their editor, and the newest files.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Link, useNavigate } from 'react-router';
import { auth } from '../auth/authClient.js';
import { FileTile } from '../assets/FileTile.jsx';
import { countText, shortStatus, sizeText } from '../assets/assetText.js';
import { invokeCommand } from '../bridge/invoke.js';
import { isNetworkError, networkErrorText } from '../net/network.js';
import { ARCHIVE_OPEN_FAILED_TEXT, loadSnapshot, normaliseSnapshot } from '../workspace/loadSnapshot.js';
import { FirstRunFrame, ShieldPicture, markOnboarded } from './FirstRunFrame.jsx';
import { LibraryEditor } from './LibraryEditor.jsx';
import { lastSealLine, libraryFormValues, librarySummary } from './librarySummary.js';

export const LIBRARY_NOT_SAVED_TEXT = 'The library could not be saved.';
export const LIBRARY_NOT_REMOVED_TEXT = 'The library could not be removed.';

const MENU_LINKS = [
  ['Archive', '/archive', 'Browse Libraries, collections, and Archives'],
  ['Proof Studio', '/proof-studio', 'Compare a Kestreled original to a suspect file'],
  ['Certificate Studio', '/certificate-studio', 'Kestrel a file and prepare a package'],
  ['Certificate', '/certificate', 'Make a PDF certificate'],
  ['Home', '/home', 'Libraries, collections, and recently Kestreled'],
];

const pageRaisedText = (failure, fallback) =>
  (failure instanceof Error && failure.message.trim() ? failure.message : fallback);

// undefined while the session is being read, null when there is none, else {email}.
function useAccount() {
  const [account, setAccount] = useState(undefined);
  useEffect(() => {
    let live = true;
    auth().readSession().then(
      (session) => live && setAccount(session ? { email: session.user?.email ?? null } : null),
      () => live && setAccount(null),
    );
    return () => {
      live = false;
    };
  }, []);
  return account;
}

function HomeMenu() {
  const [open, setOpen] = useState(false);
  const account = useAccount();
  const navigate = useNavigate();
  const menu = useRef(null);
  const button = useRef(null);

  useEffect(() => {
    if (!open) return undefined;
    const onKey = (event) => {
      if (event.key === 'Escape') {
        setOpen(false);
        button.current?.focus();
      }
    };
    const onPress = (event) => {
      if (menu.current && !menu.current.contains(event.target)) setOpen(false);
    };
    document.addEventListener('keydown', onKey);
    document.addEventListener('mousedown', onPress);
    return () => {
      document.removeEventListener('keydown', onKey);
      document.removeEventListener('mousedown', onPress);
    };
  }, [open]);

  const signOut = async () => {
    await auth().signOutEverywhere();
    navigate('/login', { replace: true });
  };

  return (
    <div className="home-menu" ref={menu}>
      <button
        ref={button}
        type="button"
        className="menu-button"
        aria-expanded={open}
        aria-controls="home-menu-list"
        onClick={() => setOpen((now) => !now)}
      >
        {open ? '✕' : '☰'}  Menu
      </button>
      {open ? (
        <nav id="home-menu-list" className="menu-list" aria-label="Menu">
          <ul>
            {MENU_LINKS.map(([label, to, hint]) => (
              <li key={to}>
                <Link to={to}>
                  <span className="menu-label">{label}</span>
                  <span className="menu-hint">{hint}</span>
                </Link>
              </li>
            ))}
          </ul>
          <hr />
          {account === null ? (
            <Link to="/login">Sign in</Link>
          ) : (
            <div className="menu-account">
              <span className="menu-label">Account</span>
              <span className="menu-hint">{account?.email || 'Signed in'}</span>
              <button type="button" onClick={signOut}>Sign out</button>
            </div>
          )}
        </nav>
      ) : null}
    </div>
  );
}

function Hero({ summary }) {
  const now = Date.now();
  return (
    <section className="home-hero">
      <div>
        {summary.total === 0 ? (
          <>
            <p className="eyebrow">Local Archive</p>
            <h1>Add a photo or video.</h1>
            <p className="lead">Your Archive is on this computer. Add a photo or video to begin.</p>
            <ol className="steps">
              <li>Add a photo or video to your Archive.</li>
              <li>Press View or Play to see it.</li>
              <li>Kestrel it, then send a proof the recipient can verify.</li>
            </ol>
          </>
        ) : (
          <>
            <p className="eyebrow">Welcome back</p>
            <h1>{countText(summary.total)} Kestrels</h1>
            <ul className="chips">
              <li>{countText(summary.counts.anchored)} Anchored</li>
              <li>{countText(summary.counts.pending)} Pending Anchor</li>
              <li>{countText(summary.counts.local)} Kestreled — Local</li>
            </ul>
            <p className="last-seal">{lastSealLine(summary.lastSealedAt, now)}</p>
          </>
        )}
        <div className="hero-links">
          <Link className="button-link" to="/archive">Add a photo or video</Link>
          <Link className="quiet-link" to="/archive">Open Libraries</Link>
          <Link className="quiet-link" to="/proof-studio">Verify a proof</Link>
          <Link className="quiet-link" to="/certificate-studio">Certificate Studio</Link>
        </div>
      </div>
      <ShieldPicture />
    </section>
  );
}

const plural = (n, one, many) => `${countText(n)} ${n === 1 ? one : many}`;

function Cabinet({ library, onEdit }) {
  const to = library.synthetic ? '/archive' : `/archive?library=${encodeURIComponent(library.id)}`;
  const cells = [0, 1, 2, 3].map((i) => library.mosaic[i] ?? null);
  return (
    <li className="cabinet" style={{ '--accent': library.accent }} data-library={library.id}>
      <Link to={to} className="cabinet-link">
        <span className="monogram" aria-hidden="true">{library.monogram}</span>
        <span className="cabinet-name">{library.name}</span>
        {library.description ? <span className="cabinet-description">{library.description}</span> : null}
        <span className="cabinet-counts">
          {plural(library.archiveCount, 'Archive', 'Archives')} · {plural(library.count, 'asset', 'assets')}
        </span>
        {library.fields.length ? (
          <span className="chips">
            {library.fields.slice(0, 3).map((field) => (
              <span key={field.key} className="chip">{field.key}: {field.value}</span>
            ))}
          </span>
        ) : null}
        <span className="mosaic">
          {cells.map((cell, i) => (
            <span key={i} className="mosaic-cell">{cell ? <FileTile asset={cell} /> : null}</span>
          ))}
        </span>
      </Link>
      {library.synthetic ? null : (
        <button type="button" className="edit-tab" onClick={() => onEdit(library)} aria-label={`Edit ${library.name}`}>
          Edit
        </button>
      )}
    </li>
  );
}

function recentLink(asset) {
  if (!asset.archiveId) return `/archive?asset=${encodeURIComponent(asset.id)}`;
  return `/archive?${new URLSearchParams({ archive: asset.archiveId, asset: asset.id })}`;
}

function RecentCard({ asset, note }) {
  const sample = asset.origin === 'welcome-sample' ? 'Sample · ' : '';
  return (
    <li className="recent-card">
      <Link to={recentLink(asset)}>
        <FileTile asset={asset} />
        <span className="recent-name">{asset.filename}</span>
        <span className="recent-line">{sizeText(asset.byteSize)} · {sample}{shortStatus(asset, note)}</span>
      </Link>
    </li>
  );
}

export function HomePage({ anchorNotes = {} }) {
  const [shown, setShown] = useState(false);
  const [snapshot, setSnapshot] = useState(() => normaliseSnapshot({}));
  const [message, setMessage] = useState(null);
  const [editing, setEditing] = useState(null);
  const [busy, setBusy] = useState(false);
  const [editorError, setEditorError] = useState(null);

  const load = useCallback(async () => {
    try {
      const quick = await loadSnapshot();
      setSnapshot(quick.snapshot);
      const checked = await loadSnapshot({ checkPending: true });
      setSnapshot(checked.snapshot);
      setMessage(checked.networkError ?? null);
    } catch (failure) {
      setMessage(isNetworkError(failure) ? networkErrorText(failure) : ARCHIVE_OPEN_FAILED_TEXT);
    }
  }, []);

  useEffect(() => {
    markOnboarded();
    setShown(true);
    load();
  }, [load]);

  const openEditor = (library) => {
    setEditorError(null);
    setEditing({ item: library });
  };

  async function saveLibrary(form) {
    setBusy(true);
    setEditorError(null);
    try {
      const values = libraryFormValues(form);
      let libraryId = editing.item?.id;
      if (!libraryId) libraryId = (await invokeCommand('create_library', { name: values.name })).id;
      await invokeCommand('update_library', { libraryId, ...values });
      await load();
      setEditing(null);
    } catch (failure) {
      setEditorError(pageRaisedText(failure, LIBRARY_NOT_SAVED_TEXT));
    } finally {
      setBusy(false);
    }
  }

  async function unshelve() {
    setBusy(true);
    setEditorError(null);
    try {
      await invokeCommand('delete_library', { libraryId: editing.item.id });
      await load();
      setEditing(null);
    } catch (failure) {
      setEditorError(pageRaisedText(failure, LIBRARY_NOT_REMOVED_TEXT));
    } finally {
      setBusy(false);
    }
  }

  if (!shown) return null;
  const summary = librarySummary(snapshot, anchorNotes);
  return (
    <FirstRunFrame className="home-page" headerEnd={<HomeMenu />}>
      <Hero summary={summary} />
      {message ? (
        <div className="alert-block" role="alert">
          <p>{message}</p>
          <button type="button" onClick={load}>Retry</button>
        </div>
      ) : null}
      <section className="shelf" aria-labelledby="shelf-heading">
        <div className="section-head">
          <h2 id="shelf-heading">Libraries</h2>
          <button type="button" onClick={() => openEditor(null)}>New library</button>
        </div>
        {summary.libraries.length === 0 ? (
          <p className="empty">
            No libraries yet. A library holds Archives of Kestreled files. Labels stay on this computer and are not part of the Kestrel digest.
          </p>
        ) : (
          <ul className="cabinets">
            {summary.libraries.map((library) => (
              <Cabinet
                key={library.id}
                library={library}
                onEdit={(entry) => openEditor(snapshot.libraries.find((record) => record.id === entry.id) ?? entry)}
              />
            ))}
          </ul>
        )}
      </section>
      <section className="recent" aria-labelledby="recent-heading">
        <h2 id="recent-heading">Recently Kestreled</h2>
        {summary.recent.length === 0 ? (
          <p className="empty">Nothing Kestreled yet.</p>
        ) : (
          <ul className="recent-cards">
            {summary.recent.map((asset) => <RecentCard key={asset.id} asset={asset} note={anchorNotes[asset.id]} />)}
          </ul>
        )}
      </section>
      <p className="closing">
        Preserve the original. Prove it hasn't changed. Send your photo or video with proof the recipient can verify.
      </p>
      {editing ? (
        <LibraryEditor
          item={editing.item}
          busy={busy}
          error={editorError}
          onSave={saveLibrary}
          onUnshelve={unshelve}
          onClose={() => setEditing(null)}
        />
      ) : null}
    </FirstRunFrame>
  );
}
