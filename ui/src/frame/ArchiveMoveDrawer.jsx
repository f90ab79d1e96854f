// The drawer that moves an Archive's packages onto a chosen drive or folder, or back to this computer,
// with the Archive's storage block and the running move's progress.
import { useEffect, useState } from 'react';
import { invokeCommand } from '../bridge/invoke.js';
import { archiveMoveText } from '../workspace/moveText.js';
import { storageSummary } from '../workspace/storage.js';
import { BusyLine } from './BusyLine.jsx';
import { Drawer } from './Drawer.jsx';
import { StorageBlock } from './StorageBlock.jsx';
import { pageRaisedText } from './frameText.js';

export const ARCHIVE_MOVE_FAILED_TEXT = 'The Archive could not be moved.';

// The default Archive folder, read once when the drawer opens; null while unknown.
function useDefaultFolder() {
  const [folder, setFolder] = useState(null);
  useEffect(() => {
    let live = true;
    invokeCommand('archive_location', {}).then(
      (path) => live && typeof path === 'string' && path.trim() && setFolder(path),
      () => {},
    );
    return () => {
      live = false;
    };
  }, []);
  return folder;
}

export function ArchiveMoveDrawer({ workspace, archive }) {
  const folder = useDefaultFolder();
  const [error, setError] = useState(null);
  const moving = workspace.archiveMove?.archiveId === archive.id;
  const summary = storageSummary(archive, folder ?? workspace.archiveFolder ?? null);
  const hasStoragePath = typeof archive.storagePath === 'string' && archive.storagePath.trim() !== '';

  const move = async (action) => {
    setError(null);
    try {
      await action(archive.id);
    } catch (failure) {
      setError(pageRaisedText(failure, ARCHIVE_MOVE_FAILED_TEXT));
    }
  };

  return (
    <Drawer heading={`Move ${archive.name}`} onClose={() => workspace.requestArchiveSettings(null)} locked={moving}>
      <p className="note">
        Choosing a new drive copies every Kestreled package in this Archive, checks each one against its digest, then removes
        it from the old directory. The Kestrel does not change.
      </p>
      <StorageBlock summary={summary} />
      {moving ? <BusyLine>{archiveMoveText(workspace.archiveMove)}</BusyLine> : null}
      {error ? <p className="alert" role="alert">{error}</p> : null}
      <div className="drawer-buttons">
        <button type="button" className="primary" disabled={moving} onClick={() => move(workspace.chooseArchiveFolder)}>
          Choose a drive and move this Archive
        </button>
        {hasStoragePath ? (
          <button type="button" disabled={moving} onClick={() => move(workspace.useDefaultArchiveFolder)}>
            Move back to this computer
          </button>
        ) : null}
      </div>
    </Drawer>
  );
}
