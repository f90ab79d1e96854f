// Anchoring a freshly sealed asset: the back end signs its record, the pages hand it to the relay, the
// back end records the returned reference as pending and checks it once. Every failure ends in the
// asset's AnchorNote; none of them undoes the seal.
import { invokeCommand } from '../bridge/invoke.js';
import { registerDevice } from '../auth/records.js';
import { accessTokenOrNull } from './accessToken.js';
import { relaySubmit } from './relay.js';

export const NOT_SIGNED_TEXT = 'The digest could not be signed.';
export const NOT_RECORDED_TEXT = 'The Polygon reference could not be recorded. The Kestrel stays in this Archive.';

const withNote = (asset, state, reason) => ({ ...asset, anchorNote: { state, reason } });

function pageRaisedText(failure, fallback) {
  return failure instanceof Error && failure.message.trim() ? failure.message : fallback;
}

// Resolves to the asset as the back end last returned it, with `anchorNote` when anchoring did not
// reach a pending reference. `progress` gets each step's text.
export async function anchorAsset(asset, progress = () => {}, {
  invoke = invokeCommand, register = registerDevice, submit = relaySubmit, token = accessTokenOrNull,
} = {}) {
  progress('Signing the digest…');
  await register();
  let payload;
  try {
    payload = await invoke('sign_anchor_payload', { assetId: asset.id });
  } catch (failure) {
    return withNote(asset, 'local', pageRaisedText(failure, NOT_SIGNED_TEXT));
  }
  progress('Asking Polygon to anchor the digest…');
  const relay = await submit(payload);
  if (relay.status === 'local') return withNote(asset, 'local', relay.reason);
  if (!relay.reference) return withNote(asset, 'failed', relay.reason);
  if (relay.status === 'pending') progress('Recording the Polygon reference…');
  let recorded;
  try {
    recorded = await invoke('record_pending_anchor', { assetId: asset.id, reference: relay.reference });
  } catch {
    // The seal stands: a failed record must not turn into a failed item that a retry would seal again.
    return withNote(asset, relay.status === 'failed' ? 'failed' : 'local',
      relay.status === 'failed' ? relay.reason : NOT_RECORDED_TEXT);
  }
  if (relay.status === 'failed') return withNote(recorded, 'failed', relay.reason);
  try {
    return await invoke('verify_anchor', { assetId: asset.id, accessToken: (await token()) ?? '' });
  } catch {
    return recorded;
  }
}
