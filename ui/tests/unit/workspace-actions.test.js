import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';
import { fakeShell, settle } from './workspaceBridge.js';
import { createWorkspaceStore } from '../../src/workspace/store.js';
import { createActions } from '../../src/workspace/actions.js';

const shell = fakeShell();
globalThis.window = shell.window;

const MOVED_EVERY = 'Every Kestreled package was copied, checked against its digest, and removed from the old folder.';
let catalogue;
let store;
let actions;
let unmount;

// A small back end: list_local_archive answers the catalogue, and the creating commands change it.
function backEnd() {
  let next = 0;
  const fresh = (prefix) => `${prefix}-${(next += 1)}`;
  catalogue = {
    version: 2,
    libraries: [{ id: 'lib-court', name: 'Court' }, { id: 'lib-empty', name: 'Family  Trips' }],
    collections: [{ id: 'col-h', name: 'Hearings', libraryId: 'lib-court' }],
    archives: [
      { id: 'arc-h1', name: 'H1', collectionId: 'col-h', driveOnline: true, storageWritable: true },
      { id: 'arc-h2', name: 'H2', collectionId: 'col-h', driveOnline: true, storageWritable: true },
      { id: 'arc-usb', name: 'USB', collectionId: 'col-h', storagePath: 'E:\\Vault', driveOnline: true, storageWritable: true },
      { id: 'arc-off', name: 'Cellar', collectionId: 'col-h', storagePath: 'F:\\', driveOnline: false, storageWritable: false },
      { id: 'arc-ro', name: 'Disc', collectionId: 'col-h', storagePath: 'G:\\', driveOnline: true, storageWritable: false },
    ],
    assets: [
      { id: 'a1', filename: 'exhibit.jpg', byteSize: 4096, collectionId: 'col-h', archiveId: 'arc-h1', sealedAt: '2024-05-01T00:00:00.000Z' },
    ],
  };
  const h = shell.handlers;
  h.list_local_archive = () => structuredClone(catalogue);
  h.create_archive = ({ name, collectionId }) => {
    const archive = { id: fresh('arc'), name, collectionId, driveOnline: true, storageWritable: true };
    catalogue.archives.push(archive);
    return archive;
  };
  h.create_collection = ({ name, libraryId }) => {
    const collection = { id: fresh('col'), name, ...(libraryId ? { libraryId } : {}) };
    catalogue.collections.push(collection);
    catalogue.archives.push({ id: fresh('arc'), name, collectionId: collection.id, driveOnline: true, storageWritable: true });
    return collection;
  };
  h.update_archive = (args) => ({ ...catalogue.archives.find((a) => a.id === args.archiveId), name: args.name });
}

const notice = () => [store.getState().notice, store.getState().noticeTone];
const loads = () => shell.names().filter((name) => name === 'list_local_archive').length;
const sentExceptLoads = () => shell.calls.filter(([name]) => name !== 'list_local_archive');
const failureOf = (promise) => promise.then(() => null, (failure) => (failure instanceof Error ? failure.message : failure));

beforeEach(async () => {
  shell.reset();
  backEnd();
  store = createWorkspaceStore();
  actions = createActions(store);
  unmount = store.mount();
  await vi.waitFor(() => expect(loads()).toBe(2));
  await settle();
  shell.calls.length = 0;
});

afterEach(() => unmount());

describe('backups and restore', () => {
  test.each([
    ['an Archive backup', 'backupArchive', 'backup_archive', { archiveId: 'arc-h1' }],
    ['an asset backup', 'backupAsset', 'backup_archive_asset', { assetId: 'a1' }],
  ])('%s says so without a reload, and a cancelled dialog says nothing', async (_name, action, command, args) => {
    shell.handlers[command] = '/backups/kv-1';
    await actions[action](Object.values(args)[0]);
    expect(shell.calls).toEqual([[command, args]]);
    expect(notice()).toEqual(['Backup saved.', 'success']);
    store.setNotice(null);
    shell.handlers[command] = null;
    await actions[action](Object.values(args)[0]);
    expect(notice()).toEqual([null, 'info']);
  });

  test.each([
    [0, 'Nothing new to restore. Items already in this Archive are kept as they are.'],
    [1, 'Restored 1 item. They are marked Restored — unsigned.'],
    [1234, 'Restored 1,234 items. They are marked Restored — unsigned.'],
  ])('restoring %i item(s) reloads and says so', async (n, text) => {
    shell.handlers.restore_archive = n;
    await actions.restoreArchive('arc-h1');
    expect(loads()).toBe(1);
    expect(notice()[0]).toBe(text);
  });

  test('a cancelled restore neither reloads nor says anything; a failure rejects with its text', async () => {
    shell.handlers.restore_archive = null;
    await actions.restoreArchive('arc-h1');
    expect([loads(), store.getState().notice]).toEqual([0, null]);
    shell.handlers.restore_archive = () => {
      throw 'The backup folder has no receipt.json.';
    };
    expect(await failureOf(actions.restoreArchive('arc-h1'))).toBe('The backup folder has no receipt.json.');
  });
});

describe('Archive moves', () => {
  test('choosing a folder shows the progress of this move only, then the notice', async () => {
    shell.emit('archive-move-progress', { archiveId: 'arc-h1', name: 'H1', filename: 'a', step: 'copying', done: 0, total: 2 });
    expect(store.getState().archiveMove).toBeNull();
    let answer;
    shell.handlers.choose_archive_folder_for = () => new Promise((resolve) => {
      answer = resolve;
    });
    const moving = actions.chooseArchiveFolder('arc-h1');
    expect(store.getState().archiveMove).toEqual({ archiveId: 'arc-h1', name: 'H1', filename: '', step: 'starting', done: 0, total: 0 });
    const progress = { archiveId: 'arc-h1', name: 'H1', filename: 'exhibit.jpg', step: 'copying', done: 0, total: 1 };
    shell.emit('archive-move-progress', progress);
    expect(store.getState().archiveMove).toEqual(progress);
    shell.emit('archive-move-progress', { ...progress, step: 'done', done: 1 });
    expect(store.getState().archiveMove).toBeNull();
    await settle();
    answer({ ...catalogue.archives[0], storagePath: '/media/ana/USB' });
    await moving;
    expect(store.getState().archiveMove).toBeNull();
    expect(loads()).toBe(1);
    expect(notice()).toEqual([`Moved H1 to /media/ana/USB. ${MOVED_EVERY}`, 'success']);
    shell.emit('archive-move-progress', progress);
    expect(store.getState().archiveMove).toBeNull();
  });

  test.each([
    ['a moved Archive without a storage path', { id: 'arc-h1', name: 'H1' }, `Moved H1. ${MOVED_EVERY}`, 1],
    ['a cancelled dialog', null, null, 0],
  ])('choosing a folder: %s', async (_name, answer, text, reloads) => {
    shell.handlers.choose_archive_folder_for = answer;
    await actions.chooseArchiveFolder('arc-h1');
    expect([store.getState().notice, loads(), store.getState().archiveMove]).toEqual([text, reloads, null]);
  });

  test('moving back to this computer sends no location; a failure still ends the progress', async () => {
    shell.handlers.set_archive_storage = { id: 'arc-usb', name: 'USB' };
    await actions.useDefaultArchiveFolder('arc-usb');
    expect(sentExceptLoads()).toEqual([['set_archive_storage', { archiveId: 'arc-usb', locationId: null }]]);
    expect(notice()[0]).toBe(`Moved USB back to this computer. ${MOVED_EVERY}`);
    shell.handlers.set_archive_storage = () => {
      throw "This Archive's drive is not connected.";
    };
    expect(await failureOf(actions.useDefaultArchiveFolder('arc-usb'))).toBe("This Archive's drive is not connected.");
    expect(store.getState().archiveMove).toBeNull();
  });
});

describe('asset moves', () => {
  test.each([
    ['an unknown Archive', 'a1', 'arc-gone', 'The Archive is not in this library.'],
    ['an unknown asset', 'a-gone', 'arc-h2', 'The Archive is not in this library.'],
    ['a drive that is not connected', 'a1', 'arc-off', 'Cellar is on a drive that is not connected. Connect it, then move the file.'],
    ['a read-only drive', 'a1', 'arc-ro', 'This drive is read-only, so a Kestreled package cannot be saved there. Choose a folder on this PC that you can save to.'],
  ])('%s is refused before any command, with its sentence unchanged', async (_name, assetId, archiveId, text) => {
    expect(await failureOf(actions.moveAssetToArchive(assetId, archiveId))).toBe(text);
    expect(shell.calls).toEqual([]);
    expect(store.getState().moves).toEqual({});
  });

  test.each([
    ['the same folder', 'arc-h2', 'Moving exhibit.jpg to H2…', 'Moved exhibit.jpg to H2.'],
    ['another folder', 'arc-usb', 'Moving exhibit.jpg and its Kestreled package to USB…',
      'Moved exhibit.jpg to USB. The Kestreled package was copied, checked against its digest, and removed from the old folder.'],
  ])('to %s: progress of this asset only, then the notice', async (_name, archiveId, starting, done) => {
    let answer;
    shell.handlers.move_assets_to_archive = () => new Promise((resolve) => {
      answer = resolve;
    });
    const moving = actions.moveAssetToArchive('a1', archiveId);
    const target = catalogue.archives.find((a) => a.id === archiveId).name;
    expect(store.getState().moves).toEqual({ a1: { filename: 'exhibit.jpg', target, step: 'starting', copied: 0, total: 4096 } });
    expect(notice()).toEqual([starting, 'info']);
    shell.emit('asset-move-progress', { assetId: 'a9', filename: 'x', step: 'copying', copied: 1, total: 2 });
    shell.emit('asset-move-progress', { assetId: 'a1', filename: 'exhibit.jpg', step: 'copying', copied: 2048, total: 4096 });
    expect(Object.keys(store.getState().moves)).toEqual(['a1']);
    expect(store.getState().moves.a1).toMatchObject({ step: 'copying', copied: 2048, total: 4096, target });
    await actions.moveAssetToArchive('a1', 'arc-h1');
    await settle();
    expect(sentExceptLoads()).toEqual([['move_assets_to_archive', { assetIds: ['a1'], archiveId }]]);
    answer([]);
    await moving;
    expect(store.getState().moves).toEqual({});
    expect(notice()).toEqual([done, 'success']);
  });

  test.each([
    ['a command text gives the fixed reason', "This Archive's drive is not connected.", 'exhibit.jpg stayed in H1. The package could not be moved.'],
    ['a page-raised error gives its message', new Error('The copy did not match its digest.'), 'exhibit.jpg stayed in H1. The copy did not match its digest.'],
  ])('failure: %s', async (_name, failure, text) => {
    shell.handlers.move_assets_to_archive = () => Promise.reject(failure);
    expect(await failureOf(actions.moveAssetToArchive('a1', 'arc-h2'))).toBe(text);
    expect(store.getState().moves).toEqual({});
  });

  test('an asset whose Archive is gone stayed in "its Archive"', async () => {
    catalogue.assets[0].archiveId = 'arc-lost';
    await store.reload();
    shell.handlers.move_assets_to_archive = () => Promise.reject('no');
    expect(await failureOf(actions.moveAssetToArchive('a1', 'arc-h2'))).toBe('exhibit.jpg stayed in its Archive. The package could not be moved.');
  });
});

describe('asset and Archive records', () => {
  test('deleting clears the tags (a failure there is ignored), reloads and says so', async () => {
    shell.handlers.delete_archive_asset = null;
    shell.handlers.update_archive_tags = () => {
      throw 'tags.json: Permission denied (os error 13)';
    };
    await actions.deleteAsset('a1');
    expect(sentExceptLoads()).toEqual([
      ['delete_archive_asset', { assetId: 'a1' }],
      ['update_archive_tags', { assetId: 'a1', tags: [], merge: false }],
    ]);
    expect([loads(), notice()[0]]).toEqual([1, 'Removed from this Archive.']);
  });

  test('a caption is squeezed and cut before it is sent', async () => {
    shell.handlers.update_archive_asset_meta = {};
    await actions.setAssetCaption('a1', `  Pier \t at   dawn ${'x'.repeat(90)}`, ' line one\r\nline two \n');
    const [, args] = sentExceptLoads()[0];
    expect(args.title).toBe(`Pier at dawn ${'x'.repeat(67)}`);
    expect(args.description).toBe('line one\nline two');
    expect(notice()[0]).toBe('Title and description saved. They print on the certificate.');
  });

  test('an Archive label keeps its collection; a blank name sends nothing', async () => {
    await actions.renameArchive({ archiveId: 'arc-h1', name: ' Court  2024 ', description: '', accent: '#abcdef', fields: [] });
    expect(sentExceptLoads()).toEqual([['update_archive', {
      archiveId: 'arc-h1', name: 'Court 2024', description: '', accent: '#ABCDEF', fields: [], collectionId: null,
    }]]);
    expect(notice()[0]).toBe('Archive label saved.');
    shell.calls.length = 0;
    expect(await failureOf(actions.renameArchive({ archiveId: 'arc-h1', name: '  ' }))).toBe('Name the Archive.');
    expect(shell.calls).toEqual([]);
  });
});

describe('a new Archive in a library', () => {
  test('a library with Archives gets one more in the collection of its first', async () => {
    const id = await actions.addArchiveInLibrary('  Appeals ', 'lib-court');
    expect(sentExceptLoads()).toEqual([['create_archive', { name: 'Appeals', collectionId: 'col-h' }]]);
    expect(catalogue.archives.at(-1).id).toBe(id);
    const { libraryId, collectionId, archiveId, notice: said } = store.getState();
    expect([libraryId, collectionId, archiveId, said]).toEqual(['lib-court', 'all', 'all', null]);
  });

  test('a library without Archives gets a collection named after it, whose fresh Archive takes the name', async () => {
    const id = await actions.addArchiveInLibrary('Summer', 'lib-empty');
    const collection = catalogue.collections.at(-1);
    expect(sentExceptLoads()).toEqual([
      ['create_collection', { name: 'Family Trips', libraryId: 'lib-empty' }],
      ['update_archive', { archiveId: id, name: 'Summer', description: '', accent: '', collectionId: null, fields: [] }],
    ]);
    expect(catalogue.archives.find((a) => a.id === id).collectionId).toBe(collection.id);
  });

  test('unshelved: the collection takes the Archive\'s name, so its Archive needs no new name', async () => {
    const id = await actions.addArchiveInLibrary('Loose ends', 'unshelved');
    expect(sentExceptLoads()).toEqual([['create_collection', { name: 'Loose ends', libraryId: null }]]);
    expect(id).toBe(catalogue.archives.at(-1).id);
    expect(store.getState().libraryId).toBe('unshelved');
  });

  test('a new collection that came without an Archive gets one', async () => {
    shell.handlers.create_collection = ({ name }) => {
      const collection = { id: 'col-bare', name };
      catalogue.collections.push(collection);
      return collection;
    };
    const id = await actions.addArchiveInLibrary('Summer', 'lib-empty');
    expect(sentExceptLoads().map(([name, args]) => [name, args.collectionId ?? args.libraryId])).toEqual([
      ['create_collection', 'lib-empty'], ['create_archive', 'col-bare'],
    ]);
    expect(id).toBe(catalogue.archives.at(-1).id);
  });

  test.each([
    ['a blank name in a library with Archives', '  ', 'lib-court', 'Name the Archive.', []],
    ['a blank name where a collection comes first', ' ', null, 'Name the collection.', []],
  ])('%s sends nothing', async (_name, name, libraryId, text, sent) => {
    expect(await failureOf(actions.addArchiveInLibrary(name, libraryId))).toBe(text);
    expect(sentExceptLoads()).toEqual(sent);
  });
});
