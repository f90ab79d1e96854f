// What the Archive page shows, worked out from the workspace: the query's filters, which view, the
// library and its Archives, the heading and the lines of the asset view, and the titles of day rows.
import { countText, statusKind } from '../assets/assetText.js';
import { plural } from '../frame/frameText.js';
import { assetMovePercent } from '../workspace/moveText.js';
import { ALL, UNSHELVED_ID } from '../workspace/visibleList.js';

export const UNSHELVED_LIBRARY = { id: UNSHELVED_ID, name: 'Unshelved', description: 'Archives that are not in a library yet.' };
const MIB = 1_048_576;

// The four query values of the route, each a text or null.
export function archiveQuery(searchParams) {
  const value = (name) => searchParams.get(name) || null;
  return { library: value('library'), collection: value('collection'), archive: value('archive'), asset: value('asset') };
}

// The library filter for a collection: its library when that exists, else "unshelved".
function libraryOfCollection(snapshot, collectionId) {
  const collection = snapshot.collections.find((c) => c.id === collectionId);
  const known = collection?.libraryId && snapshot.libraries.some((library) => library.id === collection.libraryId);
  return known ? collection.libraryId : UNSHELVED_ID;
}

// Sets the filters and selection the query names; returns the asset to scroll to, or null.
export function applyQuery(workspace, query) {
  if (query.asset) {
    const asset = workspace.snapshot.assets.find((a) => a.id === query.asset);
    const archiveId = query.archive || asset?.archiveId;
    if (archiveId) workspace.setArchive(archiveId);
    workspace.select(query.asset);
    return query.asset;
  }
  if (query.archive) workspace.setArchive(query.archive);
  else if (query.library) workspace.setLibrary(query.library);
  else if (query.collection) workspace.setLibrary(libraryOfCollection(workspace.snapshot, query.collection));
  else {
    workspace.setLibrary(ALL);
    workspace.setCollection(ALL);
    workspace.setArchive(ALL);
  }
  return null;
}

// The library view shows while one library is chosen, no single Archive, and no asset is asked for.
export const showsLibraryView = (workspace, query) =>
  workspace.libraryId !== ALL && workspace.archiveId === ALL && !query.asset;

// {id, name, description} of the library filter.
export function libraryRecord(snapshot, libraryId) {
  if (libraryId === UNSHELVED_ID) return UNSHELVED_LIBRARY;
  const library = snapshot.libraries.find((l) => l.id === libraryId);
  return { id: libraryId, name: library?.name || 'Library', description: library?.description || '' };
}

// The Archives of a library in catalogue order ("unshelved": those whose collection has no library we know).
export function archivesOfLibrary(snapshot, libraryId) {
  return snapshot.archives.filter((archive) => libraryOfCollection(snapshot, archive.collectionId) === libraryId);
}

const newestFirst = (a, b) => {
  const left = String(a.sealedAt ?? '');
  const right = String(b.sealedAt ?? '');
  if (left === right) return 0;
  return left < right ? 1 : -1;
};

// Archive id → its assets, newest first.
export function assetsByArchive(snapshot) {
  const held = new Map();
  for (const asset of snapshot.assets) {
    if (!held.has(asset.archiveId)) held.set(asset.archiveId, []);
    held.get(asset.archiveId).push(asset);
  }
  for (const list of held.values()) list.sort(newestFirst);
  return held;
}

// "2 Archives · 5 files · pick an Archive to open it".
export function libraryLine(archiveCount, fileCount) {
  return `${plural(archiveCount, 'Archive', 'Archives')} · ${plural(fileCount, 'file', 'files')} · pick an Archive to open it`;
}

// "12 Kestreled · 3.4 MB on this computer" for the visible assets.
export function assetLine(assets) {
  const bytes = assets.reduce((sum, asset) => sum + (Number(asset.byteSize) || 0), 0);
  const megabytes = Math.round((bytes / MIB) * 10) / 10;
  return `${countText(assets.length)} Kestreled · ${megabytes.toFixed(1)} MB on this computer`;
}

// The heading of the asset view: {library: {id, name} | null, archive: name | null}.
export function assetHeading(snapshot, libraryId, archiveId) {
  const archive = archiveId === ALL ? null : snapshot.archives.find((a) => a.id === archiveId);
  if (!archive) return { library: null, archive: null };
  const library = libraryId === ALL ? null : libraryRecord(snapshot, libraryId);
  return { library, archive: archive.name || 'Archive' };
}

export const STATUS_COUNTS = [
  { kind: 'local', label: 'Kestreled — Local' },
  { kind: 'pending', label: 'Pending Anchor' },
  { kind: 'anchored', label: 'Anchored' },
  { kind: 'failed', label: 'Anchor failed' },
];

// {local, pending, anchored, failed} over every asset; `notes` are the anchor notes by asset id.
export function statusCounts(assets, notes = {}) {
  const counts = { local: 0, pending: 0, anchored: 0, failed: 0 };
  for (const asset of assets) counts[statusKind(asset, notes[asset.id])] += 1;
  return counts;
}

export const KIND_CHIPS = ['all', 'image', 'video', 'audio', 'pdf', 'document'];

// Filter value → how many assets it keeps, for the kind chips.
export function kindCounts(assets) {
  const counts = Object.fromEntries(KIND_CHIPS.map((kind) => [kind, 0]));
  counts.all = assets.length;
  for (const asset of assets) if (asset.mediaKind in counts && asset.mediaKind !== 'all') counts[asset.mediaKind] += 1;
  return counts;
}

// "Hearings · Family +2 · 5 files": the distinct collections of a day's assets, then its count.
export function dayTitle(assets, collectionNames) {
  const names = [...new Set(assets.map((asset) => collectionNames.get(asset.collectionId) || 'Archive'))];
  const shown = names.slice(0, 2).join(' · ');
  const more = names.length > 2 ? ` +${names.length - 2}` : '';
  return `${shown}${more} · ${plural(assets.length, 'file', 'files')}`;
}

// How an Archive reads in the move list: "Library / Archive", or just its name without a library, and
// whether its drive is away.
export function moveTargetLabel(snapshot, archive) {
  const libraryId = libraryOfCollection(snapshot, archive.collectionId);
  const library = libraryId === UNSHELVED_ID ? null : snapshot.libraries.find((l) => l.id === libraryId);
  const name = library ? `${library.name} / ${archive.name}` : archive.name;
  return archive.driveOnline === false ? `${name} · drive not connected` : name;
}

// "Checking…", "Moving 42%" or "Moving…" over an asset being moved; `entry` is its workspace move entry.
export function moveOverlayText(entry) {
  if (entry.step === 'checking') return 'Checking…';
  const percent = assetMovePercent(entry);
  return percent === null ? 'Moving…' : `Moving ${percent}%`;
}
