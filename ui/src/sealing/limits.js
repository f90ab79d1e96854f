// What the pages know about a file before sealing it: its kind guessed from the name, and the size
// limit of each kind.

const KINDS_BY_EXTENSION = {
  video: ['mp4', 'mov', 'm4v', 'webm', 'mkv', 'avi'],
  audio: ['mp3', 'wav', 'm4a', 'aac', 'flac', 'ogg', 'aiff', 'aif'],
  image: ['jpg', 'jpeg', 'png', 'gif', 'webp', 'tif', 'tiff', 'heic', 'bmp'],
  pdf: ['pdf'],
};

const GIB = 1024 ** 3;
const LIMITS = {
  video: { bytes: 2 * GIB, text: 'This video is over 2 GB. The lab Kestrels video up to 2 GB.' },
  audio: { bytes: GIB, text: 'This audio is over 1 GB. The lab Kestrels audio up to 1 GB.' },
};
const OTHER_LIMIT = { bytes: 2 * GIB, text: 'This file is over 2 GB. Split it into parts that still belong to one collection.' };

// The media kind of a file name by the text after its last "."; "document" for anything unknown.
export function guessKind(name) {
  const text = String(name ?? '');
  const dot = text.lastIndexOf('.');
  if (dot < 0) return 'document';
  const extension = text.slice(dot + 1).toLowerCase();
  const kind = Object.keys(KINDS_BY_EXTENSION).find((key) => KINDS_BY_EXTENSION[key].includes(extension));
  return kind ?? 'document';
}

// The limit text when `size` bytes is over the limit of `kind`; null when the file may be sealed.
export function overLimitText(kind, size) {
  const limit = LIMITS[kind] ?? OTHER_LIMIT;
  return Number(size) > limit.bytes ? limit.text : null;
}

// The last component of a path, split at "/" or "\".
export function lastComponent(path) {
  const parts = String(path ?? '').split(/[\\/]/);
  return parts[parts.length - 1] || String(path ?? '');
}
