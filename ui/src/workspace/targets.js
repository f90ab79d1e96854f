// Where the selection and new seals point: the selected asset, the target Archive and collection, and
// the filter changes that move between libraries, collections and Archives.
import { ALL, UNSHELVED_ID } from './visibleList.js';

// The selected asset; without a selection, none on the Archive page and the first visible asset on the
// other application pages.
export function selectedAsset(snapshot, selectedId, visible, onArchivePage) {
  if (selectedId) return snapshot.assets.find((asset) => asset.id === selectedId) ?? null;
  return onArchivePage ? null : (visible[0] ?? null);
}

function libraryOfCollection(snapshot, collectionId) {
  const collection = snapshot.collections.find((c) => c.id === collectionId);
  const known = collection?.libraryId && snapshot.libraries.some((library) => library.id === collection.libraryId);
  return known ? collection.libraryId : null;
}

function firstArchiveOfLibrary(snapshot, libraryId) {
  return snapshot.archives.find((archive) => {
    const library = libraryOfCollection(snapshot, archive.collectionId);
    return libraryId === UNSHELVED_ID ? library === null : library === libraryId;
  });
}

// {archive, collectionId}: the Archive and collection new seals go to (either may be null).
export function sealTargets(snapshot, { libraryId, collectionId, archiveId }) {
  let archive = null;
  if (archiveId !== ALL) archive = snapshot.archives.find((a) => a.id === archiveId) ?? null;
  else if (libraryId !== ALL) archive = firstArchiveOfLibrary(snapshot, libraryId) ?? null;
  else archive = snapshot.archives[0] ?? null;
  let targetCollectionId = null;
  if (collectionId !== ALL) targetCollectionId = collectionId;
  else if (archive) targetCollectionId = archive.collectionId;
  else targetCollectionId = snapshot.collections[0]?.id ?? null;
  return { archive, collectionId: targetCollectionId };
}

// The filter state after choosing an Archive: a real Archive also picks its collection and library.
export function archiveFilters(snapshot, state, archiveId) {
  const next = { archiveId, selectedId: archiveId === state.archiveId ? state.selectedId : null };
  const archive = archiveId === ALL ? null : snapshot.archives.find((a) => a.id === archiveId);
  if (archive) {
    next.collectionId = archive.collectionId;
    next.libraryId = libraryOfCollection(snapshot, archive.collectionId) ?? UNSHELVED_ID;
  }
  return next;
}

// The filter state after choosing a library: a real choice resets the collection and Archive.
export function libraryFilters(state, libraryId) {
  const next = { libraryId, selectedId: libraryId === state.libraryId ? state.selectedId : null };
  if (libraryId !== ALL) Object.assign(next, { collectionId: ALL, archiveId: ALL });
  return next;
}
