// The copied-files queue: fingerprints of phone files now in the Archive that the hosted backend has not
// been told about yet. They wait in local storage until a report as the signed-in user succeeds.
import { auth } from '../auth/authClient.js';
import { setSnapshotHook } from '../workspace/loadSnapshot.js';

export const QUEUE_KEY = 'kestrel:mac-copies-queue';
const FINGERPRINT_FORM = /^[0-9a-f]{64}$/;

// The trimmed, lower-case fingerprint, or null unless it is exactly 64 hexadecimal digits.
export function normaliseFingerprint(value) {
  if (typeof value !== 'string') return null;
  const text = value.trim().toLowerCase();
  return FINGERPRINT_FORM.test(text) ? text : null;
}

// Each valid fingerprint once, in first-seen order; anything else is dropped.
export function normaliseFingerprints(list) {
  if (!Array.isArray(list)) return [];
  const kept = new Set();
  for (const value of list) {
    const fingerprint = normaliseFingerprint(value);
    if (fingerprint) kept.add(fingerprint);
  }
  return [...kept];
}

const pageEnvironment = () => ({ storage: globalThis.localStorage, signIn: auth() });

export function readQueue(storage) {
  try {
    return normaliseFingerprints(JSON.parse(storage.getItem(QUEUE_KEY) ?? '[]'));
  } catch {
    return [];
  }
}

function writeQueue(storage, fingerprints) {
  try {
    if (fingerprints.length) storage.setItem(QUEUE_KEY, JSON.stringify(fingerprints));
    else storage.removeItem(QUEUE_KEY);
  } catch {
    // Without storage the fingerprints cannot wait; the next import reports its own.
  }
}

// Removes the reported fingerprints, keeping any that another report queued in the meantime.
function dropReported(storage, reported) {
  const sent = new Set(reported);
  writeQueue(storage, readQueue(storage).filter((fingerprint) => !sent.has(fingerprint)));
}

// True when the backend took the list as the signed-in user; never rejects.
async function recordCopies(signIn, fingerprints) {
  try {
    if (!(await signIn.readSession())) return false;
    await signIn.createClient().rest('POST', 'rpc/record_mac_copies', { body: { p_fingerprints: fingerprints } });
    return true;
  } catch {
    return false;
  }
}

// Reports `fingerprints` together with the ones still queued; what is not reported stays queued.
export async function reportCopies(fingerprints, { storage, signIn } = pageEnvironment()) {
  const fresh = normaliseFingerprints(fingerprints);
  if (!fresh.length) return;
  const merged = normaliseFingerprints([...readQueue(storage), ...fresh]);
  writeQueue(storage, merged);
  if (await recordCopies(signIn, merged)) dropReported(storage, merged);
}

// Sends what is queued from an earlier import; the queue is emptied only when the report succeeded.
export async function flushCopies({ storage, signIn } = pageEnvironment()) {
  const queued = readQueue(storage);
  if (!queued.length) return;
  if (await recordCopies(signIn, queued)) dropReported(storage, queued);
}

// Every catalogue load starts a flush of the queue, without waiting for it; loads that come while one
// is under way leave it to that one, so the same list is not sent twice at once.
export function installCopiesFlush() {
  let flushing = null;
  setSnapshotHook('flushCopies', () => {
    if (flushing) return;
    flushing = flushCopies().catch(() => {}).finally(() => {
      flushing = null;
    });
  });
}
