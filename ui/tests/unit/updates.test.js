import { describe, expect, test } from 'vitest';
import { canCheckForUpdates, computeUpdate, detectPlatform, isNewer } from '../../src/updates/updates.js';

const windows = { platform: 'Win32', userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)' };
const mac = { platform: 'MacIntel', userAgent: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)' };
const linux = { platform: 'Linux x86_64', userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15' };

function check(nav, feed, version = '0.1.7') {
  const asked = [];
  return computeUpdate({
    nav,
    getVersion: () => (version instanceof Error ? Promise.reject(version) : Promise.resolve(version)),
    invoke: (name) => {
      asked.push(name);
      return feed instanceof Error ? Promise.reject('The update feed could not be read.') : Promise.resolve(feed);
    },
  }).then((state) => ({ state, asked }));
}

describe('isNewer compares the numbers, not the texts', () => {
  test.each([
    ['0.1.10', '0.1.7', true],
    ['0.2.0', '0.1.99', true],
    ['1.0.0', '0.9.9', true],
    ['0.1.7', '0.1.7', false],
    ['0.1.6', '0.1.7', false],
    ['0.1', '0.1.7', false],
  ])('%s over %s', (latest, current, expected) => {
    expect(isNewer(latest, current)).toBe(expected);
  });
});

describe('detectPlatform', () => {
  test('names Windows and Mac, and nothing for Linux', () => {
    expect(detectPlatform(windows.platform, windows.userAgent)).toBe('windows');
    expect(detectPlatform(mac.platform, mac.userAgent)).toBe('mac');
    expect(detectPlatform(linux.platform, linux.userAgent)).toBe(null);
    expect(detectPlatform('Linux x86_64', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15) AppleWebKit/605.1.15')).toBe(null);
  });
});

describe('computeUpdate', () => {
  test('a newer version for the platform is available', async () => {
    const { state } = await check(windows, '{"mac":"0.1.7","windows":"0.1.10"}');
    expect(state).toEqual({ current: '0.1.7', latest: '0.1.10', platform: 'windows', phase: 'available' });
  });

  test('the same version is current', async () => {
    const { state } = await check(mac, '{"mac":"0.1.7","windows":"0.1.10"}');
    expect(state).toEqual({ current: '0.1.7', latest: '0.1.7', platform: 'mac', phase: 'current' });
  });

  test.each([
    ['a feed value with two numbers', windows, '{"mac":"0.1","windows":"0.1.10"}'],
    ['a feed that is not JSON', windows, 'not json'],
    ['a feed that is not an object', windows, '"0.1.8"'],
    ['a failed feed', windows, new Error()],
  ])('%s stops without a change', async (_name, nav, feed) => {
    expect((await check(nav, feed)).state).toBe(null);
  });

  test('a version query that fails or has another form stops the check', async () => {
    expect((await check(windows, '{"mac":"0.1.7","windows":"0.1.8"}', new Error('no app'))).state).toBe(null);
    expect((await check(windows, '{"mac":"0.1.7","windows":"0.1.8"}', '0.1.7-beta')).state).toBe(null);
  });

  test('on Linux the feed is never asked', async () => {
    const { state, asked } = await check(linux, '{"mac":"0.1.7","windows":"0.1.8"}');
    expect(state).toBe(null);
    expect(asked).toEqual([]);
  });
});

describe('a check can work only with a feed (the maker\'s web host) and a platform the feed has', () => {
  test.each([
    ['maker.example', windows, true],
    ['maker.example', mac, true],
    ['maker.example', linux, false],
    ['', windows, false],
    ['', linux, false],
  ])('host "%s"', (host, nav, expected) => {
    expect(canCheckForUpdates({ host, nav })).toBe(expected);
  });
});
