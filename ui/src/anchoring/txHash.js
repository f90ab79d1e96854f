// Polygon transaction references as the pages send them: "0x" and 64 lower-case hexadecimal digits.
import { isTxHash } from '../assets/assetText.js';

const SIXTY_FOUR_HEX = /^[0-9a-f]{64}$/;

// The text trimmed, lower-cased and without one leading "0x", as "0x…" when 64 hexadecimal digits
// remain (a relay may leave the prefix off); else null.
export function normaliseHash(text) {
  if (typeof text !== 'string') return null;
  const digits = text.trim().toLowerCase().replace(/^0x/, '');
  return SIXTY_FOUR_HEX.test(digits) ? `0x${digits}` : null;
}

// Whether the asset waits for the back end to confirm its reference.
export function hasPendingAnchor(asset) {
  return asset?.sealStatus !== 'anchored-polygon' && isTxHash(asset?.anchorReference);
}
