// One library as cards of its Archives: each opens its files, shows where it is stored and offers
// Rename, Move Archive, Backup and Restore; a last card makes a new Archive in the library.
import { useMemo, useState } from 'react';
import { useNavigate } from 'react-router';
import { FileTile } from '../assets/FileTile.jsx';
import { plural, pageRaisedText } from '../frame/frameText.js';
import { LibraryEditor } from '../home/LibraryEditor.jsx';
import { UNSHELVED_ID } from '../workspace/visibleList.js';
import { ArchiveButtons } from './ArchiveButtons.jsx';
import { ArchiveStorage, isMoving } from './ArchiveStorage.jsx';
import { archivesOfLibrary, assetsByArchive, libraryLine, libraryRecord } from './archiveView.js';
import { StageStatus } from './StageStatus.jsx';

export const ARCHIVE_NOT_SAVED_TEXT = 'The Archive could not be saved.';
const MOSAIC_CELLS = 4;

function Mosaic({ assets }) {
  if (assets.length === 0) return <p className="archive-card-empty">Empty. Open it to Kestrel files.</p>;
  const cells = Array.from({ length: MOSAIC_CELLS }, (_, i) => assets[i] ?? null);
  return (
    <div className="mosaic" aria-hidden="true">
      {cells.map((asset, i) => (
        <span key={asset?.id ?? `empty-${i}`} className="mosaic-cell">{asset ? <FileTile asset={asset} /> : null}</span>
      ))}
    </div>
  );
}

function ArchiveCard({ workspace, archive, assets, onRename }) {
  const navigate = useNavigate();
  const description = typeof archive.description === 'string' ? archive.description.trim() : '';
  return (
    <li className="archive-card" style={archive.accent ? { borderTopColor: archive.accent } : undefined}>
      <button
        type="button"
        className="archive-card-open"
        aria-label={`Open ${archive.name}`}
        onClick={() => navigate(`/archive?archive=${encodeURIComponent(archive.id)}`)}
      >
        <Mosaic assets={assets.slice(0, MOSAIC_CELLS)} />
        <span className="archive-card-name">{archive.name}</span>
        <span className="archive-card-count">{plural(assets.length, 'file', 'files')}</span>
        {description ? <span className="archive-card-description">{description}</span> : null}
        <span className="archive-card-go">Open →</span>
      </button>
      <ArchiveStorage workspace={workspace} archive={archive} />
      <ArchiveButtons workspace={workspace} archive={archive} moving={isMoving(workspace, archive)}>
        <button type="button" onClick={onRename}>Rename</button>
      </ArchiveButtons>
    </li>
  );
}

// The editor's state: which Archive (null for a new one), busy, and the last save's error.
function useArchiveEditor(workspace, libraryId) {
  const [editing, setEditing] = useState(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState(null);
  const open = (archive) => {
    setError(null);
    setEditing({ archive });
  };
  // A new Archive keeps its name and library only; an existing one saves every value of the form.
  const save = async (form) => {
    setBusy(true);
    setError(null);
    try {
      const { archive } = editing;
      if (archive) {
        await workspace.renameArchive({
          archiveId: archive.id, name: form.name, description: form.description, accent: form.accent, fields: form.fields,
        });
      } else {
        await workspace.addArchiveInLibrary(form.name, libraryId === UNSHELVED_ID ? null : libraryId);
      }
      setEditing(null);
    } catch (failure) {
      setError(pageRaisedText(failure, ARCHIVE_NOT_SAVED_TEXT));
    } finally {
      setBusy(false);
    }
  };
  return { editing, busy, error, open, save, close: () => setEditing(null) };
}

export function LibraryView({ workspace }) {
  const { snapshot, libraryId } = workspace;
  const library = libraryRecord(snapshot, libraryId);
  const archives = useMemo(() => archivesOfLibrary(snapshot, libraryId), [snapshot, libraryId]);
  const held = useMemo(() => assetsByArchive(snapshot), [snapshot]);
  const files = archives.reduce((sum, archive) => sum + (held.get(archive.id)?.length ?? 0), 0);
  const editor = useArchiveEditor(workspace, libraryId);

  return (
    <section className="archive-library" aria-labelledby="archive-library-heading">
      <header className="archive-head">
        <h1 id="archive-library-heading">{library.name}</h1>
        {library.description ? <p className="note">{library.description}</p> : null}
        <p className="archive-line">{libraryLine(archives.length, files)}</p>
      </header>
      <StageStatus workspace={workspace} />
      <ul className="archive-cards">
        {archives.map((archive) => (
          <ArchiveCard
            key={archive.id}
            workspace={workspace}
            archive={archive}
            assets={held.get(archive.id) ?? []}
            onRename={() => editor.open(archive)}
          />
        ))}
        <li className="archive-card archive-card-new">
          <button type="button" onClick={() => editor.open(null)}>
            <span className="archive-card-plus" aria-hidden="true">+</span>
            New Archive
          </button>
        </li>
      </ul>
      {editor.editing ? (
        <LibraryEditor
          kind="archive"
          item={editor.editing.archive}
          busy={editor.busy}
          error={editor.error}
          onSave={editor.save}
          onClose={editor.close}
        />
      ) : null}
    </section>
  );
}
