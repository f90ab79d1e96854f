// How the pages word an asset: its status, size, times, display name and anchor reference.

const TX_HASH_FORM = /^0x[0-9a-fA-F]{64}$/;

// True when `reference`, trimmed, is "0x" followed by 64 hexadecimal digits of either case.
export function isTxHash(reference) {
  return typeof reference === 'string' && TX_HASH_FORM.test(reference.trim());
}

// The form the pages store and send a transaction hash in; null when it is not one.
export function normaliseTxHash(reference) {
  return isTxHash(reference) ? reference.trim().toLowerCase() : null;
}

// Statuses as the summary counts them: 'anchored', 'failed', 'pending' or 'local'.
export function statusKind(asset, note) {
  if (asset?.sealStatus === 'anchored-polygon' && isTxHash(asset.anchorReference)) return 'anchored';
  if (note?.state === 'failed') return 'failed';
  if (note?.state === 'pending' || isTxHash(asset?.anchorReference)) return 'pending';
  return 'local';
}

const LONG_STATUS = {
  anchored: 'Anchored — Polygon',
  failed: 'Anchor failed',
  pending: 'Pending Anchor',
  local: 'Kestreled — Local',
};

const SHORT_STATUS = { ...LONG_STATUS, anchored: 'Anchored' };

const ORIGIN_PREFIX = {
  'welcome-sample': 'Sample · ',
  'browser-import': 'Imported — unsigned · ',
  'backup-restore': 'Restored — unsigned · ',
};

function statusPrefix(asset) {
  const byOrigin = ORIGIN_PREFIX[asset?.origin];
  if (byOrigin) return byOrigin;
  return asset?.source === 'kestrelshot' ? 'Phone · ' : '';
}

// The status label of an asset, with its origin's prefix; `note` is its anchor note, if any.
export function statusLabel(asset, note) {
  return statusPrefix(asset) + LONG_STATUS[statusKind(asset, note)];
}

// The short status of the home page's cards ("Anchored" rather than "Anchored — Polygon").
export function shortStatus(asset, note) {
  return SHORT_STATUS[statusKind(asset, note)];
}

const SIZE_UNITS = ['KB', 'MB', 'GB', 'TB'];

// "0 B", "512 B", "1.50 KB", "12.5 MB", "240 GB".
export function sizeText(bytes) {
  const value = Number(bytes);
  if (!Number.isFinite(value) || value < 0) return '0 B';
  if (value < 1024) return `${Math.round(value)} B`;
  let scaled = value / 1024;
  let unit = 0;
  while (scaled >= 1024 && unit < SIZE_UNITS.length - 1) {
    scaled /= 1024;
    unit += 1;
  }
  let digits = 2;
  if (Number.isInteger(scaled) || scaled >= 100) digits = 0;
  else if (scaled >= 10) digits = 1;
  return `${scaled.toFixed(digits)} ${SIZE_UNITS[unit]}`;
}

const CATALOGUE_TIME = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}:\d{2})(\.\d+)?Z$/;

// "2024-05-01 09:03:07 UTC" for a catalogue time; any other text unchanged.
export function utcText(time) {
  const match = typeof time === 'string' ? CATALOGUE_TIME.exec(time) : null;
  if (!match || Number.isNaN(Date.parse(time))) return time;
  return `${match[1]} ${match[2]} UTC`;
}

// The trimmed title, else the file name.
export function displayName(asset) {
  const title = typeof asset?.title === 'string' ? asset.title.trim() : '';
  return title || asset?.filename || '';
}

// Titles: single spaces, trimmed, at most 80 characters.
export function normaliseTitle(text) {
  return String(text ?? '').replace(/\s+/g, ' ').trim().slice(0, 80);
}

// Descriptions: LF line ends, trimmed, at most 280 characters.
export function normaliseDescription(text) {
  return String(text ?? '').replace(/\r\n/g, '\n').trim().slice(0, 280);
}

// Numbers with "," between thousands.
export function countText(n) {
  return Math.trunc(Number(n) || 0).toLocaleString('en-US');
}
