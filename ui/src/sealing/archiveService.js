// The seal call of the pages: inspect the file again, seal it, and anchor it when someone is signed in.
import { invokeCommand } from '../bridge/invoke.js';
import { recordStep } from '../funnel/funnel.js';
import { accessTokenOrNull } from '../anchoring/accessToken.js';
import { anchorAsset } from '../anchoring/anchorAsset.js';
import { overLimitText } from './limits.js';

export const SIGN_IN_TO_ANCHOR_TEXT = 'Sign in to anchor this Kestrel on Polygon.';
export const DEFAULT_COLLECTION_NAME = 'General';

// The collection new seals go to when the workspace names none: "General", else "Home", else the first;
// "General" is made when the catalogue has no collection.
export async function defaultCollection({ invoke = invokeCommand } = {}) {
  const index = await invoke('list_local_archive', {});
  const collections = Array.isArray(index?.collections) ? index.collections : [];
  const found = collections.find((c) => c.name === DEFAULT_COLLECTION_NAME)
    ?? collections.find((c) => c.name === 'Home')
    ?? collections[0];
  return found ?? invoke('create_collection', { name: DEFAULT_COLLECTION_NAME });
}

// Resolves to the sealed asset with its `anchorNote` when anchoring did not reach a pending reference;
// rejects with the failure (an Error carrying the limit text when the file grew over its limit).
export async function sealFromPath({ path, collectionId, collectionName, archiveId, onProgress = () => {} }, {
  invoke = invokeCommand, token = accessTokenOrNull, anchor = anchorAsset, record = recordStep,
} = {}) {
  onProgress('Checking the file…');
  const info = await invoke('inspect_media', { path });
  const limit = overLimitText(info?.mediaKind, info?.byteSize);
  if (limit) throw new Error(limit);
  const signedIn = Boolean(await token());
  onProgress('Hashing the file…');
  const asset = await invoke('seal_media_file', { path, collectionId, collectionName, archiveId: archiveId ?? null });
  const result = signedIn
    ? await anchor(asset, onProgress)
    : { ...asset, anchorNote: { state: 'local', reason: SIGN_IN_TO_ANCHOR_TEXT } };
  record('first_kestrel');
  return result;
}
