// The Proof Studio in Debian's Chromium: the page tests' own build of the site with a scripted shell,
// and the fake hosted backend over HTTPS on its fixed port of 127.0.0.1 answering the relay check of a
// proof's date stamp. Every flow ends on a drawn screenshot.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  assertDrawn, callCount, calls, emitEvent, openContext, watchProblems,
} from '../support/pages.mjs';
import { FRAME_REPLIES, PHOTO, VIDEO } from '../support/frame-catalogue.mjs';
import { AUTH_KEY, backendPages, storedSession } from '../support/signed-in.mjs';

const suite = backendPages();

const SEALED = PHOTO.sha256;
const LAST_BYTE_OFF = `${SEALED.slice(0, 62)}00`;
const PLAYER_URL = 'http://127.0.0.1:47631/play/original-token';
const SUSPECT_FILE = '/home/ada/Downloads/court-steps (1).jpg';

const comparison = (fields) => ({
  match: false,
  expected: SEALED,
  actual: LAST_BYTE_OFF,
  originalOk: true,
  originalSha256: SEALED,
  expectedSize: 2048,
  actualSize: 2048,
  firstDiff: 2047,
  originalPreview: PLAYER_URL,
  suspectPreview: SUSPECT_FILE,
  filename: PHOTO.filename,
  suspectName: 'court-steps (1).jpg',
  mediaKind: 'image',
  mimeType: 'image/jpeg',
  sealedAt: PHOTO.sealedAt,
  sealStatus: 'local',
  note: 'This seal records the file digest. It does not describe the scene and it does not attest hardware.',
  ...fields,
});
const DIFFERS = comparison({});
const MATCHES = comparison({ match: true, actual: SEALED, firstDiff: null, suspectName: VIDEO.filename });

// The previews point at a player and at local files that do not exist here; their failed loads are expected.
const FAILED_LOADS = /Failed to load resource|ERR_UNKNOWN_URL_SCHEME|Not allowed to load local resource/;

async function open(path, { replies = {}, storage = null } = {}) {
  const context = await openContext(suite.browser, {
    ignoreHTTPSErrors: true,
    storage,
    replies: { ...FRAME_REPLIES, ...replies },
  });
  const page = await context.newPage();
  const problems = await watchProblems(page);
  await page.goto(`${suite.site.origin}${path}`);
  await page.waitForSelector('.proof-stage');
  await page.waitForFunction(() => window.__calls.filter((call) => call.cmd === 'list_local_archive').length >= 2);
  return { page, context, problems: () => problems.filter((text) => !FAILED_LOADS.test(text)) };
}

async function finish(page, context, problems) {
  await assertDrawn(suite.browser, page, assert);
  assert.deepEqual(problems(), []);
  await context.close();
}

const PHOTO_PAGE = `/proof-studio?archive=arc-may&asset=${PHOTO.id}`;
const stage = (page) => page.locator('.proof-compare');
const inspector = (page) => page.getByRole('complementary', { name: 'Inspector' });
const verdict = (page) => page.locator('.proof-verdict');
const hexStates = (page) => page.locator('.proof-hex tbody td:last-child').allTextContents();
const lastCompare = async (page) => (await calls(page, 'compare_with_original')).at(-1)?.args;

describe('comparing', () => {
  test('a suspect chosen in the dialog that differs in its last byte', async () => {
    const { page, context, problems } = await open(PHOTO_PAGE, {
      replies: {
        choose_suspect: [{ ok: true, value: null }, { ok: true, value: { filename: 'court-steps (1).jpg', localPath: SUSPECT_FILE } }],
        compare_with_original: { ok: true, value: DIFFERS, delayMs: 300 },
      },
    });
    assert.equal(await page.getByLabel('Archive').inputValue(), 'arc-may');
    const bases = page.getByRole('list', { name: 'Base asset' }).getByRole('button');
    assert.deepEqual(await bases.locator('span:first-child').allTextContents(), [PHOTO.filename, VIDEO.filename, 'memo.m4a']);
    assert.equal(await bases.first().getAttribute('aria-pressed'), 'true');
    assert.equal(await bases.first().locator('.small').textContent(), 'Sample');
    assert.equal(await bases.nth(1).locator('.small').textContent(), 'video');

    const choose = page.getByRole('button', { name: 'Choose a suspect file' });
    await choose.click();
    await page.waitForTimeout(200);
    assert.equal(await callCount(page, 'compare_with_original'), 0, 'a cancelled dialog compares nothing');

    await choose.click();
    await page.getByRole('status').filter({ hasText: 'Comparing…' }).waitFor();
    assert.equal(await choose.isDisabled(), true);
    await verdict(page).getByText('The files differ').waitFor();
    assert.deepEqual(await lastCompare(page), { assetId: PHOTO.id, suspectPath: SUSPECT_FILE, suspectAssetId: null });
    assert.equal(await verdict(page).getAttribute('aria-live'), 'polite');
    assert.equal(await verdict(page).locator('.chip').getAttribute('class'), 'chip chip-alert alert');
    // The player's address stays; the local file goes through the window's file-to-URL conversion.
    assert.equal(await page.getByRole('img', { name: `Kestreled original ${PHOTO.filename}` }).getAttribute('src'), PLAYER_URL);
    assert.equal(await page.getByRole('img', { name: 'Suspect file court-steps (1).jpg' }).getAttribute('src'),
      `asset://localhost/${encodeURIComponent(SUSPECT_FILE)}`);
    assert.deepEqual(await hexStates(page), ['MATCH', 'MATCH', 'MATCH', 'MISMATCH']);
    assert.equal(await page.locator('.proof-hex tbody tr').nth(3).locator('td').nth(1).textContent(), 'cdcdcdcd  cdcdcd00');
    assert.equal(await page.locator('.proof-count').textContent(),
      '62 of 64 hex characters match. Sizes 2 KB and 2 KB. First differing byte at offset 2047. '
      + 'This check is tamper-evident. It does not speak for the scene.');
    assert.equal(await verdict(page).getByText(`${PHOTO.filename} · 2024-05-01 09:03:07 UTC`).count(), 1);
    assert.equal(await inspector(page).locator('.chip').textContent(), 'Mismatch');
    assert.match(await inspector(page).textContent(), /Hex62 \/ 64/);
    await finish(page, context, problems);
  });

  test('dropped files: the first path is the suspect, named by its last component', async () => {
    const { page, context, problems } = await open(PHOTO_PAGE, {
      replies: { compare_with_original: { ok: true, value: { ...DIFFERS, suspectName: '', suspectPreview: null } } },
    });
    await emitEvent(page, 'window-drag', { type: 'drop', paths: ['C:\\Users\\Ada\\Desktop\\steps edit.jpg', '/tmp/second.jpg'] });
    await verdict(page).getByText('The files differ').waitFor();
    assert.equal(await callCount(page, 'compare_with_original'), 1);
    assert.equal((await lastCompare(page)).suspectPath, 'C:\\Users\\Ada\\Desktop\\steps edit.jpg');
    const suspectPane = page.locator('.proof-pane').nth(1);
    assert.equal(await suspectPane.locator('figcaption').textContent(), 'Suspect file steps edit.jpg');
    assert.equal(await suspectPane.getByText('No preview for this kind of file. The digest table below still compares the bytes.').count(), 1);
    assert.equal(await callCount(page, 'seal_media_file'), 0, 'a drop on this page seals nothing');
    await finish(page, context, problems);
  });

  test('a drop without a base asset compares nothing', async () => {
    const { page, context, problems } = await open('/proof-studio');
    // Another Archive leaves no base chosen.
    await page.getByLabel('Archive').selectOption('arc-drafts');
    assert.equal(await page.getByRole('button', { name: 'Choose a suspect file' }).isDisabled(), true);
    await emitEvent(page, 'window-drag', { type: 'drop', paths: ['/tmp/a.jpg'] });
    await page.waitForTimeout(300);
    assert.equal(await callCount(page, 'compare_with_original'), 0);
    assert.equal(await verdict(page).textContent(), 'Pick a Kestreled file, then a suspect. The digest is computed on this computer.');
    await finish(page, context, problems);
  });

  test('another asset of the Archive as the suspect: a verified match', async () => {
    const { page, context, problems } = await open(PHOTO_PAGE, {
      replies: { compare_with_original: { ok: true, value: MATCHES } },
    });
    const others = page.locator('.proof-others');
    assert.equal(await others.locator('p').textContent(), 'Or pick another Kestreled file in this Archive:');
    assert.deepEqual(await others.getByRole('button').allTextContents(), [VIDEO.filename, 'memo.m4a']);
    await others.getByRole('button', { name: VIDEO.filename }).click();
    await verdict(page).getByText('Verified match').waitFor();
    assert.deepEqual(await lastCompare(page), { assetId: PHOTO.id, suspectPath: null, suspectAssetId: VIDEO.id });
    assert.equal(await page.locator('.proof-pane').count(), 0, 'a match shows no panes');
    assert.deepEqual(await hexStates(page), ['MATCH', 'MATCH', 'MATCH', 'MATCH']);
    assert.match(await page.locator('.proof-count').textContent(), /^64 of 64 hex characters match\. Sizes 2 KB and 2 KB\. This check/);
    assert.equal(await inspector(page).locator('.chip').textContent(), 'Verified');
    assert.match(await inspector(page).textContent(), /Hex64 \/ 64/);
    await finish(page, context, problems);
  });

  test('the altered sample is compared from the Archive root; any failure is one sentence', async () => {
    const missing = 'The altered sample is not available.';
    for (const [name, replies, expected] of [
      ['root read', { archive_location: { ok: false, value: 'The Archive folder is not set.' } }, missing],
      ['root blank', { archive_location: { ok: true, value: '  ' } }, missing],
      ['sample missing', { compare_with_original: { ok: false, value: 'Choose this file again with Open or drag it onto the window.' } }, missing],
      ['compared', { compare_with_original: { ok: true, value: DIFFERS } }, null],
    ]) {
      const { page, context, problems } = await open(PHOTO_PAGE, { replies });
      await page.getByRole('button', { name: 'Try the altered sample' }).click();
      if (expected) {
        assert.equal(await page.getByRole('alert').textContent(), expected, name);
        assert.equal(await page.locator('.proof-result').count(), 0, name);
      } else {
        await verdict(page).getByText('The files differ').waitFor();
        assert.equal((await lastCompare(page)).suspectPath, '/home/ada/KestrelVault/samples/welcome-altered.jpg');
      }
      await finish(page, context, problems);
    }
  });

  test('failures: the fixed sentence for a command\'s text, and the result is gone', async () => {
    const { page, context, problems } = await open(PHOTO_PAGE, {
      replies: {
        compare_with_original: [{ ok: true, value: DIFFERS }, { ok: false, value: 'The package is not in this Archive.' }],
        choose_suspect: { ok: false, value: 'dialog failed' },
      },
    });
    const others = page.locator('.proof-others');
    await others.getByRole('button', { name: VIDEO.filename }).click();
    await verdict(page).getByText('The files differ').waitFor();
    await others.getByRole('button', { name: VIDEO.filename }).click();
    await page.getByRole('alert').getByText('The files could not be compared.').waitFor();
    assert.equal(await page.locator('.proof-result').count(), 0);
    assert.equal(await inspector(page).getByText('Awaiting a file').count(), 1);
    await page.getByRole('button', { name: 'Choose a suspect file' }).click();
    await page.getByRole('alert').getByText('The file could not be chosen.').waitFor();
    // The other base of the Archive is not the welcome sample.
    await page.getByRole('list', { name: 'Base asset' }).getByRole('button', { name: /clip\.mp4/ }).click();
    assert.equal(await page.getByRole('button', { name: 'Try the altered sample' }).isDisabled(), true);
    await finish(page, context, problems);
  });

  test('choosing another Archive clears the result and the base asset', async () => {
    const { page, context, problems } = await open(PHOTO_PAGE, {
      replies: { compare_with_original: { ok: true, value: MATCHES } },
    });
    const select = page.getByLabel('Archive');
    assert.deepEqual(await select.locator('option').allTextContents(),
      ['Choose an Archive', 'Court / Hearings / May hearing', 'Court / Hearings / On the stick', 'Loose papers / Drafts']);
    await page.locator('.proof-others').getByRole('button', { name: VIDEO.filename }).click();
    await verdict(page).getByText('Verified match').waitFor();

    await select.selectOption('arc-drafts');
    await verdict(page).getByText('Pick a Kestreled file, then a suspect.', { exact: false }).waitFor();
    assert.equal(await inspector(page).getByText('Awaiting a file').count(), 1);
    const bases = page.getByRole('list', { name: 'Base asset' }).getByRole('button');
    assert.deepEqual(await bases.locator('span:first-child').allTextContents(), ['brief.pdf', 'letter.docx']);
    assert.deepEqual(await bases.evaluateAll((buttons) => buttons.map((b) => b.getAttribute('aria-pressed'))), ['false', 'false']);
    assert.equal(await page.getByRole('button', { name: 'Choose a suspect file' }).isDisabled(), true);

    await select.selectOption('arc-usb');
    assert.equal(await stage(page).getByText('Open an Archive, then pick the Kestreled file to compare against.').count(), 1);
    await finish(page, context, problems);
  });
});

const signedIn = () => ({ [AUTH_KEY]: storedSession(suite.backend) });

const TX = `0x${'5e'.repeat(32)}`;
const ROWS = [
  { name: 'File', status: 'passed', detail: 'The media matches its digest.' },
  { name: 'Signature', status: 'passed', detail: 'Signed by the owner.', attest: 'valid' },
  { name: 'Date stamp (Polygon)', status: 'unverified', detail: 'Named in the package.', reference: TX.toUpperCase().replace('0X', '0x') },
];
const PROOF_REPLIES = {
  choose_kvxproof: { ok: true, value: '/home/ada/Downloads/court-steps.kvxproof' },
  verify_kvxproof: { ok: true, value: ROWS, delayMs: 300 },
};
const panel = (page) => page.locator('.open-proof');
const rowTexts = (page) => panel(page).locator('.proof-row').allTextContents();

async function chooseAndType(page, typed) {
  await panel(page).getByRole('button', { name: 'Choose a .kvxproof file' }).click();
  await panel(page).getByText('/home/ada/Downloads/court-steps.kvxproof').waitFor();
  await page.getByLabel('Password', { exact: true }).fill(typed);
}

describe('opening a proof', () => {
  test('a pasted link gives its key; the date stamp pending at the relay reads as queued', async () => {
    suite.backend.on('/functions/v1/kvr-anchor', { status: 200, body: { status: 'anchored', txHash: TX, blockNumber: 12 } });
    const { page, context, problems } = await open('/proof-studio', { replies: PROOF_REPLIES, storage: signedIn() });
    const check = panel(page).getByRole('button', { name: 'Open and check' });
    assert.equal(await check.isDisabled(), true, 'no file yet');
    await chooseAndType(page, '  https://maker.example/view#key=Zk%2B9%2Fq%3D%3D&from=mail ');
    const field = page.getByLabel('Password', { exact: true });
    assert.equal(await field.inputValue(), 'Zk+9/q==');
    assert.equal(await panel(page).getByText('Paste the password from Send proof. A whole link works too.').count(), 1);
    assert.equal(await panel(page).getByRole('button', { name: 'Choose another .kvxproof' }).count(), 1);

    await check.click();
    const checking = panel(page).getByRole('button', { name: 'Checking…' });
    await checking.waitFor();
    assert.equal(await checking.isDisabled(), true);
    await panel(page).locator('.proof-row').first().waitFor();
    assert.deepEqual((await calls(page, 'verify_kvxproof'))[0].args,
      { path: '/home/ada/Downloads/court-steps.kvxproof', unlockKey: 'Zk+9/q==' });
    const relay = suite.backend.requests.filter((request) => request.path === '/functions/v1/kvr-anchor');
    assert.deepEqual(relay.map((request) => request.body), [{ transactionHash: TX }]);
    // The relay never confirms: even a reply calling it anchored leaves the row pending.
    assert.deepEqual(await rowTexts(page), [
      'File — passed. The media matches its digest.',
      'Signature — passed. Signed by the owner.',
      `Date stamp (Polygon) — pending. Polygon transaction ${TX} is queued as Pending Anchor.`,
    ]);
    assert.equal(await panel(page).getAttribute('data-attest'), 'valid');
    assert.equal(await panel(page).locator('[role=status]').getByText('A passing check confirms this file and its signed record. '
      + 'It does not prove the physical scene was true.').count(), 1);
    await finish(page, context, problems);
  });

  test('a failed relay, an unreachable one and no session', async () => {
    const stampRow = `Date stamp (Polygon) — pending. Polygon transaction ${TX} is queued as Pending Anchor.`;
    for (const [name, rule, storage, expected] of [
      ['failed', { status: 200, body: { status: 'failed', reason: 'The transaction reverted.' } }, true,
        'Date stamp (Polygon) — failed. The transaction reverted.'],
      // The browser retries a request whose connection dropped; every attempt is dropped.
      ['unreachable', { close: true, times: 5 }, true, stampRow],
      ['signed out', null, false, stampRow],
    ]) {
      suite.backend.clearRules();
      if (rule) suite.backend.on('/functions/v1/kvr-anchor', rule);
      const { page, context, problems } = await open('/proof-studio', { replies: PROOF_REPLIES, storage: storage ? signedIn() : null });
      await chooseAndType(page, 'plain-password');
      await panel(page).getByRole('button', { name: 'Open and check' }).click();
      await panel(page).locator('.proof-row').first().waitFor();
      assert.equal((await rowTexts(page))[2], expected, name);
      await finish(page, context, problems);
    }
  });

  test('open and extract failures, a cancelled save and the saved original', async () => {
    const { page, context, problems } = await open('/proof-studio', {
      replies: {
        ...PROOF_REPLIES,
        verify_kvxproof: { ok: false, value: 'The unlock key does not open this proof package.' },
        extract_kvxproof: [
          { ok: false, value: 'The unlock key does not open this proof package.' },
          { ok: true, value: null },
          { ok: true, value: '/home/ada/Downloads/court-steps.bin' },
        ],
      },
    });
    await chooseAndType(page, '   ');
    assert.equal(await panel(page).getByRole('button', { name: 'Open and check' }).isDisabled(), true, 'a blank password');
    assert.equal(await panel(page).getByRole('button', { name: 'Extract original' }).count(), 0);
    await page.getByLabel('Password', { exact: true }).fill('wrong');
    await panel(page).getByRole('button', { name: 'Open and check' }).click();
    await panel(page).getByRole('alert').getByText('The proof could not be opened.').waitFor();

    const extract = panel(page).getByRole('button', { name: 'Extract original' });
    await extract.click();
    await panel(page).getByRole('alert').getByText('The original could not be extracted.').waitFor();
    await extract.click();
    await page.waitForFunction(() => window.__calls.filter((call) => call.cmd === 'extract_kvxproof').length === 2);
    await page.waitForTimeout(200);
    assert.equal(await panel(page).getByRole('alert').count(), 0);
    assert.equal(await panel(page).getByText('Original saved to', { exact: false }).count(), 0, 'a cancelled save shows nothing');
    await extract.click();
    await panel(page).getByRole('status').getByText('Original saved to /home/ada/Downloads/court-steps.bin. '
      + 'Drop that file as the suspect to confirm the digest.').waitFor();
    assert.deepEqual((await calls(page, 'extract_kvxproof'))[2].args,
      { path: '/home/ada/Downloads/court-steps.kvxproof', unlockKey: 'wrong' });
    await finish(page, context, problems);
  });

  test('the keyboard reaches every control of both halves', async () => {
    const { page, context, problems } = await open(PHOTO_PAGE, { replies: PROOF_REPLIES });
    await page.getByLabel('Archive').focus();
    const reached = [];
    for (let i = 0; i < 12; i += 1) {
      await page.keyboard.press('Tab');
      reached.push(await page.evaluate(() => document.activeElement?.textContent || document.activeElement?.id));
    }
    for (const name of ['Choose a suspect file', 'Try the altered sample', VIDEO.filename, 'Choose a .kvxproof file', 'open-proof-password']) {
      assert.ok(reached.includes(name), `${name} is reached by Tab (${reached.join(' | ')})`);
    }
    await page.getByRole('button', { name: 'Choose a .kvxproof file' }).focus();
    await page.keyboard.press('Enter');
    await panel(page).getByText('/home/ada/Downloads/court-steps.kvxproof').waitFor();
    await finish(page, context, problems);
  });
});
