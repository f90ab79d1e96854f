// Constants of the pages' build. The hosted backend's address and public key and the maker's web host
// come from the build's settings (VITE_KV_* variables set by the C++ build); none is written in source.

export const APP_VERSION = '0.1.7';
export const BUILD_LABEL = 'v0.1.7 · eeff4b2 · 2026-12-10 13:02 ET';

const env = import.meta.env ?? {};

// "https://" + the backend's project host, or '' when the build has none.
export const BACKEND_BASE_URL = env.VITE_KV_BACKEND_HOST ? `https://${env.VITE_KV_BACKEND_HOST}` : '';
export const BACKEND_API_KEY = env.VITE_KV_BACKEND_API_KEY ?? '';
export const MAKER_WEB_HOST = env.VITE_KV_MAKER_WEB_HOST ?? '';

// The maker's download page for a platform ("windows" or "mac"), or '' without a web host.
export function downloadPageUrl(platform) {
  return MAKER_WEB_HOST ? `https://${MAKER_WEB_HOST}/download/${platform}` : '';
}
