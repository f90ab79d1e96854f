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

export function ArchiveButtons({ workspace, archive, moving, children }) {
  return (
    <div className="archive-buttons">
      {children}
      <button type="button" disabled={moving} onClick={() => workspace.requestArchiveSettings(archive.id)}>
        Move Archive
      </button>
      <button type="button" onClick={() => runReported(workspace, () => workspace.backupArchive(archive.id), BACKUP_FAILED_TEXT)}>
        Backup
      </button>
      <button type="button" onClick={() => runReported(workspace, () => workspace.restoreArchive(archive.id), RESTORE_FAILED_TEXT)}>
        Restore
      </button>
    </div>
  );
}
