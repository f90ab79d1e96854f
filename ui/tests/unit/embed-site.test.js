import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, expect, test } from 'vitest';

const script = join(dirname(fileURLToPath(import.meta.url)), '../../tools/embed-site.mjs');
let work = null;

afterEach(() => {
  if (work) rmSync(work, { recursive: true, force: true });
  work = null;
});

// The program finds a file by a binary search over the stored paths in byte order, so the table must be
// in that order even where it differs from the order of the paths as JavaScript text.
test('the stored paths are sorted in byte order', () => {
  work = mkdtempSync(join(tmpdir(), 'kv-embed-'));
  const site = join(work, 'site');
  const names = ['index.html', 'b/\u{1F600}.txt', 'b/\uFFFD.txt', 'b/z.txt', 'a.js'];
  for (const name of names) {
    mkdirSync(dirname(join(site, name)), { recursive: true });
    writeFileSync(join(site, name), name);
  }
  const out = join(work, 'site.cpp');
  execFileSync(process.execPath, [script, site, out], { stdio: 'pipe' });

  const table = readFileSync(out, 'utf8').split('constexpr SiteFile kFiles[] = {')[1].split('};')[0];
  const stored = [...table.matchAll(/\{("(?:[^"\\]|\\.)*"), \{kFile/g)].map((match) => JSON.parse(match[1]));
  const byBytes = [...stored].sort((a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b)));
  expect(stored).toHaveLength(names.length);
  expect(stored).toEqual(byBytes);
  expect(stored.indexOf('/b/\uFFFD.txt')).toBeLessThan(stored.indexOf('/b/\u{1F600}.txt'));
});
