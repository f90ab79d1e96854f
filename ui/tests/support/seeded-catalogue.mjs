// A catalogue the size a new user reaches in the first weeks: 200 sealed files in 2 libraries and 4
// Archives, 13 tags, a few of each kind, sizes up to hundreds of megabytes and seals over several months.
import { PIXEL_PNG } from './frame-catalogue.mjs';

export const TAGS = [
  'court', 'hearing', 'evidence', 'family', 'holiday', 'receipts', 'insurance', 'car', 'house', 'garden',
  'school', 'medical', 'travel',
];

export const ARCHIVES = [
  { id: 'arc-may', name: 'May hearing', collectionId: 'col-hearings' },
  { id: 'arc-june', name: 'June hearing', collectionId: 'col-hearings' },
  { id: 'arc-home', name: 'Home inventory', collectionId: 'col-family', storagePath: '/media/ada/USB/Vault', driveOnline: true, storageWritable: true },
  { id: 'arc-trip', name: 'Summer trip', collectionId: 'col-family' },
];

const KINDS = ['image', 'image', 'image', 'video', 'image', 'pdf', 'image', 'document', 'audio', 'image'];
const EXTENSIONS = { image: 'jpg', video: 'mp4', pdf: 'pdf', document: 'docx', audio: 'm4a' };
const MIB = 1024 * 1024;

function seededAsset(index) {
  const kind = KINDS[index % KINDS.length];
  // The first Archive holds most files, so its grid is long; the others a few each.
  const archive = index < 140 ? ARCHIVES[0] : ARCHIVES[1 + (index % 3)];
  const month = String(1 + (index % 6)).padStart(2, '0');
  const day = String(1 + (index % 27)).padStart(2, '0');
  const number = String(index + 1).padStart(3, '0');
  return {
    id: `5eed${number}0-0000-4000-8000-${number.padStart(12, '0')}`,
    filename: `IMG_2024${month}${day}_${number}-evidence-photo.${EXTENSIONS[kind]}`,
    mediaKind: kind,
    archiveId: archive.id,
    collectionId: archive.collectionId,
    sealStatus: 'local',
    sealedAt: `2024-${month}-${day}T09:${String(index % 60).padStart(2, '0')}:07.045Z`,
    // Up to a few hundred megabytes: the longest size texts a tile's line holds.
    byteSize: kind === 'video' ? 412 * MIB + index * 1000 : 3 * MIB + index * 7919,
    durationSeconds: kind === 'video' || kind === 'audio' ? 95 + index : undefined,
    sha256: index.toString(16).padStart(2, '0').repeat(32),
    thumbnailDataUrl: PIXEL_PNG,
  };
}

export const SEEDED_ASSETS = Array.from({ length: 200 }, (_, index) => seededAsset(index));

export const SEEDED_CATALOGUE = {
  version: 3,
  libraries: [
    { id: 'lib-court', name: 'Court', sortOrder: 1, accent: '#00D26A', fields: [{ key: 'Matter', value: 'Smith v. Jones' }] },
    { id: 'lib-family', name: 'Family', sortOrder: 2, accent: '#D4A84B' },
  ],
  collections: [
    { id: 'col-hearings', name: 'Hearings', libraryId: 'lib-court' },
    { id: 'col-family', name: 'Family papers', libraryId: 'lib-family' },
  ],
  archives: ARCHIVES,
  assets: SEEDED_ASSETS,
};

// Every file carries one to three of the 13 tags.
export const SEEDED_TAGS_TEXT = JSON.stringify(Object.fromEntries(SEEDED_ASSETS.map((asset, index) => [
  asset.id,
  [TAGS[index % TAGS.length], TAGS[(index * 5 + 3) % TAGS.length], TAGS[(index * 7 + 1) % TAGS.length]].slice(0, 1 + (index % 3)),
])));
