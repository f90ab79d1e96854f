import { describe, expect, test } from 'vitest';
import {
  DAY_HEIGHT, HEAD_HEIGHT, drawnRows, durationText, layoutMetrics, layoutRows, scrollTopFor, totalHeight,
} from '../../src/archive/layout.js';
import {
  applyQuery, archivesOfLibrary, assetLine, dayTitle, moveOverlayText, moveTargetLabel,
} from '../../src/archive/archiveView.js';
import { menuPlace } from '../../src/archive/menuPlace.js';

const asset = (id, sealedAt, extra = {}) => ({ id, sealedAt, filename: `${id}.jpg`, collectionId: 'c1', ...extra });

describe('layout metrics', () => {
  test.each([
    // width, density, columns, tile width, row height, day capacity
    [1000, 300, 4, 242, 244, 4],
    [1000, 220, 6, 158, 181, 4],
    [1000, 380, 3, 326, 307, 4],
    [1000, 999, 4, 242, 244, 4],
    [60, 300, 1, 80, 122, 1],
    [0, 300, 1, 80, 122, 1],
  ])('%i px at %i: %i columns of %i, rows %i high, days of %i', (width, tile, columns, tileWidth, rowHeight, dayCapacity) => {
    expect(layoutMetrics(width, tile)).toEqual({ columns, tileWidth, rowHeight, dayCapacity });
  });
});

describe('layout rows', () => {
  const metrics = layoutMetrics(1000, 300);
  // Noon UTC keeps each asset in its month and day in any time zone the tests run in.
  const assets = [
    asset('a', '2024-05-03T12:00:00.000Z'), asset('b', '2024-05-03T12:00:00.000Z'), asset('c', '2024-05-01T12:00:00.000Z'),
    asset('d', '2024-05-01T12:00:00.000Z'), asset('e', '2024-05-01T12:00:00.000Z'), asset('f', '2024-04-20T12:00:00.000Z'),
  ];

  test('the grid heads each month with its count, then rows of up to the column count, stacked without gaps', () => {
    const rows = layoutRows(assets, { view: 'grid', sort: 'newest', metrics });
    expect(rows.map((row) => [row.kind, row.top, row.height, row.label ?? row.assets.map((a) => a.id).join('')])).toEqual([
      ['head', 0, HEAD_HEIGHT, 'May 2024'],
      ['tiles', 40, 244, 'abcd'],
      ['tiles', 284, 244, 'e'],
      ['head', 528, HEAD_HEIGHT, 'April 2024'],
      ['tiles', 568, 244, 'f'],
    ]);
    expect(rows[0].count).toBe(5);
    expect(totalHeight(rows)).toBe(812);
    expect(new Set(rows.map((row) => row.key)).size).toBe(rows.length);
  });

  test('the timeline has one day row per date; sorting by name lays plain tile rows in either view', () => {
    const days = layoutRows(assets, { view: 'timeline', sort: 'newest', metrics });
    expect(days.map((row) => [row.kind, row.top, row.assets.length])).toEqual([['day', 0, 2], ['day', DAY_HEIGHT, 3], ['day', 400, 1]]);
    for (const view of ['grid', 'timeline']) {
      const rows = layoutRows(assets, { view, sort: 'name', metrics });
      expect(rows.map((row) => [row.kind, row.assets.length])).toEqual([['tiles', 4], ['tiles', 2]]);
    }
  });
});

describe('row windowing', () => {
  // 1,000 rows of 100 px: row i spans [100 i, 100 i + 100).
  const rows = Array.from({ length: 1000 }, (_, i) => ({ kind: 'tiles', key: String(i), top: i * 100, height: 100, assets: [{ id: `x${i}` }] }));
  const span = (drawn) => [drawn[0]?.key, drawn[drawn.length - 1]?.key, drawn.length];

  test.each([
    ['at the top', 0, 500, ['0', '10', 11]],
    ['rows reaching into 600 px above are drawn; one ending there is not', 5000, 500, ['44', '60', 17]],
    ['an unmeasured height counts as 900', 5000, 0, ['44', '64', 21]],
    ['near the end', 99_500, 500, ['989', '999', 11]],
    ['past the end', 200_000, 500, [undefined, undefined, 0]],
  ])('%s', (_name, scrollTop, height, expected) => {
    expect(span(drawnRows(rows, scrollTop, height))).toEqual(expected);
  });

  test('the scroll target stands 40 px above the first row holding the asset, never above 0', () => {
    expect(scrollTopFor(rows, 'x250')).toBe(24_960);
    expect(scrollTopFor(rows, 'x0')).toBe(0);
    expect(scrollTopFor(rows, 'missing')).toBeNull();
    const withHead = [{ kind: 'head', top: 0, height: 40 }, { kind: 'tiles', top: 40, height: 244, assets: [{ id: 'a' }] }];
    expect(scrollTopFor(withHead, 'a')).toBe(0);
  });
});

describe('duration badge', () => {
  test.each([
    [null, null], [undefined, null], ['', null], ['soon', null], [-3, null],
    [0, '0:00'], [59.4, '0:59'], [59.5, '1:00'], [125, '2:05'], [3599.6, '1:00:00'], [3723, '1:02:03'], [36_000, '10:00:00'],
  ])('%s s → %s', (seconds, expected) => {
    expect(durationText(seconds)).toBe(expected);
  });
});

describe('move overlay', () => {
  test.each([
    [{ step: 'starting', copied: 0, total: 100 }, 'Moving…'],
    [{ step: 'copying', copied: 41.6, total: 100 }, 'Moving 42%'],
    [{ step: 'copying', copied: 5, total: 0 }, 'Moving…'],
    [{ step: 'checking', copied: 0, total: 0 }, 'Checking…'],
    [{ step: 'done', copied: 100, total: 100 }, 'Moving 100%'],
  ])('%o → %s', (entry, expected) => {
    expect(moveOverlayText(entry)).toBe(expected);
  });
});

describe('the page’s view of the catalogue', () => {
  const snapshot = {
    libraries: [{ id: 'lib', name: 'Court' }],
    collections: [{ id: 'c1', name: 'Hearings', libraryId: 'lib' }, { id: 'c2', name: 'Loose', libraryId: 'gone' }, { id: 'c3', name: 'Third' }],
    archives: [
      { id: 'a1', name: 'May', collectionId: 'c1' },
      { id: 'a2', name: 'Drafts', collectionId: 'c2', driveOnline: false },
      { id: 'a3', name: 'Orphan', collectionId: 'missing' },
    ],
    assets: [asset('x', '2024-05-01T00:00:00.000Z', { archiveId: 'a2' })],
  };

  // Records the workspace calls a query makes.
  function recorder() {
    const log = [];
    const op = (name) => (value) => log.push(`${name} ${value}`);
    return {
      log,
      workspace: { snapshot, setArchive: op('archive'), setLibrary: op('library'), setCollection: op('collection'), select: op('select') },
    };
  }

  test.each([
    ['an asset goes to its own Archive', { asset: 'x' }, ['archive a2', 'select x'], 'x'],
    ['an asset with an Archive named', { asset: 'x', archive: 'a1' }, ['archive a1', 'select x'], 'x'],
    ['an unknown asset is still selected', { asset: 'y' }, ['select y'], 'y'],
    ['an Archive', { archive: 'a1', library: 'lib' }, ['archive a1'], null],
    ['a library', { library: 'lib', collection: 'c1' }, ['library lib'], null],
    ['a collection goes to its library', { collection: 'c1' }, ['library lib'], null],
    ['a collection of a missing library', { collection: 'c2' }, ['library unshelved'], null],
    ['a collection that does not exist', { collection: 'nope' }, ['library unshelved'], null],
    ['nothing resets every filter', {}, ['library all', 'collection all', 'archive all'], null],
  ])('query: %s', (_name, query, calls, target) => {
    const { log, workspace } = recorder();
    expect(applyQuery(workspace, { library: null, collection: null, archive: null, asset: null, ...query })).toBe(target);
    expect(log).toEqual(calls);
  });

  test('Archives of a library, move targets, day titles and the size line', () => {
    expect(archivesOfLibrary(snapshot, 'lib').map((a) => a.id)).toEqual(['a1']);
    expect(archivesOfLibrary(snapshot, 'unshelved').map((a) => a.id)).toEqual(['a2', 'a3']);
    expect(moveTargetLabel(snapshot, snapshot.archives[0])).toBe('Court / May');
    expect(moveTargetLabel(snapshot, snapshot.archives[1])).toBe('Drafts · drive not connected');
    const names = new Map(snapshot.collections.map((c) => [c.id, c.name]));
    const day = ['c1', 'c1', 'c2', 'c3', 'missing'].map((collectionId, i) => asset(`d${i}`, '', { collectionId }));
    expect(dayTitle(day, names)).toBe('Hearings · Loose +2 · 5 files');
    expect(dayTitle(day.slice(0, 1), names)).toBe('Hearings · 1 file');
    expect(assetLine([{ byteSize: 1_048_576 * 2.25 }, { byteSize: 1 }, {}])).toBe('3 Kestreled · 2.3 MB on this computer');
    expect(assetLine([])).toBe('0 Kestreled · 0.0 MB on this computer');
  });
});

describe('placing an actions menu in the window', () => {
  const view = { width: 1280, height: 800 };
  const button = (left, top) => ({ left, top, right: left + 30, bottom: top + 24 });
  test.each([
    // what, button at, menu size, top, left, max height
    ['room below: under the button, right edges lined up', [600, 100], [200, 180], 128, 430, 784],
    ['near the bottom: over the button', [600, 700], [200, 180], 516, 430, 784],
    ['near the left edge: moved in', [10, 100], [200, 180], 128, 8, 784],
    ['near the right edge: moved in', [1265, 100], [200, 180], 128, 1072, 784],
    ['taller than the window: from the top, scrolling', [600, 400], [200, 900], 8, 430, 784],
    ['no room either way: kept inside the window', [600, 380], [200, 700], 8, 430, 784],
  ])('%s', (_, [left, top], [width, height], wantTop, wantLeft, maxHeight) => {
    expect(menuPlace(button(left, top), { width, height }, view)).toEqual({ top: wantTop, left: wantLeft, maxHeight });
  });
});
