// The pages' hashing worker: digests bytes off the page's thread, so a large file does not hold the page.
// A message {id, data} (data an ArrayBuffer, a typed array or a Blob) is answered with {id, hex}, the
// SHA-256 of the bytes as 64 lower-case hexadecimal digits, or {id, error} with the failure's message.
// Loaded by the page as a blob worker (src/hashing/sha256.js); it imports nothing.
'use strict';

const toHex = (digest) => Array.from(new Uint8Array(digest), (byte) => byte.toString(16).padStart(2, '0')).join('');

async function bytesOf(data) {
  if (data instanceof ArrayBuffer) return data;
  if (ArrayBuffer.isView(data)) return data;
  if (typeof Blob !== 'undefined' && data instanceof Blob) return data.arrayBuffer();
  throw new TypeError('The data to hash is not bytes.');
}

async function answer(message) {
  const id = message?.id;
  try {
    const digest = await crypto.subtle.digest('SHA-256', await bytesOf(message?.data));
    return { id, hex: toHex(digest) };
  } catch (error) {
    return { id, error: error instanceof Error && error.message ? error.message : String(error) };
  }
}

self.onmessage = (event) => {
  answer(event.data).then((reply) => self.postMessage(reply));
};
