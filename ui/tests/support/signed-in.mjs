// Sessions for page tests against the fake hosted backend: one the backend knows, in the form the
// pages' client stores it under its local storage key.
import { TEST_USER_ID } from './fake-backend.mjs';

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
