// What the frame does with an asset beyond showing it: opening its file in the system's program, and
// playing or showing it in the inspector.
import { invokeCommand } from '../bridge/invoke.js';
import { pageRaisedText } from './frameText.js';

export const OPEN_FAILED_TEXT = 'The file could not be opened.';
export const NOT_READY_TEXT = 'The Kestreled copy is not ready to play yet.';
export const OPENING_TEXT = 'Opening the Kestreled copy… press Play if it does not start.';

export const PLAYABLE_KINDS = new Set(['video', 'audio']);
export const SHOWN_KINDS = new Set(['image', 'pdf', 'document']);

export const inspectorPlayer = () => document.getElementById('inspector-player');

// Brings the viewer into the inspector's view by scrolling the inspector alone: the element's own
// scrollIntoView would scroll every box around it too, the frame included.
export function scrollViewerIntoView() {
  const viewer = document.getElementById('inspector-viewer');
  const pane = viewer?.closest('.frame-inspector');
  if (!pane) return;
  const box = viewer.getBoundingClientRect();
  const view = pane.getBoundingClientRect();
  let by = 0;
  if (box.top < view.top) by = box.top - view.top;
  else if (box.bottom > view.bottom) by = Math.min(box.top - view.top, box.bottom - view.bottom);
  if (by) pane.scrollBy({ top: by, behavior: 'smooth' });
}

// Starts the inspector's player; false when there is none yet. A refused play (no user gesture) leaves
// the controls for the user.
export function startPlayer() {
  const player = inspectorPlayer();
  if (!player) return false;
  player.play?.()?.catch?.(() => {});
  return true;
}

// Opens the asset's sealed original with the system's program; `setOpening` marks the asset while it runs.
export async function openSealedFile(asset, { setOpening, setNotice }) {
  setOpening(asset.id);
  try {
    await invokeCommand('open_sealed_file', { assetId: asset.id });
  } catch (failure) {
    setNotice(pageRaisedText(failure, OPEN_FAILED_TEXT), 'error');
  } finally {
    setOpening(null);
  }
}
