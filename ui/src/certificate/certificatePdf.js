// The certificate of a sealed file as a one-page PDF in the standard fonts: its name, digest and time.
import { PDFDocument, StandardFonts, rgb } from 'pdf-lib';
import { normaliseDescription, normaliseTitle } from '../assets/assetText.js';
import { fitsWithin, pdfTimeText, printableText, splitByCharacters } from './pdfText.js';

export const NO_DIGEST_TEXT = 'This package has no SHA-256 digest.';
export const LOCAL_STATUS = 'Kestreled — Local';
export const CLOSING_SENTENCE =
  'This certificate records the cryptographic SHA-256 digest of the file at the stated UTC time. It does not attest physical scene truth or hardware state.';

const INK = rgb(0.03, 0.03, 0.03);
const GREY = rgb(0.38, 0.38, 0.38);
const LEFT = 72;
const RIGHT = 540;
const WIDTH = RIGHT - LEFT;

// Words filled greedily into lines; a line still too wide (one long word) is then cut by characters.
export function wrapWords(text, fits) {
  const lines = [];
  let line = '';
  for (const word of text.split(' ')) {
    const joined = line ? `${line} ${word}` : word;
    if (!line || fits(joined)) {
      line = joined;
    } else {
      lines.push(line);
      line = word;
    }
  }
  lines.push(line);
  return lines.flatMap((each) => (fits(each) ? [each] : splitByCharacters(each, fits)));
}

// Line breaks a person typed (in a description) start a new line rather than printing as "?".
const wrapParagraphs = (text, fits) => text.split('\n').flatMap((paragraph) => wrapWords(printableText(paragraph), fits));

function checkedDigest(sha256) {
  const digest = typeof sha256 === 'string' ? sha256 : '';
  if (!/^[0-9a-fA-F]{64}$/.test(digest)) throw new Error(NO_DIGEST_TEXT);
  return digest.toLowerCase();
}

// The fields in print order: [label, text, style]; optional ones only when they have text.
function certificateFields({ filename, digest, time, signature, title, description }) {
  const fields = [];
  const shownTitle = normaliseTitle(title);
  const shownDescription = normaliseDescription(description);
  if (shownTitle) fields.push(['Title', shownTitle]);
  if (shownDescription) fields.push(['Description', shownDescription]);
  fields.push(['File name', String(filename ?? '')]);
  fields.push(['SHA-256', digest, 'mono']);
  fields.push(['Kestreled (UTC)', time]);
  fields.push(['Status', LOCAL_STATUS]);
  if (signature) fields.push(['Signature', String(signature)]);
  return fields;
}

function sheetWriter(page, fonts) {
  let y = 720;
  const draw = (text, font, size, color = INK) => page.drawText(text, { x: LEFT, y, font, size, color });
  const rule = (thickness) =>
    page.drawLine({ start: { x: LEFT, y }, end: { x: RIGHT, y }, thickness, color: GREY });
  return {
    heading() {
      draw('KESTRELVAULT', fonts.bold, 10, GREY);
      y -= 36;
      draw('Certificate', fonts.bold, 28);
      y -= 18;
      rule(0.75);
      y -= 34;
    },
    field(label, text, style) {
      draw(label.toUpperCase(), fonts.bold, 8, GREY);
      y -= 16;
      const mono = style === 'mono';
      const font = mono ? fonts.mono : fonts.regular;
      const size = mono ? 11 : 12;
      const fits = fitsWithin(font, size, WIDTH);
      const lines = mono ? splitByCharacters(text, fits) : wrapParagraphs(text, fits);
      for (const line of lines) {
        draw(line, font, size);
        y -= size + 5;
      }
      y -= 16;
    },
    closing() {
      y -= 8;
      rule(0.5);
      y -= 22;
      for (const line of wrapWords(CLOSING_SENTENCE, fitsWithin(fonts.regular, 10.5, WIDTH))) {
        draw(line, fonts.regular, 10.5);
        y -= 15;
      }
    },
  };
}

// The certificate as PDF bytes. Input: {filename, sha256, sealedAt, signature, title, description}.
// Rejects with a sentence when the digest or the time cannot be printed.
export async function certificatePdf({ filename, sha256, sealedAt, signature = null, title, description }) {
  const digest = checkedDigest(sha256);
  const time = pdfTimeText(sealedAt);

  const pdf = await PDFDocument.create();
  pdf.setTitle(printableText(`Certificate — ${filename ?? ''}`));
  pdf.setSubject('KestrelVault SHA-256 Kestrel certificate');
  pdf.setProducer('KestrelVault');
  pdf.setCreator('KestrelVault');
  const fonts = {
    regular: await pdf.embedFont(StandardFonts.Helvetica),
    bold: await pdf.embedFont(StandardFonts.HelveticaBold),
    mono: await pdf.embedFont(StandardFonts.Courier),
  };
  const sheet = sheetWriter(pdf.addPage([612, 792]), fonts);
  sheet.heading();
  for (const [label, text, style] of certificateFields({ filename, digest, time, signature, title, description })) {
    sheet.field(label, text, style);
  }
  sheet.closing();
  // A classic cross-reference table keeps the file readable by older PDF tools.
  return pdf.save({ useObjectStreams: false });
}
