// The certificate's words and text rules: default names, signature lines, the printable set, the time,
// and the wrapping that keeps long words inside the sheet.
import { StandardFonts, PDFDocument } from 'pdf-lib';
import { beforeAll, describe, expect, test } from 'vitest';
import { certificatePdf, NO_DIGEST_TEXT, wrapWords } from '../../src/certificate/certificatePdf.js';
import { defaultCertificateName, savedBesideText, signatureLine } from '../../src/certificate/certificateText.js';
import { coverSheetPdf, NOT_SHA256_TEXT, wrapCoverText } from '../../src/certificate/coverSheetPdf.js';
import { drawnWidth, fitsWithin, pdfTimeText, printableText, TIME_UNREADABLE_TEXT } from '../../src/certificate/pdfText.js';

const DIGEST = '0123456789abcdef'.repeat(4);

test.each([
  ['trip.final.mp4', 'trip.final certificate.pdf'],
  ['.mp4', 'certificate certificate.pdf'],
  ['README', 'README certificate.pdf'],
  ['court steps.jpeg', 'court steps certificate.pdf'],
  ['', 'certificate certificate.pdf'],
])('the default name of %j is %j', (fileName, name) => {
  expect(defaultCertificateName(fileName)).toBe(name);
});

test.each([
  ['browser-import', 'Unsigned — imported from a browser Archive'],
  ['backup-restore', 'Unsigned — restored from a backup'],
  ['welcome-sample', 'Signed proof available from Send proof'],
  [undefined, 'Signed proof available from Send proof'],
])('origin %s signs as %j', (origin, line) => {
  expect(signatureLine({ origin })).toBe(line);
});

test.each([
  ['C:\\Users\\ann\\Proofs\\trip-cover-sheet.pdf', 'trip-cover-sheet.pdf'],
  ['/home/ann/trip-cover-sheet.pdf', 'trip-cover-sheet.pdf'],
  ['trip-cover-sheet.pdf', 'trip-cover-sheet.pdf'],
])('the saved-beside line names only the file of %s', (path, name) => {
  expect(savedBesideText(path)).toBe(`Cover sheet saved next to your proof: ${name}`);
});

test.each([
  ['Привет.mp4', '??????.mp4'],
  ['会议 🎥.mov', '?? ?.mov'],
  ['Café — “take 2”… • ‘a’ – b', 'Café — “take 2”… • ‘a’ – b'],
  ['tab\there\u00a0nbsp\u00ff\u0100', 'tab?here\u00a0nbsp\u00ff?'],
])('printable text of %j', (text, printed) => {
  expect(printableText(text)).toBe(printed);
});

describe('time text', () => {
  test.each([
    ['2024-05-01T09:03:07.123Z', '2024-05-01 09:03:07 UTC'],
    ['2024-05-01T11:03:07+02:00', '2024-05-01 09:03:07 UTC'],
    ['2024-12-31T23:59:59Z', '2024-12-31 23:59:59 UTC'],
  ])('%s prints as %s', (sealedAt, text) => {
    expect(pdfTimeText(sealedAt)).toBe(text);
  });

  test.each([['yesterday'], [''], [undefined], [null]])('%j cannot be read', (sealedAt) => {
    expect(() => pdfTimeText(sealedAt)).toThrow(TIME_UNREADABLE_TEXT);
  });
});

describe('wrapping', () => {
  let helvetica;
  beforeAll(async () => {
    helvetica = await (await PDFDocument.create()).embedFont(StandardFonts.Helvetica);
  });

  test('a 64-character word is cut by characters into full lines that each fit', () => {
    const fits = fitsWithin(helvetica, 12, 468);
    const word = 'W'.repeat(64);
    const lines = wrapWords(`Before ${word} after`, fits);
    const pieces = lines.slice(1, -1);
    expect([lines[0], lines.at(-1)]).toEqual(['Before', 'after']);
    expect(pieces.length).toBeGreaterThan(1);
    expect(pieces.join('')).toBe(word);
    for (const line of lines) expect(drawnWidth(helvetica, 12, line)).toBeLessThanOrEqual(468);
    // Each cut but the last is as full as it can be: one more character would not fit.
    for (const piece of pieces.slice(0, -1)) expect(fits(`${piece}W`)).toBe(false);
  });

  test('the cover fills lines greedily across runs of white space and cuts a word too wide', () => {
    // "x" is 6 points wide at 12: 16 fit in 100 points.
    const fits = fitsWithin(helvetica, 12, 100);
    const x = (n) => 'x'.repeat(n);
    expect(wrapCoverText(`a b \n c ${x(40)} d`, fits)).toEqual(['a b c', x(16), x(16), `${x(8)} d`]);
  });
});

describe('digest rules', () => {
  const base = { filename: 'a.mp4', sealedAt: '2024-05-01T09:03:07Z' };
  test('the certificate takes 64 hex digits of either case and nothing shorter', async () => {
    await expect(certificatePdf({ ...base, sha256: DIGEST.toUpperCase() })).resolves.toBeInstanceOf(Uint8Array);
    for (const sha256 of [DIGEST.slice(1), `${DIGEST.slice(1)}g`, ` ${DIGEST}`, undefined]) {
      await expect(certificatePdf({ ...base, sha256 })).rejects.toThrow(NO_DIGEST_TEXT);
    }
    await expect(certificatePdf({ ...base, sha256: DIGEST, sealedAt: 'soon' })).rejects.toThrow(TIME_UNREADABLE_TEXT);
  });

  test('the cover sheet trims the fingerprint and takes either case', async () => {
    const cover = { fileName: 'a.mp4', byteSize: 10, sealedAt: '2024-05-01T09:03:07Z', anchored: false };
    await expect(coverSheetPdf({ ...cover, sha256: ` ${DIGEST.toUpperCase()}\n` }, { makerHost: 'example.test' }))
      .resolves.toBeInstanceOf(Uint8Array);
    await expect(coverSheetPdf({ ...cover, sha256: DIGEST.slice(1) })).rejects.toThrow(NOT_SHA256_TEXT);
    await expect(coverSheetPdf({ ...cover, sha256: DIGEST, sealedAt: 'soon' })).rejects.toThrow(TIME_UNREADABLE_TEXT);
  });
});
