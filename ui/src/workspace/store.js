// The workspace's state outside any component: the catalogue snapshot and its loads, the filters and
// selection, the tags, the preview of the selected asset, drops, move progress and the notice. The
// Workspace component holds one store per mount and re-renders on its changes; tests drive it directly.
import { invokeCommand } from '../bridge/invoke.js';
import { subscribe as subscribeEvent } from '../bridge/events.js';
import { loadErrorText, loadSnapshot } from './loadSnapshot.js';
import { normaliseTagList, parseTagsText } from './tags.js';
import { ALL } from './visibleList.js';
import { archiveFilters, libraryFilters } from './targets.js';
import { workspaceHook } from './hooks.js';

export const PREVIEW_FAILED_TEXT = 'The Kestreled copy could not be opened.';
export const PREVIEW_KINDS = new Set(['image', 'audio', 'video', 'pdf', 'document']);
export const SUSPECT_DROP_EVENT = 'kestrel-suspect-drop';
export const DRAG_EVENT = 'window-drag';
export const ASSET_MOVE_EVENT = 'asset-move-progress';
export const ARCHIVE_MOVE_EVENT = 'archive-move-progress';

export const emptySnapshot = () => ({ version: 2, libraries: [], collections: [], archives: [], assets: [] });

export function initialState() {
  return {
    snapshot: emptySnapshot(),
    ready: false,
    error: null,
    libraryId: ALL,
    collectionId: ALL,
    archiveId: ALL,
    selectedId: null,
    query: '',
    filter: 'all',
    tagFilter: null,
    sort: 'newest',
    view: 'grid',
    tile: 300,
    paper: 'archival',
    tags: {},
    batchTags: [],
    queue: [],
    dragging: null,
    notice: null,
    noticeTone: 'info',
    moves: {},
    archiveMove: null,
    proofResult: null,
    captionAssetId: null,
    deleteAssetId: null,
    settingsArchiveId: null,
    // The default Archive folder, for the storage summary; null while unknown.
    archiveFolder: null,
    // Anchor notes of assets sealed while the workspace is mounted (asset id → {state, reason}).
    anchorNotes: {},
    // The preview of one asset: {assetId, url, error, loading}.
    preview: { assetId: null, url: null, error: null, loading: false },
  };
}

const pageRaisedText = (failure, fallback) =>
  (failure instanceof Error && failure.message.trim() ? failure.message : fallback);

const browserPath = () => (typeof window !== 'undefined' && window.location ? window.location.pathname : '/');

function sendWindowEvent(name, detail) {
  if (typeof window === 'undefined' || typeof window.dispatchEvent !== 'function') return;
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

// `invoke` and `listen` default to the bridge; `pathname` gives the current route.
export function createWorkspaceStore({
  invoke = invokeCommand,
  listen = subscribeEvent,
  load = loadSnapshot,
  pathname = browserPath,
} = {}) {
  let state = initialState();
  const listeners = new Set();
  let archiveMovesRunning = 0;
  let previewFor = null;

  const store = {
    getState: () => state,
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    // Merges `patch` (or `patch(state)`) into the state and tells the listeners.
    set(patch) {
      const change = typeof patch === 'function' ? patch(state) : patch;
      if (!change) return;
      state = { ...state, ...change };
      for (const listener of listeners) listener();
    },
    invoke,
  };

  // Puts a loaded snapshot in place; the selection stays only while the snapshot still holds it.
  function putSnapshot(snapshot, extra = {}) {
    store.set((current) => {
      const keepSelection = current.selectedId && snapshot.assets.some((asset) => asset.id === current.selectedId);
      return { snapshot, ready: true, selectedId: keepSelection ? current.selectedId : null, ...extra };
    });
  }

  // Loads with the pending-anchor check and puts the result in place. Never rejects: a failure keeps the
  // previous snapshot and shows its text. Resolves true when the load succeeded.
  store.reload = async () => {
    try {
      const { snapshot, networkError } = await load({ checkPending: true });
      putSnapshot(snapshot, { error: networkError ?? null });
      return true;
    } catch (failure) {
      store.set({ error: loadErrorText(failure), ready: true });
      return false;
    }
  };

  async function firstLoad() {
    try {
      const { snapshot } = await load({ checkPending: false });
      putSnapshot(snapshot);
    } catch (failure) {
      store.set({ error: loadErrorText(failure), ready: true });
      return;
    }
    await store.reload();
  }

  async function refreshPosters() {
    try {
      if (Number(await invoke('refresh_video_posters', {})) > 0) await store.reload();
    } catch {
      // Posters are a nicety; the placeholder cards stay.
    }
  }

  async function readTags() {
    let tags = {};
    try {
      const text = await invoke('read_archive_tags', {});
      tags = parseTagsText(text);
    } catch {
      // An unreadable tags file shows as no tags.
    }
    store.set({ tags });
  }

  async function readArchiveFolder() {
    try {
      const folder = await invoke('archive_location', {});
      if (typeof folder === 'string' && folder.trim()) store.set({ archiveFolder: folder });
    } catch {
      // The summary then names "The Archive folder on this computer".
    }
  }

  function onAssetMove(payload) {
    const id = payload?.assetId;
    store.set((current) => {
      const entry = current.moves[id];
      if (!entry) return null;
      const { step, copied, total } = payload;
      return { moves: { ...current.moves, [id]: { ...entry, step, copied, total } } };
    });
  }

  function onArchiveMove(payload) {
    if (archiveMovesRunning > 0 && payload?.step !== 'done') store.set({ archiveMove: { ...payload } });
    else store.set({ archiveMove: null });
  }

  function onDrag(payload) {
    const paths = Array.isArray(payload?.paths) ? payload.paths : [];
    if (payload?.type === 'enter') store.set({ dragging: paths.length });
    else if (payload?.type === 'leave') store.set({ dragging: null });
    else if (payload?.type === 'drop') {
      store.set({ dragging: null });
      store.routeDrop(paths);
    }
  }

  // Files dropped on the proof pages are suspects for comparison; anywhere else they are queued for sealing.
  store.routeDrop = (paths) => {
    if (pathname().startsWith('/proof') && paths.length > 0) {
      sendWindowEvent(SUSPECT_DROP_EVENT, { paths });
      return;
    }
    store.sealQueue.enqueuePaths(paths);
  };

  // Runs everything a mount starts; returns the cleanup for the unmount.
  store.mount = () => {
    const stops = [
      listen(ASSET_MOVE_EVENT, onAssetMove),
      listen(ARCHIVE_MOVE_EVENT, onArchiveMove),
      listen(DRAG_EVENT, onDrag),
      workspaceHook('watchAnchors')(store),
    ];
    firstLoad();
    refreshPosters();
    readTags();
    readArchiveFolder();
    return () => {
      for (const stop of stops) stop();
    };
  };

  // Runs an Archive move command, showing its progress meanwhile; `archive` is the moved Archive's record.
  store.withArchiveMove = async (archive, run) => {
    archiveMovesRunning += 1;
    store.set({
      archiveMove: { archiveId: archive?.id, name: archive?.name || 'Archive', filename: '', step: 'starting', done: 0, total: 0 },
    });
    try {
      return await run();
    } finally {
      archiveMovesRunning -= 1;
      store.set({ archiveMove: null });
    }
  };

  // Starts loading the preview of `asset` (or forgets the preview when there is none to show).
  store.showPreview = (asset) => {
    const assetId = asset?.id ?? null;
    previewFor = assetId;
    if (!asset || !PREVIEW_KINDS.has(asset.mediaKind)) {
      store.set({ preview: { assetId, url: null, error: null, loading: false } });
      return;
    }
    store.set({ preview: { assetId, url: null, error: null, loading: true } });
    invoke('open_original_preview', { assetId }).then(
      (url) => {
        if (previewFor === assetId) store.set({ preview: { assetId, url, error: null, loading: false } });
      },
      (failure) => {
        const error = pageRaisedText(failure, PREVIEW_FAILED_TEXT);
        if (previewFor === assetId) store.set({ preview: { assetId, url: null, error, loading: false } });
      },
    );
  };

  // Saves `tags` (normalised) as the asset's whole tag list and takes the tags file the command answers.
  store.setAssetTags = async (assetId, tags) => {
    const text = await invoke('update_archive_tags', { assetId, tags: normaliseTagList(tags), merge: false });
    store.set({ tags: parseTagsText(text) });
  };

  store.setNotice = (notice, tone = 'info') => store.set({ notice: notice || null, noticeTone: notice ? tone : 'info' });
  store.setCollection = (collectionId) => store.set({ collectionId, archiveId: ALL });
  store.setArchive = (archiveId) => store.set((current) => archiveFilters(current.snapshot, current, archiveId));
  store.setLibrary = (libraryId) => store.set((current) => libraryFilters(current, libraryId));
  store.select = (assetId) => store.set({ selectedId: assetId ?? null });

  store.sealQueue = workspaceHook('createSealQueue')(store);
  return store;
}
