// The signed-in user's access token for anchoring.
import { auth } from '../auth/authClient.js';

// The token, or null when there is no session; rejects when the session cannot be read.
export async function readAccessToken(signIn = auth()) {
  const session = await signIn.readSession();
  return typeof session?.access_token === 'string' && session.access_token ? session.access_token : null;
}

// The token, or null when there is none or it cannot be read.
export async function accessTokenOrNull(signIn = auth()) {
  try {
    return await readAccessToken(signIn);
  } catch {
    return null;
  }
}
