// Stores the built site in the program: writes a C++ source with every file of the site compressed
// with Brotli, sorted by path, together with the script hashes the content security policy lists.
//
//   node tools/embed-site.mjs <site folder> <output .cpp> [<function name>]
// The function that answers the table is kv::app::embedded_site unless another name is given (the page
// tests' own build of the site sits beside the program's in one test server).
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const [siteDir, outFile, functionName = 'embedded_site'] = process.argv.slice(2);
if (!siteDir || !outFile) {
  console.error('usage: embed-site.mjs <site folder> <output .cpp> [<function name>]');
  process.exit(2);
}

function listFiles(folder) {
  return readdirSync(folder, { withFileTypes: true }).flatMap((entry) => {
    const full = join(folder, entry.name);
    return entry.isDirectory() ? listFiles(full) : [full];
  });
}

// A CSP source expression for the SHA-256 of `bytes`: 'sha256-<base64>'.
const hashSource = (bytes) => `'sha256-${createHash('sha256').update(bytes).digest('base64')}'`;

// The text of each inline script element (one without a src attribute) of an HTML page.
function inlineScripts(html) {
  const scripts = [];
  for (const match of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script\s*>/gi)) {
    if (!/\bsrc\s*=/i.test(match[1])) scripts.push(match[2]);
  }
  return scripts;
}

const cString = (text) => JSON.stringify(text); // paths and hashes are plain ASCII

const files = listFiles(siteDir)
  .map((full) => ({ full, key: `/${relative(siteDir, full).split(sep).join('/')}` }))
  // Byte order, as the program's lookup compares paths (`<` on two Buffers would compare them as text).
  .sort((a, b) => Buffer.compare(Buffer.from(a.key), Buffer.from(b.key)));

const lines = [
  '// Generated from the built pages by ui/tools/embed-site.mjs; every build writes it anew.',
  '#include "app/embedded_site.h"',
  '',
  'namespace kv::app {',
  'namespace {',
  '',
];
const globalHashes = [];
const pageHashes = [];
let storedBytes = 0;
let plainBytes = 0;

files.forEach((file, index) => {
  const bytes = readFileSync(file.full);
  const packed = brotliCompressSync(bytes, {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
  });
  storedBytes += packed.length;
  plainBytes += bytes.length;
  const rows = [];
  for (let i = 0; i < packed.length; i += 24) rows.push(`    ${Array.from(packed.subarray(i, i + 24)).join(',')},`);
  lines.push(`alignas(8) const unsigned char kFile${index}[] = {`, ...rows, '};');
  if (/\.m?js$/.test(file.key)) globalHashes.push(hashSource(bytes));
  if (file.key.endsWith('.html')) {
    pageHashes.push({ key: file.key, hashes: inlineScripts(bytes.toString('utf8')).map((text) => hashSource(Buffer.from(text, 'utf8'))) });
  }
});

lines.push('', 'constexpr SiteFile kFiles[] = {');
files.forEach((file, index) => lines.push(`    {${cString(file.key)}, {kFile${index}, sizeof kFile${index}}},`));
lines.push('};', '');
lines.push('constexpr std::string_view kGlobalScriptHashes[] = {');
globalHashes.forEach((hash) => lines.push(`    ${cString(hash)},`));
if (!globalHashes.length) lines.push('    {},');
lines.push('};', '');
pageHashes.forEach((page, index) => {
  if (!page.hashes.length) return;
  lines.push(`constexpr std::string_view kPageHashes${index}[] = {`);
  page.hashes.forEach((hash) => lines.push(`    ${cString(hash)},`));
  lines.push('};');
});
lines.push('constexpr PageScriptHashes kPageScriptHashes[] = {');
pageHashes.forEach((page, index) => {
  const span = page.hashes.length ? `std::span<const std::string_view>(kPageHashes${index})` : 'std::span<const std::string_view>()';
  lines.push(`    {${cString(page.key)}, ${span}},`);
});
lines.push('};', '', '}  // namespace', '');
lines.push(
  `const EmbeddedSite& ${functionName}() {`,
  `  // ${files.length} files: ${storedBytes} bytes stored for ${plainBytes} bytes of files.`,
  '  static const EmbeddedSite site{kFiles,',
  `                                 std::span<const std::string_view>(kGlobalScriptHashes, ${globalHashes.length}),`,
  '                                 kPageScriptHashes};',
  '  return site;',
  '}',
  '',
  '}  // namespace kv::app',
  '',
);

mkdirSync(dirname(outFile), { recursive: true });
writeFileSync(`${outFile}.tmp`, lines.join('\n'));
renameSync(`${outFile}.tmp`, outFile);
console.log(`embedded ${files.length} files (${storedBytes} bytes stored for ${plainBytes})`);
