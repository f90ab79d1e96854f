// Asking the hosted anchor function about a Polygon transaction named in a received proof package. The
// answer only ever says "pending", "failed" or "local": confirming an anchor is the back end's job, so
// nothing here reports a transaction as anchored. Never rejects.
import { auth } from '../auth/authClient.js';

const REFERENCE_KEYS = ['reference', 'txHash', 'transactionHash', 'transaction_hash', 'tx_hash', 'anchorId', 'anchor_id', 'polygonTx'];
const HEX_64 = /^[0-9a-f]{64}$/;

export const NOT_A_HASH_TEXT = 'That is not a Polygon transaction hash.';
export const NOT_CHECKED_YET_TEXT = 'The receipt could not be checked yet.';
export const NO_BLOCK_YET_TEXT = 'The transaction is still waiting for a block.';
export const NO_HASH_RETURNED_TEXT = 'The anchor relay did not return a transaction hash.';
export const RELAY_ACCEPTED_TEXT = 'The relay accepted the digest and has not confirmed a block yet.';
export const ANCHOR_FAILED_TEXT = 'Anchor failed';

// "0x" and 64 lower-case hexadecimal digits, from a text with or without "0x" in any case; else null.
export function normaliseTransactionHash(text) {
  if (typeof text !== 'string') return null;
  let digits = text.trim().toLowerCase();
  if (digits.startsWith('0x')) digits = digits.slice(2);
  return HEX_64.test(digits) ? `0x${digits}` : null;
}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// The first usable reference of `reply`: its own members in order, then inside `result`, then `data`.
function findReference(reply, excluded) {
  if (!isObject(reply)) return null;
  for (const key of REFERENCE_KEYS) {
    const reference = normaliseTransactionHash(reply[key]);
    if (reference && reference.slice(2) !== excluded) return reference;
  }
  return findReference(reply.result, excluded) ?? findReference(reply.data, excluded);
}

// The relay's reply as a result; `excludedHash` (a normalised hash, or null) is never taken as the reference.
export function readRelayReply(reply, excludedHash = null) {
  const excluded = excludedHash ? excludedHash.replace(/^0x/, '') : null;
  const reference = findReference(reply, excluded);
  const body = isObject(reply) ? reply : {};
  let ownReason = null;
  if (typeof body.reason === 'string') ownReason = body.reason;
  else if (typeof body.error === 'string') ownReason = body.error;
  if (String(body.status) === 'failed') {
    return { status: 'failed', reference: reference ?? '', network: 'polygon', reason: ownReason ?? ANCHOR_FAILED_TEXT };
  }
  if (reference) return { status: 'pending', reference, network: 'polygon', reason: RELAY_ACCEPTED_TEXT };
  return { status: 'local', reason: ownReason ?? NO_HASH_RETURNED_TEXT };
}

// Checks `reference` with the anchor function; `callAnchor(record)` posts as the signed-in user and
// answers {ok, reply} (it may throw on a network failure or time-out).
export async function relayCheck(reference, { callAnchor = (record) => auth().callAnchorFunction(record) } = {}) {
  const transactionHash = normaliseTransactionHash(reference);
  if (!transactionHash) return { status: 'local', reason: NOT_A_HASH_TEXT };
  const pending = (reason) => ({ status: 'pending', reference: transactionHash, network: 'polygon', reason });
  let answer;
  try {
    answer = await callAnchor({ transactionHash });
  } catch {
    return pending(NOT_CHECKED_YET_TEXT);
  }
  if (!answer?.ok) return pending(NO_BLOCK_YET_TEXT);
  return readRelayReply(answer.reply ?? null, null);
}
