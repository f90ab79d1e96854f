// The notices of the two imports: what came in, what was already here and what could not be read.
import { countText } from '../assets/assetText.js';

export const PHONE_IMPORT_FAILED_TEXT = 'The phone transfer could not be imported.';
export const BROWSER_IMPORT_FAILED_TEXT = 'The browser backup could not be imported.';
export const NOTHING_NEW_TEXT = 'Nothing new to import. Items already in this Archive are kept as they are.';

const list = (value) => (Array.isArray(value) ? value : []);

// "Imported 2 files. 1 was already here. 1 could not be read: b.jpg"
export function phoneImportNotice(result) {
  const imported = list(result?.imported).length;
  const present = list(result?.alreadyPresent).length;
  const failed = list(result?.failed);
  const sentences = [`Imported ${countText(imported)} ${imported === 1 ? 'file' : 'files'}.`];
  if (present) sentences.push(`${countText(present)} ${present === 1 ? 'was' : 'were'} already here.`);
  if (failed.length) {
    sentences.push(`${countText(failed.length)} could not be read: ${failed.map((entry) => entry?.name ?? '').join(', ')}`);
  }
  return sentences.join(' ');
}

export function removalQuestion(place) {
  return `Every file is in your Archive. Remove the transfer files from ${place}?`;
}

export function browserImportNotice(count) {
  const n = Number(count);
  if (!n) return NOTHING_NEW_TEXT;
  return `Imported ${countText(n)} item${n === 1 ? '' : 's'} from the browser. They are marked Imported — unsigned.`;
}

// "Importing 3 of 12"
export function progressLabel(progress) {
  return `Importing ${countText(progress.done)} of ${countText(progress.total)}`;
}
