import { describe, expect, test, vi } from 'vitest';
import { guessKind, overLimitText } from '../../src/sealing/limits.js';
import { createSealQueue } from '../../src/sealing/sealQueue.js';
import { defaultCollection, sealFromPath } from '../../src/sealing/archiveService.js';
import { failedCount, itemAction, panelLine, stateWord, summaryLine } from '../../src/sealing/queueText.js';

const GIB = 1024 ** 3;
const VIDEO_TEXT = 'This video is over 2 GB. The lab Kestrels video up to 2 GB.';
const AUDIO_TEXT = 'This audio is over 1 GB. The lab Kestrels audio up to 1 GB.';
const FILE_TEXT = 'This file is over 2 GB. Split it into parts that still belong to one collection.';

describe('kind guess and limits', () => {
  test.each([
    ['clip.MP4', 'video'], ['a.b.mkv', 'video'], ['voice.Wav', 'audio'], ['x.aif', 'audio'], ['p.HEIC', 'image'],
    ['scan.pdf', 'pdf'], ['notes.docx', 'document'], ['README', 'document'], ['C:\\dir.mp4\\name', 'document'],
  ])('%s is %s', (name, kind) => {
    expect(guessKind(name)).toBe(kind);
  });

  test.each([
    ['video', 2 * GIB, null], ['video', 2 * GIB + 1, VIDEO_TEXT],
    ['audio', GIB, null], ['audio', GIB + 1, AUDIO_TEXT],
    ['pdf', 2 * GIB, null], ['image', 2 * GIB + 1, FILE_TEXT], ['document', 2 * GIB + 1, FILE_TEXT],
  ])('%s of %i bytes', (kind, size, text) => {
    expect(overLimitText(kind, size)).toBe(text);
  });
});

// A queue over a plain list, with seal calls held until a test settles them.
function harness({ inspect = {}, refuse = () => null, tags = () => [], collection = () => ({ id: 'c1', name: 'General' }),
  fallback = async () => ({ id: 'dflt', name: 'General' }) } = {}) {
  let items = [];
  let serial = 0;
  const calls = [];
  const seals = [];
  const events = { started: [], rejected: [], sealed: [] };
  const invoke = async (name, args) => {
    calls.push([name, args]);
    if (name === 'inspect_media') {
      const info = inspect[args.path];
      if (typeof info === 'string') throw info;
      return info ?? { filename: args.path.split('/').pop(), byteSize: 10, mediaKind: 'image' };
    }
    if (name === 'select_media_many') return ['/p/picked.jpg'];
    throw new Error(`unexpected ${name}`);
  };
  const queue = createSealQueue({
    getItems: () => items,
    setItems: (next) => { items = next; },
    collection, archiveId: () => 'arc', refuseArchive: refuse, tags,
    onStarted: (count) => events.started.push(count),
    onRejected: (item) => events.rejected.push(item.name),
    onSealed: async (asset, batch) => events.sealed.push([asset.id, batch]),
    invoke,
    seal: (request) => new Promise((resolve, reject) => seals.push({ request, resolve, reject })),
    defaultCollection: fallback,
    newId: () => `item-${(serial += 1)}`,
    now: () => 1234,
  });
  const byName = (name) => items.find((item) => item.name === name);
  return { queue, calls, seals, events, items: () => items, byName };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('enqueueing', () => {
  test('three dropped files: inspected in order, queued together, two jobs at once, the third when one ends', async () => {
    const h = harness();
    await h.queue.enqueuePaths(['/d/1.jpg', '/d/2.jpg', '/d/3.jpg']);
    expect(h.calls.map(([, args]) => args.path)).toEqual(['/d/1.jpg', '/d/2.jpg', '/d/3.jpg']);
    expect(h.events.started).toEqual([3]);
    expect(h.items().map((i) => i.state)).toEqual(['sealing', 'sealing', 'queued']);
    expect(h.seals.map((s) => s.request.path)).toEqual(['/d/1.jpg', '/d/2.jpg']);
    expect(h.seals[0].request).toMatchObject({ collectionId: 'c1', collectionName: 'General', archiveId: 'arc' });
    h.seals[0].resolve({ id: 'asset-1', thumbnailDataUrl: null });
    await settle();
    expect(h.byName('1.jpg')).toMatchObject({ state: 'sealed', step: 'Kestreled — Local', assetId: 'asset-1', read: 10 });
    expect(h.byName('1.jpg')).not.toHaveProperty('thumb', null);
    expect(h.seals.map((s) => s.request.path)).toEqual(['/d/1.jpg', '/d/2.jpg', '/d/3.jpg']);
  });

  test('over-limit and uninspectable files are rejected at once and never sealed', async () => {
    const h = harness({
      inspect: {
        '/v/exact.mp4': { filename: 'exact.mp4', byteSize: 2 * GIB, mediaKind: 'video' },
        '/v/big.mp4': { filename: 'big.mp4', byteSize: 2 * GIB + 1, mediaKind: 'video' },
        '/v/locked.wav': 'This audio is over 1 GB. The lab seals audio up to 1 GB.',
      },
    });
    await h.queue.enqueuePaths(['/v/exact.mp4', '/v/big.mp4', '/v/locked.wav']);
    expect(h.events.started).toEqual([1]);
    expect(h.events.rejected).toEqual(['big.mp4', 'locked.wav']);
    expect(h.byName('big.mp4')).toMatchObject({ state: 'too-large', step: 'Too large', error: VIDEO_TEXT });
    expect(h.byName('locked.wav')).toMatchObject({
      state: 'failed', step: 'Failed', error: 'This audio is over 1 GB. The lab seals audio up to 1 GB.', size: 0, kind: 'audio',
    });
    expect(h.byName('locked.wav')).not.toHaveProperty('path');
    expect(h.seals.map((s) => s.request.path)).toEqual(['/v/exact.mp4']);
    h.queue.retry(h.byName('locked.wav').id);
    h.queue.retry(h.byName('big.mp4').id);
    expect(h.seals).toHaveLength(1);
  });

  test('an empty pick adds nothing; a pick enqueues the chosen paths', async () => {
    const h = harness();
    await h.queue.enqueuePaths([]);
    expect(h.calls).toEqual([]);
    await h.queue.pick();
    expect(h.items().map((i) => i.name)).toEqual(['picked.jpg']);
  });
});

describe('jobs', () => {
  test('progress sets the step without its trailing ellipsis; a page-raised failure keeps its text, a command one does not', async () => {
    const h = harness();
    await h.queue.enqueuePaths(['/a.jpg', '/b.jpg']);
    expect(h.byName('a.jpg').step).toBe('Checking the file');
    h.seals[0].request.onProgress('Hashing the file…');
    expect(h.byName('a.jpg')).toMatchObject({ step: 'Hashing the file', startedAt: 1234 });
    h.seals[0].reject(new Error(VIDEO_TEXT));
    h.seals[1].reject('disk full');
    await settle();
    expect(h.byName('a.jpg')).toMatchObject({ state: 'failed', error: VIDEO_TEXT });
    expect(h.byName('b.jpg')).toMatchObject({ state: 'failed', error: 'The file could not be Kestreled.' });
    expect(h.events.rejected).toEqual(['a.jpg', 'b.jpg']);

    h.queue.retry(h.byName('b.jpg').id);
    expect(h.byName('b.jpg').state).toBe('sealing');
    expect(h.byName('b.jpg')).not.toHaveProperty('error');
    expect(h.seals).toHaveLength(3);
  });

  test('batch tags are captured when the job starts', async () => {
    let tags = ['court'];
    const h = harness({ tags: () => tags });
    await h.queue.enqueuePaths(['/a.jpg']);
    tags = ['later'];
    h.seals[0].resolve({ id: 'x', thumbnailDataUrl: 'data:image/jpeg;base64,AA' });
    await settle();
    expect(h.events.sealed).toEqual([['x', ['court']]]);
    expect(h.byName('a.jpg').thumb).toBe('data:image/jpeg;base64,AA');
  });

  test('a read-only target fails each queued item without a notice and goes on', async () => {
    const h = harness({ refuse: () => 'This drive is read-only.' });
    await h.queue.enqueuePaths(['/a.jpg', '/b.jpg', '/c.jpg']);
    expect(h.items().map((i) => [i.state, i.error])).toEqual([
      ['failed', 'This drive is read-only.'], ['failed', 'This drive is read-only.'], ['failed', 'This drive is read-only.'],
    ]);
    expect(h.events.rejected).toEqual([]);
    expect(h.seals).toEqual([]);
  });

  test('without a target collection the default one is used', async () => {
    const h = harness({ collection: () => null });
    await h.queue.enqueuePaths(['/a.jpg']);
    await settle();
    expect(h.seals[0].request).toMatchObject({ collectionId: 'dflt', collectionName: 'General' });
  });
});

describe('cancel and clear', () => {
  test('cancel: queued ends at once, sealing is ignored, a checking job that fails ends cancelled', async () => {
    let release;
    const gate = new Promise((resolve) => { release = resolve; });
    const h = harness({ collection: () => null, fallback: () => gate });
    await h.queue.enqueuePaths(['/a.jpg', '/b.jpg', '/c.jpg']);
    // The first two wait for the default collection: still "checking".
    expect(h.items().map((i) => i.state)).toEqual(['checking', 'checking', 'queued']);
    h.queue.cancel(h.byName('c.jpg').id);
    h.queue.cancel(h.byName('a.jpg').id);
    release({ id: 'dflt', name: 'General' });
    await settle();
    expect(h.byName('c.jpg')).toMatchObject({ state: 'cancelled', step: 'Cancelled' });
    h.queue.cancel(h.byName('b.jpg').id);
    expect(h.byName('b.jpg').state).toBe('sealing');
    h.seals[0].reject('stopped');
    h.seals[1].reject('stopped');
    await settle();
    expect(h.byName('a.jpg').state).toBe('cancelled');
    expect(h.byName('b.jpg').state).toBe('failed');
    expect(h.seals).toHaveLength(2);
  });

  test('clear finished keeps only active items', async () => {
    const h = harness({ inspect: { '/big.mp4': { filename: 'big.mp4', byteSize: 3 * GIB, mediaKind: 'video' } } });
    await h.queue.enqueuePaths(['/1.jpg', '/2.jpg', '/3.jpg', '/4.jpg', '/5.jpg', '/big.mp4']);
    h.seals[0].resolve({ id: 's1' });
    await settle();
    h.seals[1].resolve({ id: 's2' });
    await settle();
    h.seals[2].resolve({ id: 's3' });
    await settle();
    h.queue.clearFinished();
    expect(h.items().map((i) => [i.name, i.state])).toEqual([['4.jpg', 'sealing'], ['5.jpg', 'sealing']]);
  });
});

describe('sealFromPath and the default collection', () => {
  function bridge(answers) {
    const calls = [];
    const invoke = async (name, args) => {
      calls.push(name);
      const answer = answers[name];
      return typeof answer === 'function' ? answer(args) : answer;
    };
    return { calls, invoke };
  }
  const info = { filename: 'a.jpg', byteSize: 5, mediaKind: 'image' };

  test('signed out: sealed with the sign-in note and no anchoring', async () => {
    const b = bridge({ inspect_media: info, seal_media_file: (args) => ({ id: 'n', args }) });
    const steps = [];
    const anchor = vi.fn();
    const record = vi.fn();
    const asset = await sealFromPath({ path: '/a.jpg', collectionId: 'c', collectionName: 'C', archiveId: undefined,
      onProgress: (s) => steps.push(s) }, { invoke: b.invoke, token: async () => null, anchor, record });
    expect(asset.anchorNote).toEqual({ state: 'local', reason: 'Sign in to anchor this Kestrel on Polygon.' });
    expect(asset.args).toEqual({ path: '/a.jpg', collectionId: 'c', collectionName: 'C', archiveId: null });
    expect(anchor).not.toHaveBeenCalled();
    expect(record).toHaveBeenCalledWith('first_kestrel');
    expect(steps).toEqual(['Checking the file…', 'Hashing the file…']);
  });

  test('signed in: anchored; a file grown over its limit is refused before sealing', async () => {
    const b = bridge({ inspect_media: info, seal_media_file: { id: 'n' } });
    const anchored = await sealFromPath({ path: '/a.jpg' }, {
      invoke: b.invoke, token: async () => 'tok', anchor: async (asset) => ({ ...asset, anchored: true }), record: () => {},
    });
    expect(anchored).toEqual({ id: 'n', anchored: true });
    const grown = bridge({ inspect_media: { ...info, mediaKind: 'audio', byteSize: GIB + 1 } });
    await expect(sealFromPath({ path: '/a.wav' }, { invoke: grown.invoke, token: async () => null }))
      .rejects.toThrow(AUDIO_TEXT);
    expect(grown.calls).toEqual(['inspect_media']);
  });

  test.each([
    [[{ id: '1', name: 'Home' }, { id: '2', name: 'General' }], '2'],
    [[{ id: '1', name: 'Trips' }, { id: '2', name: 'Home' }], '2'],
    [[{ id: '1', name: 'Trips' }], '1'],
    [[], 'made'],
  ])('default collection of %j is %s', async (collections, id) => {
    const b = bridge({ list_local_archive: { collections }, create_collection: ({ name }) => ({ id: 'made', name }) });
    expect((await defaultCollection({ invoke: b.invoke })).id).toBe(id);
  });
});

describe('how the queue reads', () => {
  const item = (state, extra = {}) => ({ id: state, name: `${state}.jpg`, state, step: state, size: 200, read: 50, ...extra });

  test.each([
    ['the first active step wins', [item('sealed'), item('failed', { error: 'bad' }), item('sealing', { step: 'Hashing the file' })], 'Hashing the file'],
    ['else the first rejected error', [item('sealed'), item('too-large', { error: 'too big' }), item('failed', { error: 'bad' })], 'too big'],
    ['a rejected item without error shows its step', [item('failed', { step: 'Failed' })], 'Failed'],
    ['else the sealed count', [item('sealed'), item('sealed'), item('cancelled')], '2 Kestreled'],
  ])('summary: %s', (_, items, line) => {
    expect(summaryLine(items)).toBe(line);
  });

  test.each([
    [item('queued'), 'Queued', 'cancel'],
    [item('checking'), '25%', 'cancel'],
    [item('sealing', { size: 0 }), '0%', null],
    [item('sealed', { assetId: 'a' }), 'Kestreled — Local', 'view'],
    [item('sealed'), 'Kestreled — Local', null],
    [item('failed', { path: '/p' }), 'Failed', 'retry'],
    [item('failed'), 'Failed', null],
    [item('too-large', { path: '/p' }), 'Too large', null],
    [item('cancelled'), 'Cancelled', null],
  ])('row of %o: %s, action %s', (row, word, action) => {
    expect(stateWord(row)).toBe(word);
    expect(itemAction(row)).toBe(action);
  });

  test('the panel line counts active and sealed items and names the target collection', () => {
    expect(panelLine([item('queued'), item('sealed'), item('failed')], 'Hearings'))
      .toBe('1 in progress · 1 Kestreled — Local · into Hearings · keeps working while you browse');
    expect(panelLine([item('sealed')], undefined)).toBe('1 Kestreled — Local · into Archive · keeps working while you browse');
    expect(failedCount([item('failed'), item('too-large'), item('cancelled')])).toBe(2);
  });
});
