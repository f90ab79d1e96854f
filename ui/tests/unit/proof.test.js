// The Proof Studio's own rules: the password out of a pasted link, the hex rows and the count of
// matching characters, the relay's answer about a transaction, and the date stamp rows it rewrites.
import { describe, expect, test } from 'vitest';
import { recheckDateStamps } from '../../src/proof/proofRows.js';
import {
  alteredSamplePath, comparisonLine, extractUnlockKey, hexMatchCount, hexRows, localPreviewUrl,
} from '../../src/proof/proofText.js';
import { readReply as readRelayReply, relayCheck } from '../../src/anchoring/relay.js';

describe('extractUnlockKey', () => {
  test.each([
    ['a typed password is trimmed', '  k3y-Value  ', 'k3y-Value'],
    ['a whole link gives its key', 'https://maker.example/view#key=AbC123', 'AbC123'],
    ['a percent-encoded key is decoded', ' https://maker.example/view#key=a%2Bb%2Fc%3D%3D ', 'a+b/c=='],
    ['the key ends at "&", white space or "#"', 'https://m.example/v#key=first&next=1', 'first'],
    ['the key ends at "#"', 'https://m.example/v#key=first#more', 'first'],
    ['a key that does not decode stays as it is', 'https://m.example/v#key=50%ZZ', '50%ZZ'],
    ['"#key=" with nothing after it is no key', 'https://m.example/v#key=', 'https://m.example/v#key='],
    ['"#key=" followed by "&" is no key', 'abc#key=&x', 'abc#key=&x'],
    ['nothing typed', '   ', ''],
  ])('%s', (_name, typed, password) => {
    expect(extractUnlockKey(typed)).toBe(password);
  });
});

describe('hex rows and matching characters', () => {
  const sealed = '0123456789abcdef'.repeat(4);
  const lastByteChanged = `${sealed.slice(0, 62)}00`;

  test('identical digests in different case: four matching rows and 64 of 64', () => {
    const rows = hexRows(sealed, sealed.toUpperCase());
    expect(rows.map((row) => row.offset)).toEqual(['00', '16', '32', '48']);
    expect(rows.every((row) => row.match)).toBe(true);
    expect(rows[0].recorded).toBe('01234567  89abcdef');
    expect(rows[0].computed).toBe('01234567  89abcdef');
    expect(hexMatchCount(sealed.toUpperCase(), sealed)).toBe(64);
  });

  test('a changed last byte mismatches only the last row and counts the characters that still agree', () => {
    const rows = hexRows(sealed, lastByteChanged);
    expect(rows.map((row) => row.match)).toEqual([true, true, true, false]);
    expect(rows[3].computed).toBe('01234567  89abcd00');
    // "ef" became "00": both characters differ.
    expect(hexMatchCount(sealed, lastByteChanged)).toBe(62);
    // Digits agree by chance where the replacement equals the original one.
    expect(hexMatchCount(sealed, `${sealed.slice(0, 62)}e0`)).toBe(63);
  });

  test('a short recorded digest pads with spaces and never matches its partial row', () => {
    const short = sealed.slice(0, 40);
    const rows = hexRows(short, short);
    expect(rows.map((row) => row.match)).toEqual([true, true, false, false]);
    expect(rows[2].recorded).toBe(`01234567  ${' '.repeat(8)}`);
    expect(rows[3].recorded).toBe(`${' '.repeat(8)}  ${' '.repeat(8)}`);
    expect(hexMatchCount(short, sealed)).toBe(40);
    expect(hexMatchCount(sealed, short)).toBe(40);
    expect(hexMatchCount(undefined, sealed)).toBe(0);
  });

  test('the count line adds the sizes and the first differing byte only when they are numbers', () => {
    const tail = ' This check is tamper-evident. It does not speak for the scene.';
    expect(comparisonLine({ expected: sealed, actual: sealed, expectedSize: 2048, actualSize: 3000, firstDiff: null }))
      .toBe(`64 of 64 hex characters match. Sizes 2 KB and 2.93 KB.${tail}`);
    expect(comparisonLine({ expected: sealed, actual: lastByteChanged, expectedSize: 500, actualSize: 500, firstDiff: 499 }))
      .toBe(`62 of 64 hex characters match. Sizes 500 B and 500 B. First differing byte at offset 499.${tail}`);
    expect(comparisonLine({ expected: sealed, actual: '', expectedSize: '1', firstDiff: 0 }))
      .toBe(`0 of 64 hex characters match. First differing byte at offset 0.${tail}`);
  });
});

describe('paths and previews', () => {
  test.each([
    ['/home/ada/KestrelVault', '/home/ada/KestrelVault/samples/welcome-altered.jpg'],
    ['/home/ada/KestrelVault/', '/home/ada/KestrelVault/samples/welcome-altered.jpg'],
    ['C:\\Users\\Ada\\KestrelVault', 'C:\\Users\\Ada\\KestrelVault\\samples\\welcome-altered.jpg'],
  ])('the altered sample under %s', (root, path) => {
    expect(alteredSamplePath(root)).toBe(path);
  });

  test('player addresses and null stay; local files go through the conversion', () => {
    const convert = (path) => `asset://localhost/${encodeURIComponent(path)}`;
    expect(localPreviewUrl('http://127.0.0.1:47631/p/abc', convert)).toBe('http://127.0.0.1:47631/p/abc');
    expect(localPreviewUrl(null, convert)).toBe(null);
    expect(localPreviewUrl('/tmp/a b.jpg', convert)).toBe('asset://localhost/%2Ftmp%2Fa%20b.jpg');
    expect(localPreviewUrl('http://127.0.0.1.evil.example/x', convert)).toBe(`asset://localhost/${encodeURIComponent('http://127.0.0.1.evil.example/x')}`);
  });
});

const HASH = `0x${'ab'.repeat(32)}`;
const OTHER = `0x${'cd'.repeat(32)}`;

describe('relay check', () => {
  const answering = (answer) => async () => answer;

  test.each([
    ['an unreachable relay leaves it pending', async () => { throw new TypeError('Failed to fetch'); },
      { status: 'pending', reference: HASH, network: 'polygon', reason: 'The receipt could not be checked yet.' }],
    ['a refusal (not signed in) leaves it pending', answering({ ok: false, reply: { error: 'sign in to anchor.' } }),
      { status: 'pending', reference: HASH, network: 'polygon', reason: 'The transaction is still waiting for a block.' }],
    ['an anchored reply is still only pending: the relay never confirms',
      answering({ ok: true, reply: { status: 'anchored', data: { result: { tx_hash: HASH.toUpperCase().replace('0X', '') } }, blockNumber: 12 } }),
      { status: 'pending', reference: HASH, network: 'polygon', reason: 'The relay accepted the digest and has not confirmed a block yet.' }],
    ['a failed reply without a reason', answering({ ok: true, reply: { status: 'failed', txHash: HASH } }),
      { status: 'failed', reference: HASH, network: 'polygon', reason: 'Anchor failed' }],
    ['a reply without a hash stays local', answering({ ok: true, reply: { received: true } }),
      { status: 'local', reason: 'The anchor relay did not return a transaction hash.' }],
  ])('%s', async (_name, callAnchor, expected) => {
    expect(await relayCheck(` ${HASH.toUpperCase().replace('0X', '0x')} `, { signIn: { callAnchorFunction: callAnchor } })).toEqual(expected);
  });

  test('a text that is no transaction hash is not posted', async () => {
    let posted = false;
    const result = await relayCheck('0x1234', { signIn: { callAnchorFunction: async () => { posted = true; } } });
    expect(result).toEqual({ status: 'local', reason: 'That is not a Polygon transaction hash.' });
    expect(posted).toBe(false);
  });

  test('a reply\'s excluded hash is skipped for the next one, looking in result before data', () => {
    const reply = { status: 'pending', data: { result: { txHash: HASH, tx_hash: OTHER } }, result: { note: 'none' } };
    expect(readRelayReply(reply, HASH).reference).toBe(OTHER);
    expect(readRelayReply({ result: { reference: OTHER }, data: { reference: HASH } }).reference).toBe(OTHER);
    expect(readRelayReply(null)).toEqual({ status: 'local', reason: 'The anchor relay did not return a transaction hash.' });
  });
});

describe('date stamp rows', () => {
  const FILE = { name: 'File', status: 'passed', detail: 'The media matches its digest.' };
  const SIGNATURE = { name: 'Signature', status: 'passed', detail: 'Signed by 0xabc.', attest: 'valid' };
  const stamp = (reference) => ({ name: 'Date stamp (Polygon)', status: 'unverified', detail: 'Named in the package.', reference });

  test.each([
    ['pending', { status: 'pending', reference: HASH, network: 'polygon', reason: 'x' },
      { name: 'Date stamp (Polygon)', status: 'pending', detail: `Polygon transaction ${HASH} is queued as Pending Anchor.` }],
    ['failed with a reason', { status: 'failed', reference: '', reason: 'Reverted.' },
      { name: 'Date stamp (Polygon)', status: 'failed', detail: 'Reverted.' }],
    ['failed without a reason', { status: 'failed', reference: '' },
      { name: 'Date stamp (Polygon)', status: 'failed', detail: 'Anchor failed' }],
    ['local', { status: 'local', reason: 'x' }, stamp(HASH.toUpperCase().replace('0X', '0x'))],
  ])('a %s check', async (_name, answer, row) => {
    const rows = await recheckDateStamps([FILE, SIGNATURE, stamp(HASH.toUpperCase().replace('0X', '0x'))], async () => answer);
    expect(rows).toEqual([FILE, SIGNATURE, row]);
  });

  test('only date stamp rows naming a transaction in full are checked', async () => {
    const asked = [];
    const given = [stamp(undefined), stamp(HASH.slice(2)), stamp(` ${HASH}`), { ...FILE, reference: HASH }];
    const rows = await recheckDateStamps(given, async (reference) => {
      asked.push(reference);
      return { status: 'pending', reference };
    });
    expect(asked).toEqual([]);
    expect(rows).toEqual(given);
  });
});
