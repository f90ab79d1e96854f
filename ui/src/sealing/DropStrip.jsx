// The Archive page's invitation to add files, the overlay shown while files are dragged over the window,
// and the "Failed" count of the queue.
import { countText } from '../assets/assetText.js';
import { useWorkspace } from '../workspace/Workspace.jsx';
import { failedCount } from './queueText.js';

export function DropStrip() {
  const { pickFiles } = useWorkspace();
  return (
    <div className="drop-strip">
      <p>
        <strong>Add a photo or video to this Archive.</strong>
        {' Drop it anywhere in this window, or choose a file. It stays selected here, with progress while it is added.'}
      </p>
      <button type="button" onClick={() => pickFiles()}>Choose a file</button>
    </div>
  );
}

export const draggedText = (count) => {
  if (!count) return 'files';
  return `${countText(count)} ${count === 1 ? 'file' : 'files'}`;
};

export function DragOverlay() {
  const { dragging } = useWorkspace();
  if (dragging === null || dragging === undefined) return null;
  return (
    <div className="drag-overlay" role="status">
      <p className="drag-overlay-title">Release to add {draggedText(dragging)} to the Kestrel queue</p>
      <p className="drag-overlay-note">Hashed on this computer · nothing is opened or played</p>
    </div>
  );
}

// The status counts' "Failed" entry: queue items that failed or were too large.
export function FailedCount() {
  return (
    <div>
      <dt>Failed</dt>
      <dd>{countText(failedCount(useWorkspace().queue))}</dd>
    </div>
  );
}
