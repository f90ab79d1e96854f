// This installation as a device of the signed-in user, and the records kept of the user's exports.
import { invokeCommand } from '../bridge/invoke.js';
import { auth } from './authClient.js';

export const SAMPLE_NOT_RECORDED_TEXT = 'Sample packages are not recorded.';
export const SIGN_IN_TO_RECORD_TEXT = 'Sign in to keep a record of this export.';
export const SEAL_RECORD_NOT_SAVED_TEXT = 'The Kestrel record could not be saved.';
export const SEAL_RECORD_NOT_FOUND_TEXT = 'The Kestrel record could not be found.';
export const EXPORT_RECORD_NOT_SAVED_TEXT = 'The export record could not be saved.';

const SAMPLE_PACKAGE_ID = /^KVW-\d{4}-\d{4}$/;

function signedInUser(session) {
  return session?.user?.id ? session.user : null;
}

// The device row's id, or null; never rejects.
export async function registerDevice({ signIn = auth(), invoke = invokeCommand, now = () => new Date() } = {}) {
  try {
    const user = await signedInUser(await signIn.readSession());
    if (!user) return null;
    const device = await invoke('desktop_device', {});
    const rows = await signIn.createClient().rest('POST', 'kvr_devices', {
      query: 'on_conflict=user_id,install_id&select=id',
      prefer: 'resolution=merge-duplicates,return=representation',
      body: {
        user_id: user.id,
        install_id: device.installId,
        platform: device.platform,
        app_version: device.appVersion,
        public_key: device.publicKey,
        last_seen_at: now().toISOString(),
      },
    });
    const row = Array.isArray(rows) ? rows[0] : rows;
    return row?.id ?? null;
  } catch {
    return null;
  }
}

const refused = (reason) => ({ logged: false, reason });

// Keeps a record of an export ("certificate_pdf" or "proof_package"); answers {logged[, reason]}.
export async function recordExport(asset, exportKind, packageSha256, options = {}) {
  const { signIn = auth() } = options;
  try {
    if (SAMPLE_PACKAGE_ID.test(String(asset?.id ?? ''))) return refused(SAMPLE_NOT_RECORDED_TEXT);
    let user = null;
    try {
      user = await signedInUser(await signIn.readSession());
    } catch {
      user = null;
    }
    if (!user) return refused(SIGN_IN_TO_RECORD_TEXT);
    const deviceId = await registerDevice(options);
    const client = signIn.createClient();
    const packageId = String(asset.id).slice(0, 64);
    try {
      await client.rest('POST', 'kvr_seal_records', {
        query: 'on_conflict=user_id,package_id',
        prefer: 'resolution=ignore-duplicates,return=minimal',
        body: {
          user_id: user.id,
          package_id: packageId,
          sha256: String(asset.sha256 ?? '').toLowerCase(),
          media_kind: asset.mediaKind === 'pdf' ? 'document' : asset.mediaKind,
          byte_size: asset.byteSize,
          sealed_at: asset.sealedAt,
          device_id: deviceId,
        },
      });
    } catch {
      return refused(SEAL_RECORD_NOT_SAVED_TEXT);
    }
    let sealId = null;
    try {
      const rows = await client.rest('GET', 'kvr_seal_records', {
        query: `select=id&package_id=eq.${encodeURIComponent(packageId)}&limit=1`,
      });
      sealId = Array.isArray(rows) ? rows[0]?.id ?? null : null;
    } catch {
      sealId = null;
    }
    if (!sealId) return refused(SEAL_RECORD_NOT_FOUND_TEXT);
    try {
      await client.rest('POST', 'kvr_certificate_exports', {
        prefer: 'return=minimal',
        body: {
          user_id: user.id,
          seal_id: sealId,
          export_kind: exportKind,
          device_id: deviceId,
          package_sha256: packageSha256 ?? null,
        },
      });
    } catch {
      return refused(EXPORT_RECORD_NOT_SAVED_TEXT);
    }
    return { logged: true };
  } catch {
    return refused(EXPORT_RECORD_NOT_SAVED_TEXT);
  }
}
