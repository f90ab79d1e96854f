// How the frame words and sorts what it shows: its section, Package IDs, counts, the unlocking line and the
// proof summary. Plain functions, so the page tests and the unit tests read the same rules.
import { countText, sizeText } from '../assets/assetText.js';

// "certificate" for /certificate…, "proof" for /proof…, else "archive".
export function frameSection(pathname) {
  const path = String(pathname ?? '');
  if (path.startsWith('/certificate')) return 'certificate';
  if (path.startsWith('/proof')) return 'proof';
  return 'archive';
}

// The whole id when it begins with "KVW-", else its first 13 characters; "—" without an asset.
export function packageId(asset) {
  const id = asset?.id;
  if (typeof id !== 'string' || !id) return '—';
  return id.startsWith('KVW-') ? id : id.slice(0, 13);
}

// "1 file", "2 files", "1,024 Archives".
export function plural(n, one, many) {
  return `${countText(n)} ${n === 1 ? one : many}`;
}

// Previews of files above this size say that unlocking can take a while.
export const SLOW_UNLOCK_BYTES = 52_428_800;

export function unlockingLine(asset) {
  const size = Number(asset?.byteSize);
  const slow = size > SLOW_UNLOCK_BYTES ? ` · ${sizeText(size)}, this can take a moment` : '';
  return `Unlocking the Kestreled copy${slow}…`;
}

// How many positions of two 64-digit digests hold the same character, ignoring case; null unless both
// are 64 characters long.
export function matchingHexCount(left, right) {
  if (typeof left !== 'string' || typeof right !== 'string' || left.length !== 64 || right.length !== 64) return null;
  const a = left.toLowerCase();
  const b = right.toLowerCase();
  let same = 0;
  for (let i = 0; i < 64; i += 1) if (a[i] === b[i]) same += 1;
  return same;
}

// "clip.final.mp4" → "clip.final.kvxproof"; a name without an extension keeps its whole name.
export function kvxproofName(filename) {
  const name = String(filename ?? '');
  const dot = name.lastIndexOf('.');
  return `${dot > 0 ? name.slice(0, dot) : name}.kvxproof`;
}

export const certificateLink = (asset) =>
  (asset ? `/certificate-studio?asset=${encodeURIComponent(asset.id)}` : '/certificate-studio');

// "/proof-studio?archive=…&asset=…", the Archive only when the asset has one.
export function proofStudioLink(asset) {
  const query = new URLSearchParams();
  if (asset?.archiveId) query.set('archive', asset.archiveId);
  if (asset?.id) query.set('asset', asset.id);
  const text = query.toString();
  return text ? `/proof-studio?${text}` : '/proof-studio';
}

// The failure text of an action whose own errors are raised by the page: a command's bare text gets the
// fixed sentence instead.
export function pageRaisedText(failure, fallback) {
  return failure instanceof Error && failure.message.trim() ? failure.message : fallback;
}
