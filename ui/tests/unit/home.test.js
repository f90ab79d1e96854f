import { describe, expect, test } from 'vitest';
import {
  lastSealLine, libraryFormValues, librarySummary, monogramOf, normaliseFields,
} from '../../src/home/librarySummary.js';
import { displayName, isTxHash, normaliseTxHash, sizeText, statusLabel, utcText } from '../../src/assets/assetText.js';
import { normaliseSnapshot } from '../../src/workspace/loadSnapshot.js';

const HASH = `0x${'aB'.repeat(32)}`;

describe('asset texts', () => {
  test.each([
    ['anchored', { sealStatus: 'anchored-polygon', anchorReference: HASH }, undefined, 'Anchored — Polygon'],
    ['anchored status with a bad reference is local', { sealStatus: 'anchored-polygon', anchorReference: '0x12' }, undefined, 'Kestreled — Local'],
    ['a failed note', { anchorReference: HASH }, { state: 'failed' }, 'Anchor failed'],
    ['a reference waits', { anchorReference: ` ${HASH} ` }, undefined, 'Pending Anchor'],
    ['a pending note', {}, { state: 'pending' }, 'Pending Anchor'],
    ['a welcome sample', { origin: 'welcome-sample' }, undefined, 'Sample · Kestreled — Local'],
    ['a browser import', { origin: 'browser-import' }, undefined, 'Imported — unsigned · Kestreled — Local'],
    ['a restore', { origin: 'backup-restore', source: 'kestrelshot' }, undefined, 'Restored — unsigned · Kestreled — Local'],
    ['a phone file', { source: 'kestrelshot' }, undefined, 'Phone · Kestreled — Local'],
  ])('status: %s', (_name, asset, note, expected) => {
    expect(statusLabel(asset, note)).toBe(expected);
  });

  test.each([
    [-1, '0 B'], [Number.NaN, '0 B'], [0, '0 B'], [1023.4, '1023 B'], [1024, '1 KB'], [1536, '1.50 KB'],
    [10.25 * 1024, '10.3 KB'], [150.5 * 1024, '151 KB'], [5 * 1024 ** 3, '5 GB'], [3 * 1024 ** 5, '3072 TB'],
  ])('size %s → %s', (bytes, expected) => {
    expect(sizeText(bytes)).toBe(expected);
  });

  test('times, names and hashes', () => {
    expect(utcText('2024-05-01T09:03:07.045Z')).toBe('2024-05-01 09:03:07 UTC');
    expect(utcText('yesterday')).toBe('yesterday');
    expect(displayName({ title: '  ', filename: 'a.jpg' })).toBe('a.jpg');
    expect(displayName({ title: ' Pier ', filename: 'a.jpg' })).toBe('Pier');
    expect(isTxHash(`0X${'a'.repeat(64)}`)).toBe(false);
    expect(normaliseTxHash(` ${HASH} `)).toBe(`0x${'ab'.repeat(32)}`);
  });
});

describe('monogram', () => {
  test.each([
    [{ name: 'family trips' }, 'FT'],
    [{ name: 'harbour' }, 'HA'],
    [{ name: '   ' }, 'AR'],
    [{ name: 'family trips', monogram: ' q ' }, 'Q'],
    [{ name: 'x', monogram: 'abc' }, 'AB'],
  ])('%o → %s', (library, expected) => {
    expect(monogramOf(library)).toBe(expected);
  });
});

describe('library form', () => {
  test('values are squeezed, cut and upper-cased before anything is sent', () => {
    expect(libraryFormValues({
      name: '  Court   exhibits\t2024 ',
      description: ' line one\r\nline two ',
      accent: ' #d4a84b ',
      monogram: 'c!',
      fields: [{ key: ' Matter ', value: ' Smith   v. Jones ' }, { key: 'matter', value: 'other' }, { key: 'Empty', value: ' ' }],
    })).toEqual({
      name: 'Court exhibits 2024',
      description: 'line one\nline two',
      accent: '#D4A84B',
      monogram: 'C',
      fields: [{ key: 'Matter', value: 'Smith v. Jones' }],
    });
  });

  test.each([['red'], ['#12345'], ['#GGGGGG'], ['']])('accent %j becomes the default', (accent) => {
    expect(libraryFormValues({ name: 'a', accent }).accent).toBe('#00D26A');
  });

  test('a blank name is refused', () => {
    expect(() => libraryFormValues({ name: ' \n ' })).toThrow('Name the library.');
  });

  test('only the first 12 rows count, and long texts are cut', () => {
    const rows = Array.from({ length: 14 }, (_, i) => ({ key: `k${i}${'x'.repeat(50)}`, value: 'v'.repeat(250) }));
    const kept = normaliseFields(rows);
    expect(kept).toHaveLength(12);
    expect(kept[0].key).toHaveLength(40);
    expect(kept[0].value).toHaveLength(200);
  });
});

function asset(id, sealedAt, extra = {}) {
  return { id, sealedAt, filename: `${id}.jpg`, mediaKind: 'image', collectionId: 'c1', ...extra };
}

describe('librarySummary', () => {
  test('counts, recent assets and shelves with the unshelved collections last', () => {
    const snapshot = normaliseSnapshot({
      libraries: [
        { id: 'l2', name: 'beta', sortOrder: 1, accent: '' },
        { id: 'l1', name: 'Alpha', sortOrder: 1, accent: '#D4A84B', fields: [{ key: 'Matter', value: 'X' }] },
      ],
      collections: [
        { id: 'c1', name: 'one', libraryId: 'l1' },
        { id: 'c2', name: 'two', libraryId: 'gone' },
        { id: 'c3', name: 'three' },
      ],
      archives: [{ id: 'a1', collectionId: 'c1' }, { id: 'a2', collectionId: 'c2' }],
      assets: [
        ...Array.from({ length: 12 }, (_, i) => asset(`old${i}`, `2026-01-${String(i + 1).padStart(2, '0')}T00:00:00.000Z`)),
        asset('anchored', '2026-03-01T00:00:00.000Z', { sealStatus: 'anchored-polygon', anchorReference: HASH }),
        asset('pending', '2026-02-01T00:00:00.000Z', { collectionId: 'c2', anchorReference: HASH }),
      ],
    });
    const summary = librarySummary(snapshot, { old0: { state: 'failed' } });
    expect(summary.total).toBe(14);
    expect(summary.counts).toEqual({ anchored: 1, pending: 1, local: 11, failed: 1 });
    expect(summary.lastSealedAt).toBe('2026-03-01T00:00:00.000Z');
    expect(summary.recent.map((a) => a.id)).toEqual(['anchored', 'pending', ...Array.from({ length: 10 }, (_, i) => `old${11 - i}`)]);
    expect(summary.libraries.map((l) => [l.id, l.name, l.accent, l.synthetic, l.count, l.archiveCount])).toEqual([
      ['l1', 'Alpha', '#D4A84B', false, 13, 1],
      ['l2', 'beta', '#00D26A', false, 0, 0],
      ['unshelved', 'Unshelved', '#2D4657', true, 1, 1],
    ]);
    const alpha = summary.libraries[0];
    expect([alpha.anchored, alpha.pending, alpha.local]).toEqual([1, 0, 11]);
    expect(alpha.mosaic.map((m) => m.id)).toEqual(['anchored', 'old11', 'old10', 'old9']);
    expect(summary.libraries[2].description).toBe('Collections that are not in a library yet.');
  });

  test('an empty catalogue', () => {
    expect(librarySummary(normaliseSnapshot({}))).toEqual({
      total: 0, counts: { anchored: 0, pending: 0, local: 0, failed: 0 }, lastSealedAt: null, recent: [], libraries: [],
    });
  });
});

describe('last-seal line', () => {
  const now = Date.parse('2026-06-01T12:00:00.000Z');
  const ago = (ms) => new Date(now - ms).toISOString();
  test.each([
    ['no seal', null, 'Nothing Kestreled yet.'],
    ['not a time', 'soon', 'Nothing Kestreled yet.'],
    ['29 seconds', ago(29_000), 'Last Kestrel just now.'],
    ['in the future', ago(-600_000), 'Last Kestrel just now.'],
    ['90 seconds', ago(90_000), 'Last Kestrel 2 min ago.'],
    ['59 minutes', ago(59 * 60_000), 'Last Kestrel 59 min ago.'],
    ['one hour', ago(60 * 60_000), 'Last Kestrel 1 hour ago.'],
    ['2860 minutes', ago(2860 * 60_000), 'Last Kestrel 2 days ago.'],
    ['36 hours', ago(36 * 3_600_000), 'Last Kestrel 36 hours ago.'],
  ])('%s', (_name, sealedAt, expected) => {
    expect(lastSealLine(sealedAt, now)).toBe(expected);
  });
});
