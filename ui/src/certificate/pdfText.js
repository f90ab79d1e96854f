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

const glyphWidths = new WeakMap();

// The width the text takes when drawn. The library's own measure subtracts kerning, which drawn text
// does not get: measuring glyph by glyph keeps wrapped lines inside the margin.
export function drawnWidth(font, size, text) {
  if (!glyphWidths.has(font)) glyphWidths.set(font, new Map());
  const widths = glyphWidths.get(font);
  let units = 0;
  for (const character of text) {
    if (!widths.has(character)) widths.set(character, font.widthOfTextAtSize(character, 1000));
    units += widths.get(character);
  }
  return (units * size) / 1000;
}

// A predicate telling whether a text in `font` at `size` stays within `width` points.
export const fitsWithin = (font, size, width) => (text) => drawnWidth(font, size, text) <= width + 1e-9;
