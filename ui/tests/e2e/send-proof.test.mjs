// Send proof in Debian's Chromium: the inspector's panel and the palette's "Send Proof" over the page
// tests' build of the site, with a scripted shell for the commands and the fake hosted backend for the
// export records. The cover sheet the page composes is checked as a PDF by its bytes.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  assertDrawn, callCount, calls, openContext, watchProblems,
} from '../support/pages.mjs';
import { CATALOGUE, FRAME_REPLIES, PHOTO, VIDEO } from '../support/frame-catalogue.mjs';
import { AUTH_KEY, backendPages, storedSession } from '../support/signed-in.mjs';

const MIB = 1024 * 1024;
const NO_VIEWER_PAGE_TEXT = 'This build has no viewer page, so there is no unlock link. Send the file and its password.';
const SIGNER = `0x${'5e'.repeat(20)}`;
const UNLOCK_KEY = 'k3y-Zm9vYmFyYmF6cXV4';
const LINK = `https://viewer.example/#key=${UNLOCK_KEY}`;
const PROOF_PATH = '/home/ada/Proofs/court-steps.kvxproof';
const COVER_PATH = '/home/ada/Proofs/court-steps-cover-sheet.pdf';
// A 30 MiB video: too large for the browser viewer.
const LARGE = { ...VIDEO, byteSize: 30 * MIB };
const SEND_CATALOGUE = { ...CATALOGUE, assets: CATALOGUE.assets.map((asset) => (asset.id === VIDEO.id ? LARGE : asset)) };

const exported = (fields = {}) => ({
  ok: true,
  value: { path: PROOF_PATH, unlockKey: UNLOCK_KEY, link: LINK, mediaSha256: PHOTO.sha256, opensInBrowser: true,
    ownerAddress: SIGNER, keyNotePath: null, ...fields },
});

const pages = backendPages();

async function open({ replies = {}, signedIn = false, asset = PHOTO, permissions = [] } = {}) {
  const context = await openContext(pages.browser, {
    ignoreHTTPSErrors: true,
    replies: {
      ...FRAME_REPLIES,
      list_local_archive: { ok: true, value: SEND_CATALOGUE },
      signing_key_status: { ok: true, value: null },
      desktop_device: { ok: true, value: { installId: 'install-1', platform: 'windows', appVersion: '0.1.7', publicKey: SIGNER } },
      export_kvxproof: exported(),
      save_cover_sheet: { ok: true, value: COVER_PATH },
      ...replies,
    },
    storage: signedIn ? { [AUTH_KEY]: storedSession(pages.backend) } : {},
  });
  if (permissions.length) await context.grantPermissions(permissions, { origin: pages.site.origin });
  const page = await context.newPage();
  const problems = await watchProblems(page);
  await page.goto(`${pages.site.origin}/archive`);
  await page.waitForSelector('.app-frame');
  await page.waitForFunction(() => window.__calls.filter((call) => call.cmd === 'list_local_archive').length >= 2);
  if (asset) {
    await page.evaluate((id) => window.dispatchEvent(new CustomEvent('kestrel-view', { detail: { id } })), asset.id);
    await page.getByLabel('Send Proof title').waitFor();
  }
  return { page, context, problems };
}

async function finish(page, context, problems) {
  await assertDrawn(pages.browser, page, assert);
  assert.deepEqual(problems, []);
  await context.close();
}

const panel = (page) => page.locator('.send-proof');
const sendButton = (page) => panel(page).getByRole('button', { name: 'Send proof' });
const result = (page) => panel(page).locator('.send-result');
const exportsRecorded = () => pages.backend.requests.filter((request) => request.path === '/rest/v1/kvr_certificate_exports');

describe('Send proof panel', () => {
  test('unchanged fields: no caption update; the result, the copies, the record and the cover sheet', async () => {
    const { page, context, problems } = await open({ signedIn: true, permissions: ['clipboard-read', 'clipboard-write'] });
    assert.equal(await page.getByLabel('Send Proof title').inputValue(), PHOTO.title);
    assert.equal(await page.getByLabel('Send Proof description').inputValue(), PHOTO.description);
    await sendButton(page).click();
    await result(page).getByText('Cover sheet saved next to your proof: court-steps-cover-sheet.pdf').waitFor();

    assert.equal(await callCount(page, 'update_archive_asset_meta'), 0);
    assert.deepEqual((await calls(page, 'export_kvxproof')).map((call) => call.args), [{ assetId: PHOTO.id }]);
    assert.equal(await result(page).getAttribute('role'), 'status');
    assert.equal(await result(page).locator('p').first().textContent(), `Proof saved to ${PROOF_PATH}. Signed by ${SIGNER}.`);
    assert.deepEqual(await result(page).locator('code').allTextContents(), [LINK, UNLOCK_KEY]);
    assert.equal(await result(page).getByText(/does not play the video/).count(), 0, 'a small file has no large-file note');

    // The cover sheet went to the back end as the bytes of a PDF.
    const [cover] = await calls(page, 'save_cover_sheet');
    assert.equal(String.fromCharCode(...cover.args.bytes.slice(0, 5)), '%PDF-');
    assert.ok(cover.args.bytes.every((byte) => Number.isInteger(byte) && byte >= 0 && byte <= 255));

    const records = exportsRecorded();
    assert.equal(records.length, 1);
    assert.equal(records[0].body.export_kind, 'proof_package');
    assert.equal(records[0].body.package_sha256, null);

    await result(page).getByRole('button', { name: 'Copy link' }).click();
    await result(page).getByRole('button', { name: 'Link copied' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), LINK);
    await result(page).getByRole('button', { name: 'Copy password' }).click();
    await result(page).getByRole('button', { name: 'Password copied' }).waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), UNLOCK_KEY);
    assert.equal(await result(page).getByRole('button', { name: 'Copy link' }).count(), 1, 'only the last copy shows as copied');
    await finish(page, context, problems);
  });

  test('changed fields are saved normalised first; signed out, the result says the export was not recorded', async () => {
    const { page, context, problems } = await open({
      replies: { update_archive_asset_meta: { ok: true, value: { ...PHOTO, title: 'Harbour at dawn' } } },
    });
    await page.getByLabel('Send Proof title').fill('  Harbour   at\tdawn ');
    await page.getByLabel('Send Proof description').fill(' First light.\r\nFrom the pier. ');
    await sendButton(page).click();
    await result(page).getByText('Sign in to keep a record of this export.').waitFor();
    const order = (await calls(page)).map((call) => call.cmd).filter((cmd) => cmd === 'update_archive_asset_meta' || cmd === 'export_kvxproof');
    assert.deepEqual(order, ['update_archive_asset_meta', 'export_kvxproof']);
    const [update] = await calls(page, 'update_archive_asset_meta');
    assert.deepEqual(update.args, { assetId: PHOTO.id, title: 'Harbour at dawn', description: 'First light.\nFrom the pier.' });
    assert.equal(exportsRecorded().length, 0);
    await finish(page, context, problems);
  });

  test('"Kestreling proof…" while busy; a cancelled dialog leaves neither result nor error', async () => {
    const { page, context, problems } = await open({ replies: { export_kvxproof: { ok: true, value: null, delayMs: 700 } } });
    await sendButton(page).click();
    const busy = panel(page).getByRole('button', { name: 'Kestreling proof…' });
    await busy.waitFor();
    assert.equal(await busy.isDisabled(), true);
    assert.equal(await page.getByLabel('Send Proof title').isDisabled(), true);
    await sendButton(page).waitFor();
    assert.equal(await result(page).count(), 0);
    assert.equal(await panel(page).getByRole('alert').count(), 0);
    assert.equal(await callCount(page, 'save_cover_sheet'), 0);
    await finish(page, context, problems);
  });

  test("the command's own failure text shows unchanged; a failed cover sheet is left out quietly", async () => {
    const refusal = 'The original no longer matches its seal, so a proof package cannot be made.';
    const { page, context, problems } = await open({
      replies: {
        export_kvxproof: [{ ok: false, value: refusal }, exported()],
        save_cover_sheet: { ok: false, value: 'Save a proof first.' },
      },
    });
    await sendButton(page).click();
    await panel(page).getByRole('alert').getByText(refusal, { exact: true }).waitFor();
    await sendButton(page).click();
    await result(page).waitFor();
    assert.equal(await panel(page).getByRole('alert').count(), 0, 'a new attempt clears the error');
    await page.waitForFunction(() => window.__calls.some((call) => call.cmd === 'save_cover_sheet'));
    await page.waitForTimeout(150);
    assert.equal(await result(page).getByText(/Cover sheet saved/).count(), 0);
    await finish(page, context, problems);
  });

  test('an export without a link (no viewer page in this build): the password alone and the reason, once', async () => {
    const { page, context, problems } = await open({
      asset: LARGE,
      replies: { export_kvxproof: exported({ link: undefined, opensInBrowser: false }) },
    });
    await sendButton(page).click();
    await result(page).getByText('Cover sheet saved next to your proof: court-steps-cover-sheet.pdf').waitFor();
    assert.deepEqual(await result(page).locator('code').allTextContents(), [UNLOCK_KEY]);
    assert.equal(await result(page).getByText('Unlock link. Send it with the file.').count(), 0);
    assert.equal(await result(page).getByRole('button', { name: 'Copy link' }).count(), 0);
    assert.equal(await result(page).getByRole('button', { name: 'Copy password' }).count(), 1);
    assert.equal(await result(page).getByText(NO_VIEWER_PAGE_TEXT).count(), 1);
    assert.equal(await result(page).getByText(/open page/).count(), 0, 'no note that points at a page this build lacks');
    await finish(page, context, problems);
  });

  test('a 30 MiB file gets the note about the open page; the panel starts afresh for another asset', async () => {
    const { page, context, problems } = await open({ asset: LARGE, replies: { export_kvxproof: exported({ opensInBrowser: false }) } });
    await sendButton(page).click();
    const note = result(page).getByText(/does not play the video/);
    await note.waitFor();
    assert.match(await note.textContent(), /in a browser at our open page without uploading the file/);

    await page.evaluate((id) => window.dispatchEvent(new CustomEvent('kestrel-view', { detail: { id } })), PHOTO.id);
    await page.getByLabel('Send Proof title').and(page.locator(`[value="${PHOTO.title}"]`)).waitFor();
    assert.equal(await result(page).count(), 0);
    await finish(page, context, problems);
  });
});

describe('Send Proof from the palette', () => {
  test('a cancel or a failure says nothing; a written package is recorded and announced', async () => {
    const { page, context, problems } = await open({
      signedIn: true,
      replies: { export_kvxproof: [{ ok: true, value: null }, { ok: false, value: 'The proof package could not be saved: disk full' }, exported()] },
    });
    const runPalette = async () => {
      await page.keyboard.press('Control+k');
      await page.getByLabel('Filter commands').fill('send');
      await page.keyboard.press('Enter');
    };
    for (const attempt of [1, 2]) {
      await runPalette();
      await page.waitForFunction((n) => window.__calls.filter((call) => call.cmd === 'export_kvxproof').length === n, attempt);
      await page.waitForTimeout(150);
      assert.equal(await page.locator('.stage-notice').count(), 0, `attempt ${attempt}`);
    }
    await runPalette();
    await page.locator('.stage-notice').getByText('Proof package saved.').waitFor();
    assert.deepEqual((await calls(page, 'export_kvxproof')).map((call) => call.args.assetId), [PHOTO.id, PHOTO.id, PHOTO.id]);
    assert.equal(await callCount(page, 'update_archive_asset_meta'), 0);
    assert.equal(await callCount(page, 'save_cover_sheet'), 0);
    assert.equal(await result(page).count(), 0);
    assert.equal(exportsRecorded().length, 1);
    await finish(page, context, problems);
  });
});
