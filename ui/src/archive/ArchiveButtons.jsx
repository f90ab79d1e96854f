// The buttons of one Archive, on its card and above its files: back it up, restore a backup into it, and
// move it to another drive (the frame's move drawer). Failures land in the workspace notice.
import { pageRaisedText } from '../frame/frameText.js';

export const BACKUP_FAILED_TEXT = 'The backup could not be saved.';
export const RESTORE_FAILED_TEXT = 'The backup could not be restored.';

// Runs a workspace action; its failure becomes the notice, as an alert.
export function runReported(workspace, action, fallback) {
  return Promise.resolve()
    .then(action)
    .catch((failure) => workspace.setNotice(pageRaisedText(failure, fallback), 'error'));
}

// `moveLast` puts "Move Archive" after Backup and Restore, as above the files; a card lists it first.
export function ArchiveButtons({ workspace, archive, moving, moveLast = false, children }) {
  const move = (
    <button type="button" disabled={moving} onClick={() => workspace.requestArchiveSettings(archive.id)}>
      Move Archive
    </button>
  );
  return (
    <div className="archive-buttons">
      {children}
      {moveLast ? null : move}
      <button type="button" onClick={() => runReported(workspace, () => workspace.backupArchive(archive.id), BACKUP_FAILED_TEXT)}>
        Backup
      </button>
      <button type="button" onClick={() => runReported(workspace, () => workspace.restoreArchive(archive.id), RESTORE_FAILED_TEXT)}>
        Restore
      </button>
      {moveLast ? move : null}
    </div>
  );
}
