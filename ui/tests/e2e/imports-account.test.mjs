// The phone import, the browser backup import and the account area in Debian's Chromium: the page tests'
// build of the site with a scripted shell (commands, progress events, the OK/Cancel box) and the fake
// hosted backend on its fixed port, which receives the copy reports, device rows and sign-out.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  assertDrawn, callCount, calls, emitEvent, openContext, watchProblems,
} from '../support/pages.mjs';
import { FRAME_REPLIES } from '../support/frame-catalogue.mjs';
import { AUTH_KEY, backendPages, storedSession } from '../support/signed-in.mjs';

const FLAG_KEY = 'kestrelvault-explicit-sign-out';
const QUEUE_KEY = 'kestrel:mac-copies-queue';
const REPORT_PATH = '/rest/v1/rpc/record_mac_copies';
const ADDRESS = `0x${'3f'.repeat(20)}`;
const NEW_ADDRESS = `0x${'9c'.repeat(20)}`;
const DEVICE = { installId: 'install-1', platform: 'windows', appVersion: '0.1.7', publicKey: ADDRESS };

const pages = backendPages();

const BASE = {
  ...FRAME_REPLIES,
  signing_key_status: { ok: true, value: { address: ADDRESS, store: 'credentialManager' } },
  desktop_device: { ok: true, value: DEVICE },
};

async function open({ replies = {}, signedIn = false, storage = {} } = {}) {
  const context = await openContext(pages.browser, {
    ignoreHTTPSErrors: true,
    replies: { ...BASE, ...replies },
    storage: signedIn ? { [AUTH_KEY]: storedSession(pages.backend), ...storage } : storage,
  });
  const page = await context.newPage();
  const problems = await watchProblems(page);
  await page.goto(`${pages.site.origin}/archive`);
  await page.waitForSelector('.app-frame');
  await page.waitForFunction(() => window.__calls.filter((call) => call.cmd === 'list_local_archive').length >= 2);
  return { page, context, problems };
}

// The browser logs each refused backend request; `refused` names how many a test provoked.
async function finish(page, context, problems, { refused = 0 } = {}) {
  await assertDrawn(pages.browser, page, assert);
  const refusals = problems.filter((text) => /status of 500/.test(text));
  assert.equal(refusals.length, refused);
  assert.deepEqual(problems.filter((text) => !refusals.includes(text)), []);
  await context.close();
}

const reportsSent = () => pages.backend.requests.filter((request) => request.path === REPORT_PATH);
const storedQueue = (page) => page.evaluate((key) => localStorage.getItem(key), QUEUE_KEY);
const notice = (page) => page.locator('.stage-notice');
const rail = (page) => page.locator('.frame-rail');

const A = 'a'.repeat(64);
const B = 'b'.repeat(64);
const C = 'c'.repeat(64);
const CLEAN = { imported: [A, B], alreadyPresent: [C], failed: [], transferPaths: ['/t/a.kvxproof', '/t/b.kvxproof', '/t/c.kvxproof'] };
const QUESTION = 'Every file is in your Archive. Remove the transfer files from this PC?';

describe('phone import', () => {
  test('progress shows on the button, then the notice, the question, and removal only on OK', async () => {
    for (const answer of [false, true]) {
      const { page, context, problems } = await open({
        signedIn: true,
        replies: {
          pick_phone_transfer: { ok: true, value: 3 },
          import_phone_transfer: { ok: true, value: CLEAN, delayMs: 800 },
          'plugin:dialog|message': { ok: true, value: answer },
          remove_transfer_files: { ok: true, value: 3 },
        },
      });
      await rail(page).getByRole('button', { name: 'Import from phone' }).click();
      await page.waitForFunction(() => window.__calls.some((call) => call.cmd === 'import_phone_transfer'));
      await page.waitForFunction(() => window.__calls.some((call) => call.cmd === 'plugin:event|listen'
        && call.args.event === 'phone-import-progress'));
      await emitEvent(page, 'phone-import-progress', { filename: 'a.jpg', done: 1, total: 3, step: 'sealing' });
      const busy = rail(page).getByRole('button', { name: 'Importing 1 of 3' });
      await busy.waitFor();
      assert.equal(await busy.isDisabled(), true);
      assert.equal(await rail(page).getByRole('status').filter({ hasText: 'Importing 1 of 3' }).count(), 1);
      await emitEvent(page, 'phone-import-progress', { filename: '', done: 3, total: 3, step: 'done' });
      await rail(page).getByRole('button', { name: 'Import from phone' }).waitFor();

      await notice(page).getByText('Imported 2 files. 1 was already here.').waitFor();
      await page.waitForFunction(() => window.__calls.some((call) => call.cmd === 'plugin:dialog|message'));
      const [dialog] = await calls(page, 'plugin:dialog|message');
      assert.equal(dialog.args.message, QUESTION);
      assert.equal(dialog.args.buttons, 'OkCancel');
      await page.waitForTimeout(200);
      assert.equal(await callCount(page, 'remove_transfer_files'), answer ? 1 : 0, `answer ${answer}`);
      assert.deepEqual(reportsSent().map((request) => request.body), [{ p_fingerprints: [A, B, C] }]);
      assert.equal(await storedQueue(page), null);
      assert.equal(await rail(page).getByRole('button', { name: 'Import from phone' }).isEnabled(), true);
      pages.backend.requests.length = 0;
      await finish(page, context, problems);
    }
  });

  test('a failed file is named and no question is asked; a command failure shows the fixed sentence', async () => {
    const failedOne = { ...CLEAN, failed: [{ name: 'harbour.mov', reason: 'The package could not be opened.' }] };
    for (const [reply, expected] of [
      [{ ok: true, value: failedOne }, 'Imported 2 files. 1 was already here. 1 could not be read: harbour.mov'],
      [{ ok: false, value: 'Choose the phone transfer file first.' }, 'The phone transfer could not be imported.'],
    ]) {
      const { page, context, problems } = await open({
        replies: { pick_phone_transfer: { ok: true, value: 3 }, import_phone_transfer: reply },
      });
      await rail(page).getByRole('button', { name: 'Import from phone' }).click();
      await notice(page).getByText(expected).waitFor();
      assert.equal(await notice(page).getAttribute('role'), 'alert');
      assert.equal(await callCount(page, 'plugin:dialog|message'), 0);
      await finish(page, context, problems);
    }
  });

  test('a cancelled choice does nothing', async () => {
    const { page, context, problems } = await open({ replies: { pick_phone_transfer: { ok: true, value: null } } });
    await rail(page).getByRole('button', { name: 'Import from phone' }).click();
    await page.waitForTimeout(200);
    assert.equal(await callCount(page, 'import_phone_transfer'), 0);
    assert.equal(await notice(page).count(), 0);
    await finish(page, context, problems);
  });

  test('signed out, the fingerprints wait in local storage and go at a catalogue load after sign-in', async () => {
    const { page, context, problems } = await open({
      replies: {
        pick_phone_transfer: { ok: true, value: 2 },
        import_phone_transfer: { ok: true, value: { imported: [A], alreadyPresent: [B.toUpperCase()], failed: [], transferPaths: [] } },
      },
    });
    await rail(page).getByRole('button', { name: 'Import from phone' }).click();
    await notice(page).getByText('Imported 1 file. 1 was already here.').waitFor();
    assert.deepEqual(JSON.parse(await storedQueue(page)), [A, B]);
    assert.equal(reportsSent().length, 0);
    assert.equal(await callCount(page, 'plugin:dialog|message'), 0, 'no transfer files, no question');

    // Signed in now (the session as the sign-in page stores it); the next page load flushes the queue.
    await page.evaluate(([key, session]) => localStorage.setItem(key, session), [AUTH_KEY, storedSession(pages.backend)]);
    await page.reload();
    await page.waitForFunction((key) => localStorage.getItem(key) === null, QUEUE_KEY);
    assert.deepEqual(reportsSent().map((request) => request.body), [{ p_fingerprints: [A, B] }]);
    assert.match(String(reportsSent()[0].headers.authorization), /^Bearer seeded-/);
    await finish(page, context, problems);
  });

  test('a refused report keeps the queue for the next load', async () => {
    const { page, context, problems } = await open({
      signedIn: true,
      storage: { [QUEUE_KEY]: JSON.stringify([C]) },
      replies: {
        pick_phone_transfer: { ok: true, value: 1 },
        import_phone_transfer: { ok: true, value: { imported: [A], alreadyPresent: [], failed: [], transferPaths: [] } },
      },
    });
    await page.waitForFunction((key) => localStorage.getItem(key) === null, QUEUE_KEY);
    pages.backend.on(REPORT_PATH, { status: 500, times: 5 });
    await rail(page).getByRole('button', { name: 'Import from phone' }).click();
    await notice(page).getByText('Imported 1 file.').waitFor();
    assert.deepEqual(JSON.parse(await storedQueue(page)), [A]);
    // The import's report and the flush of the reload after it.
    await finish(page, context, problems, { refused: 2 });
  });
});

describe('browser backup import', () => {
  test('imported items, nothing new, a cancel and a failure', async () => {
    for (const [reply, expected] of [
      [{ ok: true, value: 2 }, 'Imported 2 items from the browser. They are marked Imported — unsigned.'],
      [{ ok: true, value: 0 }, 'Nothing new to import. Items already in this Archive are kept as they are.'],
      [{ ok: false, value: 'The backup zip is not valid.' }, 'The browser backup could not be imported.'],
      [{ ok: true, value: null }, null],
    ]) {
      const { page, context, problems } = await open({ replies: { import_browser_backup: reply } });
      const loads = await callCount(page, 'list_local_archive');
      await page.locator('.frame-bar').getByRole('button', { name: 'Import browser backup' }).click();
      if (expected) await notice(page).getByText(expected).waitFor();
      else await page.waitForTimeout(200);
      assert.equal(await notice(page).count(), expected ? 1 : 0);
      const reloaded = reply.ok && reply.value !== null;
      assert.equal(await callCount(page, 'list_local_archive'), loads + (reloaded ? 1 : 0), JSON.stringify(reply));
      await finish(page, context, problems);
    }
  });
});

describe('account area', () => {
  const keyLine = (page) => rail(page).locator('.account-key .account-line');

  test('the key line for a key, no key and a failed read', async () => {
    for (const [reply, expected] of [
      [{ ok: true, value: { address: ADDRESS, store: 'credentialManager' } }, '0x3f3f3f…3f3f · Credential Manager'],
      [{ ok: true, value: null }, 'No signing key yet. One is made on this PC when you make your first signed proof.'],
      [{ ok: false, value: 'The signing key in Credential Manager is not valid.' }, 'Signing key status is unavailable right now.'],
    ]) {
      const { page, context, problems } = await open({ replies: { signing_key_status: reply } });
      await page.waitForFunction(() => window.__calls.some((call) => call.cmd === 'signing_key_status'));
      await rail(page).getByText(expected).waitFor();
      assert.equal(await keyLine(page).textContent(), expected);
      await finish(page, context, problems);
    }
  });

  test('replacing the key: "Replacing…", the new line, the device registered again; kept and failed replacements', async () => {
    const { page, context, problems } = await open({
      signedIn: true,
      replies: {
        replace_signing_key: [
          { ok: true, value: { previousAddress: ADDRESS, address: NEW_ADDRESS, store: 'credentialManager' }, delayMs: 600 },
          { ok: true, value: null },
          { ok: false, value: 'The new signing key could not be saved. The current key is unchanged.' },
        ],
      },
    });
    await keyLine(page).getByText('0x3f3f3f…3f3f · Credential Manager').waitFor();
    await page.waitForFunction(() => window.__calls.some((call) => call.cmd === 'desktop_device'));
    const registrations = await callCount(page, 'desktop_device');

    await rail(page).getByRole('button', { name: 'Replace lost or exposed key' }).click();
    const waiting = rail(page).getByRole('button', { name: 'Replacing…' });
    await waiting.waitFor();
    assert.equal(await waiting.isDisabled(), true);
    await rail(page).getByText(/^Signing key replaced\. Proofs you already sent stay verifiable/).waitFor();
    assert.equal(await keyLine(page).textContent(), '0x9c9c9c…9c9c · Credential Manager');
    await page.waitForFunction((n) => window.__calls.filter((call) => call.cmd === 'desktop_device').length > n, registrations);

    // "Keep this key": nothing changes and the earlier message goes.
    await rail(page).getByRole('button', { name: 'Replace lost or exposed key' }).click();
    await page.waitForFunction(() => window.__calls.filter((call) => call.cmd === 'replace_signing_key').length === 2);
    await rail(page).getByRole('button', { name: 'Replace lost or exposed key' }).waitFor();
    assert.equal(await keyLine(page).textContent(), '0x9c9c9c…9c9c · Credential Manager');

    await rail(page).getByRole('button', { name: 'Replace lost or exposed key' }).click();
    await rail(page).getByRole('alert').getByText('The signing key could not be replaced.').waitFor();
    assert.equal(await keyLine(page).textContent(), '0x9c9c9c…9c9c · Credential Manager');
    await finish(page, context, problems);
  });

  test('signed in: the e-mail and the device row; Sign out clears the session and goes to the sign-in page', async () => {
    const { page, context, problems } = await open({ signedIn: true });
    await rail(page).getByText('ada@example.com').waitFor();
    await page.waitForFunction(() => window.__calls.some((call) => call.cmd === 'desktop_device'));
    await rail(page).getByRole('button', { name: 'Sign out' }).click();
    await page.waitForURL((url) => url.pathname === '/login');
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), AUTH_KEY), null);
    assert.equal(await page.evaluate((key) => localStorage.getItem(key), FLAG_KEY), '1');
    assert.ok(pages.backend.requests.some((request) => request.path === '/auth/v1/logout'));
    await finish(page, context, problems);
  });

  test('signed out: "Not signed in" and Sign in opens the sign-in page', async () => {
    const { page, context, problems } = await open();
    await rail(page).getByText('Not signed in').waitFor();
    assert.equal(await callCount(page, 'desktop_device'), 0);
    await rail(page).getByRole('button', { name: 'Sign in' }).click();
    await page.waitForURL((url) => url.pathname === '/login');
    await finish(page, context, problems);
  });
});
