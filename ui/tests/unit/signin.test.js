import { afterAll, beforeAll, beforeEach, describe, expect, test } from 'vitest';
import { isAuthKey } from '../../src/auth/authKeys.js';
import { makeAuth } from '../../src/auth/authClient.js';
import { safeNextPath } from '../../src/auth/safeNextPath.js';
import { recordExport, registerDevice } from '../../src/auth/records.js';
import { TEST_CODE, TEST_USER_ID, fetchTrusting, startFakeBackend } from '../support/fake-backend.mjs';

describe('safeNextPath', () => {
  test.each([
    ['missing', undefined, '', '/home'],
    ['the root', '/', '', '/home'],
    ['two slashes', '//evil.example/x', '', '/home'],
    ['a backslash', '/\\evil.example', '', '/home'],
    ['a control character', '/archive\u0007', '', '/home'],
    ['not a path', 'archive', '', '/home'],
    ['another origin', 'https://evil.example/', '', '/home'],
    ['encoded slashes that decode to two', '/%2F%2Fevil.example', '', '/home'],
    ['an encoded backslash', '/%5Cevil.example', '', '/home'],
    ['a broken escape', '/archive%E0%A4%A', '', '/home'],
    ['/api', '/api', '', '/home'],
    ['under /api in capitals', '/API/keys', '', '/home'],
    ['/api spelt with an escape', '/%61pi/keys', '', '/home'],
    ['a path that only starts like /api', '/apis', '', '/apis'],
    ['the archive with query and fragment', '/archive?asset=a1&archive=b2#tags', '', '/archive?asset=a1&archive=b2#tags'],
    ['dot segments stay on the site', '/archive/../proof-studio', '', '/proof-studio'],
    ['no next keeps the fragment', undefined, '#section', '/home#section'],
    ['a bare "#" is not kept', undefined, '#', '/home'],
    ['a fragment naming an address is not kept', undefined, '#https://evil.example', '/home'],
    ['a next without fragment takes the current one', '/archive', '#x', '/archive#x'],
    ['a next with a fragment keeps its own', '/archive#own', '#x', '/archive#own'],
  ])('%s', (_name, next, fragment, expected) => {
    expect(safeNextPath(next, fragment)).toBe(expected);
  });
});

describe('auth keys', () => {
  test.each([
    ['kestrelvault-desktop-auth', true],
    ['kestrelvault-desktop-auth.0', true],
    ['kestrelvault-desktop-auth-code-verifier', true],
    ['kestrelvault-desktop-authx', false],
    ['sb-abc123-auth-token', true],
    ['SB-ABC123-AUTH-TOKEN', true],
    ['sb-abc123-auth-token.2', true],
    ['sb-abc123-auth-token-code-verifier', true],
    ['sb-abc123-auth-token-user', true],
    ['sb-abc-123-auth-token', false],
    ['sb-abc123-auth-token.x', false],
    ['sb--auth-token', false],
    ['kestrelvault-explicit-sign-out', false],
    ['kestrel_install_id', false],
  ])('%s → %s', (name, expected) => {
    expect(isAuthKey(name)).toBe(expected);
  });
});

function memoryStorage(initial = {}) {
  const items = new Map(Object.entries(initial));
  return {
    get length() { return items.size; },
    key: (i) => [...items.keys()][i] ?? null,
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem: (key, value) => items.set(key, String(value)),
    removeItem: (key) => items.delete(key),
    dump: () => Object.fromEntries(items),
  };
}

// A cookie jar with document.cookie's read and write forms (expiry by Max-Age=0 or a 1970 date).
function cookieJar(initial = {}) {
  const cookies = new Map(Object.entries(initial));
  const writes = [];
  return {
    writes,
    get cookie() { return [...cookies].map(([k, v]) => `${k}=${v}`).join('; '); },
    set cookie(text) {
      writes.push(text);
      const [pair, ...attributes] = text.split(';').map((part) => part.trim());
      const [name, value] = pair.split('=');
      if (attributes.some((a) => a === 'Max-Age=0' || a.startsWith('Expires=Thu, 01 Jan 1970'))) cookies.delete(name);
      else cookies.set(name, value);
    },
    has: (name) => cookies.has(name),
  };
}

describe('with the fake backend', () => {
  const apiKey = 'test-key';
  let backend;
  let fetchImpl;

  beforeAll(async () => {
    backend = await startFakeBackend({ apiKey });
    fetchImpl = fetchTrusting(backend.certificate);
  });
  afterAll(() => backend.close());
  beforeEach(() => {
    backend.requests.length = 0;
    backend.clearRules();
  });

  function environment({ local = memoryStorage(), jar = cookieJar(), baseUrl = backend.baseUrl } = {}) {
    return { baseUrl, apiKey, local, session: memoryStorage(), cookieJar: jar, fetchImpl };
  }

  async function signedIn(env = environment()) {
    const signIn = makeAuth(env);
    const client = signIn.createClient();
    const { error } = await client.verifyOtp('ada@example.com', TEST_CODE);
    expect(error).toBeNull();
    signIn.finishSignIn();
    return signIn;
  }

  const device = { installId: 'install-1', platform: 'linux', appVersion: '0.1.7', publicKey: '04ab' };
  const invoke = async (name) => {
    if (name !== 'desktop_device') throw new Error(`unexpected ${name}`);
    return device;
  };
  const asset = {
    id: '6f1c1e1a-0d0b-4f61-9e3a-2b7c9d8e5f40', sha256: 'AB'.repeat(32), mediaKind: 'pdf', byteSize: 1234,
    sealedAt: '2026-05-01T09:03:07.045Z',
  };

  test('an export is recorded with its seal row once, and a later export adds only an export row', async () => {
    const signIn = await signedIn();
    const options = { signIn, invoke };
    expect(await recordExport(asset, 'certificate_pdf', 'cd'.repeat(32), options)).toEqual({ logged: true });
    expect(await recordExport(asset, 'proof_package', null, options)).toEqual({ logged: true });
    expect(backend.state.seals).toHaveLength(1);
    expect(backend.state.seals[0]).toMatchObject({
      user_id: TEST_USER_ID, package_id: asset.id, sha256: 'ab'.repeat(32), media_kind: 'document',
      byte_size: 1234, sealed_at: asset.sealedAt, device_id: 'device-1',
    });
    expect(backend.state.exports.map((row) => [row.seal_id, row.export_kind, row.package_sha256, row.device_id])).toEqual([
      ['seal-1', 'certificate_pdf', 'cd'.repeat(32), 'device-1'],
      ['seal-1', 'proof_package', null, 'device-1'],
    ]);
    const rowRequests = backend.requests.filter((r) => r.path.startsWith('/rest/'));
    for (const request of rowRequests) {
      expect(request.headers.apikey).toBe(apiKey);
      expect(request.headers.authorization).toMatch(/^Bearer access-/);
    }
  });

  test.each([
    ['a browser sample', { id: 'KVW-2024-0001' }, () => {}, 'Sample packages are not recorded.'],
    ['the seal row is refused', {}, () => backend.on('/rest/v1/kvr_seal_records', { status: 500 }),
      'The Kestrel record could not be saved.'],
    ['the export row is refused', {}, () => backend.on('/rest/v1/kvr_certificate_exports', { status: 409 }),
      'The export record could not be saved.'],
  ])('%s', async (_name, change, arrange, reason) => {
    const signIn = await signedIn();
    arrange();
    expect(await recordExport({ ...asset, ...change }, 'certificate_pdf', null, { signIn, invoke }))
      .toEqual({ logged: false, reason });
  });

  test('a seal row that cannot be found after saving', async () => {
    const signIn = await signedIn();
    const client = signIn.createClient();
    const rest = client.rest;
    client.rest = (method, table, options) => (method === 'GET' ? Promise.resolve([]) : rest(method, table, options));
    expect(await recordExport(asset, 'certificate_pdf', null, { signIn, invoke }))
      .toEqual({ logged: false, reason: 'The Kestrel record could not be found.' });
  });

  test('signed out: no record, no device, no command', async () => {
    const signIn = makeAuth(environment());
    const calls = [];
    const counting = async (name) => { calls.push(name); return device; };
    expect(await recordExport(asset, 'certificate_pdf', null, { signIn, invoke: counting }))
      .toEqual({ logged: false, reason: 'Sign in to keep a record of this export.' });
    expect(await registerDevice({ signIn, invoke: counting })).toBeNull();
    expect(calls).toEqual([]);
    expect(backend.requests).toEqual([]);
  });

  test('a device is registered once per installation and updated after', async () => {
    const signIn = await signedIn();
    expect(await registerDevice({ signIn, invoke })).toBe('device-1');
    expect(await registerDevice({ signIn, invoke })).toBe('device-1');
    expect(backend.state.devices).toHaveLength(1);
    expect(backend.state.devices[0]).toMatchObject({ user_id: TEST_USER_ID, install_id: 'install-1', public_key: '04ab' });
    expect(backend.state.devices[0].last_seen_at).toMatch(/^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z$/);
  });

  test('sign-out keeps a refresh that lands afterwards out of storage', async () => {
    const local = memoryStorage();
    const signIn = await signedIn(environment({ local }));
    const stored = JSON.parse(local.getItem('kestrelvault-desktop-auth'));
    // Make the token look expired so that the next read refreshes it, and hold the refresh back.
    local.setItem('kestrelvault-desktop-auth', JSON.stringify({ ...stored, expires_at: 1 }));
    backend.on('/auth/v1/token', { delayMs: 300 });
    const lateRead = signIn.readSession();
    await signIn.signOutEverywhere();
    await lateRead;
    await new Promise((resolve) => setTimeout(resolve, 500));
    expect(local.getItem('kestrelvault-desktop-auth')).toBeNull();
    expect(local.getItem('kestrelvault-explicit-sign-out')).toBe('1');
    const logouts = backend.requests.filter((r) => r.path === '/auth/v1/logout').map((r) => r.query);
    expect(logouts).toEqual(['?scope=local']);
  });

  test('a page load that finds the sign-out flag clears every auth key and cookie', async () => {
    const local = memoryStorage({ 'kestrelvault-explicit-sign-out': '1', 'kestrelvault-desktop-auth': '{"access_token":"x"}',
      'sb-abc-auth-token': 'y', kestrel_install_id: 'keep' });
    const jar = cookieJar({ 'sb-abc-auth-token.0': 'z', theme: 'dark' });
    const signIn = makeAuth(environment({ local, jar }));
    expect(await signIn.readSession()).toBeNull();
    expect(local.dump()).toEqual({ 'kestrelvault-explicit-sign-out': '1', kestrel_install_id: 'keep' });
    expect(jar.has('sb-abc-auth-token.0')).toBe(false);
    expect(jar.has('theme')).toBe(true);
    expect(jar.writes.filter((w) => w.startsWith('sb-abc-auth-token.0='))).toEqual([
      'sb-abc-auth-token.0=; Path=/; SameSite=Lax; Max-Age=0',
      'sb-abc-auth-token.0=; Path=/; SameSite=Lax; Max-Age=0; Secure',
      'sb-abc-auth-token.0=; Path=/; SameSite=Lax; Expires=Thu, 01 Jan 1970 00:00:00 GMT',
      'sb-abc-auth-token.0=; Path=/; SameSite=Lax; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Secure',
    ]);
  });

  test('an older cookie session, split and base64-encoded, moves into local storage', async () => {
    const session = JSON.stringify({ access_token: 'a'.repeat(24), refresh_token: 'r', user: { id: 'u' } });
    const encoded = `base64-${Buffer.from(session).toString('base64url')}`;
    const jar = cookieJar({ 'sb-proj1-auth-token.0': encoded.slice(0, 20), 'sb-proj1-auth-token.1': encoded.slice(20) });
    const local = memoryStorage();
    makeAuth(environment({ local, jar, baseUrl: 'https://proj1.backend.example' })).createClient();
    expect(local.getItem('kestrelvault-desktop-auth')).toBe(session);
    expect(jar.has('sb-proj1-auth-token.0') || jar.has('sb-proj1-auth-token.1')).toBe(false);
  });

  test('a cookie whose access token is too short is left alone', async () => {
    const jar = cookieJar({ 'sb-proj1-auth-token': JSON.stringify({ access_token: 'short' }) });
    const local = memoryStorage();
    makeAuth(environment({ local, jar, baseUrl: 'https://proj1.backend.example' })).createClient();
    expect(local.getItem('kestrelvault-desktop-auth')).toBeNull();
    expect(jar.has('sb-proj1-auth-token')).toBe(true);
  });

  test('the anchor function is called as the signed-in user, and not at all without one', async () => {
    const signedOut = makeAuth(environment());
    expect(await signedOut.callAnchorFunction({ a: 1 })).toEqual({ ok: false, reply: { error: 'sign in to anchor.' }, status: 401 });
    expect(backend.requests).toEqual([]);
    const signIn = await signedIn();
    expect(await signIn.callAnchorFunction({ a: 1 })).toEqual({ ok: true, reply: { received: { a: 1 } }, status: 200 });
    backend.on('/functions/v1/kvr-anchor', { status: 502, body: 'upstream' });
    expect(await signIn.callAnchorFunction({ a: 2 })).toEqual({ ok: false, reply: 'upstream', status: 502 });
  });

  test('without a base address or key the client is unavailable', () => {
    expect(() => makeAuth({ ...environment(), baseUrl: '' }).createClient()).toThrow('Sign-in is unavailable right now.');
  });
});
