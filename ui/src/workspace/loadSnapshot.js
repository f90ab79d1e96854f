// Loading the catalogue for the pages: list_local_archive, normalised in memory. The copied-files flush
// and the pending-anchor check are hooks the sealing and anchoring pages fill in.
import { invokeCommand } from '../bridge/invoke.js';
import { isNetworkError, networkErrorText } from '../net/network.js';

export const DEFAULT_ACCENT = '#00D26A';
export const ARCHIVE_OPEN_FAILED_TEXT = 'The Archive could not be opened.';

const hooks = {
  // Starts a flush of the copied-files queue; never awaited.
  flushCopies: () => {},
  // Refreshes pending anchors: resolves {snapshot, networkError}.
  refreshPendingAnchors: async (snapshot) => ({ snapshot, networkError: null }),
};

// Lets a later module take over one of the hooks above.
export function setSnapshotHook(name, hook) {
  if (!(name in hooks)) throw new Error(`unknown snapshot hook ${name}`);
  hooks[name] = hook;
}

const list = (value) => (Array.isArray(value) ? value : []);
const withFields = (record) => ({ ...record, fields: Array.isArray(record?.fields) ? record.fields : [] });

// The catalogue as the pages use it: every record has a fields list, every library an accent.
export function normaliseSnapshot(index) {
  const source = index && typeof index === 'object' ? index : {};
  return {
    ...source,
    libraries: list(source.libraries).map((library) => ({
      ...withFields(library),
      accent: library?.accent ? library.accent : DEFAULT_ACCENT,
    })),
    collections: list(source.collections).map(withFields),
    archives: list(source.archives).map(withFields),
    assets: list(source.assets),
  };
}

// {snapshot, networkError}; rejects with the command's failure.
export async function loadSnapshot({ checkPending = false } = {}) {
  try {
    hooks.flushCopies();
  } catch {
    // The flush reports its own failures.
  }
  const snapshot = normaliseSnapshot(await invokeCommand('list_local_archive', {}));
  if (!checkPending) return { snapshot, networkError: null };
  return hooks.refreshPendingAnchors(snapshot);
}

// The text shown when a load failed.
export function loadErrorText(failure) {
  if (isNetworkError(failure)) return networkErrorText(failure);
  if (failure instanceof Error && failure.message.trim()) return failure.message;
  return ARCHIVE_OPEN_FAILED_TEXT;
}
