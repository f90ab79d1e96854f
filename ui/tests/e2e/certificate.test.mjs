// The certificate pages and "Save Certificate" in Debian's Chromium: the page tests' own build of the
// site with a scripted shell, and the fake hosted backend over HTTPS for the export record. The PDF the
// page hands to the shell is read back with poppler. Every flow ends on a drawn screenshot.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { assertDrawn, calls, openContext, watchProblems } from '../support/pages.mjs';
import { TEST_USER_ID } from '../support/fake-backend.mjs';
import { AUTH_KEY, backendPages } from '../support/signed-in.mjs';
import { CATALOGUE, FRAME_REPLIES, PHOTO, VIDEO } from '../support/frame-catalogue.mjs';

const pages = backendPages();
const SAVED_PATH = '/home/ada/Documents/court-steps certificate.pdf';
const ANCHOR = `0x${'9f'.repeat(32)}`;
const ANCHORED = { ...VIDEO, sealStatus: 'anchored-polygon', anchorReference: ANCHOR, origin: 'backup-restore' };
const WITH_ANCHOR = { ...CATALOGUE, assets: CATALOGUE.assets.map((asset) => (asset.id === VIDEO.id ? ANCHORED : asset)) };

let folder;

before(() => {
  folder = mkdtempSync(join(tmpdir(), 'kv-certificate-page-'));
});

after(() => {
  rmSync(folder, { recursive: true, force: true });
});

beforeEach(() => {
  pages.backend.state.exports.length = 0;
});

function storedSession() {
  const access = `seeded-${Math.random().toString(36).slice(2)}`;
  const user = { id: TEST_USER_ID, email: 'ada@example.com' };
  pages.backend.state.sessions.set(access, user);
  return JSON.stringify({ access_token: access, refresh_token: 'seeded-refresh', token_type: 'bearer',
    expires_at: Math.floor(Date.now() / 1000) + 3600, user });
}

async function open(path, { replies = {}, storage = null } = {}) {
  const context = await openContext(pages.browser, {
    ignoreHTTPSErrors: true, storage, replies: { ...FRAME_REPLIES, list_local_archive: { ok: true, value: WITH_ANCHOR }, ...replies },
  });
  const page = await context.newPage();
  const problems = await watchProblems(page);
  await page.goto(`${pages.site.origin}${path}`);
  await page.waitForSelector('.app-frame');
  return { page, context, problems };
}

const sheet = (page) => page.getByRole('article', { name: 'Certificate' });
const inspector = (page) => page.getByRole('complementary', { name: 'Inspector' });
const saveButton = (page) => inspector(page).getByRole('button', { name: /Save Certificate|Saving Certificate…/ });
const notice = (page) => inspector(page).locator('.notice');

async function finish(page, context, problems) {
  await assertDrawn(pages.browser, page, assert);
  assert.deepEqual(problems, []);
  await context.close();
}

// The text of the PDF the page handed to the shell in its last save_certificate_pdf call.
async function savedPdf(page) {
  const call = (await calls(page, 'save_certificate_pdf')).at(-1);
  const bytes = Buffer.from(call.args.bytes);
  const path = join(folder, `saved-${Date.now()}.pdf`);
  writeFileSync(path, bytes);
  const text = execFileSync('pdftotext', ['-enc', 'UTF-8', path, '-'], { encoding: 'utf8' });
  return { bytes, text, defaultName: call.args.defaultName };
}

describe('certificate pages', () => {
  test('without any asset both routes show only the note', async () => {
    const empty = { ...CATALOGUE, assets: [] };
    for (const path of ['/certificate', '/certificate-studio']) {
      const { page, context, problems } = await open(path, { replies: { list_local_archive: { ok: true, value: empty } } });
      const stage = page.locator('.certificate-stage');
      await stage.getByText('Kestrel a package to print its certificate.').waitFor();
      assert.equal((await stage.textContent()).trim(), 'Kestrel a package to print its certificate.');
      assert.equal(await saveButton(page).isDisabled(), true);
      await finish(page, context, problems);
    }
  });

  test('"asset" in the address selects that asset, on opening and on every change; the sheet follows the paper', async () => {
    const { page, context, problems } = await open(`/certificate-studio?asset=${encodeURIComponent(ANCHORED.id)}`);
    await sheet(page).getByRole('heading', { name: 'clip.mp4' }).waitFor();
    const text = await sheet(page).textContent();
    for (const part of ['Certificate of Kestrel', ANCHORED.id, 'Hearings', 'SHA-256 Digest', ANCHORED.sha256,
      'Kestreled UTC', '2024-05-01 09:03:07 UTC', 'Polygon anchor', ANCHOR,
      'This certificate records the cryptographic SHA-256 digest']) {
      assert.ok(text.includes(part), `the sheet shows ${part}`);
    }
    assert.match(await sheet(page).getAttribute('class'), /paper-archival/);
    await page.getByRole('group', { name: 'Certificate paper' }).getByRole('button', { name: 'Obsidian ledger' }).click();
    assert.match(await sheet(page).getAttribute('class'), /paper-obsidian/);

    await page.evaluate((id) => {
      history.pushState({}, '', `/certificate?asset=${encodeURIComponent(id)}`);
      dispatchEvent(new PopStateEvent('popstate'));
    }, PHOTO.id);
    await sheet(page).getByRole('heading', { name: 'Court steps' }).waitFor();
    const photo = await sheet(page).textContent();
    assert.ok(photo.includes('Taken outside the hearing.'));
    assert.ok(photo.includes('court-steps.jpg'));
    assert.ok(photo.includes('Not anchored. The digest remains in this Archive.'));
    assert.equal(await inspector(page).getByRole('button', { name: /court-steps\.jpg/ }).getAttribute('aria-current'), 'true');
    await finish(page, context, problems);
  });
});

describe('Save Certificate', () => {
  test('saved while signed in: the PDF goes to the shell, its digest is recorded, the page says where', async () => {
    const { page, context, problems } = await open(`/certificate-studio?asset=${PHOTO.id}`, {
      storage: { [AUTH_KEY]: storedSession() },
      replies: { save_certificate_pdf: { ok: true, value: SAVED_PATH } },
    });
    await sheet(page).getByRole('heading', { name: 'Court steps' }).waitFor();
    await saveButton(page).click();
    await notice(page).getByText(`Certificate saved to ${SAVED_PATH}.`, { exact: true }).waitFor();
    const { bytes, text, defaultName } = await savedPdf(page);
    assert.equal(defaultName, 'court-steps certificate.pdf');
    assert.equal(bytes.subarray(0, 5).toString('latin1'), '%PDF-');
    for (const part of ['Court steps', 'court-steps.jpg', PHOTO.sha256, 'Kestreled — Local', 'Signed proof available from Send proof']) {
      assert.ok(text.includes(part), `the PDF holds ${part}`);
    }
    assert.equal(pages.backend.state.exports.length, 1);
    assert.equal(pages.backend.state.exports[0].export_kind, 'certificate_pdf');
    assert.equal(pages.backend.state.exports[0].package_sha256, createHash('sha256').update(bytes).digest('hex'));
    await finish(page, context, problems);
  });

  test('an anchored, restored asset prints "Kestreled — Local" and its restore line; signed out, the note follows', async () => {
    const { page, context, problems } = await open(`/certificate-studio?asset=${ANCHORED.id}`, {
      replies: { save_certificate_pdf: { ok: true, value: 'C:\\Users\\ada\\clip certificate.pdf' } },
    });
    await sheet(page).getByRole('heading', { name: 'clip.mp4' }).waitFor();
    await saveButton(page).click();
    await notice(page).getByText('Certificate saved to C:\\Users\\ada\\clip certificate.pdf. Sign in to keep a record of this export.').waitFor();
    const { text, defaultName } = await savedPdf(page);
    assert.equal(defaultName, 'clip certificate.pdf');
    assert.ok(text.includes('Kestreled — Local'));
    assert.ok(text.includes('Unsigned — restored from a backup'));
    assert.ok(!text.includes('Anchored'));
    assert.equal(pages.backend.state.exports.length, 0);
    await finish(page, context, problems);
  });

  test('"Saving Certificate…" while the dialog is open; a cancel shows nothing and records nothing', async () => {
    const { page, context, problems } = await open(`/certificate-studio?asset=${PHOTO.id}`, {
      storage: { [AUTH_KEY]: storedSession() },
      replies: { save_certificate_pdf: { ok: true, value: null, hold: true } },
    });
    await sheet(page).getByRole('heading', { name: 'Court steps' }).waitFor();
    await saveButton(page).click();
    const busy = inspector(page).getByRole('button', { name: 'Saving Certificate…' });
    await busy.waitFor();
    assert.equal(await busy.isDisabled(), true);
    assert.equal(await busy.getAttribute('aria-busy'), 'true');
    await page.waitForFunction(() => window.__bridge.heldCount('save_certificate_pdf') === 1);
    await page.evaluate(() => window.__bridge.release('save_certificate_pdf'));
    await inspector(page).getByRole('button', { name: 'Save Certificate' }).waitFor();
    assert.equal(await notice(page).count(), 0);
    assert.equal(pages.backend.state.exports.length, 0);
    await finish(page, context, problems);
  });

  test('failures: the shell\'s text gives the fixed sentence; a digest that cannot print stops before the dialog', async () => {
    const broken = { ...PHOTO, id: 'broken-digest', sha256: 'ab'.repeat(31) + 'a' };
    const catalogue = { ...CATALOGUE, assets: [...CATALOGUE.assets, broken] };
    const { page, context, problems } = await open(`/certificate-studio?asset=${PHOTO.id}`, {
      replies: {
        list_local_archive: { ok: true, value: catalogue },
        save_certificate_pdf: { ok: false, value: 'The certificate could not be saved: Permission denied (os error 13)' },
      },
    });
    await sheet(page).getByRole('heading', { name: 'Court steps' }).waitFor();
    await saveButton(page).click();
    const alert = inspector(page).getByRole('alert');
    await alert.getByText('The certificate could not be saved.', { exact: true }).waitFor();

    await page.evaluate(() => {
      history.pushState({}, '', '/certificate-studio?asset=broken-digest');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await sheet(page).getByText(broken.sha256).waitFor();
    const before = (await calls(page, 'save_certificate_pdf')).length;
    await saveButton(page).click();
    await alert.getByText('The certificate could not be made. This package has no SHA-256 digest.').waitFor();
    assert.equal((await calls(page, 'save_certificate_pdf')).length, before);
    await finish(page, context, problems);
  });

  test('an asset gone from the catalogue by the time of the save is reported, and no dialog opens', async () => {
    const without = { ...WITH_ANCHOR, assets: WITH_ANCHOR.assets.filter((asset) => asset.id !== PHOTO.id) };
    const { page, context, problems } = await open(`/certificate-studio?asset=${PHOTO.id}`, {
      replies: { list_local_archive: [{ ok: true, value: WITH_ANCHOR }, { ok: true, value: WITH_ANCHOR }, { ok: true, value: without }] },
    });
    await page.waitForFunction(() => window.__calls.filter((call) => call.cmd === 'list_local_archive').length >= 2);
    await sheet(page).getByRole('heading', { name: 'Court steps' }).waitFor();
    await saveButton(page).click();
    await inspector(page).getByRole('alert').getByText('The package is not in this Archive.').waitFor();
    assert.equal((await calls(page, 'save_certificate_pdf')).length, 0);
    await finish(page, context, problems);
  });
});
