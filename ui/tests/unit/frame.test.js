// The frame's own rules that the page tests cannot reach without the Proof Studio: the proof summary,
// and the sorting of the libraries tree around libraries that are missing or tied.
import { describe, expect, test } from 'vitest';
import { frameSection, kvxproofName, matchingHexCount, packageId } from '../../src/frame/frameText.js';
import { libraryTree } from '../../src/frame/libraryTree.js';
import { filterCommands } from '../../src/frame/paletteCommands.js';

describe('proof summary', () => {
  const sealed = 'ab'.repeat(32);
  test.each([
    ['identical digests', sealed, sealed, 64],
    ['case does not count', sealed, sealed.toUpperCase(), 64],
    ['one differing character', sealed, `${sealed.slice(0, 63)}0`, 63],
    ['a short digest gives no count', sealed, sealed.slice(1), null],
    ['a missing digest gives no count', sealed, undefined, null],
  ])('%s', (_name, left, right, count) => {
    expect(matchingHexCount(left, right)).toBe(count);
  });

  test.each([
    ['clip.final.mp4', 'clip.final.kvxproof'],
    ['README', 'README.kvxproof'],
    ['.hidden', '.hidden.kvxproof'],
  ])('%s is sent as %s', (filename, proof) => {
    expect(kvxproofName(filename)).toBe(proof);
  });
});

test.each([
  [{ id: 'f47ac10b-58cc-4372-a567-0e02b2c3d479' }, 'f47ac10b-58cc'],
  [{ id: 'KVW-2024-0001-LONGER-THAN-13' }, 'KVW-2024-0001-LONGER-THAN-13'],
  [null, '—'],
])('Package ID of %j', (asset, shown) => {
  expect(packageId(asset)).toBe(shown);
});

test.each([
  ['/certificate-studio', 'certificate'],
  ['/certificate', 'certificate'],
  ['/proof-studio', 'proof'],
  ['/archive', 'archive'],
])('%s is the %s section', (path, section) => {
  expect(frameSection(path)).toBe(section);
});

test('libraries tree: shelf order, ties by name, unknown libraries and missing counts go to Unshelved', () => {
  const tree = libraryTree({
    libraries: [
      { id: 'b', name: 'Beta', sortOrder: 1 },
      { id: 'a', name: 'Alpha', sortOrder: 1 },
      { id: 'z', name: 'Zulu', sortOrder: 0 },
    ],
    collections: [
      { id: 'c-a', libraryId: 'a' },
      { id: 'c-gone', libraryId: 'deleted-library' },
    ],
    archives: [
      { id: 'ar-1', name: 'One', collectionId: 'c-a' },
      { id: 'ar-2', name: 'Two', collectionId: 'c-gone' },
      { id: 'ar-3', name: 'Three', collectionId: 'no-such-collection' },
    ],
    assets: [{ archiveId: 'ar-1' }, { archiveId: 'ar-1' }, { archiveId: 'ar-3' }],
  });
  expect(tree.map((entry) => entry.name)).toEqual(['Zulu', 'Alpha', 'Beta', 'Unshelved']);
  expect(tree[1].archives).toEqual([{ id: 'ar-1', name: 'One', count: 2 }]);
  expect(tree[3].archives.map((archive) => [archive.id, archive.count])).toEqual([['ar-2', 0], ['ar-3', 1]]);
  expect(libraryTree({ libraries: [], collections: [], archives: [], assets: [] })).toEqual([]);
});

test('the palette filter reads the hint too', () => {
  const commands = [
    { id: 'proof', label: 'Proof Studio', hint: 'Jump' },
    { id: 'send', label: 'Send Proof', hint: 'clip.mp4' },
    { id: 'open', label: 'Open Certificate', hint: undefined },
  ];
  expect(filterCommands(commands, ' PROOF ').map((c) => c.id)).toEqual(['proof', 'send']);
  expect(filterCommands(commands, 'clip').map((c) => c.id)).toEqual(['send']);
  expect(filterCommands(commands, '   ')).toBe(commands);
});
