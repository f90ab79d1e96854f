// A small client for the hosted backend's published interfaces: e-mail one-time codes, sessions with
// token refresh, sign-out, table rows and procedures. The session lives in the storage it is given, as
// one JSON record under one key; nothing is ever read from the page's address.

// Refresh when the access token has less than this left.
const REFRESH_MARGIN_S = 60;
const AUTO_REFRESH_TICK_MS = 30_000;

export class BackendError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'BackendError';
    this.status = status;
  }
}

async function replyBody(response) {
  const text = await response.text();
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return text;
  }
}

function replyMessage(body, status) {
  if (body && typeof body === 'object') {
    for (const key of ['msg', 'message', 'error_description', 'error']) {
      if (typeof body[key] === 'string' && body[key].trim()) return body[key];
    }
  }
  return typeof body === 'string' && body.trim() ? body : `The backend answered ${status}.`;
}

function sessionFrom(body, nowMs) {
  if (!body || typeof body.access_token !== 'string' || typeof body.refresh_token !== 'string') return null;
  const expiresAt = Number.isFinite(body.expires_at)
    ? body.expires_at
    : Math.floor(nowMs / 1000) + (Number(body.expires_in) || 3600);
  return {
    access_token: body.access_token,
    refresh_token: body.refresh_token,
    token_type: body.token_type ?? 'bearer',
    expires_at: expiresAt,
    user: body.user ?? null,
  };
}

// `storage` has getItem/setItem/removeItem; `fetchImpl` is the page's fetch.
export function makeBackendClient({ baseUrl, apiKey, storage, storageKey, fetchImpl = fetch, now = () => Date.now() }) {
  const base = baseUrl.replace(/\/$/, '');
  let refreshing = null;
  let timer = null;
  // The session this client last read or stored; sign-out uses it when storage no longer answers.
  let held = null;

  const readStored = () => {
    try {
      const parsed = JSON.parse(storage.getItem(storageKey) ?? 'null');
      held = parsed && typeof parsed.access_token === 'string' ? parsed : null;
    } catch {
      held = null;
    }
    return held;
  };
  const store = (session) => {
    held = session;
    storage.setItem(storageKey, JSON.stringify(session));
  };
  const forget = () => {
    held = null;
    storage.removeItem(storageKey);
  };

  async function request(path, { method = 'POST', body, token, headers = {} } = {}) {
    const response = await fetchImpl(base + path, {
      method,
      headers: {
        apikey: apiKey,
        Authorization: `Bearer ${token ?? apiKey}`,
        ...(body === undefined ? {} : { 'Content-Type': 'application/json' }),
        ...headers,
      },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const parsed = await replyBody(response);
    if (!response.ok) throw new BackendError(replyMessage(parsed, response.status), response.status);
    return parsed;
  }

  // A refresh refused by the backend ends the session; a network failure keeps it and rejects.
  function refresh(session) {
    if (!refreshing) {
      refreshing = request('/auth/v1/token?grant_type=refresh_token', { body: { refresh_token: session.refresh_token } })
        .then((body) => {
          const fresh = sessionFrom(body, now());
          if (!fresh) throw new BackendError('The session could not be refreshed.', 500);
          store(fresh);
          return fresh;
        }, (error) => {
          if (error instanceof BackendError && error.status >= 400 && error.status < 500) {
            forget();
            return null;
          }
          throw error;
        })
        .finally(() => { refreshing = null; });
    }
    return refreshing;
  }

  const expiring = (session) => session.expires_at - now() / 1000 < REFRESH_MARGIN_S;

  // The current session (refreshed first when its token is about to expire), or null.
  async function getSession() {
    const session = readStored();
    if (!session) return null;
    return expiring(session) ? refresh(session) : session;
  }

  function startAutoRefresh() {
    if (timer || typeof setInterval === 'undefined') return;
    timer = setInterval(() => {
      const session = readStored();
      if (session && expiring(session)) refresh(session).catch(() => {});
    }, AUTO_REFRESH_TICK_MS);
  }

  function stopAutoRefresh() {
    if (timer) clearInterval(timer);
    timer = null;
  }

  // Each answers {error} (null on success) rather than throwing for the backend's refusals.
  async function settle(work) {
    try {
      return { data: await work(), error: null };
    } catch (error) {
      if (error instanceof BackendError) return { data: null, error };
      throw error;
    }
  }

  return {
    getSession,
    startAutoRefresh,
    stopAutoRefresh,
    signInWithOtp: (email) =>
      settle(() => request('/auth/v1/otp', { body: { email, create_user: true } })),
    verifyOtp: (email, token) =>
      settle(async () => {
        const session = sessionFrom(await request('/auth/v1/verify', { body: { type: 'email', email, token } }), now());
        if (!session) throw new BackendError('The sign-in could not be completed.', 500);
        store(session);
        return session;
      }),
    // scope: 'local' (this device's session) or 'global'; the stored session goes either way.
    signOut: async (scope = 'global') => {
      const session = held ?? readStored();
      try {
        if (session) await request(`/auth/v1/logout?scope=${scope}`, { token: session.access_token });
      } finally {
        forget();
      }
    },
    // Rows of `table`; `query` is the text after "?"; `prefer` the Prefer header.
    rest: async (method, table, { query = '', body, prefer } = {}) => {
      const session = await getSession();
      return request(`/rest/v1/${table}${query ? `?${query}` : ''}`, {
        method,
        body,
        token: session?.access_token,
        headers: prefer ? { Prefer: prefer } : {},
      });
    },
  };
}
