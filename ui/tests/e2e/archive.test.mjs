// The Archive page in Debian's Chromium over the shipped site: every form of its query, the library view
// and its editor, the grid, timeline and name views, scrolling to an asset, the actions menu, moves,
// backups and restores, with a scripted shell answering the commands. Every flow ends on a drawn screenshot.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  assertDrawn, callCount, calls, openContext, shippedPages, watchProblems,
} from '../support/pages.mjs';
import {
  AUDIO, CATALOGUE, DOC, FRAME_REPLIES, PDF, PHOTO, VIDEO,
} from '../support/frame-catalogue.mjs';

const pages = shippedPages();

// The frame's catalogue with a timed video, an April file, and an Archive on a drive that is away.
const TIMED_VIDEO = { ...VIDEO, durationSeconds: 3723.4 };
const APRIL = {
  ...PHOTO, id: 'd0d1e2f3-0000-4000-8000-000000000006', filename: 'april.jpg', title: '', origin: 'user',
  sealedAt: '2024-04-10T12:00:00.000Z', sha256: '5'.repeat(64), archiveId: 'arc-usb',
};
const AWAY = { id: 'arc-away', name: 'Cold storage', collectionId: 'col-hearings', storagePath: 'E:\\Vault', driveOnline: false };
const ARCHIVE_CATALOGUE = {
  ...CATALOGUE,
  archives: [...CATALOGUE.archives, AWAY],
  assets: [PHOTO, TIMED_VIDEO, AUDIO, PDF, DOC, APRIL],
};
const REPLIES = { ...FRAME_REPLIES, list_local_archive: { ok: true, value: ARCHIVE_CATALOGUE } };

// Problems the frame's own previews cause: a data: preview in a frame is refused by the policy.
const FRAME_REFUSALS = /Refused to frame|Framing '[^']*' violates[^\n]*frame-src/;

async function open(path, { replies = {} } = {}) {
  const context = await openContext(pages.browser, { replies: { ...REPLIES, ...replies } });
  const page = await context.newPage();
  const problems = await watchProblems(page);
  await page.goto(`${pages.site.origin}${path}`);
  await page.waitForSelector('.archive-stage');
  await page.waitForFunction(() => window.__calls.filter((call) => call.cmd === 'list_local_archive').length >= 2);
  return { page, context, problems: () => problems.filter((text) => !FRAME_REFUSALS.test(text)) };
}

async function finish(page, context, problems) {
  await assertDrawn(pages.browser, page, assert);
  assert.deepEqual(problems(), []);
  await context.close();
}

const stage = (page) => page.locator('.frame-stage');
const heading = (page) => stage(page).getByRole('heading', { level: 1 });
const notice = (page) => page.locator('.stage-notice');
const tile = (page, asset) => page.locator(`[id="asset-${asset.id}"]`);
const tileIds = (page) => page.locator('.asset-select').evaluateAll((buttons) => buttons.map((b) => b.id.slice(6)));
const menuButton = (page, asset) => page.getByRole('button', { name: `Actions for ${asset.filename}` });
const menu = (page, asset) => page.getByRole('menu', { name: `${asset.filename} actions` });
const inspector = (page) => page.getByRole('complementary', { name: 'Inspector' });

describe('query', () => {
  test('each form of the query picks the view, the heading and the files', async () => {
    const everything = ARCHIVE_CATALOGUE.assets.length;
    for (const [path, title, line, files] of [
      ['/archive', 'Libraries', `${everything} Kestreled`, everything],
      ['/archive?archive=arc-drafts', 'Unshelved / Drafts', '2 Kestreled', 2],
      ['/archive?library=lib-court', 'Court', '3 Archives · 4 files · pick an Archive to open it', 0],
      ['/archive?collection=col-hearings', 'Court', '3 Archives · 4 files · pick an Archive to open it', 0],
      ['/archive?collection=col-loose', 'Unshelved', '1 Archive · 2 files · pick an Archive to open it', 0],
      ['/archive?collection=no-such-collection', 'Unshelved', '1 Archive · 2 files · pick an Archive to open it', 0],
      ['/archive?library=lib-family', 'Family', '0 Archives · 0 files · pick an Archive to open it', 0],
    ]) {
      const { page, context, problems } = await open(path);
      await heading(page).filter({ hasText: title }).waitFor();
      assert.equal(await heading(page).textContent(), title, path);
      assert.ok((await stage(page).locator('.archive-line').textContent()).startsWith(line), path);
      assert.equal((await tileIds(page)).length, files, path);
      await finish(page, context, problems);
    }
  });

  test('an asset in the query opens its Archive, selects it and scrolls its row 40 px below the top', async () => {
    // 120 files in one Archive, newest first: the last one lies far below the fold.
    const many = Array.from({ length: 120 }, (_, i) => ({
      ...PHOTO, id: `e0000000-0000-4000-8000-${String(i).padStart(12, '0')}`, filename: `file-${i}.jpg`, title: '',
      origin: 'user', sealedAt: `2024-03-01T12:${String(59 - Math.floor(i / 60)).padStart(2, '0')}:${String(59 - (i % 60)).padStart(2, '0')}.000Z`,
    }));
    const target = many[110];
    const catalogue = { ...ARCHIVE_CATALOGUE, assets: [...ARCHIVE_CATALOGUE.assets, ...many] };
    const { page, context, problems } = await open(`/archive?asset=${target.id}`, {
      replies: { list_local_archive: { ok: true, value: catalogue } },
    });
    await heading(page).filter({ hasText: 'Court / May hearing' }).waitFor();
    await tile(page, target).waitFor();
    assert.equal(await tile(page, target).getAttribute('aria-pressed'), 'true');
    const offset = await page.evaluate((id) => {
      const area = document.querySelector('.asset-area');
      const row = document.getElementById(`asset-${id}`).closest('.asset-row');
      return { scrolled: area.scrollTop, below: row.getBoundingClientRect().top - area.getBoundingClientRect().top };
    }, target.id);
    assert.ok(offset.scrolled > 1000, `scrolled ${offset.scrolled}`);
    assert.equal(Math.round(offset.below), 40);
    assert.equal(await inspector(page).locator('.inspector-name').textContent(), 'file-110.jpg');
    // Only the rows near the view are drawn.
    assert.ok((await tileIds(page)).length < 60, 'a window of rows, not every file');
    await finish(page, context, problems);
  });
});

describe('library view', () => {
  test('cards show mosaic, counts, storage and move state; Open goes to the Archive', async () => {
    const { page, context, problems } = await open('/archive?library=lib-court');
    const cards = stage(page).locator('.archive-card');
    await cards.first().waitFor();
    assert.deepEqual(await cards.locator('.archive-card-name').allTextContents(), ['May hearing', 'On the stick', 'Cold storage']);
    assert.deepEqual(await cards.locator('.archive-card-count').allTextContents(), ['3 files', '1 file', '0 files']);
    assert.equal(await cards.nth(0).locator('.mosaic-cell').count(), 4);
    assert.equal(await cards.nth(0).locator('.mosaic-cell .file-tile').count(), 3, 'empty cells for fewer than four files');
    assert.equal(await cards.nth(2).locator('.archive-card-empty').textContent(), 'Empty. Open it to Kestrel files.');
    const row = (card, term) => card.locator('.inspector-row', { has: page.locator('dt', { hasText: term }) }).locator('dd');
    assert.equal(await row(cards.nth(0), 'Directory').textContent(), '/home/ada/KestrelVault');
    assert.equal(await row(cards.nth(2), 'Storage').textContent(), 'E:Not connected');
    assert.equal(await row(cards.nth(2), 'Directory').getAttribute('title'), 'E:\\Vault');
    assert.equal(await stage(page).getByRole('button', { name: 'New Archive' }).count(), 1);
    assert.deepEqual(await cards.nth(0).locator('.archive-buttons button').allTextContents(), ['Rename', 'Move Archive', 'Backup', 'Restore']);

    await stage(page).getByRole('button', { name: 'Open On the stick' }).click();
    await heading(page).filter({ hasText: 'Court / On the stick' }).waitFor();
    assert.equal(new URL(page.url()).search, '?archive=arc-usb');
    await heading(page).getByRole('link', { name: 'Court' }).click();
    await stage(page).getByRole('button', { name: 'Open May hearing' }).waitFor();
    await finish(page, context, problems);
  });

  test('Rename saves every value; a new Archive keeps its name and library; failures keep the editor open', async () => {
    const { page, context, problems } = await open('/archive?library=lib-court', {
      replies: {
        update_archive: [{ ok: false, value: 'index.json is locked' }, { ok: true, value: {} }],
        create_archive: { ok: true, value: { id: 'arc-new', name: 'Exhibits', collectionId: 'col-hearings' } },
      },
    });
    const cards = stage(page).locator('.archive-card');
    await cards.first().getByRole('button', { name: 'Rename' }).click();
    const editor = page.getByRole('dialog', { name: 'Edit Archive' });
    assert.equal(await editor.getByLabel('Name', { exact: true }).inputValue(), 'May hearing');
    assert.equal(await editor.getByLabel('Monogram').count(), 0);
    await editor.getByLabel('Name', { exact: true }).fill('  May   hearing, day two ');
    await editor.getByLabel('Description').fill('Second day.');
    await editor.getByRole('button', { name: '#D4A84B' }).click();
    await editor.getByLabel('Field name').fill('Matter');
    await editor.getByLabel('Field value').fill('Smith v. Jones');
    await editor.getByRole('button', { name: 'Save' }).click();
    await editor.getByRole('alert').getByText('The Archive could not be saved.').waitFor();
    await editor.getByRole('button', { name: 'Save' }).click();
    await editor.waitFor({ state: 'detached' });
    assert.deepEqual((await calls(page, 'update_archive'))[1].args, {
      archiveId: 'arc-may', name: 'May hearing, day two', description: 'Second day.', accent: '#D4A84B',
      collectionId: null, fields: [{ key: 'Matter', value: 'Smith v. Jones' }],
    });
    await notice(page).getByText('Archive label saved.').waitFor();

    await stage(page).getByRole('button', { name: 'New Archive' }).click();
    const fresh = page.getByRole('dialog', { name: 'New Archive' });
    await fresh.getByRole('button', { name: 'Save' }).click();
    await fresh.getByRole('alert').getByText('Name the Archive.').waitFor();
    assert.equal(await callCount(page, 'create_archive'), 0);
    await fresh.getByLabel('Name', { exact: true }).fill('Exhibits');
    await fresh.getByLabel('Description').fill('Not kept.');
    await fresh.getByRole('button', { name: 'Save' }).click();
    await fresh.waitFor({ state: 'detached' });
    assert.deepEqual((await calls(page, 'create_archive')).map((call) => call.args), [{ name: 'Exhibits', collectionId: 'col-hearings' }]);
    assert.equal(await callCount(page, 'update_archive'), 2, 'the new Archive stores no other value');
    await heading(page).filter({ hasText: 'Court' }).waitFor();
    await finish(page, context, problems);
  });
});

describe('asset view', () => {
  test('grid by month, timeline by day, name without heads; the chips filter and count', async () => {
    const { page, context, problems } = await open('/archive');
    await tile(page, PHOTO).waitFor();
    const area = page.locator('.asset-area');
    const pressed = (group) => stage(page).getByRole('group', { name: group }).locator('[aria-pressed="true"]').textContent();
    assert.equal(await pressed('Sort'), 'Newest');
    assert.equal(await pressed('Archive view'), 'Grid');
    assert.deepEqual(await area.locator('.month-head').allTextContents(), ['May 2024 5', 'April 2024 1']);
    assert.equal(await tile(page, TIMED_VIDEO).locator('.duration-badge').textContent(), '1:02:03');
    assert.equal(await tile(page, AUDIO).locator('.duration-badge').count(), 0, 'no badge without a duration');
    assert.ok((await stage(page).locator('.status-counts').textContent())
      .startsWith('Kestreled — Local6Pending Anchor0Anchored0Anchor failed0'));

    await stage(page).getByRole('button', { name: 'Timeline' }).click();
    assert.equal(await pressed('Archive view'), 'Timeline');
    assert.equal(await area.locator('.month-head').count(), 0);
    assert.deepEqual(await area.locator('.day-title').allTextContents(), ['Hearings · Loose papers · 5 files', 'Hearings · 1 file']);
    assert.match(await area.locator('.day-date').first().textContent(), /^Wed, May 1, 2024$/);
    // The stage holds two files a day; "+3" selects the first one left out.
    const firstDay = area.locator('.day-row').first();
    assert.equal(await firstDay.locator('.asset-select').count(), 2);
    await firstDay.getByRole('button', { name: '+3' }).click();
    assert.equal(await tile(page, AUDIO).count(), 0);
    assert.equal(await inspector(page).locator('.inspector-name').textContent(), AUDIO.filename);

    await stage(page).getByRole('button', { name: 'Name' }).click();
    assert.equal(await area.locator('.day-row').count(), 0);
    assert.equal(await area.locator('.month-head').count(), 0);
    assert.deepEqual(await tileIds(page), [APRIL, PDF, TIMED_VIDEO, PHOTO, DOC, AUDIO].map((a) => a.id));
    await stage(page).getByRole('button', { name: 'Oldest' }).click();
    assert.equal((await tileIds(page))[0], APRIL.id);

    const chips = stage(page).getByRole('group', { name: 'Filter' });
    assert.deepEqual(await chips.getByRole('button').allTextContents(), ['All 6', 'Photos 2', 'Videos 1', 'Audio 1', 'PDFs 1', 'Documents 1']);
    await chips.getByRole('button', { name: /Photos/ }).click();
    assert.deepEqual(new Set(await tileIds(page)), new Set([PHOTO.id, APRIL.id]));
    const tags = stage(page).getByRole('group', { name: 'Tags' });
    await tags.getByRole('button', { name: '#court-hearing 1' }).click();
    assert.deepEqual(await tileIds(page), [PHOTO.id]);
    await tags.getByRole('button', { name: '#court-hearing 1' }).click();
    assert.equal(await tags.getByRole('button', { pressed: true }).count(), 0);
    await page.getByLabel('Search').fill('nothing-like-this');
    await stage(page).getByText('Nothing in this Archive matches that search.').waitFor();
    await finish(page, context, problems);
  });

  test('tiles are buttons named name · status, pressed when selected; View sends kestrel-view', async () => {
    const { page, context, problems } = await open('/archive');
    const photo = stage(page).getByRole('button', { name: 'Court steps · Sample · Kestreled — Local' });
    await photo.waitFor();
    assert.equal(await photo.getAttribute('aria-pressed'), 'false');
    await photo.click();
    assert.equal(await photo.getAttribute('aria-pressed'), 'true');
    assert.equal(await inspector(page).locator('.inspector-name').textContent(), 'Court steps');

    await page.evaluate(() => {
      window.__viewed = [];
      window.addEventListener('kestrel-view', (event) => window.__viewed.push(event.detail.id));
    });
    await tile(page, TIMED_VIDEO).locator('..').getByRole('button', { name: 'Play' }).click();
    await tile(page, PDF).locator('..').getByRole('button', { name: 'View' }).click();
    assert.deepEqual(await page.evaluate(() => window.__viewed), [TIMED_VIDEO.id, PDF.id]);
    assert.equal(await tile(page, PDF).getAttribute('aria-pressed'), 'true');
    await finish(page, context, problems);
  });

  test('an empty catalogue and a failed load say so', async () => {
    const empty = { version: 2, libraries: [], collections: [], archives: [], assets: [] };
    let { page, context, problems } = await open('/archive', { replies: { list_local_archive: { ok: true, value: empty } } });
    await stage(page).getByText('Your Archive is empty. Add a photo or video, then press View or Play.').waitFor();
    await finish(page, context, problems);

    ({ page, context, problems } = await open('/archive?library=lib-court', {
      replies: { list_local_archive: [{ ok: true, value: ARCHIVE_CATALOGUE }, { ok: false, value: 'disk gone' }, { ok: true, value: ARCHIVE_CATALOGUE }] },
    }));
    const alert = stage(page).getByRole('alert');
    await alert.getByText('The Archive could not be opened.').waitFor();
    await alert.getByRole('button', { name: 'Retry' }).click();
    await alert.waitFor({ state: 'detached' });
    await finish(page, context, problems);
  });
});

describe('actions menu', () => {
  test('it announces itself, moves by keyboard and closes on Escape, an outside press or a scroll', async () => {
    const { page, context, problems } = await open('/archive');
    const opener = menuButton(page, PHOTO);
    await opener.waitFor();
    assert.equal(await opener.getAttribute('aria-haspopup'), 'menu');
    assert.equal(await opener.getAttribute('aria-expanded'), 'false');
    await opener.click();
    assert.equal(await opener.getAttribute('aria-expanded'), 'true');
    assert.equal(await tile(page, PHOTO).getAttribute('aria-pressed'), 'true', 'opening the menu selects the asset');
    const focused = () => page.evaluate(() => document.activeElement?.textContent);
    assert.equal(await focused(), 'Add title & description');
    await page.keyboard.press('ArrowDown');
    assert.equal(await focused(), 'Move to Archive');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('ArrowUp');
    assert.equal(await focused(), 'Delete', 'the keys wrap around');
    await page.keyboard.press('Escape');
    await menu(page, PHOTO).waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Actions for court-steps.jpg');

    await opener.click();
    await page.mouse.click(10, 400);
    await menu(page, PHOTO).waitFor({ state: 'detached' });
    await opener.click();
    await opener.click();
    assert.equal(await menu(page, PHOTO).count(), 0, '⋮ closes its own menu');

    // A scroll right after opening keeps the menu; a later one closes it.
    const scrollBy = (dy) => page.evaluate((by) => { document.querySelector('.asset-area').scrollTop += by; }, dy);
    await opener.click();
    await scrollBy(30);
    await page.waitForTimeout(100);
    assert.equal(await menu(page, PHOTO).count(), 1);
    await page.waitForTimeout(400);
    await scrollBy(30);
    await menu(page, PHOTO).waitFor({ state: 'detached' });
    await scrollBy(-60);

    await opener.click();
    await page.keyboard.press('Enter');
    await page.getByRole('dialog', { name: 'Title & description' }).waitFor();
    assert.equal(await menu(page, PHOTO).count(), 0);
    await page.keyboard.press('Escape');
    await finish(page, context, problems);
  });

  test('move targets: own Archive and an offline drive are disabled; a move and a failed move say so', async () => {
    const { page, context, problems } = await open('/archive', {
      replies: {
        move_assets_to_archive: [{ ok: false, value: 'copy failed' }, { ok: true, value: null }],
      },
    });
    await menuButton(page, PHOTO).click();
    await menu(page, PHOTO).getByRole('menuitem', { name: 'Move to Archive' }).click();
    const targets = menu(page, PHOTO).getByRole('group', { name: 'Move to Archive' }).getByRole('menuitem');
    assert.deepEqual(await targets.allTextContents(),
      ['Court / May hearing', 'Court / On the stick', 'Drafts', 'Court / Cold storage · drive not connected']);
    assert.deepEqual(await targets.evaluateAll((items) => items.map((item) => item.disabled)), [true, false, false, true]);

    await targets.nth(2).click();
    await notice(page).getByText('court-steps.jpg stayed in May hearing. The package could not be moved.').waitFor();
    assert.equal(await notice(page).getAttribute('role'), 'alert');
    await menuButton(page, PHOTO).click();
    await menu(page, PHOTO).getByRole('menuitem', { name: 'Move to Archive' }).click();
    await menu(page, PHOTO).getByRole('menuitem', { name: 'Court / On the stick' }).click();
    await notice(page).getByText('Moved court-steps.jpg to On the stick. The Kestreled package was copied, checked against its digest, and removed from the old folder.').waitFor();
    assert.deepEqual((await calls(page, 'move_assets_to_archive'))[1].args, { assetIds: [PHOTO.id], archiveId: 'arc-usb' });
    await finish(page, context, problems);
  });
});

describe('backups and restores', () => {
  test('Archive and asset backups and restores report saved, cancelled, restored and failed', async () => {
    const { page, context, problems } = await open('/archive?archive=arc-may', {
      replies: {
        backup_archive: [{ ok: true, value: '/home/ada/Backups/May' }, { ok: true, value: null }, { ok: false, value: 'disk full' }],
        restore_archive: [{ ok: true, value: 0 }, { ok: true, value: 2 }, { ok: false, value: 'bad receipt' }],
        backup_archive_asset: { ok: false, value: 'disk full' },
      },
    });
    const tools = stage(page).locator('.archive-tools');
    await tools.getByRole('button', { name: 'Backup' }).click();
    await notice(page).getByText('Backup saved.').waitFor();
    const loads = await callCount(page, 'list_local_archive');
    await tools.getByRole('button', { name: 'Backup' }).click();
    await page.waitForFunction(() => window.__calls.filter((call) => call.cmd === 'backup_archive').length === 2);
    await page.waitForTimeout(150);
    assert.equal(await notice(page).textContent(), 'Backup saved.', 'a cancelled dialog changes nothing');
    assert.equal(await callCount(page, 'list_local_archive'), loads);
    await tools.getByRole('button', { name: 'Backup' }).click();
    await notice(page).getByText('The backup could not be saved.').waitFor();
    assert.deepEqual((await calls(page, 'backup_archive'))[0].args, { archiveId: 'arc-may' });

    for (const text of ['Nothing new to restore. Items already in this Archive are kept as they are.',
      'Restored 2 items. They are marked Restored — unsigned.', 'The backup could not be restored.']) {
      await tools.getByRole('button', { name: 'Restore' }).click();
      await notice(page).getByText(text).waitFor();
    }
    assert.equal(await notice(page).getAttribute('role'), 'alert');

    await menuButton(page, PHOTO).click();
    await menu(page, PHOTO).getByRole('menuitem', { name: 'Backup' }).click();
    await page.waitForFunction(() => window.__calls.some((call) => call.cmd === 'backup_archive_asset'));
    await notice(page).getByText('The backup could not be saved.').waitFor();
    assert.deepEqual((await calls(page, 'backup_archive_asset'))[0].args, { assetId: PHOTO.id });
    await finish(page, context, problems);
  });

  test('Move Archive opens the move drawer, and is disabled while that Archive moves', async () => {
    const { page, context, problems } = await open('/archive?archive=arc-may', {
      replies: { choose_archive_folder_for: { ok: true, value: null, delayMs: 800 } },
    });
    const move = stage(page).locator('.archive-tools').getByRole('button', { name: 'Move Archive' });
    assert.deepEqual(await stage(page).locator('.archive-tools .archive-buttons button').allTextContents(), ['Backup', 'Restore', 'Move Archive']);
    await move.click();
    const drawer = page.getByRole('dialog', { name: 'Move May hearing' });
    await drawer.getByRole('button', { name: 'Choose a drive and move this Archive' }).click();
    await stage(page).getByRole('status').filter({ hasText: 'Moving May hearing…' }).waitFor();
    assert.equal(await move.isDisabled(), true);
    await page.waitForFunction(() => !document.querySelector('.archive-tools button:disabled'));
    await finish(page, context, problems);
  });
});
