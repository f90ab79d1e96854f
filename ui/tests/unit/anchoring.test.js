import { afterEach, describe, expect, test, vi } from 'vitest';
import { readReply, relayCheck, relaySubmit, submitBody } from '../../src/anchoring/relay.js';
import { normaliseHash, hasPendingAnchor } from '../../src/anchoring/txHash.js';
import { anchorAsset, NOT_RECORDED_TEXT } from '../../src/anchoring/anchorAsset.js';
import { createAnchorChecker, dueAssets, pollInterval } from '../../src/anchoring/pendingAnchors.js';
import { watchAnchors } from '../../src/anchoring/watchAnchors.js';
import { notifyConfirmed } from '../../src/anchoring/notify.js';

const hex = (c) => c.repeat(64);
const MANIFEST = hex('a');
const OTHER = hex('b');

describe('transaction hashes', () => {
  test.each([
    [`0x${hex('A')}`, `0x${hex('a')}`],
    [`  ${hex('c')}  `, `0x${hex('c')}`],
    [`0X${hex('d')}`, `0x${hex('d')}`],
    [`0x0x${hex('d')}`, null],
    [hex('e').slice(1), null],
    [`0x${hex('g')}`, null],
    [42, null],
  ])('%s normalises to %s', (text, expected) => {
    expect(normaliseHash(text)).toBe(expected);
  });

  test('a pending anchor is a valid reference on an asset not yet confirmed', () => {
    expect(hasPendingAnchor({ sealStatus: 'sealed-local', anchorReference: ` 0x${hex('F')} ` })).toBe(true);
    expect(hasPendingAnchor({ sealStatus: 'anchored-polygon', anchorReference: `0x${hex('f')}` })).toBe(false);
    expect(hasPendingAnchor({ sealStatus: 'sealed-local', anchorReference: hex('f') })).toBe(false);
  });
});

describe('reading a relay reply', () => {
  test.each([
    ['top-level member', { reference: OTHER }, 'pending', `0x${OTHER}`],
    ['member order decides', { anchor_id: hex('c'), txHash: OTHER }, 'pending', `0x${OTHER}`],
    ['nested data.result, excluded hash skipped',
      { status: 'pending', data: { result: { txHash: MANIFEST, tx_hash: OTHER } } }, 'pending', `0x${OTHER}`],
    ['own members before result before data',
      { result: { polygonTx: hex('c') }, data: { reference: hex('d') } }, 'pending', `0x${hex('c')}`],
    ['only the manifest hash', { transactionHash: `0x${MANIFEST.toUpperCase()}` }, 'local', undefined],
    ['not JSON', null, 'local', undefined],
    ['arrays yield nothing', { result: [OTHER] }, 'local', undefined],
  ])('%s', (_, reply, status, reference) => {
    const result = readReply(reply, MANIFEST);
    expect(result.status).toBe(status);
    expect(result.reference).toBe(reference);
  });

  test('reasons: failed without reason, failed with error, local without hash', () => {
    expect(readReply({ status: 'failed' }, MANIFEST)).toEqual({ status: 'failed', reference: '', network: 'polygon', reason: 'Anchor failed' });
    expect(readReply({ status: 'failed', error: 'gas', txHash: OTHER }, MANIFEST))
      .toEqual({ status: 'failed', reference: `0x${OTHER}`, network: 'polygon', reason: 'gas' });
    expect(readReply({ ok: true }, MANIFEST)).toEqual({ status: 'local', reason: 'The anchor relay did not return a transaction hash.' });
    expect(readReply({ reason: 'queued later' }, MANIFEST)).toEqual({ status: 'local', reason: 'queued later' });
    expect(readReply({ status: 'anchored', txHash: OTHER }).status).toBe('pending');
  });
});

const PAYLOAD = {
  assetHash: hex('1'), manifestHash: `0x${MANIFEST.toUpperCase()}`, manifest: '{"m":1}', ownerSignature: 'sig',
  ownerAddress: '0xowner', packageId: 'pkg', sealedAt: '2024-05-01T00:00:00Z', mediaKind: 'image', byteSize: 12,
};

describe('relay submit and check', () => {
  const signIn = (answer) => ({ callAnchorFunction: vi.fn(async () => (typeof answer === 'function' ? answer() : answer)) });

  test('the submit body keeps its key order, the manifest hash as received and no owner address', () => {
    const body = submitBody(PAYLOAD);
    expect(Object.keys(body)).toEqual(['asset_hash', 'manifest_hash', 'manifest', 'owner_signature', 'package_id',
      'sealed_at', 'media_kind', 'byte_size']);
    expect(body.manifest_hash).toBe(PAYLOAD.manifestHash);
  });

  test.each([
    ['a manifest hash that is not SHA-256 posts nothing', { ...PAYLOAD, manifestHash: 'abc' }, null,
      { status: 'local', reason: 'The manifest hash is not SHA-256.' }],
    ['unreachable', PAYLOAD, () => { throw new TypeError('Failed to fetch'); },
      { status: 'local', reason: 'The anchor relay could not be reached. The Kestrel stays in this Archive.' }],
    ['refused with an error member', PAYLOAD, { ok: false, status: 401, reply: { error: 'sign in to anchor.' } },
      { status: 'local', reason: 'sign in to anchor.' }],
    ['refused without one', PAYLOAD, { ok: false, status: 502, reply: null },
      { status: 'local', reason: 'The anchor relay did not accept the digest. The Kestrel stays in this Archive.' }],
    ['echoes the manifest hash in another case', PAYLOAD, { ok: true, status: 200, reply: { txHash: MANIFEST } },
      { status: 'local', reason: 'The anchor relay did not return a transaction hash.' }],
  ])('submit: %s', async (_, payload, answer, expected) => {
    const client = signIn(answer);
    expect(await relaySubmit(payload, { signIn: client })).toEqual(expected);
    if (answer === null) expect(client.callAnchorFunction).not.toHaveBeenCalled();
  });

  test.each([
    ['not a hash', 'xyz', null, { status: 'local', reason: 'That is not a Polygon transaction hash.' }],
    ['unreachable', OTHER, () => { throw new Error('aborted'); },
      { status: 'pending', reference: `0x${OTHER}`, network: 'polygon', reason: 'The receipt could not be checked yet.' }],
    ['refused', OTHER, { ok: false, status: 401, reply: { error: 'sign in to anchor.' } },
      { status: 'pending', reference: `0x${OTHER}`, network: 'polygon', reason: 'The transaction is still waiting for a block.' }],
  ])('check: %s', async (_, reference, answer, expected) => {
    expect(await relayCheck(reference, { signIn: signIn(answer) })).toEqual(expected);
  });

  test('check posts the normalised hash and reads the reply with nothing excluded', async () => {
    const client = signIn({ ok: true, status: 200, reply: { transactionHash: OTHER } });
    expect((await relayCheck(`0x${OTHER.toUpperCase()}`, { signIn: client })).reference).toBe(`0x${OTHER}`);
    expect(client.callAnchorFunction).toHaveBeenCalledWith({ transactionHash: `0x${OTHER}` });
  });
});

describe('anchorAsset', () => {
  const asset = { id: 'a1', filename: 'clip.mp4', sealStatus: 'sealed-local' };
  const pendingAsset = { ...asset, anchorReference: `0x${OTHER}` };

  function run({ relay, commands = {} }) {
    const calls = [];
    const steps = [];
    const invoke = async (name, args) => {
      calls.push([name, args]);
      const answer = commands[name];
      if (answer instanceof Error || typeof answer === 'string') throw answer;
      return typeof answer === 'function' ? answer(args) : answer;
    };
    const done = anchorAsset(asset, (step) => steps.push(step), {
      invoke, register: async () => null, submit: async () => relay, token: async () => 'tok',
    });
    return { done, calls, steps };
  }

  test('pending: records the reference, then verifies it with the token', async () => {
    const confirmed = { ...pendingAsset, sealStatus: 'anchored-polygon' };
    const { done, calls, steps } = run({
      relay: { status: 'pending', reference: `0x${OTHER}`, network: 'polygon', reason: 'x' },
      commands: { sign_anchor_payload: PAYLOAD, record_pending_anchor: pendingAsset, verify_anchor: confirmed },
    });
    expect(await done).toEqual(confirmed);
    expect(calls.map(([name]) => name)).toEqual(['sign_anchor_payload', 'record_pending_anchor', 'verify_anchor']);
    expect(calls[1][1]).toEqual({ assetId: 'a1', reference: `0x${OTHER}` });
    expect(calls[2][1]).toEqual({ assetId: 'a1', accessToken: 'tok' });
    expect(steps).toEqual(['Signing the digest…', 'Asking Polygon to anchor the digest…', 'Recording the Polygon reference…']);
  });

  test.each([
    ['signing fails with a bare text', { status: 'pending', reference: `0x${OTHER}` },
      { sign_anchor_payload: 'no key' }, asset, { state: 'local', reason: 'The digest could not be signed.' }],
    ['relay stays local', { status: 'local', reason: 'offline relay' }, { sign_anchor_payload: PAYLOAD },
      asset, { state: 'local', reason: 'offline relay' }],
    ['relay failed without a reference', { status: 'failed', reference: '', reason: 'Anchor failed' },
      { sign_anchor_payload: PAYLOAD }, asset, { state: 'failed', reason: 'Anchor failed' }],
    ['relay failed with a reference is still recorded', { status: 'failed', reference: `0x${OTHER}`, reason: 'reverted' },
      { sign_anchor_payload: PAYLOAD, record_pending_anchor: pendingAsset }, pendingAsset, { state: 'failed', reason: 'reverted' }],
    ['recording fails after a pending relay', { status: 'pending', reference: `0x${OTHER}` },
      { sign_anchor_payload: PAYLOAD, record_pending_anchor: 'disk full' }, asset, { state: 'local', reason: NOT_RECORDED_TEXT }],
    ['recording fails after a failed relay', { status: 'failed', reference: `0x${OTHER}`, reason: 'reverted' },
      { sign_anchor_payload: PAYLOAD, record_pending_anchor: 'disk full' }, asset, { state: 'failed', reason: 'reverted' }],
  ])('%s', async (_, relay, commands, base, note) => {
    expect(await run({ relay, commands }).done).toEqual({ ...base, anchorNote: note });
  });

  test('a failed verify resolves to the recorded pending asset without a note', async () => {
    const { done } = run({
      relay: { status: 'pending', reference: `0x${OTHER}` },
      commands: { sign_anchor_payload: PAYLOAD, record_pending_anchor: pendingAsset, verify_anchor: 'offline' },
    });
    expect(await done).toEqual(pendingAsset);
  });
});

const pending = (id, sealedAt) => ({ id, sealedAt, sealStatus: 'sealed-local', anchorReference: `0x${hex('9')}` });

describe('due set and poll interval', () => {
  const ten = Array.from({ length: 10 }, (_, i) => pending(`a${i}`, `2024-05-${String(10 + i).padStart(2, '0')}`));

  test('ten pending: the 8 newest, then the other 2 two seconds later, then all again after 5 s', () => {
    const checks = new Map();
    const first = dueAssets(ten, checks, 1000).map((a) => a.id);
    expect(first).toEqual(['a9', 'a8', 'a7', 'a6', 'a5', 'a4', 'a3', 'a2']);
    first.forEach((id) => checks.set(id, 1000));
    const second = dueAssets(ten, checks, 3000).map((a) => a.id);
    expect(second).toEqual(['a1', 'a0']);
    second.forEach((id) => checks.set(id, 3000));
    expect(dueAssets(ten, checks, 6000)).toHaveLength(8);
  });

  test('equal times order by id; anchored and plain assets are never due', () => {
    const assets = [pending('b', 'same'), pending('a', 'same'), { id: 'c', sealedAt: 'z' },
      { ...pending('d', 'z'), sealStatus: 'anchored-polygon' }];
    expect(dueAssets(assets, new Map(), 0).map((a) => a.id)).toEqual(['a', 'b']);
  });

  test.each([
    [2 * 60_000, 5000],
    [3 * 60_000, 30000],
    [59 * 60_000, 30000],
    [60 * 60_000, null],
  ])('first seen %i ms ago polls every %s ms', (age, interval) => {
    expect(pollInterval(['a'], new Map([['a', 0]]), age)).toBe(interval);
  });

  test('the youngest pending asset sets the pace; no pending asset, no polling', () => {
    expect(pollInterval(['old', 'new'], new Map([['old', 0], ['new', 7_000_000]]), 7_000_001)).toBe(5000);
    expect(pollInterval([], new Map(), 0)).toBe(null);
  });
});

describe('refreshPendingAnchors', () => {
  const snapshot = (assets) => ({ version: 2, libraries: [], collections: [], archives: [], assets });
  const setOnline = (onLine) => vi.stubGlobal('navigator', { onLine });
  afterEach(() => vi.unstubAllGlobals());

  function checker({ verify, token = async () => 'tok', clock = { now: 10_000 } }) {
    const calls = [];
    const notify = vi.fn();
    const invoke = async (name, args) => {
      calls.push(args.assetId);
      return verify(args);
    };
    return { calls, notify, clock, ...createAnchorChecker({ invoke, token, notify, now: () => clock.now }) };
  }

  test('offline: no command and the offline sentence', async () => {
    setOnline(false);
    const c = checker({ verify: () => ({}) });
    const result = await c.refreshPendingAnchors(snapshot([pending('a', '1')]));
    expect(result.networkError).toBe("You're offline. Check your connection and try again.");
    expect(c.calls).toEqual([]);
  });

  test('confirmation replaces the asset and notifies once; later refreshes stay quiet', async () => {
    setOnline(true);
    const c = checker({ verify: ({ assetId }) => ({ id: assetId, sealStatus: 'anchored-polygon', anchorReference: `0x${hex('9')}` }) });
    const first = await c.refreshPendingAnchors(snapshot([pending('a', '1'), { id: 'plain' }]));
    expect(first.snapshot.assets[0].sealStatus).toBe('anchored-polygon');
    expect(first.snapshot.assets[1]).toEqual({ id: 'plain' });
    c.clock.now += 6000;
    await c.refreshPendingAnchors(snapshot([pending('a', '1')]));
    expect(c.calls).toEqual(['a', 'a']);
    expect(c.notify).toHaveBeenCalledTimes(1);
  });

  test('forget makes an asset due at once', async () => {
    setOnline(true);
    const c = checker({ verify: ({ assetId }) => pending(assetId, '1') });
    await c.refreshPendingAnchors(snapshot([pending('a', '1')]));
    await c.refreshPendingAnchors(snapshot([pending('a', '1')]));
    expect(c.calls).toEqual(['a']);
    c.forget(['a']);
    await c.refreshPendingAnchors(snapshot([pending('a', '1')]));
    expect(c.calls).toEqual(['a', 'a']);
  });

  test.each([
    ['no token: nothing checked, no error', { token: async () => null, verify: () => { throw new Error('x'); } }, null, []],
    ['token read fails', { token: async () => { throw new Error('Failed to fetch'); }, verify: () => ({}) },
      'The network request failed. Check your connection and try again.', []],
    ['a network failure keeps the asset', { verify: () => { throw new Error('error sending request'); } },
      'The network request failed. Check your connection and try again.', ['a']],
    ['a command failure is absorbed', { verify: () => { throw 'Asset not found'; } }, null, ['a']],
  ])('%s', async (_, options, networkError, calls) => {
    setOnline(true);
    const c = checker(options);
    const before = snapshot([pending('a', '1')]);
    const result = await c.refreshPendingAnchors(before);
    expect(result.networkError).toBe(networkError);
    expect(result.snapshot.assets).toEqual(before.assets);
    expect(c.calls).toEqual(calls);
  });

  test('a batch past 12 s returns the snapshot unchanged with the network sentence', async () => {
    setOnline(true);
    vi.useFakeTimers();
    try {
      const c = checker({ verify: () => new Promise(() => {}) });
      const before = snapshot([pending('a', '1')]);
      const result = c.refreshPendingAnchors(before);
      await vi.advanceTimersByTimeAsync(12_000);
      expect(await result).toEqual({ snapshot: before, networkError: 'The network request failed. Check your connection and try again.' });
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('notification', () => {
  test.each([
    ['allowed', { 'plugin:notification|is_permission_granted': true }, true],
    ['granted on request', { 'plugin:notification|is_permission_granted': false, 'plugin:notification|request_permission': 'granted' }, true],
    ['denied', { 'plugin:notification|is_permission_granted': false, 'plugin:notification|request_permission': 'denied' }, false],
  ])('%s', async (_, answers, shown) => {
    const sent = [];
    await notifyConfirmed(async (name, args) => {
      if (name === 'plugin:notification|notify') sent.push(args);
      return answers[name];
    });
    expect(sent).toEqual(shown ? [{ title: 'Your file is Kestreled' }] : []);
  });

  test('a failing add-on is ignored', async () => {
    await expect(notifyConfirmed(async () => { throw new Error('no add-on'); })).resolves.toBeUndefined();
  });
});

describe('watching pending anchors', () => {
  function fakeStore(assets) {
    const listeners = new Set();
    let state = { snapshot: { assets } };
    let finishReload = () => {};
    const store = {
      reloads: 0,
      getState: () => state,
      subscribe: (listener) => { listeners.add(listener); return () => listeners.delete(listener); },
      setSnapshot(snapshot) { state = { snapshot }; listeners.forEach((l) => l()); },
      reload: () => { store.reloads += 1; return new Promise((resolve) => { finishReload = resolve; }); },
      finishReload: () => finishReload(true),
    };
    return store;
  }

  test('polls every 5 s, skips ticks while a reload runs, and focus forgets and re-checks', async () => {
    vi.useFakeTimers();
    try {
      const clock = { now: 0 };
      let focus = () => {};
      const forgotten = [];
      const store = fakeStore([pending('a', '1')]);
      const stop = watchAnchors(store, {
        forget: (ids) => forgotten.push(...ids), now: () => clock.now,
        listen: (_, handler) => { focus = handler; return () => {}; },
      });
      await vi.advanceTimersByTimeAsync(5000);
      expect(store.reloads).toBe(1);
      await vi.advanceTimersByTimeAsync(5000);
      expect(store.reloads).toBe(1);
      focus({ focused: true });
      expect(store.reloads).toBe(1);
      store.finishReload();
      await vi.advanceTimersByTimeAsync(0);
      focus({ focused: true });
      expect(store.reloads).toBe(2);
      expect(forgotten).toEqual(['a']);
      store.finishReload();
      await vi.advanceTimersByTimeAsync(0);

      // An hour on, a new snapshot of the same pending asset stops the timer; focus still re-checks.
      clock.now = 3_600_000;
      store.setSnapshot({ assets: [pending('a', '1')] });
      await vi.advanceTimersByTimeAsync(60_000);
      expect(store.reloads).toBe(2);
      focus({ focused: true });
      expect(store.reloads).toBe(3);
      stop();
    } finally {
      vi.useRealTimers();
    }
  });
});
