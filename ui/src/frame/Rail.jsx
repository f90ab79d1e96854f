// The left rail: the brand, the Studios navigation, the libraries tree with their Archives, and at its
// foot the phone import and the account area.
import { Link, useNavigate } from 'react-router';
import { AccountArea } from '../account/AccountArea.jsx';
import { BrandLockup } from '../brand/BrandLockup.jsx';
import { countText } from '../assets/assetText.js';
import { PhoneImportButton } from '../imports/ImportButtons.jsx';
import { useWorkspace } from '../workspace/Workspace.jsx';
import { RailSealing } from '../sealing/QueueSummary.jsx';
import { libraryTree } from './libraryTree.js';

const ALL = 'all';

const STUDIOS = [
  { label: 'Home', to: '/home' },
  { label: 'Certificate Studio', to: '/certificate-studio', prefix: '/certificate' },
  { label: 'Proof Studio', to: '/proof-studio' },
];

function StudiosNav({ pathname }) {
  return (
    <nav aria-label="Studios" className="rail-studios">
      <ul>
        {STUDIOS.map((studio) => {
          const current = pathname === studio.to || (studio.prefix && pathname.startsWith(studio.prefix));
          return (
            <li key={studio.to}>
              <Link to={studio.to} aria-current={current ? 'page' : undefined}>{studio.label}</Link>
            </li>
          );
        })}
      </ul>
    </nav>
  );
}

function ArchiveRow({ archive, current, onOpen }) {
  return (
    <li>
      <a
        href={`/archive?archive=${encodeURIComponent(archive.id)}`}
        className="rail-archive"
        aria-current={current ? 'page' : undefined}
        onClick={onOpen}
      >
        <span className="rail-name">{archive.name}</span>
        <span className="rail-count" title={`${countText(archive.count)} files`}>{countText(archive.count)}</span>
      </a>
    </li>
  );
}

function LibraryEntry({ library, open, chosenArchive, openLibrary, openArchive }) {
  const count = library.archives.length;
  return (
    <li className="rail-library">
      <a
        href={`/archive?library=${encodeURIComponent(library.id)}`}
        className="rail-library-row"
        aria-expanded={open}
        aria-current={open && chosenArchive === ALL ? 'page' : undefined}
        onClick={(event) => openLibrary(event, library.id)}
      >
        <span className="rail-caret" aria-hidden="true">{open ? '▾' : '▸'}</span>
        <span className="rail-name">{library.name}</span>
        <span className="rail-count" title={`${countText(count)} Archives`}>{countText(count)}</span>
      </a>
      {open ? (
        count ? (
          <ul role="group" aria-label={`${library.name} Archives`}>
            {library.archives.map((archive) => (
              <ArchiveRow
                key={archive.id}
                archive={archive}
                current={chosenArchive === archive.id}
                onOpen={(event) => openArchive(event, archive.id)}
              />
            ))}
          </ul>
        ) : (
          <p className="rail-empty">No Archives yet</p>
        )
      ) : null}
    </li>
  );
}

export function Rail({ section, pathname }) {
  const workspace = useWorkspace();
  const navigate = useNavigate();
  const tree = libraryTree(workspace.snapshot);

  // The links navigate within the window and set the filters they name at once, so the tree follows
  // the click whichever page shows the route.
  const openLibrary = (event, id) => {
    event.preventDefault();
    workspace.setLibrary(id);
    navigate(`/archive?library=${encodeURIComponent(id)}`);
  };
  const openArchive = (event, id) => {
    event.preventDefault();
    workspace.setArchive(id);
    navigate(`/archive?archive=${encodeURIComponent(id)}`);
  };

  return (
    <aside className="frame-rail">
      <BrandLockup size="compact" />
      <RailSealing />
      <h2 className="rail-heading">Studios</h2>
      <StudiosNav pathname={pathname} />
      <h2 className="rail-heading" id="rail-libraries">Libraries</h2>
      <ul className="rail-tree" aria-label="Libraries">
        {tree.map((library) => (
          <LibraryEntry
            key={library.id}
            library={library}
            open={section === 'archive' && workspace.libraryId === library.id}
            chosenArchive={workspace.archiveId}
            openLibrary={openLibrary}
            openArchive={openArchive}
          />
        ))}
      </ul>
      <footer className="rail-footer">
        <PhoneImportButton />
        <AccountArea />
      </footer>
    </aside>
  );
}
