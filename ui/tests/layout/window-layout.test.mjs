// The window holds together at 1280×800 and 1920×1080 with 200 sealed files and 13 tags: only the panes
// scroll, never the frame; menus, drawers and the palette lie inside the window with every item
// clickable; the grid shows two full rows; each page's actions are visible without scrolling a list.
// Everything is judged from element boxes in Debian's Chromium over the shipped site, with a scripted
// shell answering the commands. A screenshot of each page at each size is kept in KV_LAYOUT_SHOTS.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { openContext, shippedPages, watchProblems } from '../support/pages.mjs';
import { FRAME_REPLIES } from '../support/frame-catalogue.mjs';
import { SEEDED_ASSETS, SEEDED_CATALOGUE, SEEDED_TAGS_TEXT } from '../support/seeded-catalogue.mjs';

const SIZES = [{ width: 1280, height: 800 }, { width: 1920, height: 1080 }];
const SHOTS = process.env.KV_LAYOUT_SHOTS || mkdtempSync(join(tmpdir(), 'kv-layout-shots-'));
mkdirSync(SHOTS, { recursive: true });

const SIGNER = `0x${'5e'.repeat(20)}`;
const LONG_FOLDER = '/home/ada-lovelace-byron/Documents/Kestrel certificates for the county court hearing in May 2024';
const FIRST = SEEDED_ASSETS[0];
// Frames of the previews only: a data: preview in a frame is refused by the policy, as it should be.
const FRAME_REFUSALS = /Refused to frame|Framing '[^']*' violates[^\n]*frame-src/;

const REPLIES = {
  ...FRAME_REPLIES,
  list_local_archive: { ok: true, value: SEEDED_CATALOGUE },
  read_archive_tags: { ok: true, value: SEEDED_TAGS_TEXT },
  // No key until the first signed proof makes one.
  signing_key_status: [{ ok: true, value: null }, { ok: true, value: { address: SIGNER, store: 'credentialManager' } }],
  export_kvxproof: {
    ok: true,
    value: { path: `${LONG_FOLDER}/${FIRST.filename}.kvxproof`, unlockKey: 'k3y-Zm9vYmFyYmF6cXV4-Zm9vYmFyYmF6cXV4-Zm9vYmFy',
      link: '/open/#key=k3y-Zm9vYmFyYmF6cXV4-Zm9vYmFyYmF6cXV4-Zm9vYmFy', mediaSha256: FIRST.sha256,
      opensInBrowser: true, ownerAddress: SIGNER, keyNotePath: null },
  },
  save_cover_sheet: { ok: true, value: `${LONG_FOLDER}/cover-sheet.pdf` },
  save_certificate_pdf: { ok: true, value: `${LONG_FOLDER}/${FIRST.filename} certificate.pdf` },
};

const pages = shippedPages();

async function open(path, size, { frame = true } = {}) {
  const context = await openContext(pages.browser, { viewport: size, replies: REPLIES });
  const page = await context.newPage();
  const problems = await watchProblems(page);
  await page.goto(`${pages.site.origin}${path}`);
  if (frame) {
    await page.waitForSelector('.app-frame');
    await page.waitForFunction(() => window.__calls.filter((call) => call.cmd === 'list_local_archive').length >= 2);
  }
  await settle(page);
  return {
    page,
    async close() {
      assert.deepEqual(problems.filter((text) => !FRAME_REFUSALS.test(text)), []);
      await context.close();
    },
  };
}

// Two animation frames: layout, scroll and paint of the last change are done.
const settle = (page) => page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));

const shot = (page, name, size) => page.screenshot({ path: join(SHOTS, `${name}-${size.width}x${size.height}.png`) });

// The frame's boxes, and the outer boxes that moved or could be moved by a script or by focus.
function frameState() {
  const box = (selector) => {
    const element = document.querySelector(selector);
    if (!element) return null;
    const r = element.getBoundingClientRect();
    return [r.left, r.top, r.right, r.bottom].map(Math.round);
  };
  const outer = [document.scrollingElement, document.body, document.getElementById('root'),
    ...document.querySelectorAll('.app-frame, .frame-main, .frame-body')];
  const name = (element) => element.className || element.id || element.tagName;
  const scrollable = outer.filter((element) => {
    const { scrollTop, scrollLeft } = element;
    element.scrollTop = scrollTop + 60;
    element.scrollLeft = scrollLeft + 60;
    const moved = element.scrollTop !== scrollTop || element.scrollLeft !== scrollLeft;
    element.scrollTop = scrollTop;
    element.scrollLeft = scrollLeft;
    return moved;
  }).map(name);
  const scrolled = outer.filter((element) => element.scrollTop || element.scrollLeft).map(name);
  return { rail: box('.frame-rail'), bar: box('.frame-bar'), inspector: box('.frame-inspector'), scrolled, scrollable };
}

// The rail, the command bar and the inspector fill the window's edges and stay where they were.
async function assertFrameHeld(page, size, held, when) {
  const state = await page.evaluate(frameState);
  assert.deepEqual(state.scrolled, [], `${when}: nothing around the panes is scrolled`);
  assert.deepEqual(state.scrollable, [], `${when}: nothing around the panes can be scrolled`);
  assert.deepEqual([state.rail[0], state.rail[1], state.rail[3]], [0, 0, size.height], `${when}: the rail spans the window`);
  assert.deepEqual([state.bar[1], state.bar[2]], [0, size.width], `${when}: the command bar is at the top`);
  assert.deepEqual([state.inspector[2], state.inspector[3]], [size.width, size.height], `${when}: the inspector reaches the corner`);
  if (held) assert.deepEqual(state, held, `${when}: the frame stays where it was`);
  return state;
}

// Scrolls each pane to its end with the wheel (and once more, which a pane at its end hands on).
async function scrollPanesToEnd(page, selectors) {
  for (const selector of selectors) {
    const pane = page.locator(selector).first();
    if (await pane.count() === 0) continue;
    const box = await pane.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + Math.min(box.height / 2, 200));
    await page.mouse.wheel(0, 200000);
    await page.waitForFunction((s) => {
      const element = document.querySelector(s);
      return element.scrollTop + element.clientHeight >= element.scrollHeight - 1;
    }, selector);
    await page.mouse.wheel(0, 2000);
    await settle(page);
  }
}

// Each element lies inside the window, and a click at its centre lands on it.
async function assertClickable(locator, size, what) {
  const misses = await locator.evaluateAll((elements, { width, height }) => elements.map((element) => {
    const r = element.getBoundingClientRect();
    const x = r.left + r.width / 2;
    const y = r.top + r.height / 2;
    const inside = r.left >= 0 && r.top >= 0 && r.right <= width && r.bottom <= height && r.width > 0;
    const hit = document.elementFromPoint(x, y);
    return inside && hit && (hit === element || element.contains(hit)) ? null : `${element.textContent.trim()} at ${[r.left, r.top, r.right, r.bottom].map(Math.round)}`;
  }).filter(Boolean), size);
  assert.ok((await locator.count()) > 0, `${what}: there is something to click`);
  assert.deepEqual(misses, [], `${what}: every item is inside the window and takes the click`);
}

// Nothing in the element runs past its right edge.
async function assertNoSideways(locator, what) {
  const [scrollWidth, clientWidth] = await locator.evaluate((element) => [element.scrollWidth, element.clientWidth]);
  assert.ok(scrollWidth <= clientWidth, `${what}: ${scrollWidth} px of content in ${clientWidth} px`);
}

// The full rows of tiles the asset area shows, within the window.
const fullRows = (page, height) => page.evaluate((windowHeight) => {
  const area = document.querySelector('.asset-area').getBoundingClientRect();
  return [...document.querySelectorAll('.asset-row-tiles')].filter((row) => {
    const r = row.getBoundingClientRect();
    return r.top >= area.top - 1 && r.bottom <= Math.min(area.bottom, windowHeight) + 1;
  }).length;
}, height);

const PANES = ['.frame-rail', '.asset-area', '.frame-stage', '.frame-inspector'];

for (const size of SIZES) {
  const at = `${size.width}×${size.height}`;

  describe(`the Archive page at ${at}`, () => {
    test('only the panes scroll; the grid shows two full rows in one scroll area; a sort starts at the top', async () => {
      const { page, close } = await open('/archive?archive=arc-may', size);
      await page.locator('.asset-row-tiles').first().waitFor();
      await shot(page, 'archive', size);
      const held = await assertFrameHeld(page, size, null, 'opened');
      assert.ok(await fullRows(page, size.height) >= 2, `at least two full rows of tiles (${await fullRows(page, size.height)})`);
      const stage = await page.locator('.frame-stage').evaluate((element) => element.scrollHeight - element.clientHeight);
      assert.ok(stage <= 0, `the files have one scroll area, not the stage around it too (${stage} px more)`);
      await assertClickable(page.getByRole('button', { name: 'Choose a file' }), size, 'the drop strip');
      await assertClickable(page.getByRole('group', { name: 'Sort' }).getByRole('button'), size, 'the sort');

      // Every tile's line shows its whole status label.
      const cut = await page.locator('.asset-row-tiles .asset-meta').evaluateAll((lines) => lines.filter((line) => {
        const walker = document.createTreeWalker(line, NodeFilter.SHOW_TEXT);
        let last = null;
        while (walker.nextNode()) if (walker.currentNode.textContent.length) last = walker.currentNode;
        const range = document.createRange();
        range.setStart(last, last.textContent.length - 1);
        range.setEnd(last, last.textContent.length);
        return range.getBoundingClientRect().right > line.getBoundingClientRect().right + 0.5;
      }).map((line) => line.textContent));
      assert.deepEqual(cut, [], 'no tile line is cut');

      await scrollPanesToEnd(page, PANES);
      await assertFrameHeld(page, size, held, 'every pane scrolled to its end');

      for (const [group, choice] of [['Sort', 'Oldest'], ['Archive view', 'Timeline'], ['Sort', 'Name']]) {
        await page.locator('.asset-area').evaluate((element) => { element.scrollTop = 3000; });
        await page.getByRole('group', { name: group }).getByRole('button', { name: choice }).click();
        await settle(page);
        assert.equal(await page.locator('.asset-area').evaluate((element) => element.scrollTop), 0, `${choice} starts at the top`);
      }
      await assertFrameHeld(page, size, held, 'after the sorts');
      await close();
    });

    test('the actions menu opens inside the window above the panes, every item reachable by mouse and keyboard', async () => {
      const { page, close } = await open('/archive?archive=arc-may', size);
      await page.locator('.asset-row-tiles').first().waitFor();
      const held = await assertFrameHeld(page, size, null, 'opened');
      // The last tile of the lowest row in view: the menu must turn up and left to fit.
      const lowest = await page.evaluate((height) => {
        const area = document.querySelector('.asset-area').getBoundingClientRect();
        const rows = [...document.querySelectorAll('.asset-row-tiles')]
          .filter((row) => row.getBoundingClientRect().bottom <= Math.min(area.bottom, height));
        const tiles = rows.at(-1).querySelectorAll('.asset-tile');
        return tiles[tiles.length - 1].querySelector('[aria-haspopup="menu"]').getAttribute('aria-label');
      }, size.height);
      await page.getByRole('button', { name: lowest }).click();
      const menu = page.getByRole('menu');
      await menu.waitFor();
      await menu.getByRole('menuitem', { name: 'Move to Archive' }).click();
      await menu.getByRole('group', { name: 'Move to Archive' }).waitFor();
      await settle(page);
      await shot(page, 'archive-menu', size);
      await assertClickable(menu.getByRole('menuitem'), size, 'the actions menu');
      await assertFrameHeld(page, size, held, 'menu open');

      // The keyboard walks every enabled item from the first to Delete.
      const enabled = await menu.locator('[role="menuitem"]:not(:disabled)').allTextContents();
      await page.keyboard.press('Home');
      const reached = [];
      for (let i = 0; i < enabled.length; i += 1) {
        reached.push(await page.evaluate(() => document.activeElement.textContent));
        await page.keyboard.press('ArrowDown');
      }
      assert.deepEqual(reached, enabled);
      await page.keyboard.press('End');
      assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Delete');
      await page.keyboard.press('Enter');
      const drawer = page.getByRole('dialog');
      await drawer.waitFor();
      await settle(page);
      await assertClickable(drawer.getByRole('button'), size, 'the delete drawer');
      await assertFrameHeld(page, size, held, 'delete drawer open');
      await page.keyboard.press('Escape');
      await drawer.waitFor({ state: 'detached' });
      await close();
    });

    test('drawers and the palette lie inside the window over the panes', async () => {
      const { page, close } = await open('/archive?archive=arc-may', size);
      await page.locator('.asset-row-tiles').first().waitFor();
      await page.locator('.asset-area').evaluate((element) => { element.scrollTop = 600; });
      const held = await assertFrameHeld(page, size, null, 'opened');
      const openers = [
        ['caption', async () => {
          // A tile in view, so that the click itself scrolls nothing.
          const inView = await page.evaluate(() => {
            const area = document.querySelector('.asset-area').getBoundingClientRect();
            const tile = [...document.querySelectorAll('.asset-tile')].find((element) => element.getBoundingClientRect().top >= area.top);
            return tile.querySelector('[aria-haspopup="menu"]').getAttribute('aria-label');
          });
          await page.getByRole('button', { name: inView }).click();
          await page.getByRole('menuitem', { name: 'Add title & description' }).click();
        }],
        ['move', () => page.getByRole('group', { name: 'Sort' }).locator('xpath=..').getByRole('button', { name: 'Move Archive' }).click()],
        ['palette', () => page.keyboard.press('Control+k')],
      ];
      for (const [name, openIt] of openers) {
        await openIt();
        const dialog = page.getByRole('dialog');
        await dialog.waitFor();
        await settle(page);
        await shot(page, `archive-${name}`, size);
        const controls = name === 'palette' ? dialog.getByRole('option') : dialog.locator('button:not(:disabled), input, textarea');
        await assertClickable(controls, size, `the ${name} dialog`);
        // Over the stage's scroll bar too: a press at the grid's right edge lands on the overlay.
        const onBar = await page.evaluate(() => {
          const area = document.querySelector('.asset-area').getBoundingClientRect();
          const hit = document.elementFromPoint(area.right - 3, area.top + area.height / 2);
          return Boolean(hit?.closest('.sheet-backdrop, .palette-scrim'));
        });
        assert.ok(onBar, `the ${name} overlay covers the stage's scroll bar`);
        await assertFrameHeld(page, size, held, `${name} open`);
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });
        assert.equal(await page.locator('.asset-area').evaluate((element) => element.scrollTop), 600,
          `the files are where they were after the ${name} dialog`);
      }
      await close();
    });

    test('the inspector: Send proof fits its pane, the build label covers nothing, the rail learns the new key', async () => {
      const { page, close } = await open('/archive?archive=arc-may', size);
      await page.locator('.asset-row-tiles').first().waitFor();
      const keyLine = page.locator('.account-key .account-line');
      await keyLine.getByText('No signing key yet', { exact: false }).waitFor();
      await page.locator('.asset-row-tiles .asset-select').first().click();
      const held = await assertFrameHeld(page, size, null, 'selected');
      const description = page.getByLabel('Send Proof description');
      const [label, box] = await Promise.all([
        page.locator('.send-proof label', { has: description }).getByText('Description', { exact: true }).boundingBox(),
        description.boundingBox(),
      ]);
      assert.ok(label.y + label.height <= box.y + 1, 'the Description label stands above its box');

      await page.getByRole('button', { name: 'Send proof' }).click();
      await page.locator('.send-result').getByText('Cover sheet saved', { exact: false }).waitFor();
      await keyLine.getByText(`${SIGNER.slice(0, 8)}…${SIGNER.slice(-4)}`, { exact: false }).waitFor();
      await scrollPanesToEnd(page, ['.frame-inspector']);
      await shot(page, 'archive-inspector', size);
      await assertNoSideways(page.locator('.frame-inspector'), 'the inspector after Send proof');
      const covered = await page.evaluate(() => {
        const label = document.querySelector('.build-label').getBoundingClientRect();
        return [...document.querySelectorAll('.frame-inspector *')].filter((element) => {
          const r = element.getBoundingClientRect();
          return r.width > 0 && r.height > 0 && element.childElementCount === 0 &&
            r.left < label.right && r.right > label.left && r.top < label.bottom && r.bottom > label.top;
        }).map((element) => element.textContent);
      });
      assert.deepEqual(covered, [], 'the build label covers nothing in the inspector');
      await assertFrameHeld(page, size, held, 'inspector scrolled to its end');
      await close();
    });

    test('an unknown collection shows the Unshelved guide', async () => {
      const { page, close } = await open('/archive?collection=nope', size);
      const inspector = page.getByRole('complementary', { name: 'Inspector' });
      await inspector.locator('.inspector-guide').waitFor();
      await shot(page, 'unshelved', size);
      assert.deepEqual(await inspector.locator('.inspector-guide .overline, .inspector-guide h3').allTextContents(), ['Library', 'Unshelved']);
      await close();
    });

    test('the library view and its Archive editor', async () => {
      const { page, close } = await open('/archive?library=lib-court', size);
      await page.getByRole('button', { name: 'Rename' }).first().waitFor();
      await shot(page, 'library', size);
      await page.getByRole('button', { name: 'Rename' }).first().click();
      await editorFits(page, size, 'archive-editor');
      await close();
    });
  });

  describe(`the studios at ${at}`, () => {
    test('Certificate Studio: Save Certificate in view beside a long list; the saved path wraps', async () => {
      const { page, close } = await open(`/certificate-studio?asset=${FIRST.id}`, size);
      await page.locator('.sheet-assets button').first().waitFor();
      const held = await assertFrameHeld(page, size, null, 'opened');
      const save = page.getByRole('button', { name: 'Save Certificate' });
      await assertClickable(save, size, 'Save Certificate');
      await scrollPanesToEnd(page, ['.sheet-assets', '.frame-inspector', '.frame-stage', '.frame-rail']);
      await assertClickable(save, size, 'Save Certificate after the list scrolled');
      await save.click();
      const saved = page.locator('.frame-inspector .notice').getByText('Certificate saved to', { exact: false });
      await saved.waitFor();
      await settle(page);
      await shot(page, 'certificate', size);
      await assertNoSideways(page.locator('.frame-inspector'), 'the inspector with the saved path');
      await assertFrameHeld(page, size, held, 'saved');
      await close();
    });

    test('Proof Studio: the comparison and Open proof actions in view beside a long list', async () => {
      const { page, close } = await open(`/proof-studio?archive=arc-may&asset=${FIRST.id}`, size);
      await page.locator('.proof-bases button').first().waitFor();
      const held = await assertFrameHeld(page, size, null, 'opened');
      await shot(page, 'proof', size);
      const actions = page.getByRole('button', { name: /^(Choose a suspect file|Choose a \.kvxproof file|Open and check)$/ });
      assert.equal(await actions.count(), 3);
      await assertClickable(actions, size, 'the Proof Studio actions');
      await scrollPanesToEnd(page, ['.proof-bases', '.frame-stage', '.frame-rail', '.frame-inspector']);
      await assertFrameHeld(page, size, held, 'every pane scrolled to its end');
      await close();
    });
  });

  describe(`the home page at ${at}`, () => {
    test('it scrolls to its end; the menu and the library editor fit the window', async () => {
      const { page, close } = await open('/home', size, { frame: false });
      await page.locator('.cabinet').first().waitFor();
      await shot(page, 'home', size);
      await page.getByRole('button', { name: /Menu/ }).click();
      await assertClickable(page.locator('.menu-list a, .menu-list button'), size, 'the home menu');
      await page.keyboard.press('Escape');
      const closing = page.getByText('Preserve the original.', { exact: false });
      await page.mouse.move(size.width / 2, size.height / 2);
      await page.mouse.wheel(0, 20000);
      await page.waitForFunction(() => {
        const line = [...document.querySelectorAll('p')].find((p) => p.textContent.startsWith('Preserve the original.'));
        return line && line.getBoundingClientRect().bottom <= window.innerHeight;
      });
      assert.ok(await closing.isVisible());
      await page.getByRole('button', { name: 'Edit' }).first().click();
      await editorFits(page, size, 'home-editor');
      await close();
    });
  });
}

// The library editor's sheet: every field inside it, nothing wider; focusing a field moves nothing sideways.
async function editorFits(page, size, name) {
  const sheet = page.getByRole('dialog');
  await sheet.waitFor();
  await sheet.getByRole('button', { name: 'Add field' }).click();
  await sheet.getByLabel('Field value').last().focus();
  await settle(page);
  await shot(page, name, size);
  await assertNoSideways(sheet, 'the editor sheet');
  assert.equal(await sheet.evaluate((element) => element.scrollLeft), 0, 'the sheet has not moved sideways');
  const sheetBox = await sheet.boundingBox();
  const outside = await sheet.locator('input, textarea, button').evaluateAll((elements, right) => elements
    .filter((element) => element.getBoundingClientRect().right > right + 0.5)
    .map((element) => element.getAttribute('aria-label') || element.textContent), sheetBox.x + sheetBox.width);
  assert.deepEqual(outside, [], 'every control lies inside the sheet');
  await assertClickable(sheet.getByRole('button', { name: /^(Save|Close|Add field)$/ }), size, 'the editor buttons');
}
