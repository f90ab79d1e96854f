// A small catalogue for the application frame's page tests: two libraries out of shelf order, an
// Archive without a library, one asset of each kind the inspector previews, and previews as data: URLs.
export const PIXEL_PNG =
  'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

const digest = (digit) => digit.repeat(64);
const MIB = 1024 * 1024;

function asset(fields) {
  return {
    archiveId: 'arc-may',
    collectionId: 'col-hearings',
    sealStatus: 'local',
    sealedAt: '2024-05-01T09:03:07.045Z',
    byteSize: 2048,
    thumbnailDataUrl: PIXEL_PNG,
    ...fields,
  };
}

export const PHOTO = asset({
  id: 'f47ac10b-58cc-4372-a567-0e02b2c3d479',
  filename: 'court-steps.jpg',
  mediaKind: 'image',
  title: '  Court steps  ',
  description: 'Taken outside the hearing.',
  sha256: `${'ab'.repeat(16)}${'cd'.repeat(16)}`,
  origin: 'welcome-sample',
});
export const VIDEO = asset({ id: 'KVW-VIDEO-0001-LONG', filename: 'clip.mp4', mediaKind: 'video', byteSize: 60 * MIB, sha256: digest('1') });
export const AUDIO = asset({ id: 'a0d1e2f3-0000-4000-8000-000000000003', filename: 'memo.m4a', mediaKind: 'audio', byteSize: 10 * MIB, sha256: digest('2'), thumbnailDataUrl: null });
export const PDF = asset({ id: 'b0d1e2f3-0000-4000-8000-000000000004', filename: 'brief.pdf', mediaKind: 'pdf', sha256: digest('3'), archiveId: 'arc-drafts', collectionId: 'col-loose' });
export const DOC = asset({ id: 'c0d1e2f3-0000-4000-8000-000000000005', filename: 'letter.docx', mediaKind: 'document', sha256: digest('4'), archiveId: 'arc-drafts', collectionId: 'col-loose' });

export const CATALOGUE = {
  version: 3,
  libraries: [
    { id: 'lib-court', name: 'Court', sortOrder: 2, accent: '#00D26A' },
    { id: 'lib-family', name: 'Family', sortOrder: 1, accent: '' },
  ],
  collections: [
    { id: 'col-hearings', name: 'Hearings', libraryId: 'lib-court' },
    { id: 'col-loose', name: 'Loose papers', libraryId: null },
  ],
  archives: [
    { id: 'arc-may', name: 'May hearing', collectionId: 'col-hearings' },
    { id: 'arc-usb', name: 'On the stick', collectionId: 'col-hearings', storagePath: '/media/ada/USB/Vault', driveOnline: true, storageWritable: true },
    { id: 'arc-drafts', name: 'Drafts', collectionId: 'col-loose' },
  ],
  assets: [PHOTO, VIDEO, AUDIO, PDF, DOC],
};

export const TAGS_TEXT = JSON.stringify({ [PHOTO.id]: ['court-hearing'] });

// The commands a mounted frame calls, answered for CATALOGUE.
export const FRAME_REPLIES = {
  list_local_archive: { ok: true, value: CATALOGUE },
  refresh_video_posters: { ok: true, value: 0 },
  read_archive_tags: { ok: true, value: TAGS_TEXT },
  archive_location: { ok: true, value: '/home/ada/KestrelVault' },
  open_original_preview: { ok: true, value: PIXEL_PNG },
  update_archive_tags: { ok: true, value: TAGS_TEXT },
};
