// The rail's libraries tree from a catalogue snapshot: the libraries in shelf order, then "Unshelved"
// for Archives whose collection names no library we know, each with its Archives and their file counts.
export const UNSHELVED = 'unshelved';

const byShelfOrder = (a, b) => {
  const left = Number.isFinite(a.sortOrder) ? a.sortOrder : 0;
  const right = Number.isFinite(b.sortOrder) ? b.sortOrder : 0;
  return left - right || String(a.name ?? '').localeCompare(String(b.name ?? ''));
};

// The library an Archive sits in: its collection's library when that library exists, else UNSHELVED.
function libraryOfArchive(archive, collectionsById, libraryIds) {
  const libraryId = collectionsById.get(archive.collectionId)?.libraryId;
  return libraryId && libraryIds.has(libraryId) ? libraryId : UNSHELVED;
}

// [{id, name, archives: [{id, name, count}]}]; `archives` in catalogue order.
export function libraryTree(snapshot) {
  const libraries = [...(snapshot?.libraries ?? [])].sort(byShelfOrder);
  const libraryIds = new Set(libraries.map((library) => library.id));
  const collectionsById = new Map((snapshot?.collections ?? []).map((collection) => [collection.id, collection]));
  const counts = new Map();
  for (const asset of snapshot?.assets ?? []) counts.set(asset.archiveId, (counts.get(asset.archiveId) ?? 0) + 1);

  const shelves = new Map(libraries.map((library) => [library.id, []]));
  for (const archive of snapshot?.archives ?? []) {
    const shelf = libraryOfArchive(archive, collectionsById, libraryIds);
    if (!shelves.has(shelf)) shelves.set(shelf, []);
    shelves.get(shelf).push({ id: archive.id, name: archive.name ?? '', count: counts.get(archive.id) ?? 0 });
  }

  const tree = libraries.map((library) => ({ id: library.id, name: library.name ?? '', archives: shelves.get(library.id) }));
  if (shelves.has(UNSHELVED)) tree.push(unshelvedEntry(shelves.get(UNSHELVED)));
  return tree;
}

const unshelvedEntry = (archives) => ({ id: UNSHELVED, name: 'Unshelved', archives });

// The tree's entry of a library: the synthetic "Unshelved" one also when no Archive is unshelved (it is
// then empty); null for an identifier the catalogue does not hold.
export function libraryEntry(snapshot, id) {
  return libraryTree(snapshot).find((entry) => entry.id === id) ?? (id === UNSHELVED ? unshelvedEntry([]) : null);
}
