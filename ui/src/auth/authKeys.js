// Which storage keys and cookie names hold sign-in state.
export const AUTH_STORAGE_KEY = 'kestrelvault-desktop-auth';
export const SIGN_OUT_FLAG_KEY = 'kestrelvault-explicit-sign-out';

const COOKIE_SESSION_FORM = /^sb-[a-z0-9]+-auth-token(\.\d+|-code-verifier|-user)?$/i;

export function isAuthKey(name) {
  if (typeof name !== 'string') return false;
  if (name === AUTH_STORAGE_KEY) return true;
  if (name.startsWith(`${AUTH_STORAGE_KEY}.`) || name.startsWith(`${AUTH_STORAGE_KEY}-`)) return true;
  return COOKIE_SESSION_FORM.test(name);
}
