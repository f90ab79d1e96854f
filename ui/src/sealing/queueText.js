// How the queue reads on the pages: the rail's one-line summary, each row's bar and state word, the
// panel's line, and the "Failed" count.
import { countText } from '../assets/assetText.js';
import { isActive, isRejected } from './sealQueue.js';

// The rail summary: the step of the first active item; else the error (or step) of the first rejected
// one; else "{n} Kestreled".
export function summaryLine(items) {
  const active = items.find(isActive);
  if (active) return active.step;
  const rejected = items.find(isRejected);
  if (rejected) return rejected.error || rejected.step;
  return `${countText(items.filter((item) => item.state === 'sealed').length)} Kestreled`;
}

export const anyActive = (items) => items.some(isActive);
export const failedCount = (items) => items.filter(isRejected).length;

// The bar's share in percent: full when sealed, else the bytes read over the size.
export function itemPercent(item) {
  if (item.state === 'sealed') return 100;
  if (!item.size) return 0;
  return Math.max(0, Math.min(100, Math.round((100 * (item.read || 0)) / item.size)));
}

const STATE_WORDS = {
  sealed: 'Kestreled — Local',
  'too-large': 'Too large',
  cancelled: 'Cancelled',
  failed: 'Failed',
  queued: 'Queued',
};

export const stateWord = (item) => STATE_WORDS[item.state] ?? `${itemPercent(item)}%`;

// "{n} in progress · {m} Kestreled — Local · into {collection} · keeps working while you browse"
export function panelLine(items, collectionName) {
  const active = items.filter(isActive).length;
  const sealed = items.filter((item) => item.state === 'sealed').length;
  const progress = active ? `${countText(active)} in progress · ` : '';
  return `${progress}${countText(sealed)} Kestreled — Local · into ${collectionName || 'Archive'} · keeps working while you browse`;
}

// The one action a row offers: "cancel", "retry", "view" or null.
export function itemAction(item) {
  if (['queued', 'checking', 'hashing'].includes(item.state)) return 'cancel';
  if (item.state === 'failed' && item.path) return 'retry';
  if (item.state === 'sealed' && item.assetId) return 'view';
  return null;
}
