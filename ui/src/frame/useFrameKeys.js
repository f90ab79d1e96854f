// The frame's keyboard shortcuts on the window: Ctrl+K (Cmd+K) toggles the palette, Escape closes it,
// and outside text fields "/" focuses the search field and "t" the tag field.
import { useEffect, useRef } from 'react';

const NOT_TEXT_INPUTS = new Set(['button', 'checkbox', 'radio', 'submit', 'reset', 'range', 'color', 'file', 'image', 'hidden']);

// True while the focus is in a text field, text area, drop-down list or editable element.
export function typingInto(element) {
  if (!element || element === document.body) return false;
  if (element.isContentEditable) return true;
  const tag = element.tagName;
  if (tag === 'TEXTAREA' || tag === 'SELECT') return true;
  return tag === 'INPUT' && !NOT_TEXT_INPUTS.has(String(element.type).toLowerCase());
}

function focusById(id) {
  const element = document.getElementById(id);
  if (!element) return false;
  element.focus();
  return true;
}

// `keys`: {paletteOpen, dialogOpen, togglePalette, closePalette}.
export function useFrameKeys(keys) {
  const latest = useRef(keys);
  latest.current = keys;

  useEffect(() => {
    const onKeyDown = (event) => {
      const { paletteOpen, dialogOpen, togglePalette, closePalette } = latest.current;
      const command = event.ctrlKey || event.metaKey;
      if (command && !event.altKey && (event.key === 'k' || event.key === 'K')) {
        if (dialogOpen && !paletteOpen) return;
        event.preventDefault();
        togglePalette();
        return;
      }
      if (event.key === 'Escape' && paletteOpen) {
        event.preventDefault();
        closePalette();
        return;
      }
      if (command || event.altKey || paletteOpen || dialogOpen || event.defaultPrevented) return;
      if (typingInto(document.activeElement)) return;
      const handled = (event.key === '/' && focusById('archive-search'))
        || ((event.key === 't' || event.key === 'T') && focusById('asset-tag-input'));
      if (handled) event.preventDefault();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, []);
}
