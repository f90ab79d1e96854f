// The inspector's "Save Certificate": saves the shown asset's certificate and says where it went.
import { useState } from 'react';
import { pageRaisedText } from '../frame/frameText.js';
import { saveCertificate } from './saveCertificate.js';

export const SAVE_FAILED_TEXT = 'The certificate could not be saved.';

// "Certificate saved to {path}." and, when the export could not be recorded, the reason after it.
export function savedText({ path, note }) {
  const saved = `Certificate saved to ${path}.`;
  return note ? `${saved} ${note}` : saved;
}

export function SaveCertificateButton({ workspace }) {
  const [saving, setSaving] = useState(false);
  const asset = workspace.asset;

  async function save() {
    if (!asset || saving) return;
    setSaving(true);
    try {
      const result = await saveCertificate(asset.id);
      if (result.saved) workspace.setNotice(savedText(result), 'success');
    } catch (failure) {
      workspace.setNotice(pageRaisedText(failure, SAVE_FAILED_TEXT), 'error');
    } finally {
      setSaving(false);
    }
  }

  return (
    <button type="button" className="primary" disabled={!asset || saving} aria-busy={saving || undefined} onClick={save}>
      {saving ? 'Saving Certificate…' : 'Save Certificate'}
    </button>
  );
}
