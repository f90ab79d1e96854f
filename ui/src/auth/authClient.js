// The pages' one client for the hosted backend: the session in local storage behind the sign-out guard,
// the one-time migration of an older cookie session, and sign-out that keeps late writes out.
import { BACKEND_API_KEY, BACKEND_BASE_URL } from '../config/build.js';
import { AUTH_STORAGE_KEY, SIGN_OUT_FLAG_KEY, isAuthKey } from './authKeys.js';
import { makeBackendClient } from './backendClient.js';

export const SIGN_IN_UNAVAILABLE_TEXT = 'Sign-in is unavailable right now.';
export const ANCHOR_TIMEOUT_MS = 20_000;
const EXPIRED_COOKIE_FORMS = [
  'Max-Age=0',
  'Max-Age=0; Secure',
  'Expires=Thu, 01 Jan 1970 00:00:00 GMT',
  'Expires=Thu, 01 Jan 1970 00:00:00 GMT; Secure',
];
const LATE_CLEARS_MS = [50, 400];

function browserEnvironment() {
  return {
    baseUrl: BACKEND_BASE_URL,
    apiKey: BACKEND_API_KEY,
    local: globalThis.localStorage,
    session: globalThis.sessionStorage,
    cookieJar: typeof document !== 'undefined' ? document : null,
    fetchImpl: (...args) => fetch(...args),
  };
}

function cookieEntries(jar) {
  const text = jar?.cookie ?? '';
  return text.split(';').map((part) => part.trim()).filter(Boolean).map((part) => {
    const at = part.indexOf('=');
    return at < 0 ? [part, ''] : [part.slice(0, at), part.slice(at + 1)];
  });
}

function decodeBase64Url(text) {
  const plain = text.replace(/-/g, '+').replace(/_/g, '/');
  const padded = plain + '='.repeat((4 - (plain.length % 4)) % 4);
  const bytes = Uint8Array.from(atob(padded), (c) => c.charCodeAt(0));
  return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
}

// Everything sign-in keeps, for one environment (the page's by default; tests pass their own).
export function makeAuth(environment = browserEnvironment()) {
  const { baseUrl, apiKey, local, session, cookieJar, fetchImpl } = environment;
  let guardOn = false;
  let client = null;
  let flagHandled = false;

  const guardedStorage = {
    getItem: (key) => (guardOn && isAuthKey(key) ? null : local.getItem(key)),
    setItem: (key, value) => {
      if (!(guardOn && isAuthKey(key))) local.setItem(key, value);
    },
    removeItem: (key) => local.removeItem(key),
  };

  function expireAuthCookies() {
    try {
      for (const [name] of cookieEntries(cookieJar)) {
        if (!isAuthKey(name)) continue;
        for (const form of EXPIRED_COOKIE_FORMS) cookieJar.cookie = `${name}=; Path=/; SameSite=Lax; ${form}`;
      }
    } catch {
      // Cookies that cannot be set are left to expire.
    }
  }

  function clearAuthStorage() {
    for (const store of [local, session]) {
      try {
        const keys = [];
        for (let i = 0; i < store.length; i += 1) keys.push(store.key(i));
        keys.filter(isAuthKey).forEach((key) => store.removeItem(key));
      } catch {
        // Storage that cannot be read holds nothing to clear.
      }
    }
    expireAuthCookies();
  }

  function migrateCookieSession() {
    try {
      if (local.getItem(AUTH_STORAGE_KEY) !== null) return;
      const label = new URL(baseUrl).hostname.split('.')[0];
      if (!/^[a-z0-9]+$/i.test(label) || label.toLowerCase() === 'localhost') return;
      const name = `sb-${label}-auth-token`;
      const cookies = new Map(cookieEntries(cookieJar));
      let value = cookies.get(name);
      if (value === undefined) {
        const parts = [];
        for (let i = 0; cookies.has(`${name}.${i}`); i += 1) parts.push(cookies.get(`${name}.${i}`));
        if (!parts.length) return;
        value = parts.join('');
      }
      value = decodeURIComponent(value);
      const text = value.startsWith('base64-') ? decodeBase64Url(value.slice('base64-'.length)) : value;
      const parsed = JSON.parse(text);
      if (typeof parsed?.access_token !== 'string' || parsed.access_token.length < 20) return;
      local.setItem(AUTH_STORAGE_KEY, text);
      expireAuthCookies();
    } catch {
      // A cookie that cannot be read is left as it was.
    }
  }

  const signOutFlagSet = () => {
    try {
      return local.getItem(SIGN_OUT_FLAG_KEY) === '1';
    } catch {
      return false;
    }
  };

  function createClient() {
    if (!baseUrl || !apiKey) throw new Error(SIGN_IN_UNAVAILABLE_TEXT);
    const flagged = signOutFlagSet();
    if (flagged && !flagHandled) {
      flagHandled = true;
      clearAuthStorage();
    }
    if (client) return client;
    if (!flagged) migrateCookieSession();
    client = makeBackendClient({ baseUrl, apiKey, storage: guardedStorage, storageKey: AUTH_STORAGE_KEY, fetchImpl });
    client.startAutoRefresh();
    return client;
  }

  function allowAuthWrites() {
    guardOn = false;
  }

  function finishSignIn() {
    guardOn = false;
    local.removeItem(SIGN_OUT_FLAG_KEY);
  }

  async function signOutEverywhere() {
    guardOn = true;
    try {
      local.setItem(SIGN_OUT_FLAG_KEY, '1');
    } catch {
      // Without storage there is nothing to remember the choice in.
    }
    let current = null;
    try {
      current = createClient();
    } catch {
      current = null;
    }
    if (current) {
      current.stopAutoRefresh();
      await current.signOut('local').catch(() => {});
    }
    clearAuthStorage();
    if (current) await current.signOut('global').catch(() => {});
    clearAuthStorage();
    client = null;
    for (const delay of LATE_CLEARS_MS) {
      setTimeout(() => {
        if (guardOn) clearAuthStorage();
      }, delay);
    }
  }

  // The current session or null; rejects when the client cannot be made or the read fails.
  async function readSession() {
    return createClient().getSession();
  }

  async function readAccessToken() {
    try {
      return (await readSession())?.access_token ?? null;
    } catch {
      return null;
    }
  }

  // Posts a record to the anchor function as the signed-in user: {ok, reply, status}.
  async function callAnchorFunction(record) {
    const token = await readAccessToken();
    if (!token) return { ok: false, reply: { error: 'sign in to anchor.' }, status: 401 };
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(new Error('The anchor request timed out.')), ANCHOR_TIMEOUT_MS);
    try {
      const response = await fetchImpl(`${baseUrl.replace(/\/$/, '')}/functions/v1/kvr-anchor`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${token}`, apikey: apiKey, 'Content-Type': 'application/json' },
        body: JSON.stringify(record),
        signal: controller.signal,
      });
      const text = await response.text();
      let reply = null;
      try {
        reply = JSON.parse(text);
      } catch {
        reply = null;
      }
      return { ok: response.ok, reply, status: response.status };
    } finally {
      clearTimeout(timer);
    }
  }

  return {
    createClient,
    allowAuthWrites,
    finishSignIn,
    signOutEverywhere,
    readSession,
    readAccessToken,
    callAnchorFunction,
    clearAuthStorage,
    signOutFlagSet,
  };
}

let pageAuth = null;

// The page load's sign-in state, made on first use.
export function auth() {
  if (!pageAuth) pageAuth = makeAuth();
  return pageAuth;
}
