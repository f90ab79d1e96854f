import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { fakeShell, settle } from './workspaceBridge.js';
import { createWorkspaceStore } from '../../src/workspace/store.js';
import { setWorkspaceHook } from '../../src/workspace/hooks.js';

const shell = fakeShell();
globalThis.window = shell.window;

const enqueued = [];
setWorkspaceHook('createSealQueue', () => ({
  items: [], enqueuePaths: (paths) => enqueued.push(paths), pick: async () => {}, cancel() {}, retry() {}, clearFinished() {},
}));

let catalogue;
let store;
let unmount;

function answerCatalogue() {
  catalogue = {
    version: 2,
    libraries: [{ id: 'lib', name: 'Court', accent: '' }],
    collections: [{ id: 'col', name: 'Hearings', libraryId: 'lib' }],
    archives: [{ id: 'arc', name: 'H1', collectionId: 'col', driveOnline: true, storageWritable: true }],
    assets: [
      { id: 'a1', filename: 'exhibit.jpg', mediaKind: 'image', collectionId: 'col', archiveId: 'arc', sealedAt: '2024-05-01T00:00:00.000Z' },
      { id: 'a2', filename: 'notes.bin', mediaKind: 'other', collectionId: 'col', archiveId: 'arc', sealedAt: '2024-05-02T00:00:00.000Z' },
    ],
  };
  shell.handlers.list_local_archive = () => structuredClone(catalogue);
  shell.handlers.refresh_video_posters = 0;
  shell.handlers.read_archive_tags = JSON.stringify({ a1: [' #Court  Hearing '], a2: 'not a list' });
  shell.handlers.archive_location = '/home/ana/.local/share/kv';
}

const count = (name) => shell.names().filter((n) => n === name).length;
const mounted = async () => {
  unmount = store.mount();
  await vi.waitFor(() => expect(count('list_local_archive')).toBe(2));
  await settle();
};

beforeEach(() => {
  shell.reset();
  enqueued.length = 0;
  answerCatalogue();
  shell.window.location.pathname = '/archive';
  store = createWorkspaceStore();
});

afterEach(() => {
  unmount?.();
  unmount = null;
});

describe('mount', () => {
  test('loads twice, reads the tags and the default folder, and listens for moves and drops', async () => {
    await mounted();
    const state = store.getState();
    expect(state.ready).toBe(true);
    expect(state.error).toBeNull();
    expect(state.snapshot.assets.map((asset) => asset.id)).toEqual(['a1', 'a2']);
    expect(state.snapshot.libraries[0].accent).toBe('#00D26A');
    expect(state.tags).toEqual({ a1: ['court-hearing'] });
    expect(state.archiveFolder).toBe('/home/ana/.local/share/kv');
    for (const name of ['asset-move-progress', 'archive-move-progress', 'window-drag']) expect(shell.listening(name)).toBe(true);
    unmount();
    unmount = null;
    expect(shell.listening('window-drag')).toBe(false);
  });

  test('new posters bring one more load', async () => {
    shell.handlers.refresh_video_posters = 2;
    unmount = store.mount();
    await vi.waitFor(() => expect(count('list_local_archive')).toBe(3));
  });

  test('a failed first load shows its text and stops; posters and tags failures are quiet', async () => {
    shell.handlers.list_local_archive = () => {
      throw 'index.json: expected value at line 1 column 1';
    };
    shell.handlers.refresh_video_posters = () => {
      throw 'The task stopped unexpectedly: poster';
    };
    shell.handlers.read_archive_tags = '{not json';
    unmount = store.mount();
    await vi.waitFor(() => expect(store.getState().ready).toBe(true));
    await settle();
    expect(store.getState().error).toBe('The Archive could not be opened.');
    expect(count('list_local_archive')).toBe(1);
    expect(store.getState().tags).toEqual({});
  });

  test('a failed reload keeps the snapshot; the next one clears the error; the selection lasts while its asset does', async () => {
    await mounted();
    store.select('a2');
    shell.handlers.list_local_archive = () => Promise.reject(new Error('The catalogue is locked.'));
    await store.reload();
    expect(store.getState().error).toBe('The catalogue is locked.');
    expect(store.getState().snapshot.assets).toHaveLength(2);
    expect(store.getState().selectedId).toBe('a2');
    catalogue.assets.pop();
    shell.handlers.list_local_archive = () => structuredClone(catalogue);
    await store.reload();
    expect(store.getState().error).toBeNull();
    expect(store.getState().selectedId).toBeNull();
  });
});

describe('preview of the selected asset', () => {
  test('a preview for a playable kind; none for others; a late answer for an earlier asset is dropped', async () => {
    await mounted();
    const answers = {};
    shell.handlers.open_original_preview = ({ assetId }) => new Promise((resolve, reject) => {
      answers[assetId] = { resolve, reject };
    });
    const [a1, a2] = store.getState().snapshot.assets;
    store.showPreview(a1);
    expect(store.getState().preview).toMatchObject({ assetId: 'a1', loading: true });
    await settle();
    store.showPreview(a2);
    expect(store.getState().preview).toEqual({ assetId: 'a2', url: null, error: null, loading: false });
    answers.a1.resolve('http://127.0.0.1:47631/p/late');
    await settle();
    expect(store.getState().preview.url).toBeNull();
    store.showPreview(a1);
    await settle();
    answers.a1.resolve('http://127.0.0.1:47631/p/now');
    await settle();
    expect(store.getState().preview).toMatchObject({ assetId: 'a1', url: 'http://127.0.0.1:47631/p/now' });
  });

  test.each([
    ['a command text gives the fixed sentence', 'The package is not in this Archive.', 'The Kestreled copy could not be opened.'],
    ['a page-raised error gives its message', new Error('The player could not start.'), 'The player could not start.'],
  ])('failure: %s', async (_name, failure, expected) => {
    shell.handlers.open_original_preview = () => Promise.reject(failure);
    store.showPreview({ id: 'a1', mediaKind: 'pdf' });
    await settle();
    expect(store.getState().preview).toEqual({ assetId: 'a1', url: null, error: expected, loading: false });
  });
});

describe('drops', () => {
  test('dragging counts the files and a drop ends it', async () => {
    await mounted();
    shell.emit('window-drag', { type: 'enter', paths: ['/a', '/b'] });
    expect(store.getState().dragging).toBe(2);
    shell.emit('window-drag', { type: 'over', position: { x: 1, y: 2 } });
    expect(store.getState().dragging).toBe(2);
    shell.emit('window-drag', { type: 'leave' });
    expect(store.getState().dragging).toBeNull();
  });

  test.each([
    ['on the Proof Studio two files become suspects', '/proof-studio', ['/x/a.jpg', '/x/b.jpg'], [['/x/a.jpg', '/x/b.jpg']], []],
    ['on the Archive page they are queued', '/archive', ['/x/a.jpg'], [], [['/x/a.jpg']]],
    ['nothing dropped on the Proof Studio goes to the queue', '/proof-studio', [], [], [[]]],
  ])('%s', async (_name, pathname, paths, suspects, queued) => {
    await mounted();
    shell.window.location.pathname = pathname;
    const sent = [];
    const record = (event) => sent.push(event.detail.paths);
    shell.window.addEventListener('kestrel-suspect-drop', record);
    shell.emit('window-drag', { type: 'drop', paths, position: { x: 0, y: 0 } });
    shell.window.removeEventListener('kestrel-suspect-drop', record);
    expect(sent).toEqual(suspects);
    expect(enqueued).toEqual(queued);
    expect(store.getState().dragging).toBeNull();
  });
});

describe('tags', () => {
  test('an asset\'s tags are saved whole and the answered file becomes the map', async () => {
    shell.handlers.update_archive_tags = ({ assetId, tags }) => JSON.stringify({ [assetId]: tags, other: ['Kept'] });
    await store.setAssetTags('a1', [' #Court  Hearing ', 'court-hearing', '']);
    expect(shell.calls.at(-1)).toEqual(['update_archive_tags', { assetId: 'a1', tags: ['court-hearing'], merge: false }]);
    expect(store.getState().tags).toEqual({ a1: ['court-hearing'], other: ['kept'] });
  });
});
