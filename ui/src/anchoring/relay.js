// The hosted anchor function as the pages use it: submitting a signed anchor record, checking a
// reference, and reading whatever reply comes back into a {status, reference, network, reason}.
// Only the back end's verify_anchor ever confirms an anchor; nothing here says "anchored".
import { auth } from '../auth/authClient.js';
import { normaliseHash } from './txHash.js';

export const MANIFEST_NOT_SHA256_TEXT = 'The manifest hash is not SHA-256.';
export const RELAY_UNREACHABLE_TEXT = 'The anchor relay could not be reached. The Kestrel stays in this Archive.';
export const RELAY_REFUSED_TEXT = 'The anchor relay did not accept the digest. The Kestrel stays in this Archive.';
export const NO_HASH_TEXT = 'The anchor relay did not return a transaction hash.';
export const RELAY_PENDING_TEXT = 'The relay accepted the digest and has not confirmed a block yet.';
export const ANCHOR_FAILED_TEXT = 'Anchor failed';
export const NOT_A_HASH_TEXT = 'That is not a Polygon transaction hash.';
export const RECEIPT_NOT_CHECKED_TEXT = 'The receipt could not be checked yet.';
export const WAITING_FOR_BLOCK_TEXT = 'The transaction is still waiting for a block.';

const REFERENCE_KEYS = ['reference', 'txHash', 'transactionHash', 'transaction_hash', 'tx_hash', 'anchorId', 'anchor_id',
  'polygonTx'];

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const digitsOf = (hash) => (hash ? hash.slice(2) : null);

// The first reference member of `reply` (then of its `result`, then of its `data`, each searched the same
// way) that is a transaction hash other than the excluded one.
function findReference(reply, excludedDigits) {
  if (!isObject(reply)) return null;
  for (const key of REFERENCE_KEYS) {
    const hash = normaliseHash(reply[key]);
    if (hash && digitsOf(hash) !== excludedDigits) return hash;
  }
  return findReference(reply.result, excludedDigits) ?? findReference(reply.data, excludedDigits);
}

const textMember = (reply, key) => (isObject(reply) && typeof reply[key] === 'string' ? reply[key] : null);

// A reply (or null when the body was not JSON) as a RelayResult; `excludedHash` is never taken as the
// reference, since a relay may echo the manifest hash back.
export function readReply(reply, excludedHash = null) {
  const reference = findReference(reply, digitsOf(normaliseHash(excludedHash)));
  const given = textMember(reply, 'reason') ?? textMember(reply, 'error');
  if (isObject(reply) && String(reply.status) === 'failed') {
    return { status: 'failed', reference: reference ?? '', network: 'polygon', reason: given ?? ANCHOR_FAILED_TEXT };
  }
  if (reference) return { status: 'pending', reference, network: 'polygon', reason: RELAY_PENDING_TEXT };
  return { status: 'local', reason: given ?? NO_HASH_TEXT };
}

// The body the anchor function takes, in its key order; the owner's address stays on this computer.
export function submitBody(payload) {
  return {
    asset_hash: payload.assetHash,
    manifest_hash: payload.manifestHash,
    manifest: payload.manifest,
    owner_signature: payload.ownerSignature,
    package_id: payload.packageId,
    sealed_at: payload.sealedAt,
    media_kind: payload.mediaKind,
    byte_size: payload.byteSize,
  };
}

const local = (reason) => ({ status: 'local', reason });

// Submits a signed AnchorPayload; resolves to a RelayResult and never rejects.
export async function relaySubmit(payload, { signIn = auth() } = {}) {
  const manifestHash = normaliseHash(payload?.manifestHash);
  if (!manifestHash) return local(MANIFEST_NOT_SHA256_TEXT);
  let answer;
  try {
    answer = await signIn.callAnchorFunction(submitBody(payload));
  } catch {
    return local(RELAY_UNREACHABLE_TEXT);
  }
  if (!answer.ok) return local(textMember(answer.reply, 'error') ?? RELAY_REFUSED_TEXT);
  return readReply(answer.reply, manifestHash);
}

// Asks the anchor function about a reference; resolves to a RelayResult and never rejects.
export async function relayCheck(referenceText, { signIn = auth() } = {}) {
  const reference = normaliseHash(referenceText);
  if (!reference) return local(NOT_A_HASH_TEXT);
  const waiting = (reason) => ({ status: 'pending', reference, network: 'polygon', reason });
  let answer;
  try {
    answer = await signIn.callAnchorFunction({ transactionHash: reference });
  } catch {
    return waiting(RECEIPT_NOT_CHECKED_TEXT);
  }
  if (!answer.ok) return waiting(WAITING_FOR_BLOCK_TEXT);
  return readReply(answer.reply);
}
