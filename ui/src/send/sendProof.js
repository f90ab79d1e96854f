// Sending a proof of an asset: its title and description saved when they changed, the signed proof
// package written through the back end's save dialog, the export recorded for the signed-in user, and
// the cover sheet written beside the package.
import { announceSigningKeyChange } from '../account/accountText.js';
import { normaliseDescription, normaliseTitle, isTxHash } from '../assets/assetText.js';
import { recordExport } from '../auth/records.js';
import { invokeCommand } from '../bridge/invoke.js';
import { coverSheetPdf } from '../certificate/coverSheetPdf.js';
import { savedBesideText } from '../certificate/certificateText.js';
import { MAKER_WEB_HOST } from '../config/build.js';
import { setWorkspaceHook } from '../workspace/hooks.js';
import { loadSnapshot } from '../workspace/loadSnapshot.js';

export const PROOF_NOT_SAVED_TEXT = 'The proof package could not be saved.';
export const PROOF_SAVED_TEXT = 'Proof package saved.';

const defaults = { invoke: invokeCommand, load: loadSnapshot, record: recordExport, compose: coverSheetPdf };

const stored = (value) => (typeof value === 'string' ? value : '');

// Whether the fields differ from what the catalogue holds (an absent value counts as empty).
export function captionChanged(asset, title, description) {
  return title !== stored(asset?.title) || description !== stored(asset?.description);
}

// Writes the package and records the export: the export result with its `note` (the record's reason when
// it was not recorded, else null), or null when the save dialog was cancelled. Rejects with a failure.
export async function exportAndRecord(assetId, deps = {}) {
  const { invoke, load, record } = { ...defaults, ...deps };
  const exported = await invoke('export_kvxproof', { assetId });
  if (!exported) return null;
  // The first signed proof makes the signing key: the account area reads it again.
  announceSigningKeyChange();
  const { snapshot } = await load({ checkPending: true });
  const asset = snapshot.assets.find((entry) => entry.id === assetId);
  let note = null;
  if (asset) {
    const recorded = await record(asset, 'proof_package', null);
    note = recorded.logged ? null : recorded.reason;
  }
  return { ...exported, note };
}

// The panel's "Send proof": the caption first when it changed, then the export.
export async function sendProof({ asset, title, description }, deps = {}) {
  const { invoke } = { ...defaults, ...deps };
  if (captionChanged(asset, title, description)) {
    await invoke('update_archive_asset_meta', {
      assetId: asset.id,
      title: normaliseTitle(title),
      description: normaliseDescription(description),
    });
  }
  return exportAndRecord(asset.id, deps);
}

// Composes the cover sheet from the asset as the catalogue now holds it and writes it beside the package
// just saved; resolves with the line to show, or null. A cover sheet is a courtesy: it never rejects.
export async function saveCoverSheet(assetId, deps = {}) {
  const { invoke, load, compose } = { ...defaults, ...deps };
  try {
    const { snapshot } = await load();
    const asset = snapshot.assets.find((entry) => entry.id === assetId);
    if (!asset) return null;
    const bytes = await compose({
      fileName: asset.filename,
      byteSize: asset.byteSize,
      sha256: asset.sha256,
      sealedAt: asset.sealedAt,
      anchored: asset.sealStatus === 'anchored-polygon' && isTxHash(asset.anchorReference),
    });
    const path = await invoke('save_cover_sheet', { bytes: Array.from(bytes) });
    return typeof path === 'string' && path ? savedBesideText(path) : null;
  } catch {
    return null;
  }
}

// The palette's "Send Proof": writes and records a package; a cancel or a failure shows nothing.
export async function sendProofFromPalette(store, assetId, deps = {}) {
  try {
    if (assetId && (await exportAndRecord(assetId, deps))) store.setNotice(PROOF_SAVED_TEXT, 'success');
  } catch {
    // The palette does not report a failed export.
  }
}

// Said once in the result when the export names no link: this build has no viewer page to send people to.
export const NO_VIEWER_PAGE_TEXT =
  'This build has no viewer page, so there is no unlock link. Send the file and its password.';

// Said under a result whose package is too large to open in the browser viewer.
export function largeFileNote(host = MAKER_WEB_HOST) {
  const page = host ? `${host}/open` : 'our open page';
  return `The person you send it to can check this proof in a browser at ${page} without uploading the file. `
    + 'For a file this large, that page checks the proof and does not play the video. '
    + 'A large file can also be opened in our free viewer for the Mac.';
}

// The palette's Send Proof goes through the workspace's hook.
export function installSendProof() {
  setWorkspaceHook('sendProof', sendProofFromPalette);
}
