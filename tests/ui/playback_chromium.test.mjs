// The local player with Debian's Chromium as a real client: a WebM made by ffmpeg is registered with
// the player (by kv_playback_server), a page's <video> loads its metadata, seeks to the middle with
// ranged requests answered 206, and plays on. Run with `node --test` (playback_chromium_test.sh).
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';

const SERVER = process.env.KV_PLAYBACK_SERVER;
const UI = process.env.KV_UI_DIR;
if (!SERVER || !UI) throw new Error('KV_PLAYBACK_SERVER and KV_UI_DIR must name the player tool and the pages folder');
const { chromium } = createRequire(join(UI, 'package.json'))('playwright-core');

const SECONDS = 20;
let folder;
let server;
let browser;
let clipUrl;

before(async () => {
  folder = mkdtempSync(join(tmpdir(), 'kv-playback-'));
  const clip = join(folder, 'clip.webm');
  // Twenty seconds of VP8 noise at 16 Mbit/s (about 30 MB), a key frame every second: large enough
  // that a seek to the middle needs bytes the first request has not brought yet.
  const made = spawnSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-threads', '2', '-f', 'lavfi',
    '-i', `nullsrc=s=320x240:r=25:d=${SECONDS},geq=lum='random(1)*255':cb=128:cr=128`, '-c:v', 'libvpx',
    '-threads', '2', '-b:v', '16M', '-minrate', '16M', '-maxrate', '16M', '-deadline', 'realtime',
    '-cpu-used', '8', '-g', '25', clip]);
  assert.equal(made.status, 0, String(made.stderr));
  server = spawn(SERVER, [clip], { stdio: ['pipe', 'pipe', 'inherit'] });
  clipUrl = await new Promise((resolve, reject) => {
    server.stdout.once('data', (chunk) => resolve(String(chunk).trim()));
    server.once('error', reject);
  });
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--autoplay-policy=no-user-gesture-required'],
  });
});

after(async () => {
  await browser?.close();
  server?.stdin.end();
  server?.kill();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

test('a registered WebM loads, seeks to the middle through 206 answers and plays on', async () => {
  const page = await browser.newPage();
  const answers = [];
  page.on('response', (response) => {
    if (response.url() === clipUrl) {
      answers.push({ status: response.status(), range: response.request().headers().range ?? null,
        contentRange: response.headers()['content-range'] ?? null });
    }
  });
  await page.setContent(`<video muted preload="metadata" src="${clipUrl}"></video>`);
  const video = page.locator('video');

  const duration = await video.evaluate((v) => new Promise((resolve, reject) => {
    if (v.readyState >= 1) return resolve(v.duration);
    v.addEventListener('loadedmetadata', () => resolve(v.duration), { once: true });
    v.addEventListener('error', () => reject(new Error(`media error ${v.error?.code} ${v.error?.message}`)), { once: true });
  }));
  assert.ok(Math.abs(duration - SECONDS) < 0.5, `duration ${duration}`);

  const seenBefore = answers.length;
  const landed = await video.evaluate((v) => new Promise((resolve) => {
    v.addEventListener('seeked', () => resolve(v.currentTime), { once: true });
    v.currentTime = v.duration / 2;
  }));
  assert.ok(Math.abs(landed - SECONDS / 2) < 0.6, `seeked to ${landed}`);

  await video.evaluate((v) => v.play());
  await page.waitForFunction((from) => document.querySelector('video').currentTime > from + 0.5, landed, { timeout: 15000 });

  assert.ok(answers.length > 0, 'the player was never asked');
  for (const answer of answers) {
    assert.equal(answer.status, 206, JSON.stringify(answers));
    assert.match(answer.contentRange, /^bytes \d+-\d+\/\d+$/);
  }
  // With only the metadata preloaded, the seek must fetch from the middle of the file.
  const fromTheMiddle = answers.slice(seenBefore).some((answer) => {
    const [, start, size] = answer.contentRange.match(/^bytes (\d+)-\d+\/(\d+)$/).map(Number);
    return start > size * 0.35 && start < size * 0.65;
  });
  assert.ok(fromTheMiddle, `no ranged answer from the middle after the seek: ${JSON.stringify(answers)}`);
  await page.close();
});
