// What sealing adds to the Archive page's asset view, in the places the page leaves for it.
import { DragOverlay, DropStrip, FailedCount } from './DropStrip.jsx';
import { SealQueuePanel } from './SealQueuePanel.jsx';

export function sealingParts() {
  return { strip: <DropStrip />, queue: <SealQueuePanel />, failedCount: <FailedCount />, overlay: <DragOverlay /> };
}
