import { readFileSync } from 'node:fs';
import { resolveObjectURL } from 'node:buffer';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, test, vi } from 'vitest';

const WORKER_TEXT = readFileSync(join(dirname(fileURLToPath(import.meta.url)), '../../public/hash-worker.js'), 'utf8');
const ABC = 'ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad';
const EMPTY = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';
const encode = (text) => new TextEncoder().encode(text);

// The worker script run in this process: `self` is a stand-in whose postMessage hands replies to `onReply`.
function loadWorker(onReply) {
  const self = { postMessage: onReply };
  new Function('self', WORKER_TEXT)(self);
  return (data) => self.onmessage({ data });
}

// A Worker stand-in that runs the script its blob address holds, as a browser would.
class BlobWorker extends EventTarget {
  static started = 0;
  constructor(address) {
    super();
    BlobWorker.started += 1;
    this.ready = resolveObjectURL(address).text().then((text) => {
      const self = {
        postMessage: (reply) => this.dispatchEvent(Object.assign(new Event('message'), { data: reply })),
      };
      new Function('self', text)(self);
      return self;
    });
  }
  postMessage(message) {
    this.ready.then((self) => self.onmessage({ data: message }));
  }
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.resetModules();
  BlobWorker.started = 0;
});

describe('the hashing worker', () => {
  test.each([
    ['an ArrayBuffer', () => encode('abc').buffer, { hex: ABC }],
    ['a typed array', () => encode('abc'), { hex: ABC }],
    ['a view into a larger buffer', () => new Uint8Array(encode('xabcx').buffer, 1, 3), { hex: ABC }],
    ['a Blob', () => new Blob(['ab', 'c']), { hex: ABC }],
    ['no bytes at all', () => new Uint8Array(0), { hex: EMPTY }],
    ['text instead of bytes', () => 'abc', { error: 'The data to hash is not bytes.' }],
    ['nothing', () => undefined, { error: 'The data to hash is not bytes.' }],
  ])('answers %s with the same id', async (_name, data, expected) => {
    const replies = [];
    const post = loadWorker((reply) => replies.push(reply));
    post({ id: 7, data: data() });
    await vi.waitFor(() => expect(replies).toHaveLength(1));
    expect(replies[0]).toEqual({ id: 7, ...expected });
  });
});

describe('sha256Hex', () => {
  test('hashes through one worker started from the served script', async () => {
    const fetched = [];
    vi.stubGlobal('Worker', BlobWorker);
    vi.stubGlobal('fetch', async (path) => {
      fetched.push(path);
      return new Response(WORKER_TEXT);
    });
    const { sha256Hex } = await import('../../src/hashing/sha256.js');
    const [first, second] = await Promise.all([sha256Hex(encode('abc')), sha256Hex(new Blob([]))]);
    expect([first, second]).toEqual([ABC, EMPTY]);
    await expect(sha256Hex('abc')).rejects.toThrow('The data to hash is not bytes.');
    expect(BlobWorker.started).toBe(1);
    expect(fetched).toEqual(['/hash-worker.js']);
  });

  test('hashes in the page where no worker can be started', async () => {
    vi.stubGlobal('Worker', undefined);
    const { sha256Hex } = await import('../../src/hashing/sha256.js');
    expect(await sha256Hex(encode('abc'))).toBe(ABC);
  });

  test('hashes in the page when the worker script cannot be fetched', async () => {
    vi.stubGlobal('Worker', BlobWorker);
    vi.stubGlobal('fetch', async () => new Response('', { status: 404 }));
    const { sha256Hex } = await import('../../src/hashing/sha256.js');
    expect(await sha256Hex(new Blob(['abc']))).toBe(ABC);
    expect(BlobWorker.started).toBe(0);
  });
});
