// Page tests in Debian's Chromium: the embedded site served by kv_site_server (same lookup order and
// policy header as the window), with the shell's real internals script and a stand-in for the shell's
// end of the channel. Run with `node --test`.
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const SERVER = process.env.KV_SITE_SERVER;
const INTERNALS = process.env.KV_PAGE_INTERNALS;
const WINDOWS_UA = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/605.1.15 (KHTML, like Gecko) Safari/605.1.15';
const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Safari/605.1.15';

if (!SERVER || !INTERNALS) {
  throw new Error('KV_SITE_SERVER and KV_PAGE_INTERNALS must name the site server and the internals script');
}

// The shell's end of the channel, as the page sees it: answers calls with canned replies and records them.
function shellStandIn(replies) {
  window.__calls = [];
  document.addEventListener('kestrel:call', (event) => {
    const call = JSON.parse(event.detail);
    window.__calls.push(call);
    const canned = replies[call.cmd] ?? { ok: false, value: `Command ${call.cmd} not found` };
    setTimeout(() => {
      const reply = JSON.stringify({ id: call.id, ok: canned.ok, value: canned.value });
      document.dispatchEvent(new CustomEvent('kestrel:reply', { detail: reply }));
    }, 0);
  });
}

let server;
let origin;
let browser;

before(async () => {
  server = spawn(SERVER, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const port = await new Promise((resolve, reject) => {
    server.stdout.once('data', (chunk) => resolve(Number(String(chunk).trim())));
    server.once('error', reject);
  });
  origin = `http://127.0.0.1:${port}`;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run'],
  });
});

after(async () => {
  await browser?.close();
  server?.stdin.end();
  server?.kill();
});

async function openPage(path, { userAgent = LINUX_UA, replies = {} } = {}) {
  const context = await browser.newContext({ userAgent });
  await context.addInitScript({ content: readFileSync(INTERNALS, 'utf8') });
  await context.addInitScript(shellStandIn, {
    'plugin:app|version': { ok: true, value: '0.1.7' },
    'plugin:event|listen': { ok: true, value: null },
    'plugin:event|unlisten': { ok: true, value: null },
    ...replies,
  });
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(message.text());
  });
  await page.goto(`${origin}${path}`);
  await page.waitForSelector('main');
  return { page, context, problems };
}

describe('routes', () => {
  const routes = [
    ['/home', 'Home · KestrelVault', 'Add a photo or video.'],
    ['/welcome', 'Set up your Local Archive · KestrelVault', 'Local archive established.'],
    ['/login', 'Sign in · KestrelVault', 'Sign in to your Archive on this computer.'],
    ['/archive', 'Archive · KestrelVault', 'Libraries'],
    ['/certificate', 'Certificate · KestrelVault', 'Kestrel a package to print its certificate.', '.certificate-empty'],
    ['/certificate-studio', 'Certificate Studio · KestrelVault', 'Kestrel a package to print its certificate.', '.certificate-empty'],
    ['/proof-studio', 'Proof Studio · KestrelVault', 'Proof Studio'],
  ];
  for (const [path, title, heading, headingSelector = 'h1'] of routes) {
    test(`${path} shows its page under its title`, async () => {
      const { page, context, problems } = await openPage(path);
      assert.equal(await page.title(), title);
      assert.equal(await page.textContent(headingSelector), heading);
      assert.equal(new URL(page.url()).pathname, path);
      assert.equal(await page.getAttribute('.build-label', 'aria-hidden'), 'true');
      assert.equal(await page.textContent('.build-label'), 'v0.1.7 · eeff4b2 · 2026-12-10 13:02 ET');
      assert.deepEqual(problems, [], 'the pages load under their policy without errors');
      await context.close();
    });
  }

  test('/ replaces itself with /home without a history entry', async () => {
    const direct = await openPage('/home');
    const entriesForHome = await direct.page.evaluate(() => history.length);
    await direct.context.close();
    const { page, context } = await openPage('/');
    assert.equal(new URL(page.url()).pathname, '/home');
    assert.equal(await page.title(), 'Home · KestrelVault');
    assert.equal(await page.evaluate(() => history.length), entriesForHome);
    await context.close();
  });

  test('an address the site does not hold is answered by the root page and ends on /home', async () => {
    const { page, context } = await openPage('/no/such/file');
    assert.equal(new URL(page.url()).pathname, '/home');
    assert.equal(await page.textContent('h1'), 'Add a photo or video.');
    await context.close();
  });

  test('a route reached inside the window that does not exist shows the not-found page', async () => {
    const { page, context } = await openPage('/home');
    await page.evaluate(() => {
      history.pushState(null, '', '/somewhere-else');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await page.waitForFunction(() => document.title === '404: This page could not be found.');
    assert.equal(await page.textContent('h1'), '404');
    assert.match(await page.textContent('main'), /This page could not be found\./);
    await context.close();
  });

  test('/login leads back to the page the person came from, or home when the window opened there', async () => {
    const { page, context, problems } = await openPage('/home');
    await page.getByRole('button', { name: /Menu/ }).click();
    await page.getByRole('link', { name: 'Sign in', exact: true }).click();
    await page.waitForFunction(() => location.pathname === '/login');
    await page.getByRole('button', { name: '← Back' }).click();
    await page.waitForFunction(() => location.pathname === '/home');
    assert.equal(await page.textContent('h1'), 'Add a photo or video.');

    const direct = await openPage('/login');
    await direct.page.getByRole('button', { name: '← Back' }).click();
    await direct.page.waitForFunction(() => location.pathname === '/home');
    assert.deepEqual([...problems, ...direct.problems], []);
    await direct.context.close();
    await context.close();
  });

  test('the not-found files show the not-found page', async () => {
    for (const path of ['/404', '/404.html', '/_not-found']) {
      const { page, context } = await openPage(path);
      assert.equal(await page.title(), '404: This page could not be found.', path);
      assert.equal(await page.textContent('h1'), '404', path);
      await context.close();
    }
  });
});

describe('bridge', () => {
  test('a failed command rejects with its bare text, a result resolves with its JSON', async () => {
    const { page, context } = await openPage('/login', {
      replies: {
        refuse: { ok: false, value: 'The package is not in this Archive.' },
        list_local_archive: { ok: true, value: { version: 3, assets: [] } },
      },
    });
    const outcome = await page.evaluate(async () => {
      const internals = window.__KESTREL_INTERNALS__;
      const rejected = await internals.invoke('refuse', { assetId: 'x' }).then(() => null, (error) => error);
      const resolved = await internals.invoke('list_local_archive');
      return { rejected, kind: typeof rejected, resolved };
    });
    assert.deepEqual(outcome, {
      rejected: 'The package is not in this Archive.',
      kind: 'string',
      resolved: { version: 3, assets: [] },
    });
    const calls = await page.evaluate(() => window.__calls.filter((call) => !call.cmd.startsWith('plugin:')));
    assert.deepEqual(calls.map((call) => [call.cmd, call.args]), [
      ['refuse', { assetId: 'x' }],
      ['list_local_archive', {}],
    ]);
    await context.close();
  });

  test('events reach their listeners until they unsubscribe', async () => {
    const { page, context } = await openPage('/home');
    const seen = await page.evaluate(async () => {
      const got = [];
      const stop = await window.__KESTREL_INTERNALS__.listen('asset-move-progress', (payload) => got.push(payload.done));
      const send = (done) => document.dispatchEvent(new CustomEvent('kestrel:event', {
        detail: JSON.stringify({ event: 'asset-move-progress', payload: { done } }),
      }));
      send(1);
      send(2);
      stop();
      send(3);
      return got;
    });
    assert.deepEqual(seen, [1, 2]);
    await context.close();
  });
});

describe('update check', () => {
  test('on Windows a newer feed version shows "Update available"', async () => {
    const { page, context } = await openPage('/home', {
      userAgent: WINDOWS_UA,
      replies: { desktop_latest: { ok: true, value: '{"mac":"0.1.7","windows":"0.1.10"}' } },
    });
    await page.waitForSelector('text=Update available');
    await context.close();
  });

  test('the same version shows "You\'re up to date" under the version', async () => {
    const { page, context } = await openPage('/login', {
      userAgent: WINDOWS_UA,
      replies: { desktop_latest: { ok: true, value: '{"mac":"0.1.7","windows":"0.1.7"}' } },
    });
    await page.waitForSelector("text=You're up to date");
    assert.match(await page.textContent('.update-check'), /Version 0\.1\.7/);
    await context.close();
  });

  test('on Linux the check stays quiet and never asks the feed', async () => {
    const { page, context } = await openPage('/login', {
      replies: { desktop_latest: { ok: true, value: '{"mac":"0.1.7","windows":"9.9.9"}' } },
    });
    await page.waitForTimeout(300);
    assert.equal(await page.locator('text=Update available').count(), 0);
    assert.equal(await page.locator("text=You're up to date").count(), 0);
    assert.equal(await page.getByRole('button', { name: 'Check for updates' }).count(), 0, 'a button that cannot work');
    const asked = await page.evaluate(() => window.__calls.map((call) => call.cmd));
    assert.ok(asked.includes('plugin:app|version'));
    assert.ok(!asked.includes('desktop_latest'));
    await context.close();
  });
});
