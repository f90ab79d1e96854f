// The Archive page's visible list as the user types a search: the time of one keystroke over 20,000
// assets against 2,000. The per-catalogue work (search texts, orders) is done once before timing, as it
// is once per loaded catalogue in the pages; a keystroke must then cost a single pass, so the ratio stays
// near 10. Prints the ratio and exits 1 above the target. Run with `node bench/visible_list_bench.mjs`.
import { visibleAssets } from '../ui/src/workspace/visibleList.js';

const TARGET_RATIO = 12;
const SMALL = 2_000;
const LARGE = 20_000;
const TYPED = 'may 2024 #court';
const KINDS = ['image', 'video', 'audio', 'pdf', 'document'];
const WORDS = ['harbour', 'court', 'hearing', 'family', 'trip', 'receipt', 'statement', 'exhibit', 'pier', 'dawn'];

// A deterministic catalogue: assets spread over 40 collections in 8 libraries and over two years.
function catalogue(size) {
  let seed = 7;
  const next = () => {
    seed = (seed * 1103515245 + 12345) % 2147483648;
    return seed;
  };
  const hex = () => Array.from({ length: 64 }, () => (next() % 16).toString(16)).join('');
  const libraries = Array.from({ length: 8 }, (_, i) => ({ id: `lib-${i}`, name: `Library ${i}`, fields: [] }));
  const collections = Array.from({ length: 40 }, (_, i) => ({ id: `col-${i}`, name: `${WORDS[i % 10]} ${i}`, libraryId: `lib-${i % 8}`, fields: [] }));
  const archives = collections.map((c, i) => ({ id: `arc-${i}`, name: c.name, collectionId: c.id, fields: [] }));
  const tags = {};
  const assets = Array.from({ length: size }, (_, i) => {
    const collection = i % 40;
    const day = new Date(Date.UTC(2023, 0, 1) + (next() % 730) * 86_400_000 + (next() % 86_400) * 1000);
    if (i % 3 === 0) tags[`asset-${i}`] = [`${WORDS[next() % 10]}-${WORDS[next() % 10]}`, WORDS[next() % 10]];
    return {
      id: `asset-${i}`,
      filename: `${WORDS[next() % 10]}-${i}.${['jpg', 'mov', 'm4a', 'pdf', 'docx'][i % 5]}`,
      title: i % 4 === 0 ? `${WORDS[next() % 10]} ${WORDS[next() % 10]}` : undefined,
      description: i % 7 === 0 ? `Recorded at the ${WORDS[next() % 10]} in the morning.` : undefined,
      sha256: hex(),
      mediaKind: KINDS[i % 5],
      collectionId: `col-${collection}`,
      archiveId: `arc-${collection}`,
      sealedAt: day.toISOString(),
    };
  });
  return { snapshot: { version: 2, libraries, collections, archives, assets }, tags };
}

const view = (query) => ({ libraryId: 'all', collectionId: 'all', archiveId: 'all', filter: 'all', tagFilter: null, query, sort: 'newest' });
const prefixes = Array.from({ length: TYPED.length }, (_, i) => TYPED.slice(0, i + 1));

// Milliseconds per keystroke: the best of several rounds of typing the whole search `rounds` times.
function keystrokeMs(size, rounds) {
  const { snapshot, tags } = catalogue(size);
  visibleAssets(snapshot, view(''), { tags });
  let best = Infinity;
  let sink = 0;
  for (let trial = 0; trial < 7; trial += 1) {
    const start = process.hrtime.bigint();
    for (let round = 0; round < rounds; round += 1) {
      for (const query of prefixes) sink += visibleAssets(snapshot, view(query), { tags }).length;
    }
    const ms = Number(process.hrtime.bigint() - start) / 1e6 / (rounds * prefixes.length);
    best = Math.min(best, ms);
  }
  if (sink < 0) console.log(sink);
  return best;
}

// Warm the engine on both sizes before measuring.
keystrokeMs(SMALL, 5);
keystrokeMs(LARGE, 1);
const small = keystrokeMs(SMALL, 50);
const large = keystrokeMs(LARGE, 5);
const ratio = large / small;
const verdict = ratio <= TARGET_RATIO ? 'ok' : 'MISSED';
console.log(`visible list, one keystroke: ${SMALL} assets ${small.toFixed(3)} ms, ${LARGE} assets ${large.toFixed(3)} ms, ratio ${ratio.toFixed(2)} (target at most ${TARGET_RATIO}) ${verdict}`);
process.exit(ratio <= TARGET_RATIO ? 0 : 1);
