import { afterEach, describe, expect, test } from 'vitest';
import { monthYearText, visibleAssets } from '../../src/workspace/visibleList.js';
import { normaliseTag, normaliseTagList, normaliseTagsMap, parseTagsText, tagCounts } from '../../src/workspace/tags.js';
import { archiveFilters, libraryFilters, sealTargets, selectedAsset } from '../../src/workspace/targets.js';
import { normaliseSnapshot } from '../../src/workspace/loadSnapshot.js';

const HASH = `0x${'ab'.repeat(32)}`;
const ALL_PLACES = { libraryId: 'all', collectionId: 'all', archiveId: 'all' };
const view = (over = {}) => ({ ...ALL_PLACES, filter: 'all', tagFilter: null, query: '', sort: 'newest', ...over });
const ids = (assets) => assets.map((asset) => asset.id);

// Two libraries: "Court" holds the collection "Hearings" (Archives H1, H2); "Family" holds "Trips" (T1).
// The collection "Loose" names a library that is gone, so it counts as unshelved.
const catalogue = normaliseSnapshot({
  version: 2,
  libraries: [{ id: 'lib-court', name: 'Court' }, { id: 'lib-family', name: 'Family' }],
  collections: [
    { id: 'col-h', name: 'Hearings', libraryId: 'lib-court' },
    { id: 'col-t', name: 'Trips', libraryId: 'lib-family' },
    { id: 'col-l', name: 'Loose', libraryId: 'lib-gone' },
  ],
  archives: [
    { id: 'arc-h1', name: 'H1', collectionId: 'col-h' },
    { id: 'arc-h2', name: 'H2', collectionId: 'col-h' },
    { id: 'arc-t1', name: 'T1', collectionId: 'col-t' },
    { id: 'arc-l1', name: 'L1', collectionId: 'col-l' },
  ],
  assets: [
    { id: 'a1', filename: 'exhibit-3.jpg', mediaKind: 'image', collectionId: 'col-h', archiveId: 'arc-h1', sealedAt: '2024-05-14T10:00:00.000Z', sha256: '00a3f9'.padEnd(64, '1') },
    { id: 'a2', filename: 'statement.pdf', title: 'Witness statement', mediaKind: 'pdf', collectionId: 'col-h', archiveId: 'arc-h2', sealedAt: '2024-06-02T10:00:00.000Z', sha256: '2'.repeat(58) + 'A3F900' },
    { id: 'a3', filename: 'beach.mov', mediaKind: 'video', collectionId: 'col-t', archiveId: 'arc-t1', sealedAt: '2024-05-20T10:00:00.000Z', sha256: '3'.repeat(64), source: 'kestrelshot' },
    { id: 'a4', filename: 'voice.m4a', description: 'Call with the clerk', mediaKind: 'audio', collectionId: 'col-l', archiveId: 'arc-l1', sealedAt: '2024-05-14T10:00:00.000Z', sha256: '4'.repeat(64), sealStatus: 'anchored-polygon', anchorReference: HASH },
  ],
});
const tags = { a1: ['court-hearing', 'exhibit'], a3: ['holiday'], a4: ['court'] };

describe('search', () => {
  test.each([
    ['month, year and a tag with its "#"', 'may 2024 #court', ['a1', 'a4']],
    ['the same words in any case and order', '#COURT  May', ['a1', 'a4']],
    ['four digest digits, either case', 'A3F9', ['a2', 'a1']],
    ['the date part of the seal time', '2024-05-14', ['a1', 'a4']],
    ['a title', 'witness', ['a2']],
    ['a description', 'clerk', ['a4']],
    ['the collection name', 'trips', ['a3']],
    ['a tag part without "#"', 'court-h', ['a1']],
    ['every word must match', 'may holiday', ['a3']],
    ['the "#" comes off for tags only, not for file names', '#exhibit-3', []],
    ['nothing matches', 'june 2023', []],
    ['blank matches everything', '   ', ['a2', 'a3', 'a1', 'a4']],
  ])('%s: %j', (_name, query, expected) => {
    expect(ids(visibleAssets(catalogue, view({ query }), { tags }))).toEqual(expected);
  });

  test('a tag change shows in the next search over the same snapshot', () => {
    expect(ids(visibleAssets(catalogue, view({ query: 'appeal' }), { tags }))).toEqual([]);
    const retagged = { ...tags, a2: ['appeal'] };
    expect(ids(visibleAssets(catalogue, view({ query: 'appeal' }), { tags: retagged }))).toEqual(['a2']);
  });
});

describe('month and year of a seal, in the local time zone', () => {
  const zone = process.env.TZ;
  afterEach(() => {
    process.env.TZ = zone;
  });

  test.each([
    ['UTC', '2024-05-31T23:30:00.000Z', 'may 2024'],
    ['Asia/Tokyo', '2024-05-31T23:30:00.000Z', 'june 2024'],
    ['America/New_York', '2024-01-01T02:00:00.000Z', 'december 2023'],
    ['UTC', 'not a time', ''],
  ])('in %s, %s is %j', (timeZone, sealedAt, expected) => {
    process.env.TZ = timeZone;
    expect(monthYearText(sealedAt)).toBe(expected);
  });
});

describe('sort', () => {
  const named = normaliseSnapshot({
    assets: [
      { id: 'n1', filename: 'file 10.jpg', sealedAt: '2024-01-01T00:00:00.000Z' },
      { id: 'n2', filename: 'File 2.jpg', sealedAt: '2024-01-03T00:00:00.000Z' },
      { id: 'n3', filename: 'x.jpg', title: '  Émile ', sealedAt: '2024-01-02T00:00:00.000Z' },
      { id: 'n5', filename: 'emile', sealedAt: '2024-01-02T00:00:00.000Z' },
      { id: 'n4', filename: 'Zoë.png', sealedAt: '2024-01-02T00:00:00.000Z' },
      { id: 'n0', filename: 'apple.png', sealedAt: '2024-01-01T00:00:00.000Z' },
    ],
  });

  test.each([
    ['name: numbers by value, accents and case ignored, ties by id', 'name', ['n0', 'n3', 'n5', 'n2', 'n1', 'n4']],
    ['newest first, equal times in catalogue order', 'newest', ['n2', 'n3', 'n5', 'n4', 'n1', 'n0']],
    ['oldest first, equal times in catalogue order', 'oldest', ['n1', 'n0', 'n3', 'n5', 'n4', 'n2']],
    ['an unknown sort is newest', 'size', ['n2', 'n3', 'n5', 'n4', 'n1', 'n0']],
  ])('%s', (_name, sort, expected) => {
    expect(ids(visibleAssets(named, view({ sort })))).toEqual(expected);
  });
});

describe('filters', () => {
  const now = Date.parse('2024-05-21T10:00:00.000Z');
  test.each([
    ['a library', { libraryId: 'lib-court' }, ['a2', 'a1']],
    ['unshelved: collections whose library is gone', { libraryId: 'unshelved' }, ['a4']],
    ['a collection', { collectionId: 'col-t' }, ['a3']],
    ['an Archive', { archiveId: 'arc-h2' }, ['a2']],
    ['photos', { filter: 'image' }, ['a1']],
    ['recently Kestreled: the last 7 days up to now', { filter: 'recent' }, ['a3', 'a1', 'a4']],
    ['anchored', { filter: 'anchored' }, ['a4']],
    ['pending: a pending note', { filter: 'pending' }, ['a2']],
    ['from the phone', { filter: 'kestrelshot' }, ['a3']],
    ['one tag, whole', { tagFilter: 'court' }, ['a4']],
    ['filters combine', { libraryId: 'lib-court', filter: 'pdf' }, ['a2']],
  ])('%s', (_name, over, expected) => {
    const notes = { a2: { state: 'pending', reason: 'Waiting.' } };
    expect(ids(visibleAssets(catalogue, view(over), { tags, notes, now }))).toEqual(expected);
  });

  test('"recent" leaves out seals dated after now', () => {
    const early = Date.parse('2024-05-15T00:00:00.000Z');
    expect(ids(visibleAssets(catalogue, view({ filter: 'recent' }), { now: early }))).toEqual(['a1', 'a4']);
  });
});

describe('tags', () => {
  test.each([
    [' #Court  Hearing ', 'court-hearing'],
    ['##double', '#double'],
    ['Tab\tand\nline', 'tab-and-line'],
    ['x'.repeat(45), 'x'.repeat(40)],
    [' # ', ''],
  ])('%j → %j', (raw, expected) => {
    expect(normaliseTag(raw)).toBe(expected);
  });

  test('lists drop empties and repeats, keeping the first; maps drop non-lists and empty lists', () => {
    expect(normaliseTagList(['Court', '#court', ' ', 7, 'Appeal'])).toEqual(['court', 'appeal']);
    expect(normaliseTagsMap({ a: ['X', 'x'], b: 'x', c: ['  '], d: [] })).toEqual({ a: ['x'] });
    expect(parseTagsText('{"a": ["One"]}')).toEqual({ a: ['one'] });
    expect(parseTagsText('{broken')).toEqual({});
    expect(parseTagsText('["a"]')).toEqual({});
  });

  test('counts go by use, then by tag, over the assets of the catalogue', () => {
    const counted = { a1: ['b', 'a'], a2: ['a', 'c'], a3: ['c', 'b'], gone: ['z'] };
    expect(tagCounts(counted, catalogue.assets)).toEqual([
      { tag: 'a', count: 2 }, { tag: 'b', count: 2 }, { tag: 'c', count: 2 },
    ]);
  });
});

describe('selection and seal targets', () => {
  test.each([
    ['no filter: the first Archive', ALL_PLACES, 'arc-h1', 'col-h'],
    ['a library: its first Archive', { ...ALL_PLACES, libraryId: 'lib-family' }, 'arc-t1', 'col-t'],
    ['unshelved: the first unshelved Archive', { ...ALL_PLACES, libraryId: 'unshelved' }, 'arc-l1', 'col-l'],
    ['an Archive wins over the library', { ...ALL_PLACES, libraryId: 'lib-family', archiveId: 'arc-h2' }, 'arc-h2', 'col-h'],
    ['a collection wins for the collection', { ...ALL_PLACES, collectionId: 'col-t' }, 'arc-h1', 'col-t'],
  ])('%s', (_name, places, archiveId, collectionId) => {
    const targets = sealTargets(catalogue, places);
    expect([targets.archive?.id, targets.collectionId]).toEqual([archiveId, collectionId]);
  });

  test('an empty catalogue has no target; collections without Archives give the first collection', () => {
    expect(sealTargets(normaliseSnapshot({}), ALL_PLACES)).toEqual({ archive: null, collectionId: null });
    const bare = normaliseSnapshot({ collections: [{ id: 'c1' }] });
    expect(sealTargets(bare, ALL_PLACES)).toEqual({ archive: null, collectionId: 'c1' });
  });

  test('the selected asset, else none on the Archive page and the first visible one elsewhere', () => {
    const visible = visibleAssets(catalogue, view());
    expect(selectedAsset(catalogue, 'a3', visible, true)?.id).toBe('a3');
    expect(selectedAsset(catalogue, null, visible, true)).toBeNull();
    expect(selectedAsset(catalogue, null, visible, false)?.id).toBe('a2');
    expect(selectedAsset(catalogue, 'gone', visible, false)).toBeNull();
  });

  test('choosing an Archive picks its collection and library and drops the selection of another Archive', () => {
    const state = { ...ALL_PLACES, selectedId: 'a1' };
    expect(archiveFilters(catalogue, state, 'arc-l1')).toEqual({
      archiveId: 'arc-l1', selectedId: null, collectionId: 'col-l', libraryId: 'unshelved',
    });
    expect(archiveFilters(catalogue, { ...state, archiveId: 'arc-h1' }, 'arc-h1').selectedId).toBe('a1');
    expect(archiveFilters(catalogue, { ...state, archiveId: 'arc-h1' }, 'all')).toEqual({ archiveId: 'all', selectedId: null });
    expect(libraryFilters({ ...state, collectionId: 'col-t', archiveId: 'arc-t1' }, 'lib-court')).toEqual({
      libraryId: 'lib-court', selectedId: null, collectionId: 'all', archiveId: 'all',
    });
    expect(libraryFilters({ ...state, libraryId: 'lib-court', collectionId: 'col-h' }, 'all')).toEqual({
      libraryId: 'all', selectedId: null,
    });
  });
});
