import { createServer } from 'node:http';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { FUNNEL_SENT_KEY, INSTALL_ID_KEY, readSentSteps, recordStep } from '../../src/funnel/funnel.js';

// A stand-in for the hosted backend on 127.0.0.1 that keeps every request it gets.
const received = [];
let server;
let baseUrl;

beforeAll(async () => {
  server = createServer((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      received.push({ method: request.method, url: request.url, headers: request.headers, body: JSON.parse(body) });
      response.writeHead(204).end();
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  baseUrl = `http://127.0.0.1:${server.address().port}/`;
});

afterAll(() => new Promise((resolve) => server.close(resolve)));

function memoryStorage(initial = {}) {
  const items = new Map(Object.entries(initial));
  return {
    getItem: (key) => (items.has(key) ? items.get(key) : null),
    setItem: (key, value) => items.set(key, String(value)),
    removeItem: (key) => items.delete(key),
  };
}

async function settle(count) {
  for (let i = 0; i < 100 && received.length < count; i += 1) await new Promise((resolve) => setTimeout(resolve, 10));
}

describe('recordStep', () => {
  test('reports a step once per installation with the public key in both headers', async () => {
    received.length = 0;
    const storage = memoryStorage();
    const options = { storage, baseUrl, apiKey: 'public-key' };
    recordStep('first_launch', options);
    recordStep('first_launch', options);
    await settle(1);
    await new Promise((resolve) => setTimeout(resolve, 50));
    expect(received).toHaveLength(1);
    const [request] = received;
    expect(request.method).toBe('POST');
    expect(request.url).toBe('/rest/v1/rpc/record_funnel_step');
    expect(request.headers.apikey).toBe('public-key');
    expect(request.headers.authorization).toBe('Bearer public-key');
    expect(request.headers['content-type']).toBe('application/json');
    const installId = storage.getItem(INSTALL_ID_KEY);
    expect(installId).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(request.body).toEqual({ p_install_id: installId, p_step: 'first_launch', p_app_version: '0.1.7' });
    expect(JSON.parse(storage.getItem(FUNNEL_SENT_KEY))).toEqual(['first_launch']);

    storage.removeItem(FUNNEL_SENT_KEY);
    recordStep('first_launch', options);
    await settle(2);
    expect(received).toHaveLength(2);
    expect(received[1].body.p_install_id).toBe(installId);
  });

  test('ignores names that are not steps and replaces an install id that is not a UUID', async () => {
    received.length = 0;
    const storage = memoryStorage({ [INSTALL_ID_KEY]: 'not-a-uuid', [FUNNEL_SENT_KEY]: '["bogus","code_sent"]' });
    recordStep('made_up_step', { storage, baseUrl, apiKey: 'k' });
    recordStep('code_sent', { storage, baseUrl, apiKey: 'k' });
    recordStep('signed_in', { storage, baseUrl, apiKey: 'k' });
    await settle(1);
    expect(received.map((request) => request.body.p_step)).toEqual(['signed_in']);
    expect(storage.getItem(INSTALL_ID_KEY)).not.toBe('not-a-uuid');
  });

  test('never fails: no storage, unreadable storage, or an unreachable backend', () => {
    expect(() => recordStep('first_launch', { storage: null, baseUrl, apiKey: 'k' })).not.toThrow();
    const broken = { getItem: () => { throw new Error('denied'); }, setItem: () => { throw new Error('denied'); } };
    expect(() => recordStep('first_launch', { storage: broken, baseUrl, apiKey: 'k' })).not.toThrow();
    expect(() => recordStep('first_kestrel', { storage: memoryStorage(), baseUrl: 'http://127.0.0.1:9/', apiKey: 'k' }))
      .not.toThrow();
  });

  test('unreadable sent-steps text counts as none', () => {
    expect(readSentSteps(memoryStorage({ [FUNNEL_SENT_KEY]: '{broken' }))).toEqual([]);
    expect(readSentSteps(memoryStorage({ [FUNNEL_SENT_KEY]: '"first_launch"' }))).toEqual([]);
  });
});
