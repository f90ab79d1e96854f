// Both papers read back with Debian's poppler tools and a QR decoder: page size, fonts, document
// information, the words in order and inside the margins, and the cover sheet's QR code.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import { afterAll, describe, expect, test } from 'vitest';
import { certificatePdf, CLOSING_SENTENCE } from '../../src/certificate/certificatePdf.js';
import { ANCHORED_CLOSING, coverSheetPdf, PENDING_CLOSING } from '../../src/certificate/coverSheetPdf.js';

const DIGEST = '0123456789abcdef'.repeat(4);
const HOST = 'check.example.test';
const folder = mkdtempSync(join(tmpdir(), 'kv-certificate-'));
afterAll(() => rmSync(folder, { recursive: true, force: true }));

let fileCount = 0;
function writePdf(bytes) {
  fileCount += 1;
  const path = join(folder, `paper-${fileCount}.pdf`);
  writeFileSync(path, bytes);
  return path;
}

const run = (tool, args) => execFileSync(tool, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

function info(path) {
  return Object.fromEntries(
    run('pdfinfo', ['-enc', 'UTF-8', path]).split('\n').filter(Boolean).map((line) => {
      const colon = line.indexOf(':');
      return [line.slice(0, colon), line.slice(colon + 1).trim()];
    }),
  );
}

// [name, type, embedded] of each font the page uses.
function fonts(path) {
  return run('pdffonts', [path]).split('\n').slice(2).filter(Boolean).map((line) => {
    const [name, type, , , embedded] = line.split(/\s+/);
    return [name, type, embedded];
  });
}

const unescape = (text) => text.replace(/&apos;/g, "'").replace(/&amp;/g, '&').replace(/&lt;/g, '<').replace(/&gt;/g, '>').replace(/&quot;/g, '"');

// Every word with its box (points, y from the top of the page).
function words(path) {
  const html = run('pdftotext', ['-bbox', '-enc', 'UTF-8', path, '-']);
  return [...html.matchAll(/<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)<\/word>/g)]
    .map(([, xMin, yMin, xMax, yMax, text]) => ({ xMin: +xMin, yMin: +yMin, xMax: +xMax, yMax: +yMax, text: unescape(text) }));
}

// The page's text in reading order, one line per printed line, words joined by single blanks.
function lines(path) {
  const rows = [];
  for (const word of words(path)) {
    const row = rows.find((each) => Math.abs(each.y - word.yMin) < 2);
    if (row) row.words.push(word);
    else rows.push({ y: word.yMin, words: [word] });
  }
  return rows.sort((a, b) => a.y - b.y).map((row) => row.words.sort((a, b) => a.xMin - b.xMin).map((w) => w.text).join(' '));
}

function expectInOrder(text, parts) {
  let from = 0;
  for (const part of parts) {
    const at = text.indexOf(part, from);
    expect(at, `"${part}" after position ${from}`).toBeGreaterThanOrEqual(0);
    from = at + part.length;
  }
}

function expectWithin(path, left, right) {
  for (const word of words(path)) {
    expect(word.xMin, word.text).toBeGreaterThanOrEqual(left - 0.01);
    expect(word.xMax, word.text).toBeLessThanOrEqual(right + 0.01);
  }
}

const standardFonts = [
  ['Helvetica', 'Type', 'no'],
  ['Helvetica-Bold', 'Type', 'no'],
  ['Courier', 'Type', 'no'],
];

describe('certificate', () => {
  const longWord = 'W'.repeat(64);
  const full = {
    filename: 'Привет — final….mp4',
    sha256: DIGEST.toUpperCase(),
    sealedAt: '2024-05-01T09:03:07.123Z',
    signature: 'Unsigned — restored from a backup',
    title: `  Court   steps ${longWord} `,
    description: 'First line\r\nsecond line',
  };

  test('a full certificate: Letter, standard fonts, classic cross-reference, information, words in order within x 72 to 540', async () => {
    const bytes = await certificatePdf(full);
    const path = writePdf(bytes);
    const raw = Buffer.from(bytes).toString('latin1');
    expect(raw).not.toContain('/ObjStm');
    expect(raw).toMatch(/\nxref\n0 \d+\n/);

    expect(info(path)).toMatchObject({
      Title: 'Certificate — ?????? — final….mp4',
      Subject: 'KestrelVault SHA-256 Kestrel certificate',
      Producer: 'KestrelVault',
      Creator: 'KestrelVault',
      Pages: '1',
      'Page size': '612 x 792 pts (letter)',
    });
    expect(fonts(path).map(([name, type, embedded]) => [name, type, embedded])).toEqual(
      expect.arrayContaining(standardFonts),
    );
    expect(fonts(path).every(([, , embedded]) => embedded === 'no')).toBe(true);

    const printed = lines(path);
    expectInOrder(printed.join('\n'), [
      'KESTRELVAULT', 'Certificate',
      'TITLE', 'Court steps',
      'DESCRIPTION', 'First line\nsecond line',
      'FILE NAME', '?????? — final….mp4',
      'SHA-256', DIGEST,
      'KESTRELED (UTC)', '2024-05-01 09:03:07 UTC',
      'STATUS', 'Kestreled — Local',
      'SIGNATURE', 'Unsigned — restored from a backup',
      CLOSING_SENTENCE.slice(0, 40),
    ]);
    // The 64-character word is broken across lines, all of it printed.
    const titleLines = printed.slice(printed.indexOf('TITLE') + 1, printed.indexOf('DESCRIPTION'));
    expect(titleLines.length).toBeGreaterThan(2);
    expect(titleLines.join('').replace(/\s/g, '')).toBe(`Courtsteps${longWord}`);
    expect(printed.join(' ')).toContain(CLOSING_SENTENCE);
    expectWithin(path, 72, 540);
  });

  test('without title, description or signature those fields are left out', async () => {
    const path = writePdf(await certificatePdf({ ...full, title: ' \n ', description: '\r\n', signature: null }));
    const printed = lines(path);
    for (const label of ['TITLE', 'DESCRIPTION', 'SIGNATURE']) expect(printed).not.toContain(label);
    expectInOrder(printed.join('\n'), ['Certificate', 'FILE NAME', 'SHA-256', 'KESTRELED (UTC)', 'STATUS']);
  });
});

// The white square's bottom-left corner, read from the page's drawing instructions.
function qrSquareCorner(bytes) {
  const raw = Buffer.from(bytes);
  const text = raw.toString('latin1');
  let content = '';
  for (let at = text.indexOf('stream\n'); at !== -1; at = text.indexOf('stream\n', at + 1)) {
    const end = text.indexOf('endstream', at);
    try {
      content += inflateSync(raw.subarray(at + 7, end)).toString('latin1');
    } catch {
      // Not a compressed content stream.
    }
  }
  const match = /1 1 1 rg\n(?:[^\n]*\n){2}1 0 0 1 ([\d.]+) ([\d.]+) cm/.exec(content);
  return { x: Number(match[1]), y: Number(match[2]) };
}

// The grey levels of a PGM file as rows of numbers.
function readPgm(path) {
  const data = readFileSync(path);
  const header = data.toString('latin1', 0, 64).match(/^P5\s+(\d+)\s+(\d+)\s+255\s/);
  const [, width, height] = header.map(Number);
  const start = header[0].length;
  return Array.from({ length: height }, (_, row) => data.subarray(start + row * width, start + (row + 1) * width));
}

const PX_PER_POINT = 4;

// Renders the 132-point QR square alone; answers the image's path.
function renderQrSquare(path, corner) {
  const base = `${path}-qr`;
  run('pdftoppm', [
    '-r', String(72 * PX_PER_POINT), '-gray', '-singlefile',
    '-x', String(corner.x * PX_PER_POINT), '-y', String((792 - corner.y - 132) * PX_PER_POINT),
    '-W', String(132 * PX_PER_POINT), '-H', String(132 * PX_PER_POINT), path, base,
  ]);
  return `${base}.pgm`;
}

// Margins (in pixels) between the square's edges and the first dark pixel, and the module size read
// from the top-left finder pattern (7 modules wide).
function quietZone(rows) {
  const dark = (value) => value < 128;
  const size = rows.length;
  let top = size;
  let bottom = -1;
  let left = size;
  let right = -1;
  rows.forEach((row, y) => {
    row.forEach((value, x) => {
      if (!dark(value)) return;
      top = Math.min(top, y);
      bottom = Math.max(bottom, y);
      left = Math.min(left, x);
      right = Math.max(right, x);
    });
  });
  const finderRow = rows[top];
  let run = 0;
  while (dark(finderRow[left + run])) run += 1;
  return { module: run / 7, margins: [top, size - 1 - bottom, left, size - 1 - right] };
}

describe('cover sheet', () => {
  const cover = {
    fileName: 'Trip — Привет 😀.mp4',
    byteSize: 1536,
    sha256: ` ${DIGEST.toUpperCase()} `,
    sealedAt: '2024-05-01T09:03:07Z',
  };

  test.each([
    ['anchored', true, ANCHORED_CLOSING],
    ['pending', false, PENDING_CLOSING],
  ])('%s: Letter, standard fonts, information, words in order within x 64 to 548, the closing line', async (_name, anchored, closing) => {
    const bytes = await coverSheetPdf({ ...cover, anchored }, { makerHost: HOST });
    const path = writePdf(bytes);
    expect(info(path)).toMatchObject({
      Title: 'Send Proof — Trip — ?????? ?.mp4',
      Producer: 'KestrelVault',
      Pages: '1',
      'Page size': '612 x 792 pts (letter)',
    });
    expect(fonts(path).every(([, , embedded]) => embedded === 'no')).toBe(true);
    expect(fonts(path).map(([name]) => name).sort()).toEqual(['Courier', 'Helvetica', 'Helvetica-Bold']);
    const printed = lines(path).join('\n');
    expectInOrder(printed.replace(/\n/g, ' '), [
      'Kestrelshot', 'Send Proof',
      `Kestreled 2024-05-01 09:03:07 UTC. Check it's unchanged: ${HOST}/open`,
      'File name', 'Trip — ?????? ?.mp4', 'Size', '1.50 KB', 'Fingerprint', DIGEST.slice(0, 20),
      `Save the file you were sent. Open ${HOST}/open and choose that file.`,
      closing,
    ]);
    expectWithin(path, 64, 548);
    // The closing line sits under the rule at y 96: its first baseline is at 78 points from the bottom.
    const last = words(path).filter((word) => word.text === closing.split(' ')[0]).at(-1);
    expect(792 - last.yMax).toBeLessThan(78);
    expect(792 - last.yMin).toBeGreaterThan(78);
  });

  test('without a maker\'s web host the sheet names no check page and has no QR code', async () => {
    const bytes = await coverSheetPdf({ ...cover, anchored: false }, { makerHost: '' });
    const path = writePdf(bytes);
    const printed = lines(path).join('\n');
    expectInOrder(printed.replace(/\n/g, ' '), [
      'Kestrelshot', 'Send Proof', 'Kestreled 2024-05-01 09:03:07 UTC.',
      'File name', 'Trip — ?????? ?.mp4', 'Size', '1.50 KB', 'Fingerprint', DIGEST.slice(0, 20),
      PENDING_CLOSING,
    ]);
    expect(printed).not.toMatch(/open|Check it's unchanged/i);
    expect(() => qrSquareCorner(bytes)).toThrow();
  });

  test('the QR code reads as the check page and keeps 4 modules of quiet zone on every side', async () => {
    const bytes = await coverSheetPdf({ ...cover, anchored: false }, { makerHost: HOST });
    const path = writePdf(bytes);
    const corner = qrSquareCorner(bytes);
    expect(corner.x + 132).toBe(548);
    const image = renderQrSquare(path, corner);
    expect(run('zbarimg', ['--quiet', '--raw', image]).trim()).toBe(`https://${HOST}/open/`);
    const { module, margins } = quietZone(readPgm(image));
    expect(module).toBeGreaterThan(2);
    for (const margin of margins) expect(Math.abs(margin - 4 * module)).toBeLessThanOrEqual(1.5);
  });
});
