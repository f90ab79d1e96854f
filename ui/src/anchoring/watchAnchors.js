// The workspace's watch over pending anchors: a timer whose pace follows how recently an anchor became
// pending, and a re-check when the window gains the focus. Timer and focus reloads never overlap.
import { subscribe as subscribeEvent } from '../bridge/events.js';
import { pendingIds, pollInterval, updateFirstSeen } from './pendingAnchors.js';

export const FOCUS_EVENT = 'window-focus';

// Watches `store` (its snapshot and reload); `forget` makes the next refresh check assets at once.
// Returns the stop for the unmount.
export function watchAnchors(store, { forget, listen = subscribeEvent, now = Date.now } = {}) {
  let firstSeen = new Map();
  let timer = null;
  let reloading = false;
  let watched = null;

  const reloadOnce = () => {
    if (reloading) return;
    reloading = true;
    Promise.resolve(store.reload()).finally(() => { reloading = false; });
  };

  function onSnapshot() {
    const { snapshot } = store.getState();
    if (snapshot === watched) return;
    watched = snapshot;
    const ids = pendingIds(snapshot);
    firstSeen = updateFirstSeen(firstSeen, ids, now());
    clearInterval(timer);
    timer = null;
    const interval = pollInterval(ids, firstSeen, now());
    if (interval) timer = setInterval(reloadOnce, interval);
  }

  function onFocus(payload) {
    if (!payload?.focused || reloading) return;
    const ids = pendingIds(store.getState().snapshot);
    if (!ids.length) return;
    forget(ids);
    reloadOnce();
  }

  const stopStore = store.subscribe(onSnapshot);
  const stopFocus = listen(FOCUS_EVENT, onFocus);
  onSnapshot();
  return () => {
    clearInterval(timer);
    stopStore();
    stopFocus();
  };
}
