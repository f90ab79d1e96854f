// The window event "kestrel-view" {id}: select that asset, bring the viewer into view a moment later, then
// play it, or open a file the inspector cannot show with the system's program.
import { useEffect, useRef } from 'react';
import {
  OPENING_TEXT, PLAYABLE_KINDS, SHOWN_KINDS, openSealedFile, scrollViewerIntoView, startPlayer,
} from './frameActions.js';

export const KESTREL_VIEW_EVENT = 'kestrel-view';
export const VIEW_DELAY_MS = 200;

export function useKestrelView(workspace, setOpening) {
  const latest = useRef({ workspace, setOpening });
  latest.current = { workspace, setOpening };

  useEffect(() => {
    const timers = new Set();
    const onView = (event) => {
      const id = event?.detail?.id;
      const asset = latest.current.workspace.snapshot.assets.find((candidate) => candidate.id === id);
      if (!asset) return;
      latest.current.workspace.select(asset.id);
      const timer = setTimeout(() => {
        timers.delete(timer);
        const { workspace: now, setOpening: mark } = latest.current;
        scrollViewerIntoView();
        if (PLAYABLE_KINDS.has(asset.mediaKind)) {
          if (!startPlayer()) now.setNotice(OPENING_TEXT);
        } else if (!SHOWN_KINDS.has(asset.mediaKind)) {
          openSealedFile(asset, { setOpening: mark, setNotice: now.setNotice });
        }
      }, VIEW_DELAY_MS);
      timers.add(timer);
    };
    window.addEventListener(KESTREL_VIEW_EVENT, onView);
    return () => {
      window.removeEventListener(KESTREL_VIEW_EVENT, onView);
      for (const timer of timers) clearTimeout(timer);
    };
  }, []);
}
