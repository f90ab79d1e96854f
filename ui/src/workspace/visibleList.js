// The visible list: the assets that pass the library, collection, Archive, kind or status and tag
// filters and the search, in the chosen order. What does not change between keystrokes — each asset's
// search text, its library and the three orders — is worked out once per snapshot (and the tag text once
// per tags map), so a keystroke costs one pass over the pre-sorted assets.
import { displayName, statusKind } from '../assets/assetText.js';

export const ALL = 'all';
export const UNSHELVED_ID = 'unshelved';
const WEEK_MS = 604_800_000;
const MONTHS = ['january', 'february', 'march', 'april', 'may', 'june', 'july', 'august', 'september',
  'october', 'november', 'december'];

// The kind and status filters, as the Archive page labels them.
export const FILTERS = [
  { value: 'all', label: 'All' },
  { value: 'image', label: 'Photos' },
  { value: 'video', label: 'Videos' },
  { value: 'audio', label: 'Audio' },
  { value: 'pdf', label: 'PDFs' },
  { value: 'document', label: 'Documents' },
  { value: 'recent', label: 'Recently Kestreled' },
  { value: 'pending', label: 'Pending Anchor' },
  { value: 'anchored', label: 'Anchored' },
  { value: 'kestrelshot', label: 'From Kestrelshot' },
];
const KIND_FILTERS = new Set(['image', 'video', 'audio', 'pdf', 'document']);

const lower = (value) => (typeof value === 'string' ? value.toLowerCase() : '');

// "may 2024" for a time in the local time zone; empty when the text is not a time.
export function monthYearText(sealedAt) {
  const ms = Date.parse(sealedAt);
  if (Number.isNaN(ms)) return '';
  const date = new Date(ms);
  return `${MONTHS[date.getMonth()]} ${date.getFullYear()}`;
}

function knownLibraries(snapshot) {
  const libraryIds = new Set(snapshot.libraries.map((library) => library.id));
  const collections = new Map();
  for (const collection of snapshot.collections) {
    const libraryId = libraryIds.has(collection.libraryId) ? collection.libraryId : null;
    collections.set(collection.id, { name: lower(collection.name), libraryId });
  }
  return collections;
}

// Fields are joined with "\n", which no search token holds, so a token never spans two fields.
function entryOf(asset, collections) {
  const collection = collections.get(asset.collectionId);
  const sealedAt = typeof asset.sealedAt === 'string' ? asset.sealedAt : '';
  const text = [asset.filename, asset.title, asset.description, asset.sha256].map(lower);
  text.push(collection?.name ?? '', sealedAt.slice(0, 10).toLowerCase(), monthYearText(sealedAt));
  return {
    asset,
    text: text.join('\n'),
    libraryId: collection ? collection.libraryId : null,
    sealedAt,
    sealedMs: Date.parse(sealedAt),
  };
}

const nameOrder = new Intl.Collator('en', { sensitivity: 'base', numeric: true });

const byName = (a, b) =>
  nameOrder.compare(a.name, b.name) || (a.entry.asset.id < b.entry.asset.id ? -1 : a.entry.asset.id > b.entry.asset.id ? 1 : 0);

function sortedEntries(entries, sort) {
  if (sort === 'name') {
    return entries.map((entry) => ({ entry, name: displayName(entry.asset) })).sort(byName).map((row) => row.entry);
  }
  const ascending = sort === 'oldest';
  // Array sort is stable, so equal times keep catalogue order in both directions.
  return [...entries].sort((a, b) => {
    if (a.sealedAt === b.sealedAt) return 0;
    return (a.sealedAt < b.sealedAt) === ascending ? -1 : 1;
  });
}

const indexes = new WeakMap();

// The per-snapshot work, done once: each asset's entry and, on first use, each order.
function snapshotIndex(snapshot) {
  let index = indexes.get(snapshot);
  if (!index) {
    const collections = knownLibraries(snapshot);
    index = { entries: snapshot.assets.map((asset) => entryOf(asset, collections)), orders: new Map() };
    indexes.set(snapshot, index);
  }
  return index;
}

function orderedEntries(snapshot, sort) {
  const index = snapshotIndex(snapshot);
  const key = sort === 'name' || sort === 'oldest' ? sort : 'newest';
  if (!index.orders.has(key)) index.orders.set(key, sortedEntries(index.entries, key));
  return index.orders.get(key);
}

const tagTexts = new WeakMap();

// asset id → its tags joined with "\n", once per tags map.
function tagTextOf(tags, assetId) {
  let texts = tagTexts.get(tags);
  if (!texts) {
    texts = new Map();
    tagTexts.set(tags, texts);
  }
  let text = texts.get(assetId);
  if (text === undefined) {
    const list = tags[assetId];
    text = Array.isArray(list) && list.length ? list.join('\n') : null;
    texts.set(assetId, text);
  }
  return text;
}

// The trimmed, lower-cased query cut at white space.
export function searchTokens(query) {
  const trimmed = String(query ?? '').trim().toLowerCase();
  return trimmed ? trimmed.split(/\s+/) : [];
}

function matchesToken(entry, token, tags) {
  if (entry.text.includes(token)) return true;
  const tagText = tagTextOf(tags, entry.asset.id);
  return tagText !== null && tagText.includes(token.replace(/^#/, ''));
}

function passesFilter(entry, filter, notes, now) {
  const { asset } = entry;
  if (!filter || filter === ALL) return true;
  if (KIND_FILTERS.has(filter)) return asset.mediaKind === filter;
  if (filter === 'recent') return entry.sealedMs >= now - WEEK_MS && entry.sealedMs <= now;
  if (filter === 'pending' || filter === 'anchored') return statusKind(asset, notes[asset.id]) === filter;
  if (filter === 'kestrelshot') return asset.source === 'kestrelshot';
  return true;
}

function passesPlace(entry, view) {
  const { asset } = entry;
  if (view.archiveId !== ALL && asset.archiveId !== view.archiveId) return false;
  if (view.collectionId !== ALL && asset.collectionId !== view.collectionId) return false;
  if (view.libraryId === ALL) return true;
  if (view.libraryId === UNSHELVED_ID) return entry.libraryId === null;
  return entry.libraryId === view.libraryId;
}

// The visible assets. `view` holds the filters, `query` and `sort`; `tags` maps asset ids to tag lists,
// `notes` asset ids to anchor notes; `now` is the time in ms that "recent" counts back from.
export function visibleAssets(snapshot, view, { tags = {}, notes = {}, now = Date.now() } = {}) {
  const tokens = searchTokens(view.query);
  const places = {
    libraryId: view.libraryId ?? ALL,
    collectionId: view.collectionId ?? ALL,
    archiveId: view.archiveId ?? ALL,
  };
  const tagFilter = view.tagFilter ?? null;
  const visible = [];
  for (const entry of orderedEntries(snapshot, view.sort)) {
    if (!passesPlace(entry, places) || !passesFilter(entry, view.filter, notes, now)) continue;
    if (tagFilter !== null && !(tags[entry.asset.id] ?? []).includes(tagFilter)) continue;
    if (tokens.every((token) => matchesToken(entry, token, tags))) visible.push(entry.asset);
  }
  return visible;
}
