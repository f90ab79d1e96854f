// The update check: compares the program's version with the feed's version for this platform.
// One state per page load, shared by every page; a check asked for while one runs joins it.
import { appVersion, invokeCommand } from '../bridge/invoke.js';
import { MAKER_WEB_HOST } from '../config/build.js';

export const CHECK_INTERVAL_MS = 21_600_000;

const VERSION_FORM = /^\d+\.\d+\.\d+$/;

const listeners = new Set();
let state = { current: null, latest: null, platform: null, phase: 'idle' };
let running = null;

export function updateState() {
  return state;
}

// Calls `listener` after every finished check; returns the unsubscribe operation.
export function subscribeUpdates(listener) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// "windows", "mac" or null from the web view's platform and user-agent texts. Linux has no entry in the
// feed, so a Linux web view (whose user agent may also mention a Mac) has no platform.
export function detectPlatform(platform, userAgent) {
  const text = `${platform ?? ''} ${userAgent ?? ''}`.toLowerCase();
  if (['windows', 'win32', 'win64'].some((word) => text.includes(word))) return 'windows';
  if (text.includes('linux') || text.includes('x11')) return null;
  if (text.includes('mac')) return 'mac';
  return null;
}

function versionNumbers(text) {
  if (typeof text !== 'string') return null;
  const trimmed = text.trim();
  return VERSION_FORM.test(trimmed) ? trimmed.split('.').map(Number) : null;
}

// True when `latest` is newer than `current`: the first differing number decides; equal is not newer.
export function isNewer(latest, current) {
  const a = versionNumbers(latest);
  const b = versionNumbers(current);
  if (!a || !b) return false;
  for (let i = 0; i < 3; i += 1) {
    if (a[i] !== b[i]) return a[i] > b[i];
  }
  return false;
}

// Whether a check can work here: the feed lies on the maker's web host, so a build without one has no
// feed, and the feed has no entry for a platform other than Windows and the Mac.
export function canCheckForUpdates({ host = MAKER_WEB_HOST, nav = readNavigator() } = {}) {
  return Boolean(host) && detectPlatform(nav.platform, nav.userAgent) !== null;
}

function readNavigator() {
  if (typeof navigator === 'undefined') return { platform: '', userAgent: '' };
  return { platform: navigator.platform ?? '', userAgent: navigator.userAgent ?? '' };
}

// One check from start to end; resolves with the new state, or null when it stopped without a change.
export async function computeUpdate(
  { getVersion = appVersion, invoke = invokeCommand, nav = readNavigator() } = {},
) {
  let current;
  try {
    current = await getVersion();
  } catch {
    return null;
  }
  const platform = detectPlatform(nav.platform, nav.userAgent);
  if (!platform) return null;
  if (!versionNumbers(current)) return null;
  let feed;
  try {
    feed = JSON.parse(await invoke('desktop_latest', {}));
  } catch {
    return null;
  }
  if (!feed || typeof feed !== 'object' || !versionNumbers(feed.mac) || !versionNumbers(feed.windows)) return null;
  const latest = feed[platform];
  return { current, latest, platform, phase: isNewer(latest, current) ? 'available' : 'current' };
}

// Runs a check (joining one that is running) and tells every subscriber when it changed the state.
export function checkForUpdates(options) {
  if (!running) {
    running = computeUpdate(options)
      .then((next) => {
        if (next) {
          state = next;
          listeners.forEach((listener) => listener(state));
        }
        return state;
      })
      .finally(() => {
        running = null;
      });
  }
  return running;
}

let timerStarted = false;

// The first call in a page load runs a check and starts the six-hourly timer; later calls do nothing.
export function startUpdateChecks() {
  if (timerStarted) return;
  timerStarted = true;
  checkForUpdates();
  setInterval(() => checkForUpdates(), CHECK_INTERVAL_MS);
}
