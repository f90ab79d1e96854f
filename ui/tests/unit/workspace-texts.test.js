import { describe, expect, test } from 'vitest';
import { READ_ONLY_TEXT, storageSummary } from '../../src/workspace/storage.js';
import { archiveMoveText, assetMovePercent, assetMoveText } from '../../src/workspace/moveText.js';
import { archiveLabelValues } from '../../src/workspace/archiveLabels.js';

describe('storage summary', () => {
  const on = (storagePath, flags = {}) => ({ storagePath, driveOnline: true, storageWritable: true, ...flags });
  test.each([
    ['no storage path: the default folder', on(undefined), 'C:\\Users\\ana\\KestrelVault', ['This computer', 'C:\\Users\\ana\\KestrelVault']],
    ['a blank path counts as none', on('   '), null, ['This computer', 'The Archive folder on this computer']],
    ['another drive', on('e:\\Photos'), 'C:\\Users\\ana\\KestrelVault', ['E:', 'e:\\Photos']],
    ['the default folder\'s drive', on('C:/Elsewhere'), 'c:\\Users\\ana\\KestrelVault', ['This computer', 'C:/Elsewhere']],
    ['a drive without a known default', on('D:\\x'), null, ['D:', 'D:\\x']],
    ['an extended drive path', on('\\\\?\\F:\\Vault'), 'C:\\data', ['F:', '\\\\?\\F:\\Vault']],
    ['an extended network path', on('\\\\?\\UNC\\nas\\media\\vault'), 'C:\\data', ['\\\\nas\\media', '\\\\?\\UNC\\nas\\media\\vault']],
    ['a network path', on('\\\\nas\\media\\vault'), '\\\\nas\\media\\home', ['\\\\nas\\media', '\\\\nas\\media\\vault']],
    ['a drive letter without a slash', on('E:Photos'), 'C:\\data', ['This computer', 'E:Photos']],
    ['a removable volume', on('/media/ana/USB STICK/vault'), '/home/ana/.local/share/kv', ['USB STICK', '/media/ana/USB STICK/vault']],
    ['a removable volume under /run/media', on('/run/media/ana/Backup'), '/home/ana/kv', ['Backup', '/run/media/ana/Backup']],
    ['a volume under /mnt', on(' /mnt/archive/kv '), '/home/ana/kv', ['archive', '/mnt/archive/kv']],
    ['the default folder\'s own removable volume', on('/media/ana/USB/other'), '/media/ana/USB/kv', ['This computer', '/media/ana/USB/other']],
    ['the system\'s own disks', on('/srv/vault'), '/home/ana/kv', ['This computer', '/srv/vault']],
    ['the user folder of /media is not a volume', on('/media/ana'), '/home/ana/kv', ['This computer', '/media/ana']],
  ])('%s', (_name, archive, defaultFolder, [storage, directory]) => {
    const summary = storageSummary(archive, defaultFolder);
    expect([summary.storage, summary.directory]).toEqual([storage, directory]);
  });

  test.each([
    ['in the default folder', { driveOnline: false, storageWritable: false }, { offline: false, readOnly: false, packageFolder: null }],
    ['connected and writable', { storagePath: 'E:\\', driveOnline: true, storageWritable: true }, { offline: false, readOnly: false, packageFolder: 'KestrelVault Archive' }],
    ['read-only', { storagePath: 'E:\\', driveOnline: true, storageWritable: false }, { offline: false, readOnly: true, packageFolder: 'KestrelVault Archive' }],
    ['offline is not also read-only', { storagePath: 'E:\\', driveOnline: false, storageWritable: false }, { offline: true, readOnly: false, packageFolder: 'KestrelVault Archive' }],
  ])('flags: %s', (_name, archive, flags) => {
    expect(storageSummary(archive, 'C:\\kv')).toMatchObject(flags);
  });

  test('the read-only sentence', () => {
    expect(READ_ONLY_TEXT).toBe('This drive is read-only, so a Kestreled package cannot be saved there. Choose a folder on this PC that you can save to.');
  });
});

describe('move texts', () => {
  const entry = (step, copied = 0, total = 0) => ({ filename: 'a.mov', target: 'Trips', step, copied, total });
  test.each([
    ['starting', entry('starting', 0, 4096), 'Moving to Trips…', null],
    ['copying', entry('copying', 1536, 3 * 1024 * 1024), 'Copying to Trips · 1.50 KB of 3 MB', 0],
    ['copying half', entry('copying', 512, 1024), 'Copying to Trips · 512 B of 1 KB', 50],
    ['copied more than the total', entry('copying', 2048, 1024), 'Copying to Trips · 2 KB of 1 KB', 100],
    ['an empty file', entry('copying', 0, 0), 'Copying to Trips · 0 B of 0 B', null],
    ['checking', entry('checking', 1, 2), 'Checking the copy against its digest…', 100],
    ['done', entry('done'), 'Finishing…', 100],
    ['an unknown step', entry('queued', 5, 10), 'Moving to Trips…', 50],
  ])('asset: %s', (_name, move, text, percent) => {
    expect([assetMoveText(move), assetMovePercent(move)]).toEqual([text, percent]);
  });

  const archiveMove = (over) => ({ archiveId: 'x', name: 'Trips', filename: '', step: 'starting', done: 0, total: 0, ...over });
  test.each([
    ['before any event', {}, 'Moving Trips…'],
    ['checking a file', { step: 'checking', filename: 'a.mov', done: 1, total: 3 }, 'Checking a.mov against its digest…'],
    ['checking without a file', { step: 'checking', done: 1, total: 3 }, 'Moving 1 of 3'],
    ['copying counts the file in hand', { step: 'copying', filename: 'b.mov', done: 1, total: 3 }, 'Moving 2 of 3 · b.mov'],
    ['copying never passes the total', { step: 'copying', done: 3, total: 3 }, 'Moving 3 of 3'],
    ['large counts have thousands separators', { step: 'copying', done: 1499, total: 2000 }, 'Moving 1,500 of 2,000'],
    ['another step counts what is done', { step: 'removing', done: 2, total: 3, filename: 'c.mov' }, 'Moving 2 of 3 · c.mov'],
  ])('Archive: %s', (_name, over, text) => {
    expect(archiveMoveText(archiveMove(over))).toBe(text);
  });
});

describe('Archive label values', () => {
  test('squeezed, cut and checked before anything is sent', () => {
    const rows = [
      { key: ' ', value: 'dropped' }, { key: 'Empty', value: '' },
      ...Array.from({ length: 13 }, (_, i) => ({ key: ` Key   ${i} `, value: `v${i}${'x'.repeat(250)}` })),
      { key: 'KEY 0', value: 'repeat' },
    ];
    const values = archiveLabelValues({ name: '  Court \n exhibits ', description: ' a\r\nb ', accent: ' #d4a84b ', fields: rows });
    expect(values.name).toBe('Court exhibits');
    expect(values.description).toBe('a\nb');
    expect(values.accent).toBe('#D4A84B');
    // The first 12 usable pairs: unusable rows before them do not use up places.
    expect(values.fields).toHaveLength(12);
    expect(values.fields[0]).toEqual({ key: 'Key 0', value: `v0${'x'.repeat(198)}` });
    expect(values.fields[11].key).toBe('Key 11');
  });

  test.each([[''], ['  '], [undefined]])('a blank accent %j stays empty', (accent) => {
    expect(archiveLabelValues({ name: 'a', accent }).accent).toBe('');
  });

  test.each([['red'], ['#12345'], ['#GGGGGG']])('accent %j becomes the default', (accent) => {
    expect(archiveLabelValues({ name: 'a', accent }).accent).toBe('#00D26A');
  });

  test('a blank name is refused', () => {
    expect(() => archiveLabelValues({ name: ' \t ' })).toThrow('Name the Archive.');
  });
});
