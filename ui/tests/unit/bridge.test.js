import { afterEach, describe, expect, test } from 'vitest';
import { errorText, invokeCommand } from '../../src/bridge/invoke.js';
import { isDesktop, thisComputer } from '../../src/bridge/desktop.js';

describe('errorText', () => {
  const fallback = 'The files could not be compared.';
  test.each([
    ['a text as it is, untrimmed', '  The package is not in this Archive. ', '  The package is not in this Archive. '],
    ['a blank text gives the fallback', '   ', fallback],
    ['an empty text gives the fallback', '', fallback],
    ['an error gives its message', new Error('Disk full.'), 'Disk full.'],
    ['an error with an empty message gives the fallback', new Error(''), fallback],
    ['any object with a text message', { message: 'Raised by the page.' }, 'Raised by the page.'],
    ['an object whose message is not text', { message: 42 }, fallback],
    ['null', null, fallback],
    ['undefined', undefined, fallback],
    ['a number', 7, fallback],
  ])('%s', (_name, failure, expected) => {
    expect(errorText(failure, fallback)).toBe(expected);
  });
});

describe('invokeCommand', () => {
  afterEach(() => {
    delete globalThis.window;
  });

  test('passes the name and arguments on, and the bare error text back', async () => {
    const calls = [];
    globalThis.window = {
      __KESTREL_INTERNALS__: {
        invoke: (name, args) => {
          calls.push([name, args]);
          return name === 'refuse' ? Promise.reject('The package is not in this Archive.') : Promise.resolve({ ok: 1 });
        },
      },
    };
    expect(isDesktop()).toBe(true);
    await expect(invokeCommand('list_local_archive')).resolves.toEqual({ ok: 1 });
    const failure = await invokeCommand('refuse', { assetId: 'a' }).catch((error) => error);
    expect(failure).toBe('The package is not in this Archive.');
    expect(calls).toEqual([
      ['list_local_archive', {}],
      ['refuse', { assetId: 'a' }],
    ]);
  });
});

describe('thisComputer', () => {
  test.each([
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'this PC'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'this PC'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 'this Mac'],
    ['', 'this PC'],
  ])('%s', (userAgent, word) => {
    expect(thisComputer(userAgent)).toBe(word);
  });
});
