import { describe, expect, test, vi } from 'vitest';
import { keyLine, shortAddress, storeLabel } from '../../src/account/accountText.js';
import { browserImportNotice, phoneImportNotice, progressLabel } from '../../src/imports/importText.js';
import {
  QUEUE_KEY, flushCopies, normaliseFingerprint, normaliseFingerprints, reportCopies,
} from '../../src/imports/macCopiesQueue.js';
import { importFromPhone } from '../../src/imports/phoneImport.js';

const A = 'a'.repeat(64);
const B = 'b'.repeat(64);
const C = `${'c'.repeat(32)}${'D'.repeat(32)}`;

function memoryStorage(items = {}) {
  const map = new Map(Object.entries(items));
  return {
    getItem: (key) => (map.has(key) ? map.get(key) : null),
    setItem: (key, value) => map.set(key, String(value)),
    removeItem: (key) => map.delete(key),
    has: (key) => map.has(key),
  };
}

// A signed-in user (or none) whose backend records each call and fails the first `failures` of them.
function signInWith({ session = { user: { id: 'u1' } }, failures = 0 } = {}) {
  const calls = [];
  let left = failures;
  return {
    calls,
    readSession: async () => session,
    createClient: () => ({
      rest: async (method, path, options) => {
        calls.push({ method, path, body: options.body });
        if (left > 0) {
          left -= 1;
          throw new Error('backend refused');
        }
        return null;
      },
    }),
  };
}

const stored = (storage) => JSON.parse(storage.getItem(QUEUE_KEY) ?? 'null');

describe('fingerprints', () => {
  test.each([
    [` ${A.toUpperCase()}\n`, A],
    [A.slice(1), null],
    [`${A}0`, null],
    [`${'g'.repeat(64)}`, null],
    [`0x${A.slice(2)}`, null],
    [42, null],
  ])('%j normalises to %j', (value, expected) => {
    expect(normaliseFingerprint(value)).toBe(expected);
  });

  test('a list keeps valid members once, in first-seen order', () => {
    expect(normaliseFingerprints([B, null, A, ` ${B.toUpperCase()} `, 'short', { sha: A }, C])).toEqual([B, A, C.toLowerCase()]);
    expect(normaliseFingerprints('not a list')).toEqual([]);
  });
});

describe('copied-files queue', () => {
  test('a report merges with what is queued (queued first) and empties the queue on success', async () => {
    const storage = memoryStorage({ [QUEUE_KEY]: JSON.stringify([B, 'junk', B]) });
    const signIn = signInWith();
    await reportCopies([A, B.toUpperCase(), 'x'], { storage, signIn });
    expect(signIn.calls).toEqual([{ method: 'POST', path: 'rpc/record_mac_copies', body: { p_fingerprints: [B, A] } }]);
    expect(storage.has(QUEUE_KEY)).toBe(false);
  });

  test('signed out or refused, the merged list stays queued; a later flush sends it', async () => {
    const storage = memoryStorage({ [QUEUE_KEY]: JSON.stringify([C]) });
    await reportCopies([A], { storage, signIn: signInWith({ session: null }) });
    expect(stored(storage)).toEqual([C.toLowerCase(), A]);

    const refusing = signInWith({ failures: 1 });
    await reportCopies([B], { storage, signIn: refusing });
    expect(stored(storage)).toEqual([C.toLowerCase(), A, B]);

    const later = signInWith();
    await flushCopies({ storage, signIn: later });
    expect(later.calls.map((call) => call.body.p_fingerprints)).toEqual([[C.toLowerCase(), A, B]]);
    expect(storage.has(QUEUE_KEY)).toBe(false);
  });

  test('nothing valid to report, or an empty queue to flush, calls nothing', async () => {
    const storage = memoryStorage();
    const signIn = signInWith();
    await reportCopies(['nope', null], { storage, signIn });
    await flushCopies({ storage, signIn });
    expect(signIn.calls).toEqual([]);
    expect(storage.has(QUEUE_KEY)).toBe(false);
  });

  test('fingerprints queued while a flush is in flight are kept after it succeeds', async () => {
    const storage = memoryStorage({ [QUEUE_KEY]: JSON.stringify([A]) });
    const signIn = signInWith({ session: null });
    let release;
    const slow = {
      readSession: async () => ({ user: { id: 'u1' } }),
      createClient: () => ({ rest: () => new Promise((resolve) => { release = resolve; }) }),
    };
    const flushing = flushCopies({ storage, signIn: slow });
    await new Promise((resolve) => setTimeout(resolve, 0));
    await reportCopies([B], { storage, signIn });
    release(null);
    await flushing;
    expect(stored(storage)).toEqual([B]);
  });
});

describe('import notices', () => {
  const failed = (...names) => names.map((name) => ({ name, reason: 'unreadable' }));
  test.each([
    [{ imported: [A], alreadyPresent: [], failed: [] }, 'Imported 1 file.'],
    [{ imported: [], alreadyPresent: [], failed: [] }, 'Imported 0 files.'],
    [{ imported: [A, B], alreadyPresent: [C], failed: [] }, 'Imported 2 files. 1 was already here.'],
    [{ imported: [], alreadyPresent: [A, B], failed: failed('c.mov') }, 'Imported 0 files. 2 were already here. 1 could not be read: c.mov'],
    [{ imported: [A], failed: failed('a.jpg', 'b.mov') }, 'Imported 1 file. 2 could not be read: a.jpg, b.mov'],
  ])('phone import %j', (result, expected) => {
    expect(phoneImportNotice(result)).toBe(expected);
  });

  test.each([
    [0, 'Nothing new to import. Items already in this Archive are kept as they are.'],
    [1, 'Imported 1 item from the browser. They are marked Imported — unsigned.'],
    [1200, 'Imported 1,200 items from the browser. They are marked Imported — unsigned.'],
  ])('browser import of %s', (count, expected) => {
    expect(browserImportNotice(count)).toBe(expected);
  });

  test('progress counts have thousands separators', () => {
    expect(progressLabel({ done: 999, total: 1500 })).toBe('Importing 999 of 1,500');
  });
});

describe('phone import flow', () => {
  // Commands answered from `answers` (a function is called; an Error instance is thrown), logged in order.
  function run(answers, { ok = true } = {}) {
    const log = [];
    const notices = [];
    const progress = [];
    const reported = [];
    let handler = null;
    const invoke = async (name) => {
      log.push(name);
      const answer = answers[name];
      if (answer instanceof Error || typeof answer === 'string' && answers.fails?.includes(name)) throw answer;
      if (name === 'import_phone_transfer') {
        handler({ filename: 'a.jpg', done: 1, total: 3, step: 'sealing' });
        handler({ filename: '', done: 3, total: 3, step: 'done' });
      }
      return answer;
    };
    const done = importFromPhone({
      workspace: { reload: async () => log.push('reload'), setNotice: (text, tone) => notices.push([text, tone]) },
      setProgress: (value) => progress.push(value),
      invoke,
      watch: async (name, listener) => {
        handler = listener;
        return () => log.push(`unlisten ${name}`);
      },
      report: async (list) => reported.push(list),
      ask: async (question) => {
        log.push(question);
        return ok;
      },
      place: 'this PC',
    });
    return done.then(() => ({ log, notices, progress, reported }));
  }

  const QUESTION = 'Every file is in your Archive. Remove the transfer files from this PC?';
  const CLEAN = { imported: [A, B], alreadyPresent: [C], failed: [], transferPaths: ['/t/a', '/t/b', '/t/c'] };

  test('a clean import reports, reloads, tells, asks and removes only on OK', async () => {
    for (const ok of [true, false]) {
      const { log, notices, progress, reported } = await run({ pick_phone_transfer: 3, import_phone_transfer: CLEAN, remove_transfer_files: 3 }, { ok });
      expect(reported).toEqual([[A, B, C]]);
      expect(notices).toEqual([['Imported 2 files. 1 was already here.', 'success']]);
      expect(progress).toEqual([{ done: 1, total: 3 }, null, null]);
      const expected = ['pick_phone_transfer', 'import_phone_transfer', 'reload', QUESTION];
      if (ok) expected.push('remove_transfer_files');
      expected.push('unlisten phone-import-progress');
      expect(log).toEqual(expected);
    }
  });

  test('a failed file asks nothing; a cancelled pick or an empty transfer does nothing', async () => {
    const withFailure = { ...CLEAN, failed: [{ name: 'b.mov', reason: 'bad' }] };
    const failedRun = await run({ pick_phone_transfer: 3, import_phone_transfer: withFailure });
    expect(failedRun.log).not.toContain(QUESTION);
    expect(failedRun.notices[0]).toEqual(['Imported 2 files. 1 was already here. 1 could not be read: b.mov', 'error']);
    for (const picked of [null, 0]) {
      const { log, notices } = await run({ pick_phone_transfer: picked });
      expect(log).toEqual(['pick_phone_transfer']);
      expect(notices).toEqual([]);
    }
  });

  test('a command failure shows the fixed sentence, also for a failed removal', async () => {
    const importFails = await run({ pick_phone_transfer: 3, import_phone_transfer: 'Choose the phone transfer file first.', fails: ['import_phone_transfer'] });
    expect(importFails.notices).toEqual([['The phone transfer could not be imported.', 'error']]);
    expect(importFails.progress.at(-1)).toBe(null);
    const removalFails = await run({ pick_phone_transfer: 3, import_phone_transfer: CLEAN, remove_transfer_files: 'There is no finished phone import to clean up.', fails: ['remove_transfer_files'] });
    expect(removalFails.notices.at(-1)).toEqual(['The phone transfer could not be imported.', 'error']);
  });
});

describe('phone import with a stuck backend', () => {
  test('a copy report that never answers holds the notice back for 15 s at most', async () => {
    vi.useFakeTimers();
    try {
      const notices = [];
      const answers = { pick_phone_transfer: 1, import_phone_transfer: { imported: [A], alreadyPresent: [], failed: [], transferPaths: [] } };
      const done = importFromPhone({
        workspace: { reload: async () => {}, setNotice: (text) => notices.push(text) },
        setProgress: () => {},
        invoke: async (name) => answers[name],
        watch: async () => () => {},
        report: () => new Promise(() => {}),
        ask: async () => false,
        place: 'this PC',
      });
      await vi.advanceTimersByTimeAsync(14_000);
      expect(notices).toEqual([]);
      await vi.advanceTimersByTimeAsync(1_000);
      await done;
      expect(notices).toEqual(['Imported 1 file.']);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('signing key texts', () => {
  test.each([
    ['0x1234567890ab', '0x1234567890ab'],
    ['0x12345678901', '0x12345678901'],
    [`0x1234ab${'0'.repeat(30)}cdef`, '0x1234ab…cdef'],
    ['0x123456789012a', '0x123456…012a'],
  ])('%s shows as %s', (address, expected) => {
    expect(shortAddress(address)).toBe(expected);
  });

  test('lines for a key, no key, and each store', () => {
    const address = `0x${'ab'.repeat(20)}`;
    expect(address).toHaveLength(42);
    expect(keyLine({ address, store: 'credentialManager' }, 'this PC')).toBe('0xababab…abab · Credential Manager');
    expect(keyLine(null, 'this PC')).toBe('No signing key yet. One is made on this PC when you make your first signed proof.');
    expect([storeLabel('protected'), storeLabel('legacy')]).toEqual(['Keychain, this Mac only', 'Keychain (login)']);
  });
});
