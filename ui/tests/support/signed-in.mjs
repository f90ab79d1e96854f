// Page tests against the fake hosted backend: the suite's servers and browser, and sessions the backend
// knows in the form the pages' client stores them under its local storage key.
import { after, before, beforeEach } from 'node:test';
import { TEST_USER_ID, startFakeBackend } from './fake-backend.mjs';
import { launchChromium, startSiteServer } from './pages.mjs';

export const AUTH_KEY = 'kestrelvault-desktop-auth';

export function storedSession(backend, email = 'ada@example.com') {
  const access = `seeded-${Math.random().toString(36).slice(2)}`;
  const refresh = `seeded-refresh-${Math.random().toString(36).slice(2)}`;
  const user = { id: TEST_USER_ID, email };
  backend.state.sessions.set(access, user);
  backend.state.refreshTokens.set(refresh, user);
  return JSON.stringify({ access_token: access, refresh_token: refresh, token_type: 'bearer',
    expires_at: Math.floor(Date.now() / 1000) + 3600, user });
}

// The environment of the page tests that use the fake backend; throws when the runner did not set it.
export function backendTestEnvironment() {
  const port = Number(process.env.KV_TEST_BACKEND_PORT);
  const apiKey = process.env.KV_TEST_API_KEY;
  const server = process.env.KV_TEST_SITE_SERVER;
  if (!server || !port || !apiKey) {
    throw new Error('KV_TEST_SITE_SERVER, KV_TEST_BACKEND_PORT and KV_TEST_API_KEY must be set');
  }
  return { port, apiKey, server };
}

// Registers the suite's hooks: the test site's server, the fake backend on its fixed port and Chromium
// start before the tests and stop after them, and each test starts with no recorded requests or rules.
// Returns the handle whose `site`, `backend` and `browser` are set once they run.
export function backendPages() {
  const { port, apiKey, server } = backendTestEnvironment();
  const handle = { site: null, backend: null, browser: null };
  before(async () => {
    handle.site = await startSiteServer(server);
    handle.backend = await startFakeBackend({ apiKey, port });
    handle.browser = await launchChromium();
  });
  after(async () => {
    await handle.browser?.close();
    await handle.backend?.close();
    handle.site?.stop();
  });
  beforeEach(() => {
    handle.backend.requests.length = 0;
    handle.backend.clearRules();
  });
  return handle;
}
