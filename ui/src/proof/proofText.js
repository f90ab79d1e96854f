// How the Proof Studio reads digests, passwords and comparison results: the four hex rows, the count of
// matching characters, the password out of a pasted unlock link, and the lines under a comparison.
// Plain functions, so the unit tests and the page read the same rules.
import { sizeText } from '../assets/assetText.js';

const ROW_WIDTH = 16;
const DIGEST_LENGTH = 64;

const lowerText = (value) => (typeof value === 'string' ? value.toLowerCase() : '');

// "0123456789abcdef" → "01234567  89abcdef"; a shorter piece is padded with spaces first.
function hexGroups(piece) {
  const padded = piece.padEnd(ROW_WIDTH, ' ');
  return `${padded.slice(0, 8)}  ${padded.slice(8)}`;
}

// The four rows of the sealed (`recorded`) and the suspect's (`computed`) digest side by side:
// [{offset: "00"|"16"|"32"|"48", recorded, computed, match}]. A row matches only when the recorded piece
// is a full 16 characters and the computed piece is the same.
export function hexRows(recorded, computed) {
  const left = lowerText(recorded);
  const right = lowerText(computed);
  return [0, 16, 32, 48].map((start) => {
    const recordedPiece = left.slice(start, start + ROW_WIDTH);
    const computedPiece = right.slice(start, start + ROW_WIDTH);
    return {
      offset: String(start).padStart(2, '0'),
      recorded: hexGroups(recordedPiece),
      computed: hexGroups(computedPiece),
      match: recordedPiece.length === ROW_WIDTH && recordedPiece === computedPiece,
    };
  });
}

// The positions 0 to 63 at which the recorded digest has a character and the computed one the same.
export function hexMatchCount(recorded, computed) {
  const left = lowerText(recorded);
  const right = lowerText(computed);
  let same = 0;
  for (let i = 0; i < Math.min(left.length, DIGEST_LENGTH); i += 1) if (left[i] === right[i]) same += 1;
  return same;
}

const KEY_IN_LINK = /#key=([^&\s#]+)/;

// The password out of what was typed or pasted: the key of an unlock link ("…#key=<key>"), URL-decoded
// when it decodes, else the trimmed text.
export function extractUnlockKey(text) {
  const trimmed = String(text ?? '').trim();
  const found = KEY_IN_LINK.exec(trimmed);
  if (!found) return trimmed;
  try {
    return decodeURIComponent(found[1]);
  } catch {
    return found[1];
  }
}

// The last component of a dropped path, split at "/" or "\".
export function lastPathComponent(path) {
  const parts = String(path ?? '').split(/[\\/]/);
  return parts[parts.length - 1] || String(path ?? '');
}

// "17 of 64 hex characters match. Sizes 2.00 KB and 2.00 KB. First differing byte at offset 2047. This
// check is tamper-evident. It does not speak for the scene."
export function comparisonLine(result) {
  let line = `${hexMatchCount(result?.expected, result?.actual)} of 64 hex characters match.`;
  const { expectedSize, actualSize, firstDiff } = result ?? {};
  if (typeof expectedSize === 'number' && typeof actualSize === 'number') {
    line += ` Sizes ${sizeText(expectedSize)} and ${sizeText(actualSize)}.`;
  }
  if (typeof firstDiff === 'number') line += ` First differing byte at offset ${firstDiff}.`;
  return `${line} This check is tamper-evident. It does not speak for the scene.`;
}

// "{name} — {status}. {detail}", as each checked row of a proof package is shown.
export const proofRowText = (row) => `${row?.name} — ${row?.status}. ${row?.detail}`;

// The option text of an Archive: its library, collection and own name, those present joined by " / ".
export function archiveOptionText(snapshot, archive) {
  const collection = snapshot.collections.find((c) => c.id === archive.collectionId);
  const library = collection ? snapshot.libraries.find((l) => l.id === collection.libraryId) : null;
  return [library?.name, collection?.name, archive.name].filter((name) => typeof name === 'string' && name).join(' / ');
}

// The path of the altered welcome picture that the back end keeps in the Archive root, written with the
// root's own separator.
export function alteredSamplePath(root) {
  const folder = String(root ?? '').replace(/[\\/]+$/, '');
  const separator = folder.includes('\\') && !folder.includes('/') ? '\\' : '/';
  return [folder, 'samples', 'welcome-altered.jpg'].join(separator);
}

// The local player's addresses (plain HTTP on 127.0.0.1) are used as they are; any other preview is a
// local file, which the page reaches through the window's file-to-URL conversion (`convert`).
const PLAYER_ADDRESS = /^http:\/\/127\.0\.0\.1(:\d+)?\//;

export function localPreviewUrl(url, convert) {
  if (typeof url !== 'string' || !url) return null;
  if (PLAYER_ADDRESS.test(url) || typeof convert !== 'function') return url;
  return convert(url);
}
