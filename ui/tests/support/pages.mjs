// What the page tests share: a site server, Chromium, a scripted stand-in for the shell's end of the
// command channel, and a check that a screenshot shows more than an empty page.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

export const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Safari/605.1.15';
export const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15 (KHTML, like Gecko) Safari/605.1.15';

const INTERNALS = process.env.KV_PAGE_INTERNALS;

// Starts a site server binary; resolves with {origin, stop}.
export async function startSiteServer(binary) {
  if (!binary || !INTERNALS) {
    throw new Error('the site server and KV_PAGE_INTERNALS (the internals script) must be named');
  }
  const server = spawn(binary, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    server.stdout.once('data', (chunk) => resolve(Number(String(chunk).trim())));
    server.once('error', reject);
  });
  return {
    origin: `http://127.0.0.1:${port}`,
    stop: () => {
      server.stdin.end();
      server.kill();
    },
  };
}

export function launchChromium() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
}

// The shell's end of the channel, scripted: each command answers from `replies` (an answer, or a list
// of answers used in turn, the last one repeating): {ok, value, delayMs, hold}. Unknown commands fail as
// the frame fails them. window.__bridge.reply(cmd, answer) changes a script; an answer with `hold` waits
// until window.__bridge.release(cmd) sends the oldest held answer of `cmd`; window.__calls logs every call.
function scriptedShell(initial) {
  const replies = { ...initial };
  const used = {};
  const held = {};
  window.__calls = [];
  window.__bridge = {
    reply: (cmd, answer) => {
      replies[cmd] = answer;
      used[cmd] = 0;
    },
    release: (cmd) => {
      const send = held[cmd]?.shift();
      if (send) send();
      return Boolean(send);
    },
    heldCount: (cmd) => held[cmd]?.length ?? 0,
  };
  const next = (cmd) => {
    const script = replies[cmd];
    if (!Array.isArray(script)) return script;
    const index = Math.min(used[cmd] ?? 0, script.length - 1);
    used[cmd] = (used[cmd] ?? 0) + 1;
    return script[index];
  };
  document.addEventListener('kestrel:call', (event) => {
    const call = JSON.parse(event.detail);
    window.__calls.push(call);
    const answer = next(call.cmd) ?? { ok: false, value: `Command ${call.cmd} not found` };
    const send = () => {
      const reply = JSON.stringify({ id: call.id, ok: answer.ok, value: answer.value });
      document.dispatchEvent(new CustomEvent('kestrel:reply', { detail: reply }));
    };
    if (answer.hold) {
      (held[call.cmd] ??= []).push(send);
      return;
    }
    // The real timer, so that a test's fake page clock does not hold the answers back.
    (window.__realSetTimeout ?? setTimeout)(send, answer.delayMs ?? 0);
  });
}

function keepRealTimer() {
  window.__realSetTimeout = window.setTimeout.bind(window);
}

export const BASE_REPLIES = {
  'plugin:app|version': { ok: true, value: '0.1.7' },
  'plugin:event|listen': { ok: true, value: null },
  'plugin:event|unlisten': { ok: true, value: null },
};

// A new browser context with the shell's internals and the scripted shell; `storage` is put into local
// storage before the first page script runs; `init` is more init scripts (functions with an argument);
// `viewport` the window's size.
export async function openContext(browser, { userAgent = LINUX_UA, replies = {}, storage = null, init = [],
  ignoreHTTPSErrors = false, viewport = { width: 1280, height: 800 } } = {}) {
  const context = await browser.newContext({ userAgent, ignoreHTTPSErrors, viewport });
  await context.addInitScript(keepRealTimer);
  await context.addInitScript({ content: readFileSync(INTERNALS, 'utf8') });
  await context.addInitScript(scriptedShell, { ...BASE_REPLIES, ...replies });
  if (storage) {
    await context.addInitScript((items) => {
      if (sessionStorage.getItem('__kv_seeded')) return;
      sessionStorage.setItem('__kv_seeded', '1');
      for (const [key, value] of Object.entries(items)) localStorage.setItem(key, value);
    }, storage);
  }
  for (const [script, argument] of init) await context.addInitScript(script, argument);
  return context;
}

export async function watchProblems(page) {
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text());
  });
  return problems;
}

export function calls(page, name) {
  return page.evaluate((wanted) => window.__calls.filter((call) => !wanted || call.cmd === wanted), name ?? null);
}

// The number of distinct colours in a screenshot, counted by drawing it on a canvas in a blank page of
// `browser` (an empty page has one or two; a drawn page has many).
export async function screenshotColours(browser, png) {
  const page = await browser.newPage();
  try {
    return await page.evaluate(async (dataUrl) => {
      const image = new Image();
      image.src = dataUrl;
      await image.decode();
      const canvas = document.createElement('canvas');
      canvas.width = image.width;
      canvas.height = image.height;
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      const { data } = context.getImageData(0, 0, canvas.width, canvas.height);
      const colours = new Set();
      for (let i = 0; i < data.length; i += 4) colours.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
      return colours.size;
    }, `data:image/png;base64,${png.toString('base64')}`);
  } finally {
    await page.close();
  }
}

// Ends a flow: the page's screenshot must show a drawn page, not an empty one.
export async function assertDrawn(browser, page, assert) {
  const colours = await screenshotColours(browser, await page.screenshot());
  assert.ok(colours > 20, `the screenshot shows a drawn page (${colours} colours)`);
}

// Sends the back-end event `name` with `payload` to the page, as the shell does.
export function emitEvent(page, name, payload) {
  return page.evaluate(([event, data]) => {
    document.dispatchEvent(new CustomEvent('kestrel:event', { detail: JSON.stringify({ event, payload: data }) }));
  }, [name, payload]);
}

// The number of calls of command `name` so far.
export async function callCount(page, name) {
  return (await calls(page, name)).length;
}

// Registers the suite's hooks for the shipped site: its server and Chromium start before the tests and
// stop after them. Returns the handle whose `site` and `browser` are set once they run.
export function shippedPages() {
  const handle = { site: null, browser: null };
  before(async () => {
    handle.site = await startSiteServer(process.env.KV_SITE_SERVER);
    handle.browser = await launchChromium();
  });
  after(async () => {
    await handle.browser?.close();
    handle.site?.stop();
  });
  return handle;
}
