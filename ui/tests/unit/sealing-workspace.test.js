// The seal queue inside a real workspace store over a fake shell: notices, navigation, batch tags, the
// kept anchor notes, read-only targets and drops.
import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { fakeShell, settle } from './workspaceBridge.js';
import '../../src/sealing/install.js';
import { createWorkspaceStore } from '../../src/workspace/store.js';

const shell = fakeShell();
globalThis.window = shell.window;

let catalogue;
let store;
let unmount;
let visited;

const NEW_ASSET = {
  id: 'new1', filename: 'hearing.mp4', mediaKind: 'video', collectionId: 'col2', archiveId: 'arc2',
  sealedAt: '2024-06-01T00:00:00.000Z', sealStatus: 'sealed-local', thumbnailDataUrl: null,
};

beforeEach(async () => {
  shell.reset();
  catalogue = {
    version: 2,
    libraries: [{ id: 'lib', name: 'Court', accent: '#123456' }],
    collections: [{ id: 'col', name: 'Hearings', libraryId: 'lib' }, { id: 'col2', name: 'Second', libraryId: 'lib' }],
    archives: [
      { id: 'arc', name: 'H1', collectionId: 'col', storageWritable: true },
      { id: 'arc2', name: 'H2', collectionId: 'col2', storageWritable: true },
    ],
    assets: [],
  };
  Object.assign(shell.handlers, {
    list_local_archive: () => structuredClone(catalogue),
    refresh_video_posters: 0,
    read_archive_tags: '{}',
    archive_location: '/kv',
    inspect_media: ({ path }) => ({ filename: path.split('/').pop(), byteSize: 2048, mediaKind: 'video' }),
    seal_media_file: () => {
      catalogue.assets.push(NEW_ASSET);
      return NEW_ASSET;
    },
    update_archive_tags: ({ assetId, tags }) => JSON.stringify({ [assetId]: ['old', ...tags] }),
  });
  shell.window.location.pathname = '/archive';
  visited = [];
  store = createWorkspaceStore({ pathname: () => shell.window.location.pathname });
  store.navigate = (to) => visited.push(to);
  unmount = store.mount();
  await vi.waitFor(() => expect(store.getState().ready).toBe(true));
  await settle();
});

afterEach(() => {
  unmount?.();
});

const sealArgs = () => shell.calls.filter(([name]) => name === 'seal_media_file').map(([, args]) => args);

describe('sealing inside the workspace', () => {
  test('a drop starts, seals, tags, selects the new asset and keeps its anchor note across reloads', async () => {
    store.set({ archiveId: 'arc', batchTags: ['court', 'day-1'], query: 'x', tagFilter: 'old', filter: 'video', view: 'timeline' });
    shell.emit('window-drag', { type: 'enter', paths: ['/in/hearing.mp4'] });
    expect(store.getState().dragging).toBe(1);
    shell.emit('window-drag', { type: 'drop', paths: ['/in/hearing.mp4'] });
    expect(store.getState().dragging).toBeNull();
    await vi.waitFor(() => expect(store.getState().queue[0]?.state).toBe('sealed'));
    await vi.waitFor(() => expect(visited).toHaveLength(2));

    expect(sealArgs()).toEqual([{ path: '/in/hearing.mp4', collectionId: 'col', collectionName: 'Hearings', archiveId: 'arc' }]);
    expect(visited).toEqual(['/archive?archive=arc', '/archive?archive=arc2&asset=new1']);
    expect(shell.calls.find(([name]) => name === 'update_archive_tags')[1])
      .toEqual({ assetId: 'new1', tags: ['court', 'day-1'], merge: true });
    const state = store.getState();
    expect(state).toMatchObject({
      selectedId: 'new1', archiveId: 'arc2', collectionId: 'col2', libraryId: 'lib',
      filter: 'all', tagFilter: null, query: '', view: 'grid',
      notice: 'hearing.mp4 is in your Archive and selected.', noticeTone: 'success',
    });
    expect(state.tags.new1).toEqual(['old', 'court', 'day-1']);
    expect(state.anchorNotes.new1).toEqual({ state: 'local', reason: 'Sign in to anchor this Kestrel on Polygon.' });
    await store.reload();
    expect(store.getState().anchorNotes.new1.state).toBe('local');
  });

  test('three files give one notice with the count', async () => {
    shell.handlers.seal_media_file = () => new Promise(() => {});
    await store.sealQueue.enqueuePaths(['/a.mp4', '/b.mp4', '/c.mp4']);
    expect(store.getState().notice).toBe('Adding 3 files to the Archive…');
    await vi.waitFor(() => expect(sealArgs()).toHaveLength(2));
    await settle();
    expect(sealArgs()).toHaveLength(2);
  });

  test('a rejected file names itself and the reason, and resets the search', async () => {
    shell.handlers.inspect_media = () => Promise.reject('This video is over 2 GB. The lab seals video up to 2 GB.');
    store.set({ query: 'court', filter: 'image', libraryId: 'lib' });
    await store.sealQueue.enqueuePaths(['C:\\in\\huge.mp4']);
    expect(store.getState()).toMatchObject({
      notice: 'huge.mp4 was not added. This video is over 2 GB. The lab seals video up to 2 GB.',
      noticeTone: 'error', query: '', filter: 'all',
    });
    expect(visited).toEqual(['/archive?archive=arc']);
  });

  test('a read-only target Archive fails the item with the drive sentence and seals nothing', async () => {
    catalogue.archives[0].storageWritable = false;
    await store.reload();
    await store.sealQueue.enqueuePaths(['/a.mp4']);
    expect(store.getState().queue[0]).toMatchObject({
      state: 'failed',
      error: 'This drive is read-only, so a Kestreled package cannot be saved there. Choose a folder on this PC that you can save to.',
    });
    expect(sealArgs()).toEqual([]);
  });

  test('files dropped on the proof pages go to the Proof Studio and are not queued', async () => {
    shell.window.location.pathname = '/proof-studio';
    const suspects = [];
    shell.window.addEventListener('kestrel-suspect-drop', (event) => suspects.push(event.detail));
    shell.emit('window-drag', { type: 'drop', paths: ['/x/1.jpg', '/x/2.jpg'] });
    await settle();
    expect(suspects).toEqual([{ paths: ['/x/1.jpg', '/x/2.jpg'] }]);
    expect(shell.names()).not.toContain('inspect_media');
  });
});
