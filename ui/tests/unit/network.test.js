import { afterEach, describe, expect, test, vi } from 'vitest';
import { isNetworkError, networkErrorText, NETWORK_FAILED_TEXT, OFFLINE_TEXT, withTimeout } from '../../src/net/network.js';

describe('isNetworkError', () => {
  test.each([
    ['TypeError: Failed to fetch', true],
    [new TypeError('NetworkError when attempting to fetch resource.'), true],
    [{ message: 'error sending request for url' }, true],
    ['connect ECONNREFUSED 127.0.0.1:443', true],
    ['getaddrinfo ENOTFOUND example.invalid', true],
    ['The operation timed out.', true],
    ['Load failed', true],
    ['Invalid login code.', false],
    [null, false],
  ])('%s -> %s', (failure, expected) => {
    expect(isNetworkError(failure)).toBe(expected);
  });
});

describe('networkErrorText', () => {
  test('names being offline only when the failure says so', () => {
    expect(networkErrorText(new Error('You are OFFLINE'))).toBe(OFFLINE_TEXT);
    expect(networkErrorText('Failed to fetch')).toBe(NETWORK_FAILED_TEXT);
  });

  test('a web view that reports being offline is always offline', () => {
    vi.stubGlobal('navigator', { onLine: false });
    expect(isNetworkError('anything')).toBe(true);
    expect(networkErrorText('Failed to fetch')).toBe(OFFLINE_TEXT);
    vi.unstubAllGlobals();
  });
});

describe('withTimeout', () => {
  afterEach(() => vi.useRealTimers());

  test('settles as the promise does when it is in time', async () => {
    await expect(withTimeout(Promise.resolve(5), 1000)).resolves.toBe(5);
    await expect(withTimeout(Promise.reject(new Error('no')), 1000)).rejects.toThrow('no');
  });

  test('rejects with the network sentence when the time runs out', async () => {
    vi.useFakeTimers();
    const late = withTimeout(new Promise(() => {}), 12_000);
    vi.advanceTimersByTime(12_000);
    await expect(late).rejects.toThrow(NETWORK_FAILED_TEXT);
  });
});
