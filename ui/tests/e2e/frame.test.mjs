// The application frame in Debian's Chromium: rail, command bar, inspector, palette, shortcuts and
// drawers over the shipped site served by kv_site_server, with a scripted shell answering the commands
// and sending the move events. Previews are data: URLs. Every flow ends on a drawn screenshot.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  assertDrawn, callCount, calls, emitEvent, openContext, shippedPages, watchProblems,
} from '../support/pages.mjs';
import {
  AUDIO, CATALOGUE, DOC, FRAME_REPLIES, PDF, PHOTO, PIXEL_PNG, VIDEO,
} from '../support/frame-catalogue.mjs';

const pages = shippedPages();

// Frames of the player only: a data: preview in a frame is refused by the policy, as it should be.
const FRAME_REFUSALS = /Refused to frame|Framing '[^']*' violates[^\n]*frame-src/;

async function open(path, { replies = {}, permissions = [], loads = 2 } = {}) {
  const context = await openContext(pages.browser, { replies: { ...FRAME_REPLIES, ...replies } });
  if (permissions.length) await context.grantPermissions(permissions, { origin: pages.site.origin });
  const page = await context.newPage();
  const problems = await watchProblems(page);
  await page.goto(`${pages.site.origin}${path}`);
  await page.waitForSelector('.app-frame');
  // The first load and the checked reload have both been asked for.
  await page.waitForFunction((wanted) => window.__calls.filter((call) => call.cmd === 'list_local_archive').length >= wanted, loads);
  return { page, context, problems: () => problems.filter((text) => !FRAME_REFUSALS.test(text)) };
}

// Selects and shows an asset the way the Archive page and the queue do.
const view = (page, id) =>
  page.evaluate((assetId) => window.dispatchEvent(new CustomEvent('kestrel-view', { detail: { id: assetId } })), id);

const inspector = (page) => page.getByRole('complementary', { name: 'Inspector' });
const focusedId = (page) => page.evaluate(() => document.activeElement?.id ?? '');
const notice = (page) => page.locator('.stage-notice');

async function finish(page, context, problems) {
  await assertDrawn(pages.browser, page, assert);
  assert.deepEqual(problems(), []);
  await context.close();
}

describe('mounting the frame', () => {
  test('posters refreshed above 0 reload the catalogue; none refreshed does not', async () => {
    for (const [refreshed, loads] of [[2, 3], [0, 2]]) {
      const { page, context, problems } = await open('/archive', {
        replies: { refresh_video_posters: { ok: true, value: refreshed, delayMs: 150 } },
      });
      await page.waitForTimeout(400);
      assert.equal(await callCount(page, 'list_local_archive'), loads, `${refreshed} posters refreshed`);
      assert.equal(await page.getByRole('heading', { name: 'Nothing selected' }).count(), 1);
      await finish(page, context, problems);
    }
  });

  test('an unreadable tags file or a failed read shows the asset without tags', async () => {
    for (const tagsReply of [
      { ok: true, value: 'not json {' },
      { ok: true, value: '[]' },
      { ok: false, value: 'The tags file could not be read.' },
    ]) {
      const { page, context, problems } = await open('/archive', { replies: { read_archive_tags: tagsReply } });
      await view(page, PHOTO.id);
      await page.getByLabel('Add a tag').waitFor();
      assert.equal(await inspector(page).locator('.tag-chips').count(), 0, JSON.stringify(tagsReply));
      await finish(page, context, problems);
    }
  });

  test('a failed catalogue load shows its text with Retry, which loads again', async () => {
    const { page, context, problems } = await open('/archive', {
      loads: 1,
      replies: {
        list_local_archive: [
          { ok: false, value: 'index.json: expected a value at line 1 column 1' },
          { ok: true, value: CATALOGUE },
        ],
      },
    });
    const alert = page.getByRole('alert');
    await alert.waitFor();
    // A command's bare text is no page-raised error: the fixed sentence shows.
    assert.equal(await alert.locator('p').textContent(), 'The Archive could not be opened.');
    assert.equal(await page.getByRole('list', { name: 'Libraries' }).locator('li').count(), 0);
    await alert.getByRole('button', { name: 'Retry' }).click();
    await page.getByRole('list', { name: 'Libraries' }).getByText('Court').waitFor();
    assert.equal(await alert.count(), 0);
    await finish(page, context, problems);
  });
});

describe('rail', () => {
  test('libraries in shelf order with Unshelved last; a click opens one and lists its Archives', async () => {
    const { page, context, problems } = await open('/archive');
    const tree = page.getByRole('list', { name: 'Libraries' });
    const rows = tree.locator('.rail-library-row .rail-name');
    assert.deepEqual(await rows.allTextContents(), ['Family', 'Court', 'Unshelved']);
    assert.equal(await tree.locator('.rail-library-row').nth(1).locator('.rail-count').getAttribute('title'), '2 Archives');

    await tree.getByRole('link', { name: /Court/ }).click();
    assert.equal(new URL(page.url()).search, '?library=lib-court');
    const group = page.getByRole('group', { name: 'Court Archives' });
    assert.deepEqual(await group.locator('.rail-name').allTextContents(), ['May hearing', 'On the stick']);
    assert.equal(await group.locator('.rail-count').first().getAttribute('title'), '3 files');
    const courtRow = tree.locator('.rail-library-row').nth(1);
    assert.equal(await courtRow.getAttribute('aria-current'), 'page');
    assert.equal(await courtRow.locator('.rail-caret').textContent(), '▾');
    assert.equal(await inspector(page).getByRole('heading', { name: 'Court' }).count(), 1);
    assert.match(await inspector(page).textContent(), /2 Archives · 3 files/);

    await group.getByRole('link', { name: /May hearing/ }).click();
    assert.equal(new URL(page.url()).search, '?archive=arc-may');
    assert.equal(await courtRow.getAttribute('aria-current'), null, 'a chosen Archive takes the mark from its library');
    assert.equal(await group.getByRole('link', { name: /May hearing/ }).getAttribute('aria-current'), 'page');
    assert.match(await inspector(page).textContent(), /3 files/);

    await tree.getByRole('link', { name: /Family/ }).click();
    assert.equal(await tree.getByText('No Archives yet').count(), 1);
    await finish(page, context, problems);
  });

  test('without libraries only "Unshelved" is listed; Studios mark the current page', async () => {
    const bare = { ...CATALOGUE, libraries: [] };
    const { page, context, problems } = await open('/certificate', { replies: { list_local_archive: { ok: true, value: bare } } });
    const tree = page.getByRole('list', { name: 'Libraries' });
    assert.deepEqual(await tree.locator('.rail-name').allTextContents(), ['Unshelved']);
    const studios = page.getByRole('navigation', { name: 'Studios' });
    assert.equal(await studios.getByRole('link', { name: 'Certificate Studio' }).getAttribute('aria-current'), 'page');
    assert.equal(await studios.getByRole('link', { name: 'Home' }).getAttribute('aria-current'), null);
    await finish(page, context, problems);
  });
});

describe('command bar', () => {
  test('each section has its tools, bound to the workspace', async () => {
    const { page, context, problems } = await open('/archive');
    const density = page.getByRole('group', { name: 'Thumbnail density' });
    assert.equal(await density.getByRole('button', { name: '300 Standard' }).getAttribute('aria-pressed'), 'true');
    await density.getByRole('button', { name: '380 Editorial' }).click();
    assert.equal(await density.getByRole('button', { name: '380 Editorial' }).getAttribute('aria-pressed'), 'true');
    assert.equal(await page.getByLabel('Search').getAttribute('placeholder'), 'Search names, #tags, dates, SHA-256, collections…');

    await page.getByRole('link', { name: 'Certificate Studio' }).click();
    const paper = page.getByRole('group', { name: 'Certificate paper' });
    assert.equal(await paper.getByRole('button', { name: 'Archival paper' }).getAttribute('aria-pressed'), 'true');
    await paper.getByRole('button', { name: 'Obsidian ledger' }).click();
    assert.equal(await paper.getByRole('button', { name: 'Obsidian ledger' }).getAttribute('aria-pressed'), 'true');

    await page.getByRole('link', { name: 'Proof Studio' }).click();
    await page.locator('.bar-note').getByText('Pick a Kestreled file, then a suspect. The digest is computed on this computer.').waitFor();
    assert.equal(await page.getByLabel('Search').count(), 0);
    // The density chosen before survives navigation between the application pages.
    await page.goBack();
    await page.goBack();
    assert.equal(await density.getByRole('button', { name: '380 Editorial' }).getAttribute('aria-pressed'), 'true');
    await finish(page, context, problems);
  });

  test('"/" outside a text field focuses the search; inside one it types a slash', async () => {
    const { page, context, problems } = await open('/archive');
    await page.locator('body').click();
    await page.keyboard.press('/');
    assert.equal(await focusedId(page), 'archive-search');
    assert.equal(await page.getByLabel('Search').inputValue(), '', 'the slash that moved the focus is not typed');
    await page.keyboard.type('2024/05');
    assert.equal(await page.getByLabel('Search').inputValue(), '2024/05');

    // In another text field the slash is typed there too.
    await view(page, PHOTO.id);
    await page.getByLabel('Add a tag').fill('a');
    await page.getByLabel('Add a tag').press('/');
    assert.equal(await page.getByLabel('Add a tag').inputValue(), 'a/');
    await finish(page, context, problems);
  });
});

describe('inspector', () => {
  test('a photo: its preview, names, Package ID, UTC time and the Archive; Copy puts the digest on the clipboard', async () => {
    const { page, context, problems } = await open('/archive', { permissions: ['clipboard-read', 'clipboard-write'] });
    await view(page, PHOTO.id);
    const panel = inspector(page);
    await panel.locator('#inspector-photo').waitFor();
    assert.equal(await panel.locator('#inspector-photo').getAttribute('src'), PIXEL_PNG);
    assert.equal(await panel.locator('.inspector-head .chip').textContent(), 'Sample · Kestreled — Local');
    assert.equal(await panel.locator('.inspector-name').textContent(), 'Court steps');
    assert.equal(await panel.locator('.inspector-filename').textContent(), 'court-steps.jpg');
    assert.equal(await panel.locator('.inspector-meta').textContent(), 'Hearings · 2 KB');
    const row = (term) => panel.locator('.inspector-row', { has: page.locator('dt', { hasText: term }) }).locator('dd');
    assert.equal(await row('Package ID').textContent(), 'f47ac10b-58cc', 'a UUID shows its first two groups');
    assert.equal(await row('Kestreled UTC').textContent(), '2024-05-01 09:03:07 UTC');
    assert.equal(await row('Archive').textContent(), 'May hearing');
    assert.equal(await row('Storage Path').textContent(), 'Libraries on this computer');
    assert.equal(await panel.getByRole('button', { name: 'View' }).isEnabled(), true);
    assert.equal(await panel.getByRole('link', { name: 'Verify in Proof Studio' }).getAttribute('href'),
      `/proof-studio?archive=arc-may&asset=${PHOTO.id}`);

    await panel.getByRole('button', { name: 'Copy' }).click();
    await notice(page).getByText('Digest copied.').waitFor();
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), PHOTO.sha256);
    await finish(page, context, problems);
  });

  test('a large video shows its unlocking line with the size, then the player with its poster', async () => {
    const { page, context, problems } = await open('/archive', {
      replies: { open_original_preview: { ok: true, value: 'data:video/mp4;base64,AAAA', delayMs: 800 } },
    });
    await view(page, VIDEO.id);
    const panel = inspector(page);
    const busy = panel.getByRole('status').filter({ hasText: 'Unlocking' });
    assert.equal(await busy.textContent(), 'Unlocking the Kestreled copy · 60 MB, this can take a moment…');
    assert.equal(await busy.getAttribute('aria-busy'), 'true');
    const play = panel.getByRole('button', { name: 'Unlocking to play…' });
    assert.equal(await play.isDisabled(), true);
    assert.equal(await panel.locator('.inspector-row', { hasText: 'Package ID' }).locator('dd').textContent(), VIDEO.id);
    await panel.locator('video#inspector-player').waitFor();
    assert.equal(await panel.locator('#inspector-player').getAttribute('poster'), PIXEL_PNG);
    assert.equal(await panel.getByRole('button', { name: 'Play' }).isEnabled(), true);
    assert.equal(await busy.count(), 0);
    await finish(page, context, problems);
  });

  test('a small audio file unlocks without the size; a failed preview shows its alert and Play says why', async () => {
    const { page, context, problems } = await open('/archive', {
      replies: { open_original_preview: { ok: false, value: 'The package is not in this Archive.', delayMs: 500 } },
    });
    await view(page, AUDIO.id);
    const panel = inspector(page);
    assert.equal(await panel.getByRole('status').filter({ hasText: 'Unlocking' }).textContent(), 'Unlocking the Kestreled copy…');
    await panel.getByRole('alert').waitFor();
    // A command's bare text is not a page-raised error: the fixed sentence shows.
    assert.equal(await panel.getByRole('alert').textContent(), 'The Kestreled copy could not be opened.');
    await panel.getByRole('button', { name: 'Play' }).click();
    await notice(page).getByText('The Kestreled copy could not be opened.').waitFor();
    await finish(page, context, problems);
  });

  test('a PDF in a plain frame and a document in a sandboxed one; "Open file" opens it or says why not', async () => {
    const { page, context, problems } = await open('/archive', {
      replies: { open_sealed_file: [{ ok: true, value: null, delayMs: 400 }, { ok: false, value: 'explorer failed' }] },
    });
    await view(page, PDF.id);
    const panel = inspector(page);
    const pdfFrame = panel.locator('iframe[title="brief.pdf"]');
    await pdfFrame.waitFor();
    assert.equal(await pdfFrame.getAttribute('sandbox'), null);
    await panel.getByRole('button', { name: 'Open file' }).click();
    assert.equal(await panel.getByRole('button', { name: 'Opening…' }).first().isDisabled(), true);
    await panel.getByRole('button', { name: 'Open file' }).waitFor();
    assert.deepEqual((await calls(page, 'open_sealed_file')).map((call) => call.args), [{ assetId: PDF.id }]);

    await view(page, DOC.id);
    const docFrame = panel.locator('iframe[title="letter.docx"]');
    await docFrame.waitFor();
    assert.equal(await docFrame.getAttribute('sandbox'), '');
    await panel.getByRole('button', { name: 'Open file' }).click();
    await notice(page).getByText('The file could not be opened.').waitFor();
    await finish(page, context, problems);
  });

  test('tags by keyboard: "t" focuses the field, Enter adds a normalised tag, a chip removes it', async () => {
    const { page, context, problems } = await open('/archive', {
      replies: {
        update_archive_tags: [
          { ok: true, value: JSON.stringify({ [PHOTO.id]: ['court-hearing', 'exhibit-a'] }) },
          { ok: true, value: JSON.stringify({ [PHOTO.id]: ['exhibit-a'] }) },
        ],
      },
    });
    await view(page, PHOTO.id);
    const panel = inspector(page);
    await panel.getByRole('button', { name: '#court-hearing ×' }).waitFor();
    // A press on the inspector's heading takes the focus out of any field (one on the page's middle
    // would land on a tile and select another file).
    await panel.locator('.inspector-head').click();
    await page.keyboard.press('t');
    assert.equal(await focusedId(page), 'asset-tag-input');
    assert.equal(await page.getByLabel('Add a tag').inputValue(), '');
    await page.keyboard.type('   ');
    await page.keyboard.press('Enter');
    assert.equal(await callCount(page, 'update_archive_tags'), 0, 'a blank tag is not saved');
    await page.getByLabel('Add a tag').fill(' #Exhibit  A ');
    await page.keyboard.press('Enter');
    await panel.getByRole('button', { name: '#exhibit-a ×' }).waitFor();
    assert.equal(await page.getByLabel('Add a tag').inputValue(), '');
    assert.deepEqual((await calls(page, 'update_archive_tags'))[0].args,
      { assetId: PHOTO.id, tags: ['court-hearing', 'exhibit-a'], merge: false });

    const chip = panel.getByRole('button', { name: '#court-hearing ×' });
    assert.equal(await chip.getAttribute('title'), 'Remove tag');
    await chip.focus();
    await page.keyboard.press('Enter');
    await chip.waitFor({ state: 'detached' });
    assert.deepEqual((await calls(page, 'update_archive_tags'))[1].args, { assetId: PHOTO.id, tags: ['exhibit-a'], merge: false });
    await finish(page, context, problems);
  });

  test('the certificate section lists the assets to put on the sheet; the proof section reads the last comparison', async () => {
    const { page, context, problems } = await open('/certificate');
    const panel = inspector(page);
    assert.equal(await panel.locator('.overline').first().textContent(), 'Certificate');
    const sheet = panel.getByRole('list', { name: 'Asset on the sheet' });
    assert.equal(await sheet.getByRole('button').count(), CATALOGUE.assets.length);
    assert.equal(await sheet.getByRole('button').first().getAttribute('aria-current'), 'true', 'the first visible asset is current');
    await sheet.getByRole('button', { name: /clip\.mp4/ }).click();
    assert.equal(await sheet.getByRole('button', { name: /clip\.mp4/ }).getAttribute('aria-current'), 'true');
    assert.match(await sheet.getByRole('button', { name: /clip\.mp4/ }).textContent(), /KVW-VIDEO-0001-LONG · Kestreled — Local/);

    await page.getByRole('navigation', { name: 'Studios' }).getByRole('link', { name: 'Proof Studio' }).click();
    await panel.getByRole('heading', { name: 'Awaiting a file' }).waitFor();
    assert.equal(await panel.locator('.inspector-head .chip').count(), 0);
    await finish(page, context, problems);
  });
});

describe('command palette', () => {
  test('Ctrl+K opens it with the focus in its field; the filter, arrows, Enter and Escape drive it', async () => {
    const { page, context, problems } = await open('/archive');
    const density = page.getByRole('button', { name: '220 Compact' });
    await density.focus();
    await page.keyboard.press('Control+k');
    const dialog = page.getByRole('dialog', { name: 'Commands' });
    await dialog.waitFor();
    assert.equal(await focusedId(page), 'command-palette-input');
    assert.equal(await page.getByLabel('Filter commands').getAttribute('placeholder'), 'Kestrel, jump, send proof…');
    const options = dialog.getByRole('option');
    assert.deepEqual(await options.locator('.palette-label').allTextContents(),
      ['Kestrel files', 'Home', 'Certificate Studio', 'Proof Studio', 'Focus search', 'Send Proof', 'Open Certificate']);

    // The hint counts: "jump" keeps the three jumps.
    await page.keyboard.type('  JUMP ');
    assert.deepEqual(await options.locator('.palette-label').allTextContents(), ['Home', 'Certificate Studio', 'Proof Studio']);
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await options.nth(2).getAttribute('aria-selected'), 'true', 'the active entry stops at the end');
    await page.keyboard.type('x');
    await dialog.getByText('No matching commands.').waitFor();
    await page.keyboard.press('Backspace');
    assert.equal(await options.nth(0).getAttribute('aria-selected'), 'true', 'a change of text starts again at the first');

    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), '220 Compact', 'the focus returns');

    // Cmd+K (upper case letter) opens it too, and Enter runs the active entry after the arrows.
    await page.keyboard.press('Meta+Shift+K');
    await dialog.waitFor();
    await page.keyboard.type('proof');
    assert.deepEqual(await options.locator('.palette-label').allTextContents(), ['Proof Studio', 'Send Proof']);
    await page.keyboard.press('Enter');
    await page.waitForURL(/\/proof-studio$/);
    assert.equal(await dialog.count(), 0);
    await finish(page, context, problems);
  });

  test('without a selection "Open Certificate" does nothing; with one it opens the certificate; the scrim closes', async () => {
    const { page, context, problems } = await open('/archive');
    await page.keyboard.press('Control+K');
    const dialog = page.getByRole('dialog', { name: 'Commands' });
    await dialog.getByRole('option', { name: /Open Certificate/ }).click({ force: true });
    assert.equal(await dialog.count(), 1, 'a disabled entry leaves the palette open');
    assert.equal(new URL(page.url()).pathname, '/archive');
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: 'detached' });

    await view(page, PHOTO.id);
    await page.keyboard.press('Control+k');
    await page.keyboard.type('certificate court-steps');
    await dialog.getByRole('option', { name: /Open Certificate/ }).click();
    await page.waitForURL((url) => url.pathname === '/certificate-studio' && url.search === `?asset=${PHOTO.id}`);
    await finish(page, context, problems);
  });

  test('"Focus search" focuses the search, from another section after going to the Archive', async () => {
    const { page, context, problems } = await open('/archive');
    await page.getByRole('button', { name: '300 Standard' }).focus();
    await page.keyboard.press('Control+k');
    await page.keyboard.type('focus search');
    await page.keyboard.press('Enter');
    await page.getByRole('dialog', { name: 'Commands' }).waitFor({ state: 'detached' });
    assert.equal(await focusedId(page), 'archive-search', 'the palette does not take the focus back to where it was');

    await page.getByRole('navigation', { name: 'Studios' }).getByRole('link', { name: 'Proof Studio' }).click();
    await page.keyboard.press('Control+k');
    await page.keyboard.type('focus');
    await page.keyboard.press('Enter');
    await page.waitForURL(/\/archive$/);
    await page.waitForFunction(() => document.activeElement?.id === 'archive-search');
    await finish(page, context, problems);
  });
});

describe('drawers', () => {
  const inspectorButton = (page, name) => inspector(page).getByRole('button', { name });
  // The delete drawer opens from the asset's actions menu on the Archive page.
  const askDelete = async (page, filename = PHOTO.filename) => {
    await page.getByRole('button', { name: `Actions for ${filename}` }).click();
    await page.getByRole('menu', { name: `${filename} actions` }).getByRole('menuitem', { name: 'Delete' }).click();
  };
  const openers = {
    'Title & description': (page) => inspectorButton(page, 'Add title & description').click(),
    'Delete from this Archive': (page) => askDelete(page),
  };

  test('the caption drawer takes the focus, saves the normalised title and description, and hands the focus back', async () => {
    const { page, context, problems } = await open('/archive', { replies: { update_archive_asset_meta: { ok: true, value: null } } });
    await view(page, PHOTO.id);
    const opener = inspectorButton(page, 'Add title & description');
    await opener.focus();
    await page.keyboard.press('Enter');
    const drawer = page.getByRole('dialog', { name: 'Title & description' });
    await drawer.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('aria-label')), 'Package title');
    assert.equal(await drawer.getByLabel('Package title').inputValue(), PHOTO.title);
    assert.equal(await drawer.getByLabel('Package title').getAttribute('maxlength'), '80');
    assert.equal(await drawer.getByLabel('Package description').getAttribute('maxlength'), '280');
    await drawer.getByLabel('Package title').fill('  Steps   of the   court ');
    await drawer.getByLabel('Package description').fill('  Line one\r\nline two  ');
    const loads = await callCount(page, 'list_local_archive');
    // From the description, Tab reaches the save button, and once more wraps round to Close.
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Save on certificate');
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Close');
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Enter');
    await drawer.waitFor({ state: 'detached' });
    await notice(page).getByText('Title and description saved. They print on the certificate.').waitFor();
    assert.deepEqual((await calls(page, 'update_archive_asset_meta'))[0].args,
      { assetId: PHOTO.id, title: 'Steps of the court', description: 'Line one\nline two' });
    assert.ok(await callCount(page, 'list_local_archive') > loads, 'the catalogue was reloaded');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Add title & description');
    await finish(page, context, problems);
  });

  test('closing a drawer by Escape, Close or the scrim saves nothing, shows nothing and reloads nothing', async () => {
    const { page, context, problems } = await open('/archive');
    await view(page, PHOTO.id);
    const loads = await callCount(page, 'list_local_archive');
    const closeBy = {
      Escape: () => page.keyboard.press('Escape'),
      Close: (drawer) => drawer.getByRole('button', { name: 'Close' }).click(),
      scrim: () => page.mouse.click(10, 400),
    };
    for (const [name, close] of Object.entries(closeBy)) {
      for (const [heading, openDrawer] of Object.entries(openers)) {
        await openDrawer(page);
        const drawer = page.getByRole('dialog', { name: heading });
        await drawer.waitFor();
        await close(drawer);
        await drawer.waitFor({ state: 'detached' });
        assert.equal(await page.locator('.stage-notice').count(), 0, `${heading} closed by ${name}`);
      }
    }
    assert.equal(await callCount(page, 'list_local_archive'), loads);
    assert.equal(await callCount(page, 'update_archive_asset_meta'), 0);
    assert.equal(await callCount(page, 'delete_archive_asset'), 0);
    await finish(page, context, problems);
  });

  test('the delete drawer asks, deletes, clears the tags and says so; a failure shows the fixed sentence', async () => {
    const after = { ...CATALOGUE, assets: CATALOGUE.assets.filter((asset) => asset.id !== PHOTO.id) };
    const { page, context, problems } = await open('/archive', {
      replies: {
        delete_archive_asset: [{ ok: false, value: 'The package is not in this Archive.' }, { ok: true, value: null }],
        list_local_archive: [{ ok: true, value: CATALOGUE }, { ok: true, value: CATALOGUE }, { ok: true, value: after }],
        update_archive_tags: { ok: true, value: '{}' },
      },
    });
    await view(page, PHOTO.id);
    await askDelete(page);
    const drawer = page.getByRole('dialog', { name: 'Delete from this Archive' });
    assert.equal(await drawer.locator('p').textContent(),
      'Remove court-steps.jpg from this Archive? The local copy is deleted. The SHA-256 digest is not rewritten.');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), 'Close', 'the safe button has the focus');
    await drawer.getByRole('button', { name: 'Delete' }).click();
    await notice(page).getByText('The package could not be deleted.').waitFor();
    assert.equal(await notice(page).getAttribute('role'), 'alert', 'a failure is announced as an alert');
    assert.equal(await callCount(page, 'update_archive_tags'), 0);

    await askDelete(page);
    await drawer.getByRole('button', { name: 'Delete' }).click();
    await notice(page).getByText('Removed from this Archive.').waitFor();
    assert.equal(await notice(page).getAttribute('role'), 'status');
    assert.deepEqual((await calls(page, 'update_archive_tags'))[0].args, { assetId: PHOTO.id, tags: [], merge: false });
    await inspector(page).getByRole('heading', { name: 'Nothing selected' }).waitFor();
    await finish(page, context, problems);
  });

  test('the move drawer shows the storage, the progress of its own move only, and the moved notice', async () => {
    const moved = { ...CATALOGUE.archives[0], storagePath: '/media/ada/USB/Vault' };
    const { page, context, problems } = await open('/archive', {
      replies: { choose_archive_folder_for: [{ ok: true, value: moved, delayMs: 1500 }, { ok: true, value: null }] },
    });
    await page.getByRole('list', { name: 'Libraries' }).getByRole('link', { name: /Court/ }).click();
    await page.getByRole('group', { name: 'Court Archives' }).getByRole('link', { name: /May hearing/ }).click();
    // An Archive move the page did not start shows nowhere.
    await emitEvent(page, 'archive-move-progress', { archiveId: 'arc-may', name: 'May hearing', filename: 'x.jpg', step: 'copying', done: 0, total: 3 });
    await page.locator('.archive-tools').getByRole('button', { name: 'Move Archive' }).click();
    const drawer = page.getByRole('dialog', { name: 'Move May hearing' });
    await drawer.waitFor();
    assert.equal(await drawer.getByRole('status').count(), 0);
    const row = (term) => drawer.locator('.inspector-row', { has: page.locator('dt', { hasText: term }) }).locator('dd');
    assert.equal(await row('Storage').textContent(), 'This computer');
    await drawer.locator('dd', { hasText: '/home/ada/KestrelVault' }).waitFor();
    assert.equal(await drawer.getByRole('button', { name: 'Move back to this computer' }).count(), 0);

    await drawer.getByRole('button', { name: 'Choose a drive and move this Archive' }).click();
    const status = drawer.getByRole('status');
    assert.equal(await status.textContent(), 'Moving May hearing…');
    await emitEvent(page, 'archive-move-progress', { archiveId: 'arc-may', name: 'May hearing', filename: 'b.jpg', step: 'copying', done: 1, total: 3 });
    await status.getByText('Moving 2 of 3 · b.jpg').waitFor();
    assert.equal(await status.getAttribute('aria-busy'), 'true');
    assert.equal(await drawer.getByRole('button', { name: 'Close' }).isDisabled(), true);
    await page.keyboard.press('Escape');
    await page.mouse.click(10, 400);
    assert.equal(await drawer.count(), 1, 'a running move keeps its drawer open');
    await notice(page).getByText('Moved May hearing to /media/ada/USB/Vault. Every Kestreled package was copied, checked against its digest, and removed from the old folder.').waitFor();
    assert.equal(await status.count(), 0);

    // A cancelled folder dialog ends without notice or reload.
    await page.evaluate(() => window.__bridge.reply('choose_archive_folder_for', { ok: true, value: null }));
    const loads = await callCount(page, 'list_local_archive');
    const before = await notice(page).textContent();
    await drawer.getByRole('button', { name: 'Choose a drive and move this Archive' }).click();
    await page.waitForTimeout(200);
    assert.equal(await callCount(page, 'list_local_archive'), loads);
    assert.equal(await notice(page).textContent(), before);
    await finish(page, context, problems);
  });

  test('an Archive on a drive offers the way back; a failed move shows the fixed sentence as an alert', async () => {
    const { page, context, problems } = await open('/archive?archive=arc-usb', {
      replies: { set_archive_storage: { ok: false, value: 'No space left on device (os error 28)' } },
    });
    await page.getByRole('list', { name: 'Libraries' }).getByRole('link', { name: /Court/ }).click();
    await page.getByRole('group', { name: 'Court Archives' }).getByRole('link', { name: /On the stick/ }).click();
    await page.locator('.archive-tools').getByRole('button', { name: 'Move Archive' }).click();
    const drawer = page.getByRole('dialog', { name: 'Move On the stick' });
    const row = (term) => drawer.locator('.inspector-row', { has: page.locator('dt', { hasText: term }) }).locator('dd');
    assert.equal(await row('Storage').textContent(), 'USB');
    assert.equal(await row('Packages').textContent(), 'In “KestrelVault Archive” inside that directory');
    await drawer.getByRole('button', { name: 'Move back to this computer' }).click();
    await drawer.getByRole('alert').getByText('The Archive could not be moved.').waitFor();
    assert.deepEqual((await calls(page, 'set_archive_storage'))[0].args, { archiveId: 'arc-usb', locationId: null });
    await finish(page, context, problems);
  });
});

describe('kestrel-view', () => {
  test('it selects the asset; a player not ready yet says so; an unknown id does nothing', async () => {
    const { page, context, problems } = await open('/archive', {
      replies: { open_original_preview: { ok: true, value: 'data:audio/mp4;base64,AAAA', delayMs: 1500 } },
    });
    await view(page, 'no-such-asset');
    await page.waitForTimeout(300);
    assert.equal(await inspector(page).getByRole('heading', { name: 'Nothing selected' }).count(), 1);

    await view(page, AUDIO.id);
    await inspector(page).getByRole('heading', { name: 'memo.m4a' }).waitFor();
    await notice(page).getByText('Opening the Kestreled copy… press Play if it does not start.').waitFor();
    assert.equal(await callCount(page, 'open_sealed_file'), 0);
    // The asset move events of a move the page did not start are not shown.
    await emitEvent(page, 'asset-move-progress', { assetId: AUDIO.id, filename: 'memo.m4a', step: 'copying', copied: 1, total: 2 });
    await inspector(page).locator('audio#inspector-player').waitFor();
    assert.equal(await inspector(page).getByRole('status').count(), 0);
    await finish(page, context, problems);
  });
});
