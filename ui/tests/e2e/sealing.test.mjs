// Sealing and anchoring from the pages in Debian's Chromium: the page tests' build of the site with a
// scripted shell (seal answers held to show two in flight) and, for the signed-in flows, the fake hosted
// backend with its anchor function scripted per test. Every flow ends on a drawn screenshot.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  assertDrawn, callCount, calls, emitEvent, openContext, watchProblems,
} from '../support/pages.mjs';
import { TEST_USER_ID } from '../support/fake-backend.mjs';
import { AUTH_KEY, backendPages, backendTestEnvironment } from '../support/signed-in.mjs';
import { CATALOGUE, FRAME_REPLIES, PIXEL_PNG } from '../support/frame-catalogue.mjs';

const pages = backendPages();
const API_KEY = backendTestEnvironment().apiKey;

const GIB = 1024 ** 3;
const OFFLINE = "You're offline. Check your connection and try again.";
const hex = (c) => c.repeat(64);
const REFERENCE = `0x${hex('7')}`;

const ok = (value, extra = {}) => ({ ok: true, value, ...extra });
const fail = (value) => ({ ok: false, value });
const info = (filename, byteSize, mediaKind) => ({
  filename, byteSize, mediaKind, mimeType: 'application/octet-stream', localPath: `/home/ada/in/${filename}`,
});
const sealed = (id, filename, mediaKind, extra = {}) => ({
  id, filename, mediaKind, byteSize: 2048, archiveId: 'arc-may', collectionId: 'col-hearings',
  sealStatus: 'sealed-local', sealedAt: '2024-07-01T10:00:00.000Z', sha256: hex('e'), thumbnailDataUrl: PIXEL_PNG, ...extra,
});
const withAssets = (...assets) => ({ ...CATALOGUE, assets: [...CATALOGUE.assets, ...assets] });

function storedSession() {
  const access = `seeded-${Math.random().toString(36).slice(2)}`;
  const user = { id: TEST_USER_ID, email: 'ada@example.com' };
  pages.backend.state.sessions.set(access, user);
  const now = Math.floor(Date.now() / 1000);
  return JSON.stringify({ access_token: access, refresh_token: `r-${access}`, token_type: 'bearer', expires_at: now + 3600, user });
}

async function open(path, { replies = {}, signedIn = false, clock = false } = {}) {
  const context = await openContext(pages.browser, {
    ignoreHTTPSErrors: true,
    replies: { ...FRAME_REPLIES, ...replies },
    storage: signedIn ? { [AUTH_KEY]: storedSession() } : null,
  });
  const page = await context.newPage();
  const problems = await watchProblems(page);
  if (clock) await page.clock.install();
  await page.goto(`${pages.site.origin}${path}`);
  await page.waitForSelector('.app-frame');
  await page.waitForFunction(() => window.__calls.filter((call) => call.cmd === 'list_local_archive').length >= 2);
  return { page, context, problems };
}

async function finish(page, context, problems, allowed = []) {
  await assertDrawn(pages.browser, page, assert);
  assert.deepEqual(problems.filter((text) => !allowed.some((pattern) => pattern.test(text))), []);
  await context.close();
}

const bridge = (page, method, ...args) => page.evaluate(([m, a]) => window.__bridge[m](...a), [method, args]);
const queuePanel = (page) => page.getByRole('region', { name: 'Kestrel queue' });
const queueLink = (page) => page.getByRole('link', { name: 'Kestrel queue progress' });
const notice = (page) => page.locator('.stage-notice');
const inspector = (page) => page.getByRole('complementary', { name: 'Inspector' });
const rowOf = (page, name) => queuePanel(page).locator('.queue-row').filter({ hasText: name });
const waitCalls = (page, name, count) =>
  page.waitForFunction(([n, c]) => window.__calls.filter((call) => call.cmd === n).length >= c, [name, count]);

describe('adding files', () => {
  test('picked files are queued, sealed two at a time with steps, and the first one is selected when done', async () => {
    const ONE = sealed('new-one', 'one.jpg', 'image');
    const { page, context, problems } = await open('/archive?library=lib-court', {
      replies: {
        select_media_many: ok(['/home/ada/in/one.jpg', '/home/ada/in/two.mp4', '/home/ada/in/three.pdf']),
        inspect_media: [ok(info('one.jpg', 2048, 'image')), ok(info('two.mp4', 4096, 'video')), ok(info('three.pdf', 1024, 'pdf')),
          ok(info('one.jpg', 2048, 'image')), ok(info('two.mp4', 4096, 'video')), ok(info('three.pdf', 1024, 'pdf'))],
        seal_media_file: [ok(ONE, { hold: true }), ok(sealed('new-two', 'two.mp4', 'video'), { hold: true }),
          ok(sealed('new-three', 'three.pdf', 'pdf'), { hold: true })],
      },
    });
    await page.getByRole('button', { name: '+ Kestrel files' }).click();
    await notice(page).getByText('Adding 3 files to the Archive…').waitFor();
    await page.waitForURL((url) => url.search === '?archive=arc-may');
    await waitCalls(page, 'seal_media_file', 2);
    await page.waitForTimeout(200);
    assert.equal(await callCount(page, 'seal_media_file'), 2, 'at most two seals in flight');
    assert.deepEqual((await calls(page, 'seal_media_file'))[0].args,
      { path: '/home/ada/in/one.jpg', collectionId: 'col-hearings', collectionName: 'Hearings', archiveId: 'arc-may' });
    await rowOf(page, 'one.jpg').getByText('Hashing the file', { exact: true }).waitFor();
    assert.equal(await rowOf(page, 'three.pdf').locator('.queue-row-state').textContent(), 'Queued');
    assert.equal(await rowOf(page, 'two.mp4').locator('.queue-row-meta').textContent(), '4 KB · video');
    assert.equal(await queuePanel(page).locator('.queue-line').textContent(),
      '3 in progress · 0 Kestreled — Local · into Hearings · keeps working while you browse');
    assert.equal(await queueLink(page).getByRole('progressbar').getAttribute('aria-busy'), 'true');
    assert.equal(await queueLink(page).locator('.queue-summary-line').textContent(), 'Hashing the file');
    assert.equal(await queuePanel(page).getByRole('button', { name: 'Clear finished' }).isDisabled(), true);
    await assertDrawn(pages.browser, page, assert);

    await bridge(page, 'reply', 'list_local_archive', ok(withAssets(ONE)));
    await bridge(page, 'release', 'seal_media_file');
    await notice(page).getByText('one.jpg is in your Archive and selected.').waitFor();
    await page.waitForURL((url) => url.search === '?archive=arc-may&asset=new-one');
    await waitCalls(page, 'seal_media_file', 3);
    assert.equal(await rowOf(page, 'one.jpg').locator('.queue-row-state').textContent(), 'Kestreled — Local');
    assert.equal(await rowOf(page, 'one.jpg').getByRole('progressbar').getAttribute('aria-valuenow'), '100');
    assert.equal(await inspector(page).locator('.chip').first().textContent(), 'Kestreled — Local');
    await inspector(page).getByText('Sign in to anchor this Kestrel on Polygon.').waitFor();
    assert.equal(await callCount(page, 'sign_anchor_payload'), 0, 'signed out: nothing is anchored');

    // The queue's View selects the asset and shows it.
    await page.getByRole('button', { name: 'Clear finished' }).click();
    assert.equal(await rowOf(page, 'one.jpg').count(), 0);
    await bridge(page, 'release', 'seal_media_file');
    await bridge(page, 'release', 'seal_media_file');
    await queueLink(page).locator('.queue-summary-line').getByText('2 Kestreled').waitFor();
    assert.equal(await queueLink(page).getByRole('progressbar').getAttribute('aria-valuenow'), '100');
    await finish(page, context, problems);
  });

  test('a drag shows the overlay; the drop is queued; on the Proof Studio a drop is a suspect instead', async () => {
    const { page, context, problems } = await open('/archive', {
      replies: {
        inspect_media: ok(info('still.png', 10, 'image')),
        seal_media_file: ok(null, { hold: true }),
      },
    });
    await emitEvent(page, 'window-drag', { type: 'enter', paths: ['/in/a.png', '/in/b.png'] });
    await page.getByText('Release to add 2 files to the Kestrel queue').waitFor();
    await page.getByText('Hashed on this computer · nothing is opened or played').waitFor();
    await assertDrawn(pages.browser, page, assert);
    await emitEvent(page, 'window-drag', { type: 'leave' });
    await page.getByText(/Release to add/).waitFor({ state: 'detached' });
    await emitEvent(page, 'window-drag', { type: 'enter', paths: [] });
    await page.getByText('Release to add files to the Kestrel queue').waitFor();
    await emitEvent(page, 'window-drag', { type: 'drop', paths: ['/in/still.png'] });
    await notice(page).getByText('Adding your file to the Archive…').waitFor();
    await page.getByText(/Release to add/).waitFor({ state: 'detached' });

    await page.getByRole('navigation', { name: 'Studios' }).getByRole('link', { name: 'Proof Studio' }).click();
    await page.evaluate(() => {
      window.__suspects = [];
      window.addEventListener('kestrel-suspect-drop', (event) => window.__suspects.push(event.detail));
    });
    const inspections = await callCount(page, 'inspect_media');
    await emitEvent(page, 'window-drag', { type: 'drop', paths: ['/in/x.jpg', '/in/y.jpg'] });
    await page.waitForFunction(() => window.__suspects.length === 1);
    assert.deepEqual(await page.evaluate(() => window.__suspects), [{ paths: ['/in/x.jpg', '/in/y.jpg'] }]);
    assert.equal(await callCount(page, 'inspect_media'), inspections);
    await queueLink(page).waitFor();
    await finish(page, context, problems);
  });

  test('too large, refused and failed files: their texts as alerts, Retry only where a path remains, and the Failed count', async () => {
    const { page, context, problems } = await open('/archive?archive=arc-may', {
      replies: {
        select_media_many: ok(['/in/huge.mp4', '/in/locked.mov', '/in/ok.jpg', '/in/long.wav']),
        inspect_media: [ok(info('huge.mp4', 2 * GIB + 1, 'video')),
          fail('This video is over 2 GB. The lab seals video up to 2 GB.'),
          ok(info('ok.jpg', 50, 'image')), ok(info('long.wav', GIB, 'audio')),
          ok(info('ok.jpg', 50, 'image')), ok(info('long.wav', GIB, 'audio'))],
        seal_media_file: [fail('disk full'), ok(null, { hold: true })],
      },
    });
    await page.getByRole('button', { name: '+ Kestrel files' }).click();
    const huge = rowOf(page, 'huge.mp4');
    await huge.getByRole('alert').getByText('This video is over 2 GB. The lab Kestrels video up to 2 GB.').waitFor();
    assert.equal(await huge.locator('.queue-row-state').textContent(), 'Too large');
    await rowOf(page, 'locked.mov').getByRole('alert').getByText('This video is over 2 GB. The lab seals video up to 2 GB.').waitFor();
    await rowOf(page, 'ok.jpg').getByRole('alert').getByText('The file could not be Kestreled.').waitFor();
    // The notices name each file; the last one stays.
    await notice(page).getByText('ok.jpg was not added. The file could not be Kestreled.').waitFor();
    assert.equal(await notice(page).getAttribute('role'), 'alert');
    assert.equal(await huge.getByRole('button').count(), 0);
    assert.equal(await rowOf(page, 'locked.mov').getByRole('button').count(), 0, 'a refused inspection has no Retry');
    const failedCount = page.locator('.status-counts > div').filter({ has: page.locator('dt', { hasText: /^Failed$/ }) }).locator('dd');
    assert.equal(await failedCount.textContent(), '3');
    assert.equal((await calls(page, 'seal_media_file')).map((call) => call.args.path).join(), '/in/ok.jpg,/in/long.wav',
      'the over-limit file never reaches the back end; one of exactly 1 GiB of audio does');

    // Retry by keyboard: the item is queued again and sealed.
    await bridge(page, 'reply', 'seal_media_file', ok(null, { hold: true }));
    await rowOf(page, 'ok.jpg').getByRole('button', { name: 'Retry' }).focus();
    await page.keyboard.press('Enter');
    await waitCalls(page, 'seal_media_file', 3);
    assert.equal(await failedCount.textContent(), '2');
    // Cancel by keyboard on a queued item: with two seals held it waits, and never reaches the back end.
    await bridge(page, 'reply', 'select_media_many', ok(['/in/later.jpg']));
    await bridge(page, 'reply', 'inspect_media', ok(info('later.jpg', 10, 'image')));
    await page.getByRole('button', { name: '+ Kestrel files' }).click();
    const cancel = rowOf(page, 'later.jpg').getByRole('button', { name: 'Cancel' });
    await cancel.focus();
    await page.keyboard.press('Enter');
    await rowOf(page, 'later.jpg').locator('.queue-row-state').getByText('Cancelled').waitFor();
    await bridge(page, 'release', 'seal_media_file');
    await page.waitForTimeout(200);
    assert.equal(await callCount(page, 'seal_media_file'), 3);
    await finish(page, context, problems);
  });

  test('a read-only target Archive fails each item with the drive sentence and seals nothing', async () => {
    const readOnly = {
      ...CATALOGUE,
      archives: CATALOGUE.archives.map((a) => (a.id === 'arc-usb' ? { ...a, storageWritable: false } : a)),
    };
    const { page, context, problems } = await open('/archive?archive=arc-usb', {
      replies: {
        list_local_archive: ok(readOnly),
        select_media_many: ok(['/in/a.jpg', '/in/b.jpg']),
        inspect_media: ok(info('a.jpg', 10, 'image')),
      },
    });
    await page.getByRole('button', { name: 'Choose a file' }).click();
    await queuePanel(page).locator('.queue-row-failed').nth(1).waitFor();
    const alerts = await queuePanel(page).getByRole('alert').allTextContents();
    assert.deepEqual(alerts, Array(2).fill(
      'This drive is read-only, so a Kestreled package cannot be saved there. Choose a folder on this PC that you can save to.'));
    assert.equal(await callCount(page, 'seal_media_file'), 0);
    await finish(page, context, problems);
  });

  test('batch tags are normalised, removable and merged into each new asset', async () => {
    const NEW = sealed('new-tagged', 'tagged.jpg', 'image');
    const { page, context, problems } = await open('/archive?archive=arc-may', {
      replies: {
        select_media_many: [ok(['/in/first.jpg']), ok(['/in/tagged.jpg'])],
        inspect_media: ok(info('tagged.jpg', 10, 'image')),
        seal_media_file: [ok(null, { hold: true }), ok(NEW)],
        update_archive_tags: ok(JSON.stringify({ 'new-tagged': ['old', 'court-day', 'exhibit'] })),
      },
    });
    await page.getByRole('button', { name: '+ Kestrel files' }).click();
    const field = page.getByLabel('Tag new Kestrels');
    for (const text of [' #Court  Day ', 'exhibit', 'court-day', 'gone']) {
      await field.fill(text);
      await field.press('Enter');
    }
    await queuePanel(page).getByRole('button', { name: '#gone ×' }).click();
    assert.deepEqual(await queuePanel(page).locator('.queue-tags .chip').allTextContents(), ['#court-day ×', '#exhibit ×']);
    assert.equal(await field.inputValue(), '');
    await bridge(page, 'reply', 'list_local_archive', ok(withAssets(NEW)));
    await page.getByRole('button', { name: '+ Kestrel files' }).click();
    await notice(page).getByText('tagged.jpg is in your Archive and selected.').waitFor();
    assert.deepEqual((await calls(page, 'update_archive_tags')).map((call) => call.args),
      [{ assetId: 'new-tagged', tags: ['court-day', 'exhibit'], merge: true }]);
    await inspector(page).getByText('#exhibit ×').waitFor();
    await finish(page, context, problems);
  });
});

const PAYLOAD = {
  assetHash: hex('e'), manifestHash: hex('a'), manifest: '{"v":1}', ownerSignature: '0xsig', ownerAddress: '0xowner',
  packageId: 'new-anchor', sealedAt: '2024-07-01T10:00:00.000Z', mediaKind: 'image', byteSize: 2048,
};

describe('anchoring when signed in', () => {
  const NEW = sealed('new-anchor', 'anchor.jpg', 'image');
  const PENDING = { ...NEW, anchorReference: REFERENCE };

  async function sealOne(script, { recorded = PENDING, catalogue = withAssets(recorded), clock = false, settled = true } = {}) {
    pages.backend.scriptAnchor(script);
    const opened = await open('/archive?archive=arc-may', {
      signedIn: true,
      clock,
      replies: {
        select_media_many: ok(['/in/anchor.jpg']),
        inspect_media: ok(info('anchor.jpg', 2048, 'image')),
        seal_media_file: ok(NEW),
        desktop_device: ok({ installId: 'install-1', platform: 'linux', appVersion: '0.1.7', publicKey: 'pk' }),
        sign_anchor_payload: ok(PAYLOAD),
        record_pending_anchor: ok(recorded),
        verify_anchor: ok(recorded),
      },
    });
    await bridge(opened.page, 'reply', 'list_local_archive', ok(catalogue));
    await opened.page.getByRole('button', { name: '+ Kestrel files' }).click();
    if (settled) await notice(opened.page).getByText('anchor.jpg is in your Archive and selected.').waitFor();
    return opened;
  }

  const anchorRequests = () => pages.backend.requests.filter((r) => r.path === '/functions/v1/kvr-anchor');

  for (const [name, script, expected] of [
    ['a reference nested in the reply is recorded and verified', () => ({ body: { status: 'pending', data: { result: { txHash: hex('a'), tx_hash: REFERENCE.slice(2).toUpperCase() } } } }),
      { status: 'Pending Anchor', note: null, recorded: true }],
    ['a failed relay with a reference is recorded and shows its reason', () => ({ body: { status: 'failed', reason: 'The relay ran out of gas.', txHash: REFERENCE } }),
      { status: 'Anchor failed', note: 'The relay ran out of gas.', recorded: true }],
    ['a failed relay without reason or reference', () => ({ body: { status: 'failed' } }),
      { status: 'Anchor failed', note: 'Anchor failed', recorded: false }],
    ['a refused digest keeps the back end\'s error', () => ({ status: 502, body: { error: 'The relay is paused.' } }),
      { status: 'Kestreled — Local', note: 'The relay is paused.', recorded: false }],
    ['a reply that is not JSON', () => ({ body: 'accepted' }),
      { status: 'Kestreled — Local', note: 'The anchor relay did not return a transaction hash.', recorded: false }],
    ['a dropped connection', () => ({ close: true }),
      { status: 'Kestreled — Local', note: 'The anchor relay could not be reached. The Kestrel stays in this Archive.', recorded: false }],
  ]) {
    test(`relay outcome: ${name}`, async () => {
      const recordedAsset = expected.recorded ? PENDING : NEW;
      const { page, context, problems } = await sealOne(script, { recorded: recordedAsset });
      const [submit] = anchorRequests();
      assert.deepEqual(Object.keys(submit.body), ['asset_hash', 'manifest_hash', 'manifest', 'owner_signature', 'package_id',
        'sealed_at', 'media_kind', 'byte_size']);
      assert.equal(submit.headers.apikey, API_KEY);
      assert.equal(await callCount(page, 'record_pending_anchor'), expected.recorded ? 1 : 0);
      if (expected.recorded) {
        assert.deepEqual((await calls(page, 'record_pending_anchor'))[0].args, { assetId: 'new-anchor', reference: REFERENCE });
      }
      assert.ok(pages.backend.requests.some((r) => r.path === '/rest/v1/kvr_devices'), 'the device is registered first');
      await inspector(page).locator('span.chip').getByText(expected.status, { exact: true }).waitFor();
      if (expected.note) await inspector(page).locator('dd').getByText(expected.note, { exact: true }).waitFor();
      else assert.equal(await inspector(page).getByText('Anchor note').count(), 0);
      await finish(page, context, problems, [/Failed to load resource/]);
    });
  }

  test('a relay that does not answer within 20 s leaves the Kestrel local with the unreachable sentence', async () => {
    const { page, context, problems } = await sealOne(() => ({ delayMs: 8_000, body: { txHash: REFERENCE } }),
      { recorded: NEW, clock: true, settled: false });
    await page.getByText('Asking Polygon to anchor the digest').first().waitFor();
    while (!anchorRequests().length) await new Promise((resolve) => setTimeout(resolve, 50));
    await page.clock.runFor(19_000);
    assert.equal(await notice(page).getByText('anchor.jpg is in your Archive and selected.').count(), 0, 'still waiting at 19 s');
    await page.clock.runFor(1_500);
    await notice(page).getByText('anchor.jpg is in your Archive and selected.').waitFor();
    await inspector(page).locator('dd')
      .getByText('The anchor relay could not be reached. The Kestrel stays in this Archive.', { exact: true }).waitFor();
    assert.equal(await callCount(page, 'record_pending_anchor'), 0);
    await finish(page, context, problems, [/Failed to load resource/]);
  });

  test('a confirmation notifies once; focus re-checks at once; offline loads check nothing', async () => {
    const older = sealed('old-pending', 'old.jpg', 'image', { anchorReference: REFERENCE, sealedAt: '2024-06-01T00:00:00.000Z' });
    const newer = sealed('new-pending', 'new.jpg', 'image', { anchorReference: REFERENCE, sealedAt: '2024-06-02T00:00:00.000Z' });
    const confirmed = { ...newer, sealStatus: 'anchored-polygon' };
    const { page, context, problems } = await open('/archive?archive=arc-may', {
      signedIn: true,
      replies: {
        list_local_archive: ok(withAssets(older, newer)),
        'plugin:notification|is_permission_granted': ok(false),
        'plugin:notification|request_permission': ok('granted'),
        'plugin:notification|notify': ok(null),
        // Answered in turn: the load checks both (newer first), focus only the older one, the poll both.
        verify_anchor: [ok(confirmed), ok(older), ok(older), ok(confirmed), ok(older)],
      },
    });
    await waitCalls(page, 'plugin:notification|notify', 1);
    const first = await calls(page, 'verify_anchor');
    assert.deepEqual(first.map((call) => call.args.assetId), ['new-pending', 'old-pending']);
    assert.ok(first[0].args.accessToken.startsWith('seeded-'));
    assert.deepEqual((await calls(page, 'plugin:notification|notify'))[0].args, { title: 'Your file is Kestreled' });
    await page.getByRole('button', { name: 'new.jpg · Anchored — Polygon' }).waitFor();

    // Focus forgets the pending asset's last check, so it is checked again at once.
    await emitEvent(page, 'window-focus', { focused: true });
    await waitCalls(page, 'verify_anchor', 3);
    assert.equal((await calls(page, 'verify_anchor'))[2].args.assetId, 'old-pending');
    // The 5 s poll checks both again; the confirmed one is not announced twice.
    await waitCalls(page, 'verify_anchor', 5);
    assert.deepEqual((await calls(page, 'verify_anchor')).slice(3).map((call) => call.args.assetId), ['new-pending', 'old-pending']);
    await page.waitForTimeout(300);
    assert.equal(await callCount(page, 'plugin:notification|notify'), 1);

    await context.setOffline(true);
    const checks = await callCount(page, 'verify_anchor');
    await emitEvent(page, 'window-focus', { focused: true });
    await page.locator('.alert-block').getByText(OFFLINE).waitFor();
    assert.equal(await callCount(page, 'verify_anchor'), checks, 'offline: no check is issued');
    await context.setOffline(false);
    await finish(page, context, problems, [/Failed to load resource/]);
  });
});
