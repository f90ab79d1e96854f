// An Archive's storage block and, while it moves, the line of its move.
import { BusyLine } from '../frame/BusyLine.jsx';
import { StorageBlock } from '../frame/StorageBlock.jsx';
import { archiveMoveText } from '../workspace/moveText.js';

export const isMoving = (workspace, archive) => workspace.archiveMove?.archiveId === archive.id;

export function ArchiveStorage({ workspace, archive }) {
  return (
    <>
      <StorageBlock summary={workspace.storageSummary(archive)} />
      {isMoving(workspace, archive) ? <BusyLine>{archiveMoveText(workspace.archiveMove)}</BusyLine> : null}
    </>
  );
}
