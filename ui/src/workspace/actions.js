// The catalogue actions the application pages call through the workspace: backups, restore, Archive
// moves, asset moves, deletion, captions, Archive labels and new Archives. Each reloads the catalogue
// after a success and sets the notice; a failure rejects to the caller, which shows it.
import { countText, normaliseDescription, normaliseTitle } from '../assets/assetText.js';
import { ALL, UNSHELVED_ID } from './visibleList.js';
import { READ_ONLY_TEXT } from './storage.js';
import {
  ARCHIVE_NAME_REQUIRED_TEXT, COLLECTION_NAME_REQUIRED_TEXT, archiveLabelValues, requiredName,
} from './archiveLabels.js';

export const NOT_IN_LIBRARY_TEXT = 'The Archive is not in this library.';
export const MOVE_FAILED_TEXT = 'The package could not be moved.';
export const BACKUP_SAVED_TEXT = 'Backup saved.';
export const NOTHING_TO_RESTORE_TEXT = 'Nothing new to restore. Items already in this Archive are kept as they are.';
export const REMOVED_TEXT = 'Removed from this Archive.';
export const CAPTION_SAVED_TEXT = 'Title and description saved. They print on the certificate.';
export const LABEL_SAVED_TEXT = 'Archive label saved.';
const MOVED_EVERY_PACKAGE = 'Every Kestreled package was copied, checked against its digest, and removed from the old folder.';
const MOVED_THE_PACKAGE = 'The Kestreled package was copied, checked against its digest, and removed from the old folder.';

export const restoredText = (n) =>
  (n === 0 ? NOTHING_TO_RESTORE_TEXT : `Restored ${countText(n)} item${n === 1 ? '' : 's'}. They are marked Restored — unsigned.`);
export const offlineDriveText = (name) => `${name} is on a drive that is not connected. Connect it, then move the file.`;

const storagePathOf = (archive) => (typeof archive?.storagePath === 'string' ? archive.storagePath : '');
const archiveName = (archive) => archive?.name || 'Archive';

// What one asset move says before and after, given whether its package changes folders.
function assetMoveTexts(filename, target, betweenFolders) {
  return {
    starting: betweenFolders
      ? `Moving ${filename} and its Kestreled package to ${target}…`
      : `Moving ${filename} to ${target}…`,
    done: betweenFolders ? `Moved ${filename} to ${target}. ${MOVED_THE_PACKAGE}` : `Moved ${filename} to ${target}.`,
  };
}

export function createActions(store) {
  const { invoke } = store;
  const snapshot = () => store.getState().snapshot;
  const findArchive = (id) => snapshot().archives.find((archive) => archive.id === id);
  const success = (text) => store.setNotice(text, 'success');

  // Backs up with `command`; a cancelled folder dialog ends silently.
  async function backup(command, args) {
    const path = await invoke(command, args);
    if (path !== null && path !== undefined) success(BACKUP_SAVED_TEXT);
  }

  async function restoreArchive(archiveId) {
    const count = await invoke('restore_archive', { archiveId });
    if (count === null || count === undefined) return;
    await store.reload();
    success(restoredText(Number(count)));
  }

  async function chooseArchiveFolder(archiveId) {
    const moved = await store.withArchiveMove(findArchive(archiveId), () =>
      invoke('choose_archive_folder_for', { archiveId }));
    if (!moved) return;
    await store.reload();
    const name = archiveName(moved);
    const path = storagePathOf(moved).trim();
    success(path ? `Moved ${name} to ${path}. ${MOVED_EVERY_PACKAGE}` : `Moved ${name}. ${MOVED_EVERY_PACKAGE}`);
  }

  async function useDefaultArchiveFolder(archiveId) {
    const archive = findArchive(archiveId);
    const moved = await store.withArchiveMove(archive, () =>
      invoke('set_archive_storage', { archiveId, locationId: null }));
    await store.reload();
    success(`Moved ${archiveName(moved ?? archive)} back to this computer. ${MOVED_EVERY_PACKAGE}`);
  }

  // The checks before an asset move; throws their sentence unchanged.
  function checkAssetMove(asset, target) {
    if (!asset || !target) throw new Error(NOT_IN_LIBRARY_TEXT);
    if (target.driveOnline === false) throw new Error(offlineDriveText(target.name));
    if (target.storageWritable === false) throw new Error(READ_ONLY_TEXT);
  }

  function setMove(assetId, entry) {
    store.set((current) => {
      const moves = { ...current.moves };
      if (entry) moves[assetId] = entry;
      else delete moves[assetId];
      return { moves };
    });
  }

  async function moveAssetToArchive(assetId, archiveId) {
    if (store.getState().moves[assetId]) return;
    const asset = snapshot().assets.find((a) => a.id === assetId);
    const target = findArchive(archiveId);
    checkAssetMove(asset, target);
    const current = findArchive(asset.archiveId);
    const betweenFolders = storagePathOf(current) !== storagePathOf(target);
    const texts = assetMoveTexts(asset.filename, target.name, betweenFolders);
    setMove(assetId, { filename: asset.filename, target: target.name, step: 'starting', copied: 0, total: asset.byteSize ?? 0 });
    store.setNotice(texts.starting);
    try {
      await invoke('move_assets_to_archive', { assetIds: [assetId], archiveId });
      await store.reload();
      success(texts.done);
    } catch (failure) {
      const reason = failure instanceof Error && failure.message.trim() ? failure.message : MOVE_FAILED_TEXT;
      throw new Error(`${asset.filename} stayed in ${current?.name || 'its Archive'}. ${reason}`);
    } finally {
      setMove(assetId, null);
    }
  }

  async function deleteAsset(assetId) {
    await invoke('delete_archive_asset', { assetId });
    try {
      await store.setAssetTags(assetId, []);
    } catch {
      // The asset is gone; a tag list left behind names nothing and is dropped on the next edit.
    }
    await store.reload();
    success(REMOVED_TEXT);
  }

  async function setAssetCaption(assetId, title, description) {
    await invoke('update_archive_asset_meta', {
      assetId,
      title: normaliseTitle(title),
      description: normaliseDescription(description),
    });
    await store.reload();
    success(CAPTION_SAVED_TEXT);
  }

  async function renameArchive({ archiveId, name, description, accent, fields }) {
    const values = archiveLabelValues({ name, description, accent, fields });
    await invoke('update_archive', { archiveId, ...values, collectionId: null });
    await store.reload();
    success(LABEL_SAVED_TEXT);
  }

  // Loads the catalogue with the pending-anchor check for a step that needs it fresh; throws its failure.
  async function freshSnapshot() {
    if (!(await store.reload())) throw new Error(store.getState().error);
    return snapshot();
  }

  async function addArchiveInLibrary(name, libraryId) {
    const archiveName = () => requiredName(name, ARCHIVE_NAME_REQUIRED_TEXT);
    const catalogue = await freshSnapshot();
    const archiveId = await createArchiveInLibrary(catalogue, archiveName, name, libraryId);
    await store.reload();
    const chosen = libraryId && libraryId !== ALL ? { libraryId } : {};
    store.set({ archiveId: ALL, collectionId: ALL, ...chosen });
    return archiveId;
  }

  // "unshelved", "all" or none mean the collections without a known library; an unknown library has no
  // Archives, and its new collection goes without a library.
  async function createArchiveInLibrary(catalogue, archiveName, requested, libraryId) {
    const unshelved = !libraryId || libraryId === UNSHELVED_ID || libraryId === ALL;
    const library = unshelved ? null : catalogue.libraries.find((l) => l.id === libraryId) ?? null;
    const knownIds = new Set(catalogue.libraries.map((l) => l.id));
    const inLibrary = (collection) => {
      if (!collection) return false;
      if (unshelved) return !collection.libraryId || !knownIds.has(collection.libraryId);
      return library !== null && collection.libraryId === library.id;
    };
    const collectionOf = (archive) => catalogue.collections.find((c) => c.id === archive.collectionId);
    const first = catalogue.archives.find((archive) => inLibrary(collectionOf(archive)));
    if (first) {
      const created = await invoke('create_archive', { name: archiveName(), collectionId: first.collectionId });
      return created.id;
    }
    const collectionName = requiredName(library ? library.name : requested, COLLECTION_NAME_REQUIRED_TEXT);
    const collection = await invoke('create_collection', { name: collectionName, libraryId: library ? library.id : null });
    const after = await freshSnapshot();
    const fresh = after.archives.find((archive) => archive.collectionId === collection.id);
    if (!fresh) {
      const created = await invoke('create_archive', { name: archiveName(), collectionId: collection.id });
      return created.id;
    }
    const wanted = archiveName();
    const empty = !after.assets.some((asset) => asset.archiveId === fresh.id);
    if (empty && fresh.name.toLowerCase() !== wanted.toLowerCase()) {
      await invoke('update_archive', {
        archiveId: fresh.id, name: wanted, description: '', accent: '', collectionId: null, fields: [],
      });
    }
    return fresh.id;
  }

  return {
    backupArchive: (archiveId) => backup('backup_archive', { archiveId }),
    backupAsset: (assetId) => backup('backup_archive_asset', { assetId }),
    restoreArchive,
    chooseArchiveFolder,
    useDefaultArchiveFolder,
    moveAssetToArchive,
    deleteAsset,
    setAssetCaption,
    renameArchive,
    addArchiveInLibrary,
  };
}
