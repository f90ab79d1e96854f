// The home page's view of a catalogue snapshot, and the rules of the library and Archive form.
import { statusKind } from '../assets/assetText.js';
import { DEFAULT_ACCENT } from '../workspace/loadSnapshot.js';

export const UNSHELVED = {
  id: 'unshelved',
  name: 'Unshelved',
  accent: '#2D4657',
  description: 'Collections that are not in a library yet.',
};
export const ACCENT_SWATCHES = ['#00D26A', '#D4A84B', '#C6D7E1', '#738A9B', '#E0B4A8', '#2D4657'];
export const NAME_REQUIRED_TEXT = 'Name the library.';
export const MAX_FIELD_ROWS = 12;
const RECENT_COUNT = 12;
const MOSAIC_COUNT = 4;

const newestFirst = (a, b) => {
  const left = String(a.sealedAt ?? '');
  const right = String(b.sealedAt ?? '');
  if (left === right) return 0;
  return left < right ? 1 : -1;
};

// Two upper-case characters for a library: its own monogram, else from its name's words.
export function monogramOf(library) {
  const own = typeof library?.monogram === 'string' ? library.monogram.trim() : '';
  if (own) return [...own].slice(0, 2).join('').toUpperCase();
  const words = String(library?.name ?? '').trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return 'AR';
  if (words.length === 1) return [...words[0]].slice(0, 2).join('').toUpperCase();
  return ([...words[0]][0] + [...words[1]][0]).toUpperCase();
}

function tally(assets, notes) {
  const counts = { anchored: 0, pending: 0, local: 0, failed: 0 };
  for (const asset of assets) counts[statusKind(asset, notes?.[asset.id])] += 1;
  return counts;
}

function libraryEntry(library, collections, { archives, assets, notes, synthetic }) {
  const collectionIds = new Set(collections.map((collection) => collection.id));
  const held = assets.filter((asset) => collectionIds.has(asset.collectionId)).sort(newestFirst);
  const counts = tally(held, notes);
  return {
    id: library.id,
    name: library.name,
    description: library.description || null,
    accent: library.accent || DEFAULT_ACCENT,
    fields: Array.isArray(library.fields) ? library.fields : [],
    monogram: monogramOf(library),
    synthetic,
    count: held.length,
    archiveCount: archives.filter((archive) => collectionIds.has(archive.collectionId)).length,
    anchored: counts.anchored,
    pending: counts.pending,
    local: counts.local,
    mosaic: held.slice(0, MOSAIC_COUNT).map((asset) => ({
      id: asset.id,
      thumbnailDataUrl: asset.thumbnailDataUrl ?? null,
      filename: asset.filename,
      mediaKind: asset.mediaKind,
    })),
  };
}

// Totals, status counts, the newest seal, the 12 newest assets and one entry per library (plus
// "Unshelved" for collections whose library is missing). `notes` maps asset ids to anchor notes.
export function librarySummary(snapshot, notes = {}) {
  const libraries = snapshot?.libraries ?? [];
  const collections = snapshot?.collections ?? [];
  const archives = snapshot?.archives ?? [];
  const assets = snapshot?.assets ?? [];
  const byNewest = [...assets].sort(newestFirst);
  const libraryIds = new Set(libraries.map((library) => library.id));
  const context = { archives, assets, notes };
  const entries = [...libraries]
    .sort((a, b) => (a.sortOrder ?? 0) - (b.sortOrder ?? 0) || String(a.name).localeCompare(String(b.name)))
    .map((library) =>
      libraryEntry(library, collections.filter((c) => c.libraryId === library.id), { ...context, synthetic: false }));
  const loose = collections.filter((collection) => !collection.libraryId || !libraryIds.has(collection.libraryId));
  if (loose.length) entries.push(libraryEntry(UNSHELVED, loose, { ...context, synthetic: true }));
  const sealed = assets.map((asset) => asset.sealedAt).filter((time) => typeof time === 'string' && time);
  return {
    total: assets.length,
    counts: tally(assets, notes),
    lastSealedAt: sealed.length ? sealed.reduce((a, b) => (b > a ? b : a)) : null,
    recent: byNewest.slice(0, RECENT_COUNT),
    libraries: entries,
  };
}

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// "Last Kestrel 2 min ago." and its siblings, from the newest seal time and the time now (ms).
export function lastSealLine(lastSealedAt, now = Date.now()) {
  const at = lastSealedAt ? Date.parse(lastSealedAt) : NaN;
  if (Number.isNaN(at)) return 'Nothing Kestreled yet.';
  const minutes = Math.max(0, Math.round((now - at) / 60_000));
  if (minutes < 1) return 'Last Kestrel just now.';
  if (minutes < 60) return `Last Kestrel ${minutes} min ago.`;
  const hours = Math.round(minutes / 60);
  if (hours < 48) return `Last Kestrel ${plural(hours, 'hour', 'hours')} ago.`;
  return `Last Kestrel ${plural(Math.round(hours / 24), 'day', 'days')} ago.`;
}

const oneLine = (text, max) => String(text ?? '').replace(/\s+/g, ' ').trim().slice(0, max);

export function normaliseName(text) {
  return oneLine(text, 80);
}

export function normaliseDescriptionField(text) {
  return String(text ?? '').replace(/\r\n/g, '\n').trim().slice(0, 280);
}

export function normaliseAccent(text) {
  const accent = String(text ?? '').trim();
  return /^#[0-9a-f]{6}$/i.test(accent) ? accent.toUpperCase() : DEFAULT_ACCENT;
}

export function normaliseMonogram(text) {
  return String(text ?? '').replace(/[^A-Za-z0-9]/g, '').slice(0, 2).toUpperCase();
}

// Key/value pairs squeezed to single spaces and cut (keys 40, values 200); pairs missing a key or a
// value, and keys repeated in any case, go. Looks at the first `rowsLooked` rows and keeps at most
// `kept` pairs.
export function usableFields(rows, { rowsLooked = Infinity, kept: keptLimit = Infinity } = {}) {
  const seen = new Set();
  const kept = [];
  for (const row of (Array.isArray(rows) ? rows : []).slice(0, rowsLooked)) {
    if (kept.length === keptLimit) break;
    const key = oneLine(row?.key, 40);
    const value = oneLine(row?.value, 200);
    if (!key || !value || seen.has(key.toLowerCase())) continue;
    seen.add(key.toLowerCase());
    kept.push({ key, value });
  }
  return kept;
}

// The usable pairs among the first 12 rows.
export function normaliseFields(rows) {
  return usableFields(rows, { rowsLooked: MAX_FIELD_ROWS });
}

// The values a library form sends; throws NAME_REQUIRED_TEXT for an empty name.
export function libraryFormValues(form) {
  const name = normaliseName(form.name);
  if (!name) throw new Error(NAME_REQUIRED_TEXT);
  return {
    name,
    description: normaliseDescriptionField(form.description),
    accent: normaliseAccent(form.accent),
    monogram: normaliseMonogram(form.monogram),
    fields: normaliseFields(form.fields),
  };
}
