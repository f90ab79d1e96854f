// The seal queue inside the workspace: where new seals go, what the workspace shows when items start,
// fail or are sealed, and the anchor notes it keeps for assets sealed while it is mounted.
import { parseTagsText } from '../workspace/tags.js';
import { archiveFilters, sealTargets } from '../workspace/targets.js';
import { READ_ONLY_TEXT } from '../workspace/storage.js';
import { ALL } from '../workspace/visibleList.js';
import { createSealQueue } from './sealQueue.js';

export const addingText = (count) =>
  (count === 1 ? 'Adding your file to the Archive…' : `Adding ${count} files to the Archive…`);
export const rejectedText = (item) => `${item.name} was not added. ${item.error || 'Try again.'}`;
export const sealedText = (asset) => `${asset.filename} is in your Archive and selected.`;

const archiveLink = (archiveId) => (archiveId ? `/archive?archive=${encodeURIComponent(archiveId)}` : '/archive');

function sealedLink(asset) {
  const query = new URLSearchParams();
  if (asset.archiveId) query.set('archive', asset.archiveId);
  query.set('asset', asset.id);
  return `/archive?${query}`;
}

// The queue of one workspace store; `store.navigate` moves the window to another route.
export function workspaceSealQueue(store, options = {}) {
  const state = () => store.getState();
  const targets = () => sealTargets(state().snapshot, state());
  const navigate = (to) => store.navigate?.(to);

  function showArchivePage() {
    store.set({ filter: 'all', tagFilter: null, query: '' });
    navigate(archiveLink(targets().archive?.id));
  }

  async function addBatchTags(asset, tags) {
    if (!tags.length) return;
    try {
      const text = await store.invoke('update_archive_tags', { assetId: asset.id, tags, merge: true });
      store.set({ tags: parseTagsText(text) });
    } catch {
      // The seal stands without its batch tags; the user can add them on the asset.
    }
  }

  async function onSealed(asset, tags) {
    if (asset.anchorNote) store.set({ anchorNotes: { ...state().anchorNotes, [asset.id]: asset.anchorNote } });
    await addBatchTags(asset, tags);
    await store.reload();
    store.set((current) => ({
      ...archiveFilters(current.snapshot, current, asset.archiveId || ALL),
      filter: 'all', tagFilter: null, query: '', view: 'grid', selectedId: asset.id,
    }));
    store.setNotice(sealedText(asset), 'success');
    navigate(sealedLink(asset));
  }

  return createSealQueue({
    getItems: () => state().queue,
    setItems: (queue) => store.set({ queue }),
    collection: () => state().snapshot.collections.find((c) => c.id === targets().collectionId) ?? null,
    archiveId: () => targets().archive?.id ?? null,
    refuseArchive: () => (targets().archive?.storageWritable === false ? READ_ONLY_TEXT : null),
    tags: () => state().batchTags,
    onSealed,
    onStarted: (count) => {
      store.setNotice(addingText(count), 'info');
      showArchivePage();
    },
    onRejected: (item) => {
      store.setNotice(rejectedText(item), 'error');
      showArchivePage();
    },
    invoke: store.invoke,
    ...options,
  });
}
