// How a running move reads: the line and percentage of an asset move, the line of an Archive move.
import { countText, sizeText } from '../assets/assetText.js';

// The line under an asset being moved; `entry` is its {filename, target, step, copied, total}.
export function assetMoveText(entry) {
  switch (entry.step) {
    case 'checking':
      return 'Checking the copy against its digest…';
    case 'done':
      return 'Finishing…';
    case 'copying':
      return `Copying to ${entry.target} · ${sizeText(entry.copied)} of ${sizeText(entry.total)}`;
    default:
      return `Moving to ${entry.target}…`;
  }
}

// 0–100, or null while there is nothing to measure yet.
export function assetMovePercent(entry) {
  if (entry.step === 'checking' || entry.step === 'done') return 100;
  const total = Number(entry.total) || 0;
  if (total === 0 || entry.step === 'starting') return null;
  return Math.min(100, Math.round(((Number(entry.copied) || 0) / total) * 100));
}

// The line of an Archive move; `move` is its {archiveId, name, filename, step, done, total}.
export function archiveMoveText(move) {
  if (move.step === 'checking' && move.filename) return `Checking ${move.filename} against its digest…`;
  const total = Number(move.total) || 0;
  if (total > 0) {
    const done = Number(move.done) || 0;
    const n = Math.min(total, move.step === 'copying' ? done + 1 : done);
    return `Moving ${countText(n)} of ${countText(total)}${move.filename ? ` · ${move.filename}` : ''}`;
  }
  return `Moving ${move.name}…`;
}
