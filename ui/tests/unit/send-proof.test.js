import { describe, expect, test } from 'vitest';
import { savedBesideText as coverSheetLine } from '../../src/certificate/certificateText.js';
import { captionChanged, largeFileNote } from '../../src/send/sendProof.js';

describe('send proof texts', () => {
  test('the cover sheet line names the last component of either kind of path', () => {
    expect(coverSheetLine('C:\\Users\\ada\\Proofs\\pier-cover-sheet.pdf')).toBe('Cover sheet saved next to your proof: pier-cover-sheet.pdf');
    expect(coverSheetLine('/home/ada/pier.v2-cover-sheet.pdf')).toBe('Cover sheet saved next to your proof: pier.v2-cover-sheet.pdf');
  });

  test('the large-file note names the open page on the maker host of the build', () => {
    expect(largeFileNote('vault.example')).toMatch(/^The person you send it to can check this proof in a browser at vault\.example\/open without uploading the file\./);
  });

  test.each([
    [{ title: 'Pier', description: 'Dawn' }, 'Pier', 'Dawn', false],
    [{}, '', '', false],
    [{ title: null }, '', '', false],
    [{ title: 'Pier' }, 'Pier ', '', true],
    [{ title: 'Pier', description: 'Dawn' }, 'Pier', 'Dusk', true],
  ])('caption of %j against %j / %j changed: %s', (asset, title, description, expected) => {
    expect(captionChanged(asset, title, description)).toBe(expected);
  });
});
