// Text rules shared by the certificate and the cover sheet: the standard PDF fonts can only draw a
// small character set, and both papers print the Kestrel time the same way.

export const TIME_UNREADABLE_TEXT = 'The Kestrel time on this package could not be read.';

const EXTRA_PRINTABLE = new Set(['—', '–', '‘', '’', '“', '”', '…', '•']);

function isPrintable(character) {
  const code = character.codePointAt(0);
  if (code >= 0x20 && code <= 0x7e) return true;
  if (code >= 0xa0 && code <= 0xff) return true;
  return EXTRA_PRINTABLE.has(character);
}

// Every character the standard fonts cannot draw becomes "?" (one per character, not per UTF-16 unit).
export function printableText(text) {
  return Array.from(String(text ?? ''), (character) => (isPrintable(character) ? character : '?')).join('');
}

const pad = (n) => String(n).padStart(2, '0');

// "2024-05-01 09:03:07 UTC"; throws when `sealedAt` is not a date.
export function pdfTimeText(sealedAt) {
  const time = typeof sealedAt === 'string' || typeof sealedAt === 'number' ? new Date(sealedAt) : new Date(NaN);
  if (Number.isNaN(time.getTime())) throw new Error(TIME_UNREADABLE_TEXT);
  const day = `${time.getUTCFullYear()}-${pad(time.getUTCMonth() + 1)}-${pad(time.getUTCDate())}`;
  return `${day} ${pad(time.getUTCHours())}:${pad(time.getUTCMinutes())}:${pad(time.getUTCSeconds())} UTC`;
}

// The longest front part of `text` that fits `width`, at least one character.
function fittingFront(characters, fits) {
  let end = 1;
  while (end < characters.length && fits(characters.slice(0, end + 1).join(''))) end += 1;
  return characters.slice(0, end).join('');
}

// Cuts `text` into lines that each fit `width`, filling each line with as many characters as fit.
export function splitByCharacters(text, fits) {
  const lines = [];
  let rest = Array.from(text);
  while (rest.length > 0) {
    const front = fittingFront(rest, fits);
    lines.push(front);
    rest = rest.slice(Array.from(front).length);
  }
  return lines;
}

// A predicate telling whether a text in `font` at `size` stays within `width` points.
export const fitsWithin = (font, size, width) => (text) => font.widthOfTextAtSize(text, size) <= width;
