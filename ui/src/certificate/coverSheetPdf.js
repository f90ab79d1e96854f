// The one-page cover sheet that goes beside a sent proof package: what was sent, its fingerprint, and a
// QR code to the maker's check page.
import { PDFDocument, StandardFonts, rgb } from 'pdf-lib';
import qrcode from 'qrcode-generator';
import { sizeText } from '../assets/assetText.js';
import { MAKER_WEB_HOST } from '../config/build.js';
import { fitsWithin, pdfTimeText, printableText, splitByCharacters } from './pdfText.js';

export const NOT_SHA256_TEXT = 'The fingerprint is not SHA-256.';
export const ANCHORED_CLOSING =
  'Date stamp on Polygon. Nobody can change it, not even us. This sheet is a readable summary. The check is in the file.';
export const PENDING_CLOSING = 'Date stamp on Polygon: pending. This sheet is a readable summary. The check is in the file.';

const INK = rgb(0.08, 0.09, 0.1);
const GREY = rgb(0.35, 0.37, 0.4);
const LEFT = 64;
const WIDTH = 484;
const QR_SIDE = 132;
const QR_LEFT = LEFT + WIDTH - QR_SIDE;
const QR_QUIET_MODULES = 4;
const FIELD_WIDTH = WIDTH - QR_SIDE - 24;

// Words filled greedily into lines of `width`; a word wider than a line is cut into pieces that fit.
export function wrapCoverText(text, fits) {
  const lines = [];
  let line = '';
  // Split before the printable rule so that a line break or tab separates words instead of printing "?".
  for (const word of String(text).split(/\s+/).filter(Boolean).map(printableText)) {
    const joined = line ? `${line} ${word}` : word;
    if (fits(joined)) {
      line = joined;
      continue;
    }
    if (line) lines.push(line);
    const pieces = fits(word) ? [word] : splitByCharacters(word, fits);
    lines.push(...pieces.slice(0, -1));
    line = pieces[pieces.length - 1];
  }
  if (line) lines.push(line);
  return lines;
}

function textWriter(page, startY) {
  let y = startY;
  return {
    get y() {
      return y;
    },
    set y(value) {
      y = value;
    },
    write(text, { font, size, color = INK, after = 6, width = WIDTH }) {
      for (const line of wrapCoverText(text, fitsWithin(font, size, width))) {
        y -= size;
        page.drawText(line, { x: LEFT, y, font, size, color });
        y -= 3;
      }
      y -= after;
    },
  };
}

// The check page's address: "https://" + host + "/open/".
export const checkPageUrl = (host) => `https://${host}/open/`;

function drawQrCode(page, text, bottom) {
  const code = qrcode(0, 'M');
  code.addData(text);
  code.make();
  const count = code.getModuleCount();
  const module = QR_SIDE / (count + 2 * QR_QUIET_MODULES);
  page.drawRectangle({ x: QR_LEFT, y: bottom, width: QR_SIDE, height: QR_SIDE, color: rgb(1, 1, 1) });
  for (let row = 0; row < count; row += 1) {
    for (let column = 0; column < count; column += 1) {
      if (!code.isDark(row, column)) continue;
      page.drawRectangle({
        x: QR_LEFT + (column + QR_QUIET_MODULES) * module,
        y: bottom + QR_SIDE - (row + QR_QUIET_MODULES + 1) * module,
        width: module,
        height: module,
        color: rgb(0, 0, 0),
      });
    }
  }
}

function checkedDigest(sha256) {
  const digest = String(sha256 ?? '').trim().toLowerCase();
  if (!/^[0-9a-f]{64}$/.test(digest)) throw new Error(NOT_SHA256_TEXT);
  return digest;
}

// The cover sheet as PDF bytes. Input: {fileName, byteSize, sha256, sealedAt, anchored}; the maker's
// web host comes from the build unless `makerHost` is given. A build without one has no check page to
// point at: its sheet leaves out the check page's mentions and the QR code. Rejects with a sentence.
export async function coverSheetPdf({ fileName, byteSize, sha256, sealedAt, anchored }, { makerHost = MAKER_WEB_HOST } = {}) {
  const digest = checkedDigest(sha256);
  const time = pdfTimeText(sealedAt);
  const checkPage = makerHost ? `${makerHost}/open` : '';

  const pdf = await PDFDocument.create();
  pdf.setTitle(printableText(`Send Proof — ${fileName ?? ''}`));
  pdf.setProducer('KestrelVault');
  const regular = await pdf.embedFont(StandardFonts.Helvetica);
  const bold = await pdf.embedFont(StandardFonts.HelveticaBold);
  const mono = await pdf.embedFont(StandardFonts.Courier);
  const page = pdf.addPage([612, 792]);
  const text = textWriter(page, 736);

  text.write('Kestrelshot', { font: bold, size: 10, color: GREY, after: 4 });
  text.write('Send Proof', { font: bold, size: 28, after: 10 });
  const sentence = checkPage ? `Kestreled ${time}. Check it's unchanged: ${checkPage}` : `Kestreled ${time}.`;
  text.write(sentence, { font: regular, size: 12, after: 18 });

  const qrBottom = text.y - QR_SIDE;
  if (checkPage) drawQrCode(page, checkPageUrl(makerHost), qrBottom);
  const fields = [
    ['File name', fileName ?? '', regular, 12],
    ['Size', sizeText(byteSize), regular, 12],
    ['Fingerprint', digest, mono, 10],
  ];
  for (const [label, value, font, size] of fields) {
    text.write(label, { font: bold, size: 9, color: GREY, after: 2, width: FIELD_WIDTH });
    text.write(value, { font, size, after: 12, width: FIELD_WIDTH });
  }
  if (checkPage) {
    text.y = Math.min(text.y, qrBottom - 24);
    text.write(
      `Save the file you were sent. Open ${checkPage} and choose that file. The check runs in the browser, including for large files such as long videos.`,
      { font: regular, size: 12, after: 24 },
    );
  }

  page.drawLine({ start: { x: LEFT, y: 96 }, end: { x: LEFT + WIDTH, y: 96 }, thickness: 0.5, color: GREY });
  text.y = 88;
  text.write(anchored ? ANCHORED_CLOSING : PENDING_CLOSING, { font: regular, size: 10, color: GREY, after: 0 });
  return pdf.save();
}
