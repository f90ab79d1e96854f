// Sign-in, the start gate, and the home and welcome pages in Debian's Chromium: the page tests' own
// build of the site (its settings name the fake backend below) with a scripted shell, and the fake
// hosted backend over HTTPS on its fixed port of 127.0.0.1. The page clock drives the 12 s and 15 s limits.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  assertDrawn, calls, openContext, watchProblems,
} from '../support/pages.mjs';
import { TEST_CODE, TEST_USER_ID } from '../support/fake-backend.mjs';
import { AUTH_KEY, backendPages, backendTestEnvironment } from '../support/signed-in.mjs';

const pages = backendPages();
const API_KEY = backendTestEnvironment().apiKey;

const FLAG_KEY = 'kestrelvault-explicit-sign-out';
const NETWORK_FAILED = 'The network request failed. Check your connection and try again.';
const OFFLINE = "You're offline. Check your connection and try again.";
const ENTER_CODE = 'Enter the 6-digit code from your email.';

const EMPTY_CATALOGUE = { version: 3, libraries: [], collections: [], archives: [], assets: [] };

async function open(path, options = {}) {
  const context = await openContext(pages.browser, {
    ignoreHTTPSErrors: true,
    ...options,
    replies: { list_local_archive: { ok: true, value: EMPTY_CATALOGUE }, ...options.replies },
  });
  const page = await context.newPage();
  const problems = await watchProblems(page);
  if (options.clock) await page.clock.install();
  await page.goto(`${pages.site.origin}${path}`);
  return { page, context, problems };
}

const requestsTo = (path) => pages.backend.requests.filter((request) => request.path === path);

// A session as the fake would answer it, for seeding local storage.
function storedSession({ expired = false } = {}) {
  const access = `seeded-${Math.random().toString(36).slice(2)}`;
  const refresh = `seeded-refresh-${Math.random().toString(36).slice(2)}`;
  const user = { id: TEST_USER_ID, email: 'ada@example.com' };
  pages.backend.state.sessions.set(access, user);
  pages.backend.state.refreshTokens.set(refresh, user);
  const now = Math.floor(Date.now() / 1000);
  return JSON.stringify({ access_token: access, refresh_token: refresh, token_type: 'bearer',
    expires_at: expired ? now - 10 : now + 3600, user });
}

describe('sign-in page', () => {
  test('a code is requested and verified, and the session is stored', async () => {
    const { page, context, problems } = await open('/login?next=%2Farchive%3Fasset%3Da1%23tags');
    await page.getByLabel('EMAIL').fill('  Ada@Example.COM ');
    assert.equal(await page.getByRole('button', { name: 'Sign in' }).isDisabled(), true);
    assert.equal(await page.getByRole('status').textContent(), 'Email a code, then sign in with that code.');

    pages.backend.on('/auth/v1/otp', { delayMs: 600 });
    await page.getByRole('button', { name: 'Email a code' }).click();
    await page.getByRole('button', { name: 'Sending…' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Sign in' }).isDisabled(), true);
    await page.getByText(ENTER_CODE).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.name), 'code', 'focus moves to CODE');
    assert.deepEqual(requestsTo('/auth/v1/otp').map((r) => r.body.email), ['ada@example.com']);
    assert.equal(requestsTo('/auth/v1/otp')[0].headers.apikey, API_KEY);

    await page.getByLabel('CODE').fill(`${TEST_CODE.slice(0, 3)} ${TEST_CODE.slice(3)}`);
    pages.backend.on('/auth/v1/verify', { delayMs: 600 });
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('button', { name: 'Signing in…' }).waitFor();
    await page.waitForURL((url) => url.pathname === '/archive');
    assert.equal(new URL(page.url()).search + new URL(page.url()).hash, '?asset=a1#tags');
    const verify = requestsTo('/auth/v1/verify')[0].body;
    assert.deepEqual(verify, { type: 'email', email: 'ada@example.com', token: TEST_CODE });
    const stored = await page.evaluate((keys) => keys.map((key) => localStorage.getItem(key)), [AUTH_KEY, FLAG_KEY]);
    assert.equal(JSON.parse(stored[0]).user.email, 'ada@example.com');
    assert.equal(stored[1], null);
    await assertDrawn(pages.browser, page, assert);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('codes of the wrong length are refused without a request; a wrong code shows the backend\'s message', async () => {
    const { page, context } = await open('/login');
    await page.getByLabel('EMAIL').fill('ada@example.com');
    await page.getByRole('button', { name: 'Email a code' }).click();
    await page.getByText(ENTER_CODE).waitFor();
    for (const code of ['12345', '1234567', '12a456']) {
      await page.getByLabel('CODE').fill(code);
      await page.getByRole('button', { name: 'Sign in' }).click();
      assert.equal(await page.getByRole('alert').textContent(), ENTER_CODE, code);
    }
    assert.equal(requestsTo('/auth/v1/verify').length, 0);
    await page.getByLabel('CODE').fill('999999');
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('alert').getByText('Token has expired or is invalid').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Retry' }).count(), 0, 'no retry for a refusal');
    await assertDrawn(pages.browser, page, assert);
    await context.close();
  });

  test('a dropped connection offers Retry, which repeats the request', async () => {
    const { page, context } = await open('/login');
    await page.getByLabel('EMAIL').fill('ada@example.com');
    // Chromium may send a request again when a reused connection closes before answering: drop them all.
    pages.backend.on('/auth/v1/otp', { close: true, times: 10 });
    await page.getByRole('button', { name: 'Email a code' }).click();
    await page.getByRole('alert').getByText(NETWORK_FAILED).waitFor();
    pages.backend.clearRules();
    await page.getByRole('button', { name: 'Retry' }).click();
    await page.getByText(ENTER_CODE).waitFor();
    assert.equal(await page.getByRole('alert').count(), 0);
    assert.ok(requestsTo('/auth/v1/otp').length >= 2);
    await assertDrawn(pages.browser, page, assert);
    await context.close();
  });

  test('a verification that takes longer than 15 s fails as a network failure with Retry', async () => {
    const { page, context } = await open('/login', { clock: true });
    await page.getByLabel('EMAIL').fill('ada@example.com');
    await page.getByRole('button', { name: 'Email a code' }).click();
    await page.getByText(ENTER_CODE).waitFor();
    await page.getByLabel('CODE').fill(TEST_CODE);
    pages.backend.on('/auth/v1/verify', { delayMs: 60_000, times: 1 });
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByRole('button', { name: 'Signing in…' }).waitFor();
    await page.clock.runFor(14_000);
    assert.equal(await page.getByRole('alert').count(), 0, 'still waiting at 14 s');
    await page.clock.runFor(1_500);
    await page.getByRole('alert').getByText(NETWORK_FAILED).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Sign in' }).isDisabled(), false);
    await page.getByRole('button', { name: 'Retry' }).click();
    await page.waitForURL((url) => url.pathname === '/home');
    await context.close();
  });

  test('offline, sending says so without a request', async () => {
    const { page, context } = await open('/login');
    await page.getByLabel('EMAIL').fill('ada@example.com');
    await context.setOffline(true);
    await page.getByRole('button', { name: 'Email a code' }).click();
    await page.getByRole('alert').getByText(OFFLINE).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Retry' }).count(), 1);
    assert.equal(requestsTo('/auth/v1/otp').length, 0);
    await context.setOffline(false);
    await page.getByRole('button', { name: 'Retry' }).click();
    await page.getByText(ENTER_CODE).waitFor();
    await context.close();
  });

  test('an empty address is left to the field\'s own check', async () => {
    const { page, context } = await open('/login');
    await page.getByRole('button', { name: 'Email a code' }).click();
    assert.equal(await page.getByLabel('EMAIL').evaluate((input) => input.validity.valueMissing), true);
    assert.equal(requestsTo('/auth/v1/otp').length, 0);
    await context.close();
  });
});

describe('start gate', () => {
  test('signed out without the flag, the page shows', async () => {
    const { page, context } = await open('/home');
    await page.getByRole('heading', { name: 'Add a photo or video.' }).waitFor();
    assert.equal(new URL(page.url()).pathname, '/home');
    await context.close();
  });

  test('with the sign-out flag set, a stored session is cleared and the gate goes to /login', async () => {
    const { page, context } = await open('/home', { storage: { [FLAG_KEY]: '1', [AUTH_KEY]: storedSession() } });
    await page.waitForURL((url) => url.pathname === '/login');
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), AUTH_KEY), null);
    assert.equal(requestsTo('/auth/v1/token').length, 0);
    await assertDrawn(pages.browser, page, assert);
    await context.close();
  });

  test('a refresh slower than 12 s shows the page anyway when the user did not sign out', async () => {
    pages.backend.on('/auth/v1/token', { delayMs: 60_000 });
    const { page, context } = await open('/home', { clock: true, storage: { [AUTH_KEY]: storedSession({ expired: true }) } });
    await page.waitForFunction(() => document.readyState === 'complete');
    await page.clock.runFor(11_000);
    assert.equal(await page.locator('main').count(), 0, 'nothing is drawn while the session is read');
    await page.clock.runFor(1_500);
    await page.getByRole('heading', { name: 'Add a photo or video.' }).waitFor();
    assert.equal(requestsTo('/auth/v1/token').length, 1);
    await context.close();
  });

  // With the flag set the stored session is cleared before the read; the test keeps it by making the
  // page's removal of that one key do nothing, so that the read has a token to refresh and can fail.
  const keepSession = (key) => {
    const remove = Storage.prototype.removeItem;
    Storage.prototype.removeItem = function removeItem(name) {
      if (name !== key) remove.call(this, name);
    };
  };

  test('flag set and the backend unreachable: the offline screen, and Retry checks again', async () => {
    pages.backend.on('/auth/v1/token', { close: true, times: 10 });
    const { page, context } = await open('/home', {
      storage: { [FLAG_KEY]: '1', [AUTH_KEY]: storedSession({ expired: true }) },
      init: [[keepSession, AUTH_KEY]],
    });
    await page.getByRole('heading', { name: "Can't reach KestrelVault" }).waitFor();
    assert.equal(await page.getByRole('alert').locator('p').textContent(), NETWORK_FAILED);
    await assertDrawn(pages.browser, page, assert);
    assert.equal(await page.locator('.home-page').count(), 0, 'the page beneath is not shown');
    pages.backend.clearRules();
    await page.getByRole('button', { name: 'Retry' }).click();
    await page.getByRole('heading', { name: 'Add a photo or video.' }).waitFor();
    assert.equal(pages.backend.state.refreshTokens.size > 0, true);
    await context.close();
  });

  test('flag set and the web view offline: the offline sentence', async () => {
    pages.backend.on('/auth/v1/token', { close: true, times: 10 });
    const offline = () => Object.defineProperty(Navigator.prototype, 'onLine', { get: () => false });
    const { page, context } = await open('/home', {
      storage: { [FLAG_KEY]: '1', [AUTH_KEY]: storedSession({ expired: true }) },
      init: [[keepSession, AUTH_KEY], [offline, null]],
    });
    await page.getByRole('heading', { name: "Can't reach KestrelVault" }).waitFor();
    assert.equal(await page.getByRole('alert').locator('p').textContent(), OFFLINE);
    await context.close();
  });
});

const HASH = `0x${'ab'.repeat(32)}`;
const FILLED = {
  version: 3,
  libraries: [
    { id: 'lib-b', name: 'court exhibits', sortOrder: 0, accent: '#D4A84B', monogram: '',
      fields: [{ key: 'Matter', value: 'Smith v. Jones' }] },
  ],
  collections: [
    { id: 'col-1', name: 'Exhibits', libraryId: 'lib-b' },
    { id: 'col-2', name: 'Loose', libraryId: null },
  ],
  archives: [{ id: 'arc-1', name: 'Main', collectionId: 'col-1' }],
  assets: Array.from({ length: 13 }, (_, i) => ({
    id: `asset-${i}`, filename: `photo-${i}.jpg`, mediaKind: i === 3 ? 'pdf' : 'image', byteSize: 1536 * (i + 1),
    sealedAt: `2026-01-${String(i + 1).padStart(2, '0')}T10:00:00.000Z`, collectionId: i < 10 ? 'col-1' : 'col-2',
    archiveId: i < 10 ? 'arc-1' : null, origin: i === 12 ? 'welcome-sample' : 'sealed',
    ...(i === 11 ? { sealStatus: 'anchored-polygon', anchorReference: HASH } : {}),
    ...(i === 10 ? { anchorReference: HASH } : {}),
  })),
};

describe('home page', () => {
  test('an empty Archive', async () => {
    const { page, context, problems } = await open('/home');
    await page.getByRole('heading', { name: 'Add a photo or video.' }).waitFor();
    await page.getByText('No libraries yet. A library holds Archives of Kestreled files.', { exact: false }).waitFor();
    assert.equal(await page.locator('.recent .empty').textContent(), 'Nothing Kestreled yet.');
    assert.equal(await page.evaluate(() => localStorage.getItem('kestrel_onboarded')), 'desktop');
    assert.deepEqual((await calls(page, 'list_local_archive')).length, 2);
    await assertDrawn(pages.browser, page, assert);
    assert.deepEqual(problems, []);
    await context.close();
  });

  test('a filled Archive: counts, shelves, the unshelved collections and the 12 newest files', async () => {
    const { page, context } = await open('/home', { replies: { list_local_archive: { ok: true, value: FILLED } } });
    await page.getByRole('heading', { name: '13 Kestrels' }).waitFor();
    assert.deepEqual(await page.locator('.home-hero .chips li').allTextContents(),
      ['1 Anchored', '1 Pending Anchor', '11 Kestreled — Local']);
    assert.match(await page.locator('.last-seal').textContent(), /^Last Kestrel \d+ days ago\.$/);
    const cabinets = page.locator('.cabinet');
    assert.equal(await cabinets.count(), 2);
    const shelved = cabinets.nth(0);
    assert.equal(await shelved.locator('.monogram').textContent(), 'CE');
    assert.equal(await shelved.locator('.cabinet-counts').textContent(), '1 Archive · 10 assets');
    assert.equal(await shelved.locator('.chip').textContent(), 'Matter: Smith v. Jones');
    assert.equal(await shelved.locator('a').getAttribute('href'), '/archive?library=lib-b');
    assert.equal(await shelved.locator('.mosaic-cell .file-tile').count(), 4);
    const unshelved = cabinets.nth(1);
    assert.equal(await unshelved.locator('.cabinet-name').textContent(), 'Unshelved');
    assert.equal(await unshelved.locator('a').getAttribute('href'), '/archive');
    assert.equal(await unshelved.getByRole('button', { name: /Edit/ }).count(), 0);
    const cards = page.locator('.recent-card');
    assert.equal(await cards.count(), 12);
    assert.equal(await cards.nth(0).locator('.recent-line').textContent(), '19.5 KB · Sample · Kestreled — Local');
    assert.equal(await cards.nth(0).locator('a').getAttribute('href'), '/archive?asset=asset-12');
    assert.equal(await cards.nth(1).locator('.recent-line').textContent(), '18 KB · Anchored');
    assert.equal(await cards.nth(2).locator('.recent-line').textContent(), '16.5 KB · Pending Anchor');
    assert.equal(await cards.nth(3).locator('a').getAttribute('href'), '/archive?archive=arc-1&asset=asset-9');
    assert.equal(await page.locator('.recent-card .file-tile-sheet').count(), 12, 'no thumbnails: sheets');
    assert.equal(await page.getByText('photo-0.jpg').count(), 0, 'the oldest of 13 is left out');
    await assertDrawn(pages.browser, page, assert);
    await context.close();
  });

  test('a failed load shows the alert, and Retry loads again', async () => {
    const { page, context } = await open('/home', {
      replies: { list_local_archive: [{ ok: false, value: 'index.json: bad' }, { ok: true, value: FILLED }] },
    });
    await page.getByRole('alert').getByText('The Archive could not be opened.').waitFor();
    await page.getByRole('button', { name: 'Retry' }).click();
    await page.getByRole('heading', { name: '13 Kestrels' }).waitFor();
    assert.equal(await page.getByRole('alert').count(), 0);
    await context.close();
  });

  test('the menu opens and closes by keyboard and tells whether it is expanded', async () => {
    const { page, context } = await open('/home');
    const button = page.getByRole('button', { name: /Menu/ });
    await button.focus();
    assert.equal(await button.getAttribute('aria-expanded'), 'false');
    await page.keyboard.press('Enter');
    assert.equal(await button.getAttribute('aria-expanded'), 'true');
    assert.equal(await button.textContent(), '✕  Menu');
    const menu = page.getByRole('navigation', { name: 'Menu' });
    assert.deepEqual(await menu.locator('.menu-label').allTextContents(),
      ['Archive', 'Proof Studio', 'Certificate Studio', 'Certificate', 'Home']);
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('href')), '/archive');
    await menu.getByRole('link', { name: 'Sign in' }).waitFor();
    await page.keyboard.press('Escape');
    assert.equal(await button.getAttribute('aria-expanded'), 'false');
    assert.equal(await menu.count(), 0);
    await button.click();
    await page.mouse.click(5, 700);
    assert.equal(await menu.count(), 0, 'a press outside closes it');
    await context.close();
  });

  test('sign-out while a token refresh is in flight leaves no session behind', async () => {
    const { page, context } = await open('/home', { clock: true, storage: { [AUTH_KEY]: storedSession() } });
    await page.getByRole('heading', { name: 'Add a photo or video.' }).waitFor();
    await page.getByRole('button', { name: /Menu/ }).click();
    await page.getByText('ada@example.com').waitFor();
    // Jump past the token's life: the client's own timer starts a refresh, which the backend holds.
    pages.backend.on('/auth/v1/token', { delayMs: 1500 });
    await page.clock.fastForward(3_600_000);
    await page.clock.runFor(31_000);
    await waitUntil(() => requestsTo('/auth/v1/token').length === 1);
    await page.getByRole('button', { name: 'Sign out' }).click();
    await page.waitForURL((url) => url.pathname === '/login');
    await page.clock.runFor(500);
    await new Promise((resolve) => setTimeout(resolve, 2000));
    await page.clock.runFor(500);
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), AUTH_KEY), null);
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), FLAG_KEY), '1');
    assert.ok(requestsTo('/auth/v1/logout').some((r) => r.query === '?scope=local'));
    await page.goto(`${pages.site.origin}/home`);
    await page.waitForURL((url) => url.pathname === '/login');
    await context.close();
  });
});

async function waitUntil(condition, ms = 5000) {
  const end = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > end) throw new Error('timed out waiting');
    await new Promise((resolve) => setTimeout(resolve, 25));
  }
}

describe('library editor', () => {
  const library = { id: 'lib-1', name: 'Court', sortOrder: 0, accent: '#D4A84B', monogram: 'CT', description: 'Old',
    fields: [{ key: 'Matter', value: 'A' }] };
  const catalogue = { ...EMPTY_CATALOGUE, libraries: [library], collections: [{ id: 'c', name: 'c', libraryId: 'lib-1' }] };
  const commandCalls = async (page) => (await calls(page)).filter((call) => /_library$/.test(call.cmd))
    .map((call) => [call.cmd, call.args]);

  test('a new library is created, then updated with every value, and the catalogue reloads', async () => {
    const created = { ...library, id: 'lib-new', name: 'family trips' };
    const { page, context } = await open('/home', {
      replies: {
        create_library: { ok: true, value: created, delayMs: 300 },
        update_library: { ok: true, value: created },
      },
    });
    await page.getByRole('button', { name: 'New library' }).click();
    const sheet = page.getByRole('dialog', { name: 'New library' });
    await sheet.getByRole('button', { name: 'Save' }).click();
    assert.equal(await sheet.getByRole('alert').textContent(), 'Name the library.');
    assert.deepEqual(await commandCalls(page), []);
    await sheet.getByLabel('Name', { exact: true }).fill('  family   trips ');
    await sheet.getByLabel('Monogram').fill('f!');
    await sheet.getByRole('button', { name: '#738A9B' }).click();
    await sheet.getByRole('button', { name: 'Add field' }).click();
    await sheet.getByLabel('Field name').nth(0).fill('Place');
    await sheet.getByLabel('Field value').nth(0).fill('Coast');
    await sheet.getByLabel('Field name').nth(1).fill('place');
    await sheet.getByLabel('Field value').nth(1).fill('Other');
    await sheet.getByRole('button', { name: 'Save' }).click();
    await sheet.getByRole('button', { name: 'Saving…' }).waitFor();
    await sheet.waitFor({ state: 'detached' });
    assert.deepEqual(await commandCalls(page), [
      ['create_library', { name: 'family trips' }],
      ['update_library', { libraryId: 'lib-new', name: 'family trips', description: '', accent: '#738A9B',
        monogram: 'F', fields: [{ key: 'Place', value: 'Coast' }] }],
    ]);
    assert.equal((await calls(page, 'list_local_archive')).length, 4);
    await context.close();
  });

  test('an existing library is updated, unshelved, and failures keep the sheet open', async () => {
    const { page, context } = await open('/home', {
      replies: {
        list_local_archive: { ok: true, value: catalogue },
        update_library: [{ ok: false, value: 'Disk full.' }, { ok: true, value: library }],
        delete_library: [{ ok: false, value: 'Locked.' }, { ok: true, value: null }],
      },
    });
    await page.getByRole('button', { name: 'Edit Court' }).click();
    const sheet = page.getByRole('dialog', { name: 'Edit library' });
    assert.equal(await sheet.getByLabel('Name', { exact: true }).inputValue(), 'Court');
    assert.equal(await sheet.getByLabel('Monogram').inputValue(), 'CT');
    assert.equal(await sheet.getByRole('button', { name: '#D4A84B' }).getAttribute('aria-pressed'), 'true');
    await sheet.getByLabel('Description').fill('New words');
    await sheet.getByRole('button', { name: 'Save' }).click();
    await sheet.getByRole('alert').getByText('The library could not be saved.').waitFor();
    await sheet.getByRole('button', { name: 'Save' }).click();
    await sheet.waitFor({ state: 'detached' });
    await page.getByRole('button', { name: 'Edit Court' }).click();
    await sheet.getByRole('button', { name: 'Unshelve Archives' }).click();
    await sheet.getByRole('alert').getByText('The library could not be removed.').waitFor();
    await sheet.getByRole('button', { name: 'Unshelve Archives' }).click();
    await sheet.waitFor({ state: 'detached' });
    assert.deepEqual((await commandCalls(page)).map(([cmd, args]) => [cmd, args.libraryId, args.description]), [
      ['update_library', 'lib-1', 'New words'],
      ['update_library', 'lib-1', 'New words'],
      ['delete_library', 'lib-1', undefined],
      ['delete_library', 'lib-1', undefined],
    ]);
    await assertDrawn(pages.browser, page, assert);
    await context.close();
  });
});

describe('welcome page', () => {
  const device = { installId: 'install-7', platform: 'linux', appVersion: '0.1.7', publicKey: '04cd' };

  test('signed in: the Archive folder, the account and this computer registered', async () => {
    const { page, context } = await open('/welcome', {
      storage: { [AUTH_KEY]: storedSession() },
      replies: {
        archive_location: { ok: true, value: '/home/ada/KestrelVault' },
        desktop_device: { ok: true, value: device },
      },
    });
    await page.getByText('Registered').waitFor();
    const rows = await page.locator('.readout-row').evaluateAll((nodes) =>
      nodes.map((node) => [node.querySelector('dt').textContent, node.querySelector('dd').textContent]));
    assert.deepEqual(rows, [
      ['Archive', 'Local Archive'],
      ['Location', '/home/ada/KestrelVault'],
      ['Account', 'ada@example.com'],
      ['This computer', 'Registered'],
    ]);
    const row = pages.backend.state.devices.find((d) => d.install_id === 'install-7');
    assert.equal(row.public_key, '04cd');
    assert.equal(await page.evaluate(() => localStorage.getItem('kestrel_onboarded')), 'desktop');
    await assertDrawn(pages.browser, page, assert);
    await page.getByRole('button', { name: 'Go to my Archive' }).click();
    await page.waitForURL((url) => url.pathname === '/home');
    await context.close();
  });

  test('signed out, with failing commands: the rows keep their defaults', async () => {
    const { page, context } = await open('/welcome', {
      storage: { kestrel_onboarded: 'browser' },
      replies: { archive_location: { ok: false, value: 'No Archive.' } },
    });
    await page.getByRole('heading', { name: 'Local archive established.' }).waitFor();
    await page.waitForTimeout(200);
    const rows = await page.locator('.readout dd').allTextContents();
    assert.deepEqual(rows, ['Local Archive', 'This computer', 'Signed in']);
    assert.equal((await calls(page, 'desktop_device')).length, 0);
    assert.equal(await page.evaluate(() => localStorage.getItem('kestrel_onboarded')), 'desktop');
    await context.close();
  });
});
