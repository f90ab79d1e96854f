// "Save Certificate": compose the certificate of one asset, let the back end ask where to write it, and
// keep a record of the export for the signed-in user.
import { recordExport } from '../auth/records.js';
import { invokeCommand } from '../bridge/invoke.js';
import { sha256Hex } from '../hashing/sha256.js';
import { loadSnapshot } from '../workspace/loadSnapshot.js';
import { certificatePdf } from './certificatePdf.js';
import { defaultCertificateName, signatureLine } from './certificateText.js';

export const NOT_IN_ARCHIVE_TEXT = 'The package is not in this Archive.';
export const NOT_MADE_TEXT = 'The certificate could not be made.';

async function composeFor(asset) {
  try {
    return await certificatePdf({
      filename: asset.filename,
      sha256: asset.sha256,
      sealedAt: asset.sealedAt,
      signature: signatureLine(asset),
      title: asset.title,
      description: asset.description,
    });
  } catch (failure) {
    const reason = failure instanceof Error ? failure.message.trim() : '';
    throw new Error(reason ? `${NOT_MADE_TEXT} ${reason}` : NOT_MADE_TEXT);
  }
}

// Resolves to {saved: false} when the save dialog was cancelled, else {saved: true, path, note}, where
// the note is null or why the export could not be recorded. Rejects with a sentence or a command's text.
export async function saveCertificate(assetId) {
  const { snapshot } = await loadSnapshot({ checkPending: true });
  const asset = snapshot.assets.find((each) => each.id === assetId);
  if (!asset) throw new Error(NOT_IN_ARCHIVE_TEXT);
  const bytes = await composeFor(asset);
  const path = await invokeCommand('save_certificate_pdf', {
    bytes: Array.from(bytes),
    defaultName: defaultCertificateName(asset.filename),
  });
  if (path === null || path === undefined) return { saved: false };
  const outcome = await recordExport(asset, 'certificate_pdf', await sha256Hex(bytes));
  return { saved: true, path, note: outcome?.logged ? null : outcome?.reason ?? null };
}
