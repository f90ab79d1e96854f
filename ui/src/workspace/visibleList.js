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

// Texts of one order laid end to end, "\n" between them, with where each one starts (and one more start
// past the end). Searching one long text is a single sequential scan, however many assets there are.
function joinedTexts(texts) {
  const starts = new Int32Array(texts.length + 1);
  let offset = 0;
  texts.forEach((text, i) => {
    starts[i] = offset;
    offset += text.length + 1;
  });
  starts[texts.length] = offset;
  return { text: texts.join('\n'), starts };
}

function orderOf(snapshot, sort) {
  const index = snapshotIndex(snapshot);
  const key = sort === 'name' || sort === 'oldest' ? sort : 'newest';
  let order = index.orders.get(key);
  if (!order) {
    const entries = sortedEntries(index.entries, key);
    order = { entries, assets: entries.map((entry) => entry.asset), search: null, tagSearch: new WeakMap() };
    index.orders.set(key, order);
  }
  return order;
}

function searchText(order) {
  if (!order.search) order.search = joinedTexts(order.entries.map((entry) => entry.text));
  return order.search;
}

// The tags of the order's assets as one text, once per tags map; `tagged` marks assets with any tag.
function tagText(order, tags) {
  let joined = order.tagSearch.get(tags);
  if (!joined) {
    const lists = order.entries.map((entry) => (Array.isArray(tags[entry.asset.id]) ? tags[entry.asset.id] : []));
    joined = joinedTexts(lists.map((list) => list.join('\n')));
    joined.tagged = Uint8Array.from(lists, (list) => (list.length ? 1 : 0));
    order.tagSearch.set(tags, joined);
  }
  return joined;
}

// Marks in `mask` every asset whose text holds `needle`.
function markMatches({ text, starts }, needle, mask) {
  let at = text.indexOf(needle);
  let i = 0;
  while (at !== -1) {
    while (starts[i + 1] <= at) i += 1;
    mask[i] = 1;
    at = text.indexOf(needle, starts[i + 1]);
  }
}

// The trimmed, lower-cased query cut at white space.
export function searchTokens(query) {
  const trimmed = String(query ?? '').trim().toLowerCase();
  return trimmed ? trimmed.split(/\s+/) : [];
}

// 1 for each asset of the order that matches every token: in its own text, or (without one leading "#")
// in one of its tags.
function searchMask(order, tokens, tags) {
  const size = order.entries.length;
  let mask = null;
  for (const token of tokens) {
    const matched = new Uint8Array(size);
    markMatches(searchText(order), token, matched);
    const tagged = tagText(order, tags);
    const bare = token.replace(/^#/, '');
    if (bare) markMatches(tagged, bare, matched);
    else for (let i = 0; i < size; i += 1) matched[i] |= tagged.tagged[i];
    if (mask) for (let i = 0; i < size; i += 1) mask[i] &= matched[i];
    else mask = matched;
  }
  return mask;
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

function passesAll(entry, { places, filter, tagFilter, tags, notes, now }) {
  if (!passesPlace(entry, places) || !passesFilter(entry, filter, notes, now)) return false;
  return tagFilter === null || (tags[entry.asset.id] ?? []).includes(tagFilter);
}

// The visible assets. `view` holds the filters, `query` and `sort`; `tags` maps asset ids to tag lists,
// `notes` asset ids to anchor notes; `now` is the time in ms that "recent" counts back from.
export function visibleAssets(snapshot, view, { tags = {}, notes = {}, now = Date.now() } = {}) {
  const order = orderOf(snapshot, view.sort);
  const mask = searchMask(order, searchTokens(view.query), tags);
  const places = {
    libraryId: view.libraryId ?? ALL,
    collectionId: view.collectionId ?? ALL,
    archiveId: view.archiveId ?? ALL,
  };
  const tagFilter = view.tagFilter ?? null;
  const everywhere = places.libraryId === ALL && places.collectionId === ALL && places.archiveId === ALL;
  const unfiltered = everywhere && (!view.filter || view.filter === ALL) && tagFilter === null;
  const { entries, assets } = order;
  const visible = [];
  for (let i = 0; i < assets.length; i += 1) {
    if (mask && !mask[i]) continue;
    if (!unfiltered && !passesAll(entries[i], { places, filter: view.filter, tagFilter, tags, notes, now })) continue;
    visible.push(assets[i]);
  }
  return visible;
}
