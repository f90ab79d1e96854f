// The values an Archive's label form sends, and the names a new Archive or collection is given.
import { normaliseDescriptionField, normaliseName, usableFields } from '../home/librarySummary.js';
import { DEFAULT_ACCENT } from './loadSnapshot.js';

export const ARCHIVE_NAME_REQUIRED_TEXT = 'Name the Archive.';
export const COLLECTION_NAME_REQUIRED_TEXT = 'Name the collection.';
const MAX_FIELDS = 12;

// A name squeezed to single spaces and cut to 80 characters; throws `requiredText` when it is empty.
export function requiredName(text, requiredText) {
  const name = normaliseName(text);
  if (!name) throw new Error(requiredText);
  return name;
}

// Blank stays empty; "#" and six hexadecimal digits is upper-cased; anything else is the default.
export function archiveAccent(text) {
  const accent = String(text ?? '').trim();
  if (!accent) return '';
  return /^#[0-9a-f]{6}$/i.test(accent) ? accent.toUpperCase() : DEFAULT_ACCENT;
}

// The first 12 usable pairs: squeezed and cut keys (40) and values (200); empty halves and keys repeated
// in any case are not usable.
export function archiveFields(rows) {
  return usableFields(rows, { kept: MAX_FIELDS });
}

// {name, description, accent, fields} as `update_archive` takes them; throws "Name the Archive.".
export function archiveLabelValues(form) {
  return {
    name: requiredName(form.name, ARCHIVE_NAME_REQUIRED_TEXT),
    description: normaliseDescriptionField(form.description),
    accent: archiveAccent(form.accent),
    fields: archiveFields(form.fields),
  };
}
