// A stand-in for the hosted backend on 127.0.0.1, over HTTPS with a certificate made for the test run:
// one-time codes, sessions with refresh and sign-out, the three tables, both procedures and the anchor
// function. It answers CORS preflights, checks "apikey" and bearer tokens, keeps every request, and can
// be told to delay, fail or drop the connection for the next requests to a path.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { request as httpsRequest, createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const TEST_CODE = '246810';
export const TEST_USER_ID = '3b0c2f5e-7a51-4d6b-9a1e-0c2d4e6f8a10';

// A private key and a self-signed certificate for 127.0.0.1 (and *.backend.test, the name the program's
// own client is pointed at), made with the openssl tool.
export function makeTestCertificate() {
  const folder = mkdtempSync(join(tmpdir(), 'kv-fake-backend-'));
  try {
    execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
      '-nodes', '-days', '2', '-subj', '/CN=127.0.0.1', '-addext', 'subjectAltName=IP:127.0.0.1,DNS:*.backend.test',
      '-keyout', join(folder, 'key.pem'), '-out', join(folder, 'cert.pem')], { stdio: 'ignore' });
    return { key: readFileSync(join(folder, 'key.pem')), cert: readFileSync(join(folder, 'cert.pem')) };
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

const CORS = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Methods': 'GET, POST, PATCH, DELETE, OPTIONS',
  'Access-Control-Allow-Headers': 'apikey, authorization, content-type, prefer, x-client-info',
  'Access-Control-Max-Age': '600',
};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function startFakeBackend({ apiKey, port = 0, certificate = makeTestCertificate(), accessTtlSeconds = 3600 }) {
  const requests = [];
  const rules = [];
  // The anchor function's script for the current test: (body) → {status, body, delayMs, close}.
  let anchorScript = null;
  const state = { devices: [], seals: [], exports: [], sessions: new Map(), refreshTokens: new Map(), serial: 0 };

  const json = (response, status, body) => {
    response.writeHead(status, { ...CORS, 'Content-Type': 'application/json' });
    response.end(body === undefined ? '' : JSON.stringify(body));
  };

  function newSession(email) {
    state.serial += 1;
    const access = `access-${state.serial}-${Math.random().toString(36).slice(2)}`;
    const refresh = `refresh-${state.serial}-${Math.random().toString(36).slice(2)}`;
    const user = { id: TEST_USER_ID, email };
    state.sessions.set(access, user);
    state.refreshTokens.set(refresh, user);
    return {
      access_token: access, token_type: 'bearer', expires_in: accessTtlSeconds,
      expires_at: Math.floor(Date.now() / 1000) + accessTtlSeconds, refresh_token: refresh, user,
    };
  }

  function bearerUser(headers) {
    const token = String(headers.authorization ?? '').replace(/^Bearer /, '');
    return { token, user: state.sessions.get(token) ?? null };
  }

  function route(method, url, headers, body, response) {
    const path = url.pathname;
    const { token, user } = bearerUser(headers);
    if (path === '/auth/v1/otp' && method === 'POST') {
      if (!body?.email) return json(response, 400, { msg: 'An email address is required.' });
      return json(response, 200, {});
    }
    if (path === '/auth/v1/verify' && method === 'POST') {
      if (body?.type !== 'email' || body?.token !== TEST_CODE) {
        return json(response, 403, { code: 403, error_code: 'otp_expired', msg: 'Token has expired or is invalid' });
      }
      return json(response, 200, newSession(body.email));
    }
    if (path === '/auth/v1/token' && method === 'POST') {
      const owner = state.refreshTokens.get(body?.refresh_token);
      if (!owner) return json(response, 400, { msg: 'Invalid Refresh Token' });
      state.refreshTokens.delete(body.refresh_token);
      return json(response, 200, newSession(owner.email));
    }
    if (path === '/auth/v1/logout' && method === 'POST') {
      if (user) state.sessions.delete(token);
      response.writeHead(204, CORS).end();
      return undefined;
    }
    if (path.startsWith('/rest/v1/rpc/') && method === 'POST') {
      if (path.endsWith('/record_funnel_step')) return json(response, 204);
      if (!user) return json(response, 401, { message: 'JWT required' });
      return json(response, 200, null);
    }
    if (path === '/functions/v1/kvr-anchor' && method === 'POST') {
      if (!user) return json(response, 401, { error: 'not signed in' });
      return json(response, 200, { received: body });
    }
    if (!user) return json(response, 401, { message: 'JWT required' });
    if (path === '/rest/v1/kvr_devices' && method === 'POST') {
      let row = state.devices.find((d) => d.user_id === body.user_id && d.install_id === body.install_id);
      if (row) Object.assign(row, body);
      else state.devices.push(row = { id: `device-${state.devices.length + 1}`, ...body });
      return json(response, 201, [{ id: row.id }]);
    }
    if (path === '/rest/v1/kvr_seal_records' && method === 'POST') {
      if (!state.seals.some((s) => s.user_id === body.user_id && s.package_id === body.package_id)) {
        state.seals.push({ id: `seal-${state.seals.length + 1}`, ...body });
      }
      return json(response, 201);
    }
    if (path === '/rest/v1/kvr_seal_records' && method === 'GET') {
      const wanted = String(url.searchParams.get('package_id') ?? '').replace(/^eq\./, '');
      return json(response, 200, state.seals.filter((s) => s.user_id === user.id && s.package_id === wanted)
        .map((s) => ({ id: s.id })));
    }
    if (path === '/rest/v1/kvr_certificate_exports' && method === 'POST') {
      state.exports.push({ id: `export-${state.exports.length + 1}`, ...body });
      return json(response, 201);
    }
    return json(response, 404, { message: `no route ${method} ${path}` });
  }

  const server = createServer(certificate, (incoming, response) => {
    let text = '';
    incoming.on('data', (chunk) => { text += chunk; });
    incoming.on('end', async () => {
      const url = new URL(incoming.url, 'https://127.0.0.1');
      if (incoming.method === 'OPTIONS') {
        response.writeHead(204, CORS).end();
        return;
      }
      let body = null;
      try {
        body = text ? JSON.parse(text) : null;
      } catch {
        body = text;
      }
      requests.push({ method: incoming.method, path: url.pathname, query: url.search, headers: incoming.headers, body });
      if (anchorScript && url.pathname === '/functions/v1/kvr-anchor' && incoming.method === 'POST') {
        if (incoming.headers.apikey !== apiKey || !bearerUser(incoming.headers).user) {
          json(response, 401, { error: 'not signed in' });
          return;
        }
        const answer = (await anchorScript(body, incoming.headers)) ?? {};
        if (answer.delayMs) await sleep(answer.delayMs);
        if (answer.close) {
          incoming.socket.destroy();
          return;
        }
        if (typeof answer.body === 'string') {
          response.writeHead(answer.status ?? 200, { ...CORS, 'Content-Type': 'text/plain' }).end(answer.body);
        } else json(response, answer.status ?? 200, answer.body);
        return;
      }
      const rule = rules.find((r) => r.path === url.pathname && r.times > 0);
      if (rule) {
        rule.times -= 1;
        if (rule.delayMs) await sleep(rule.delayMs);
        if (rule.close) {
          incoming.socket.destroy();
          return;
        }
        if (rule.status) {
          json(response, rule.status, rule.body ?? { msg: 'Failed on command.' });
          return;
        }
      }
      if (incoming.headers.apikey !== apiKey) {
        json(response, 401, { message: 'Invalid API key' });
        return;
      }
      route(incoming.method, url, incoming.headers, body, response);
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const boundPort = server.address().port;

  return {
    port: boundPort,
    baseUrl: `https://127.0.0.1:${boundPort}`,
    certificate,
    requests,
    state,
    // The next `times` requests to `path`: wait `delayMs`, then answer `status` with `body`, or drop.
    on(path, { times = 1, delayMs = 0, status = 0, body, close = false }) {
      rules.push({ path, times, delayMs, status, body, close });
    },
    clearRules() {
      rules.length = 0;
      anchorScript = null;
    },
    // Answers the anchor function with `script(body, headers)` until the rules are cleared; the
    // script sees every submit and check body as sent.
    scriptAnchor(script) {
      anchorScript = script;
    },
    close: () => new Promise((resolve) => {
      server.closeAllConnections?.();
      server.close(() => resolve());
    }),
  };
}

// A fetch for Node that trusts exactly `certificate` (the built-in one trusts only the system's roots).
export function fetchTrusting(certificate) {
  return (url, init = {}) => new Promise((resolve, reject) => {
    const outgoing = httpsRequest(url, { method: init.method ?? 'GET', headers: init.headers, ca: certificate.cert }, (incoming) => {
      let text = '';
      incoming.setEncoding('utf8');
      incoming.on('data', (chunk) => { text += chunk; });
      incoming.on('end', () => resolve(new Response(text || null, { status: incoming.statusCode })));
    });
    outgoing.on('error', () => reject(new TypeError('Failed to fetch')));
    init.signal?.addEventListener('abort', () => outgoing.destroy());
    if (init.body) outgoing.write(init.body);
    outgoing.end();
  });
}
