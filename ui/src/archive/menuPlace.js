// Where a menu opened from a button goes in the window.
const EDGE = 8;
const GAP = 4;

// `anchor` is the button's box, `menu` the menu's full size and `view` the window's size, all in pixels.
// Puts the menu under its button, its right edge on the button's, or over the button when there is no
// room below; then moves it in from any edge of the window. A menu taller than the window scrolls.
export function menuPlace(anchor, menu, view) {
  const height = Math.min(menu.height, view.height - 2 * EDGE);
  const below = anchor.bottom + GAP;
  const top = below + height <= view.height - EDGE ? below : anchor.top - GAP - height;
  const left = anchor.right - menu.width;
  const clamp = (value, size, room) => Math.max(EDGE, Math.min(value, room - EDGE - size));
  return {
    top: clamp(top, height, view.height),
    left: clamp(left, menu.width, view.width),
    maxHeight: view.height - 2 * EDGE,
  };
}
