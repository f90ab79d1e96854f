// One-time usage steps reported to the hosted backend, each at most once per installation.
import { APP_VERSION, BACKEND_API_KEY, BACKEND_BASE_URL } from '../config/build.js';

export const funnelSteps = ['first_launch', 'first_kestrel', 'sign_in_started', 'code_sent', 'signed_in'];
export const INSTALL_ID_KEY = 'kestrel_install_id';
export const FUNNEL_SENT_KEY = 'kestrel_funnel_sent';

const UUID_FORM = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/i;

function localStore() {
  try {
    return typeof localStorage !== 'undefined' ? localStorage : null;
  } catch {
    return null;
  }
}

// The steps already reported; entries that are not step names are dropped, unreadable text is empty.
export function readSentSteps(storage) {
  try {
    const parsed = JSON.parse(storage.getItem(FUNNEL_SENT_KEY) ?? '[]');
    return Array.isArray(parsed) ? parsed.filter((step) => funnelSteps.includes(step)) : [];
  } catch {
    return [];
  }
}

// The installation's id, made and stored when missing or not a UUID.
export function installId(storage) {
  const stored = storage.getItem(INSTALL_ID_KEY);
  if (stored && UUID_FORM.test(stored)) return stored;
  const fresh = crypto.randomUUID();
  storage.setItem(INSTALL_ID_KEY, fresh);
  return fresh;
}

// Reports `step` once per installation; never fails and never delays the caller.
export function recordStep(step, { storage = localStore(), baseUrl = BACKEND_BASE_URL, apiKey = BACKEND_API_KEY,
  fetchImpl = typeof fetch !== 'undefined' ? fetch : null } = {}) {
  try {
    if (!funnelSteps.includes(step) || !storage) return;
    const sent = readSentSteps(storage);
    if (sent.includes(step)) return;
    storage.setItem(FUNNEL_SENT_KEY, JSON.stringify([...sent, step]));
    const id = installId(storage);
    if (!baseUrl || !apiKey || !fetchImpl) return;
    fetchImpl(`${baseUrl.replace(/\/$/, '')}/rest/v1/rpc/record_funnel_step`, {
      method: 'POST',
      keepalive: true,
      headers: { apikey: apiKey, Authorization: `Bearer ${apiKey}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ p_install_id: id, p_step: step, p_app_version: APP_VERSION }),
    }).catch(() => {});
  } catch {
    // A report that cannot be made is dropped.
  }
}
