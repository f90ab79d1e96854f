// Re-checking pending anchors while the page lives: which assets are due, the batch of verify_anchor
// calls a catalogue load runs, and the polling pace that follows how recently an anchor became pending.
import { invokeCommand } from '../bridge/invoke.js';
import { OFFLINE_TEXT, isNetworkError, networkErrorText, withTimeout } from '../net/network.js';
import { readAccessToken } from './accessToken.js';
import { notifyConfirmed } from './notify.js';
import { hasPendingAnchor } from './txHash.js';

export const RECHECK_AFTER_MS = 5000;
export const MAX_CHECKS = 8;
export const TOKEN_LIMIT_MS = 8000;
export const BATCH_LIMIT_MS = 12000;
export const FAST_POLL_MS = 5000;
export const SLOW_POLL_MS = 30000;
const FAST_FOR_MS = 180_000;
const SLOW_FOR_MS = 3_600_000;

const offline = () => typeof navigator !== 'undefined' && navigator.onLine === false;

// The pending assets not checked in the last 5 s, newest seal first (ties by id), at most 8.
export function dueAssets(assets, lastChecks, now) {
  return assets
    .filter((asset) => hasPendingAnchor(asset))
    .filter((asset) => !lastChecks.has(asset.id) || now - lastChecks.get(asset.id) >= RECHECK_AFTER_MS)
    .sort((a, b) => {
      const at = String(a.sealedAt ?? '');
      const bt = String(b.sealedAt ?? '');
      if (at !== bt) return at < bt ? 1 : -1;
      return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
    })
    .slice(0, MAX_CHECKS);
}

// 5000 while an anchor became pending in the last 3 minutes, 30000 within the hour, else null.
export function pollInterval(pendingIds, firstSeen, now) {
  const ages = pendingIds.map((id) => now - (firstSeen.get(id) ?? now));
  if (ages.some((age) => age < FAST_FOR_MS)) return FAST_POLL_MS;
  if (ages.some((age) => age < SLOW_FOR_MS)) return SLOW_POLL_MS;
  return null;
}

// Keeps `firstSeen` to the pending identifiers: new ones get `now`, ones no longer pending go.
export function updateFirstSeen(firstSeen, pendingIds, now) {
  const next = new Map();
  for (const id of pendingIds) next.set(id, firstSeen.get(id) ?? now);
  return next;
}

export const pendingIds = (snapshot) => snapshot.assets.filter(hasPendingAnchor).map((asset) => asset.id);

// One checker per page load: it remembers when each asset was last checked and which confirmations were
// already announced.
export function createAnchorChecker({
  invoke = invokeCommand, token = readAccessToken, notify = () => notifyConfirmed(invoke), now = Date.now,
} = {}) {
  const lastChecks = new Map();
  const notified = new Set();

  async function check(asset, accessToken, at, found) {
    lastChecks.set(asset.id, at);
    try {
      const checked = await invoke('verify_anchor', { assetId: asset.id, accessToken });
      found.set(asset.id, checked);
      if (checked?.sealStatus === 'anchored-polygon' && !notified.has(asset.id)) {
        notified.add(asset.id);
        notify();
      }
      return null;
    } catch (failure) {
      return isNetworkError(failure) ? networkErrorText(failure) : null;
    }
  }

  // {snapshot, networkError}: the snapshot with the re-checked assets replaced. Never rejects.
  async function refreshPendingAnchors(snapshot) {
    if (offline()) return { snapshot, networkError: OFFLINE_TEXT };
    const at = now();
    const due = dueAssets(snapshot.assets, lastChecks, at);
    if (!due.length) return { snapshot, networkError: null };
    let accessToken;
    try {
      accessToken = await withTimeout(token(), TOKEN_LIMIT_MS);
    } catch (failure) {
      return { snapshot, networkError: networkErrorText(failure) };
    }
    if (!accessToken) return { snapshot, networkError: null };
    const found = new Map();
    let errors;
    try {
      errors = await withTimeout(Promise.all(due.map((asset) => check(asset, accessToken, at, found))), BATCH_LIMIT_MS);
    } catch (failure) {
      return { snapshot, networkError: networkErrorText(failure) };
    }
    const assets = snapshot.assets.map((asset) => (found.has(asset.id) && found.get(asset.id) ? found.get(asset.id) : asset));
    return { snapshot: { ...snapshot, assets }, networkError: errors.find(Boolean) ?? null };
  }

  // The next refresh checks these assets at once.
  function forget(ids) {
    for (const id of ids) lastChecks.delete(id);
  }

  return { refreshPendingAnchors, forget };
}
