// The shared state of the application pages. `Workspace` wraps them and `useWorkspace()` hands them:
//   state      snapshot, ready, error, libraryId, collectionId, archiveId, selectedId, query, filter,
//              tagFilter, sort, view, tile, paper, tags, batchTags, queue, dragging, notice, noticeTone,
//              moves, archiveMove, proofResult, captionAssetId, deleteAssetId, settingsArchiveId,
//              archiveFolder (the default Archive folder, or null while unknown)
//   derived    visible, asset, allTags, targetArchiveId, targetCollectionId, previewUrl, previewStatus,
//              previewError
//   operations setView, setSort, setFilter, setTagFilter, setQuery, setTile, setPaper, setProofResult,
//              setBatchTags, setAssetTags, setCollection, setArchive, setLibrary, select, reload, setNotice,
//              requestCaption, requestDelete, requestArchiveSettings, pickFiles, cancelSeal, retrySeal,
//              clearQueue, sendProof, storageSummary(archive)
//   actions    backupArchive, backupAsset, restoreArchive, chooseArchiveFolder, useDefaultArchiveFolder,
//              moveAssetToArchive, deleteAsset, setAssetCaption, renameArchive, addArchiveInLibrary
// Move lines and percentages: moveText.js; filter labels: FILTERS in visibleList.js.
import { createContext, useContext, useEffect, useMemo, useState, useSyncExternalStore } from 'react';
import { useLocation, useNavigate } from 'react-router';
import '../sealing/install.js';
import '../anchoring/install.js';
import { createActions } from './actions.js';
import { workspaceHook } from './hooks.js';
import { createWorkspaceStore } from './store.js';
import { storageSummary } from './storage.js';
import { normaliseTagList, tagCounts } from './tags.js';
import { selectedAsset, sealTargets } from './targets.js';
import { visibleAssets } from './visibleList.js';

export const NOT_MOUNTED_TEXT = 'The Archive workspace is not mounted.';
export const TILE_SIZES = [220, 300, 380];
const SORTS = new Set(['newest', 'oldest', 'name']);
const NOTICE_TONES = new Set(['info', 'success', 'error']);

const WorkspaceContext = createContext(null);

// The operations that do not depend on the state: made once per store.
function operationsOf(store) {
  const set = (name) => (value) => store.set({ [name]: value });
  const queue = () => store.sealQueue;
  return {
    ...createActions(store),
    setView: set('view'),
    setSort: (sort) => store.set({ sort: SORTS.has(sort) ? sort : 'newest' }),
    setFilter: (filter) => store.set({ filter: filter || 'all' }),
    setTagFilter: (tag) => store.set({ tagFilter: tag || null }),
    setQuery: (query) => store.set({ query: String(query ?? '') }),
    setTile: (tile) => TILE_SIZES.includes(Number(tile)) && store.set({ tile: Number(tile) }),
    setPaper: (paper) => store.set({ paper: paper === 'obsidian' ? 'obsidian' : 'archival' }),
    setProofResult: set('proofResult'),
    setBatchTags: (tags) => store.set({ batchTags: normaliseTagList(tags) }),
    setAssetTags: store.setAssetTags,
    setCollection: store.setCollection,
    setArchive: store.setArchive,
    setLibrary: store.setLibrary,
    select: store.select,
    reload: store.reload,
    // The tone is "info" unless the page names another ("success" or "error").
    setNotice: (text, tone) => store.setNotice(text, NOTICE_TONES.has(tone) ? tone : 'info'),
    requestCaption: (assetId) => store.set({ captionAssetId: assetId ?? null }),
    requestDelete: (assetId) => store.set({ deleteAssetId: assetId ?? null }),
    requestArchiveSettings: (archiveId) => store.set({ settingsArchiveId: archiveId ?? null }),
    pickFiles: () => queue().pick(),
    cancelSeal: (itemId) => queue().cancel(itemId),
    retrySeal: (itemId) => queue().retry(itemId),
    clearQueue: () => queue().clearFinished(),
    enqueuePaths: (paths) => queue().enqueuePaths(paths),
    sendProof: (...args) => workspaceHook('sendProof')(store, ...args),
  };
}

function previewFields(asset, preview) {
  if (!asset || preview.assetId !== asset.id) return { previewUrl: null, previewStatus: 'idle', previewError: null };
  if (preview.url) return { previewUrl: preview.url, previewStatus: 'ready', previewError: null };
  if (preview.error) return { previewUrl: null, previewStatus: 'failed', previewError: preview.error };
  return { previewUrl: null, previewStatus: preview.loading ? 'loading' : 'idle', previewError: null };
}

function useDerived(state, onArchivePage) {
  const { snapshot, tags, anchorNotes, libraryId, collectionId, archiveId, filter, tagFilter, query, sort } = state;
  const visible = useMemo(
    () => visibleAssets(snapshot, { libraryId, collectionId, archiveId, filter, tagFilter, query, sort }, {
      tags, notes: anchorNotes,
    }),
    [snapshot, tags, anchorNotes, libraryId, collectionId, archiveId, filter, tagFilter, query, sort],
  );
  const allTags = useMemo(() => tagCounts(tags, snapshot.assets), [tags, snapshot]);
  const targets = useMemo(
    () => sealTargets(snapshot, { libraryId, collectionId, archiveId }),
    [snapshot, libraryId, collectionId, archiveId],
  );
  const asset = selectedAsset(snapshot, state.selectedId, visible, onArchivePage);
  return {
    visible,
    allTags,
    asset,
    targetArchiveId: targets.archive?.id ?? null,
    targetCollectionId: targets.collectionId,
  };
}

export function Workspace({ children }) {
  const [store] = useState(() => createWorkspaceStore());
  const [operations] = useState(() => operationsOf(store));
  const state = useSyncExternalStore(store.subscribe, store.getState);
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const derived = useDerived(state, pathname === '/archive');

  useEffect(() => store.mount(), [store]);
  useEffect(() => {
    // The seal queue moves the window to the Archive page when files start, fail or are sealed.
    store.navigate = navigate;
  }, [store, navigate]);

  const previewKey = derived.asset ? `${derived.asset.id}\n${derived.asset.mediaKind}` : '';
  useEffect(() => {
    store.showPreview(derived.asset);
    // Only a change of asset (or of its kind) starts a new preview; a reload of the same asset does not.
  }, [store, previewKey]);

  const value = useMemo(() => ({
    ...state,
    ...derived,
    ...previewFields(derived.asset, state.preview),
    ...operations,
    storageSummary: (archive) => storageSummary(archive, state.archiveFolder),
  }), [state, derived, operations]);

  return <WorkspaceContext.Provider value={value}>{children}</WorkspaceContext.Provider>;
}

// The workspace of the surrounding application pages; throws outside them.
export function useWorkspace() {
  const workspace = useContext(WorkspaceContext);
  if (!workspace) throw new Error(NOT_MOUNTED_TEXT);
  return workspace;
}
