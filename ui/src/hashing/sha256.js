// SHA-256 for the pages: the digest of some bytes as 64 lower-case hexadecimal digits, computed by the
// hashing worker the site serves at /hash-worker.js (one worker per page load, started on first use).
// Where no worker can run, the page digests the bytes itself.

export const HASH_WORKER_PATH = '/hash-worker.js';

const toHex = (digest) => Array.from(new Uint8Array(digest), (byte) => byte.toString(16).padStart(2, '0')).join('');

async function hashHere(data) {
  const bytes = typeof Blob !== 'undefined' && data instanceof Blob ? await data.arrayBuffer() : data;
  return toHex(await crypto.subtle.digest('SHA-256', bytes));
}

// The worker is started from its text as a blob: the policy admits blob: workers on every origin the
// pages are served from, and the text needs no script type from the server.
async function startWorker() {
  if (typeof Worker === 'undefined' || typeof URL?.createObjectURL !== 'function') return null;
  const response = await fetch(HASH_WORKER_PATH);
  if (!response.ok) return null;
  const text = await response.text();
  const address = URL.createObjectURL(new Blob([text], { type: 'text/javascript' }));
  try {
    return new Worker(address);
  } finally {
    // The worker has fetched its script by the time it first answers; the address is not needed after.
    setTimeout(() => URL.revokeObjectURL(address), 60_000);
  }
}

let workerPromise = null;
let nextId = 1;
const pending = new Map();

function failAll(error) {
  for (const waiting of pending.values()) waiting.reject(error);
  pending.clear();
}

function worker() {
  workerPromise ??= startWorker().then(
    (started) => {
      started?.addEventListener('message', (event) => {
        const reply = event.data;
        const waiting = pending.get(reply?.id);
        if (!waiting) return;
        pending.delete(reply.id);
        if (typeof reply.hex === 'string') waiting.resolve(reply.hex);
        else waiting.reject(new Error(reply.error || 'The file could not be hashed.'));
      });
      started?.addEventListener('error', () => {
        workerPromise = Promise.resolve(null);  // later calls hash in the page
        failAll(new Error('The hashing worker stopped.'));
      });
      return started;
    },
    () => null,
  );
  return workerPromise;
}

// Resolves with the SHA-256 of `data` (an ArrayBuffer, a typed array or a Blob) in lower-case hex.
export async function sha256Hex(data) {
  const running = await worker();
  if (!running) return hashHere(data);
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    running.postMessage({ id, data });
  });
}
