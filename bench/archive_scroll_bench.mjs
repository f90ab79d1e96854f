// The Archive page's asset area in Chromium over the shipped site: "/archive" with 20,000 assets against
// 200. Both must draw the same number of tiles at the same scroll position, and a scroll frame (the main
// thread's work from one scroll step to the drawn frame, read from the browser's own task counters) may
// cost at most twice as much with 20,000 as with 200. Prints both and exits 1 when either misses.
// Run with KV_SITE_SERVER (the built kv_site_server) and KV_PAGE_INTERNALS (src/app/page_internals.js) set:
// `make bench` sets them.
import { launchChromium, openContext, startSiteServer } from '../ui/tests/support/pages.mjs';

const TARGET_RATIO = 2;
const SMALL = 200;
const LARGE = 20_000;
const STEPS = 40;
const STEP_PX = 240;
const START_PX = 1200;
const KINDS = ['image', 'video', 'audio', 'pdf', 'document'];
const PIXEL_PNG =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

// A deterministic catalogue of `size` assets in 4 Archives, spread over two years.
function catalogue(size) {
  const collections = Array.from({ length: 4 }, (_, i) => ({ id: `col-${i}`, name: `Collection ${i}`, libraryId: 'lib-0', fields: [] }));
  const archives = collections.map((c, i) => ({ id: `arc-${i}`, name: `Archive ${i}`, collectionId: c.id, fields: [] }));
  const assets = Array.from({ length: size }, (_, i) => ({
    id: `asset-${String(i).padStart(6, '0')}`,
    filename: `file-${String(i).padStart(6, '0')}.jpg`,
    sha256: i.toString(16).padStart(64, '0'),
    mediaKind: KINDS[i % 5],
    durationSeconds: i % 5 === 1 ? 65 : undefined,
    byteSize: 2048 + i,
    thumbnailDataUrl: PIXEL_PNG,
    collectionId: `col-${i % 4}`,
    archiveId: `arc-${i % 4}`,
    sealedAt: new Date(Date.UTC(2023, 0, 1) + (i % 730) * 86_400_000 + i * 1000).toISOString(),
  }));
  return { version: 2, libraries: [{ id: 'lib-0', name: 'Library', fields: [] }], collections, archives, assets };
}

function replies(size) {
  return {
    list_local_archive: { ok: true, value: catalogue(size) },
    refresh_video_posters: { ok: true, value: 0 },
    read_archive_tags: { ok: true, value: '{}' },
    archive_location: { ok: true, value: '/home/ada/KestrelVault' },
  };
}

// Scrolls the area step by step, each step waiting for the frame it causes; the main thread's task time
// per step, in ms.
async function scrollFrameMs(page, session) {
  await page.evaluate((top) => { document.querySelector('.asset-area').scrollTop = top; }, START_PX);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const taskSeconds = async () => (await session.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  const before = await taskSeconds();
  await page.evaluate(async ({ steps, step }) => {
    const area = document.querySelector('.asset-area');
    for (let i = 0; i < steps; i += 1) {
      area.scrollTop += step;
      await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
    }
  }, { steps: STEPS, step: STEP_PX });
  return ((await taskSeconds()) - before) * 1000 / STEPS;
}

async function measure(browser, site, size) {
  const context = await openContext(browser, { replies: replies(size) });
  const page = await context.newPage();
  await page.setViewportSize({ width: 1440, height: 900 });
  await page.goto(`${site.origin}/archive`);
  await page.waitForFunction(() => window.__calls.filter((call) => call.cmd === 'list_local_archive').length >= 2);
  // Sorted by name the rows are plain tile rows whatever the dates, so both sizes lay the same rows at the top.
  await page.getByRole('button', { name: 'Name', exact: true }).click();
  await page.waitForSelector('.asset-select');
  const session = await context.newCDPSession(page);
  await session.send('Performance.enable');
  await scrollFrameMs(page, session);
  let best = Infinity;
  for (let round = 0; round < 3; round += 1) best = Math.min(best, await scrollFrameMs(page, session));
  await page.evaluate((top) => { document.querySelector('.asset-area').scrollTop = top; }, START_PX);
  await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
  const tiles = await page.locator('.asset-select').count();
  await context.close();
  return { tiles, frameMs: best };
}

const site = await startSiteServer(process.env.KV_SITE_SERVER);
const browser = await launchChromium();
let status = 0;
try {
  const small = await measure(browser, site, SMALL);
  const large = await measure(browser, site, LARGE);
  const ratio = large.frameMs / small.frameMs;
  const sameTiles = small.tiles === large.tiles;
  console.log(`archive scroll: drawn tiles ${SMALL} assets ${small.tiles}, ${LARGE} assets ${large.tiles} (target equal) ${sameTiles ? 'ok' : 'MISSED'}`);
  console.log(`archive scroll: one frame ${SMALL} assets ${small.frameMs.toFixed(3)} ms, ${LARGE} assets ${large.frameMs.toFixed(3)} ms, ratio ${ratio.toFixed(2)} (target at most ${TARGET_RATIO}) ${ratio <= TARGET_RATIO ? 'ok' : 'MISSED'}`);
  if (!sameTiles || ratio > TARGET_RATIO) status = 1;
} finally {
  await browser.close();
  site.stop();
}
process.exit(status);
