// The client library in Node against a stand-in for fetch: what it sends, how
// it reads each answer, when it sends again, and how it tells apart the
// failures that a page sees as one TypeError. The browser tests run the same
// module in Chromium against the real agent.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';

import * as client from '../../client/js/marvek-print.js';

const { connect, permissionState, PrintAgentError } = client;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const HEALTH = { code: 1, data: { name: 'marvek-print', ok: true, platform: 'linux/amd64', version: '1.0.0' }, message: 'OK' };
const LAN = { type: 'lan', address: '127.0.0.1', port: 9100 };

// The page the library runs in, and the browser's permission answers.
function setPage({ origin = 'https://pos.example.com', permissions = null } = {}) {
  const url = new URL(origin);
  Object.defineProperty(globalThis, 'location', {
    value: { origin, protocol: url.protocol, hostname: url.hostname },
    configurable: true,
    writable: true,
  });
  const query = async ({ name }) => {
    if (!permissions || !(name in permissions)) throw new TypeError(`unknown permission ${name}`);
    return { state: permissions[name] };
  };
  Object.defineProperty(globalThis, 'navigator', { value: { permissions: { query } }, configurable: true, writable: true });
}

const json = (status, body, headers = {}) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json', ...headers } });

// fetch as the browser would do it: answer(call) returns a Response, or
// throws for a request that never gets a readable answer; 'hang' waits for
// the request's signal. Every call is recorded with its body as text.
function fakeFetch(answer) {
  const calls = [];
  globalThis.fetch = async (url, init = {}) => {
    const body = init.body instanceof Blob ? await init.body.text() : init.body;
    const call = { url, method: init.method ?? 'GET', mode: init.mode, headers: init.headers ?? {}, body, init };
    calls.push(call);
    const res = await answer(call);
    if (res === 'hang') {
      return new Promise((_, reject) => init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError'))));
    }
    return res;
  };
  return calls;
}

// An agent that answers /health and hands /print to onPrint.
function agentFetch(onPrint) {
  return fakeFetch((call) => {
    if (call.url.endsWith('/health')) return json(200, HEALTH);
    return onPrint(call);
  });
}

const printOK = (extra = {}) => json(200, { code: 1, data: { printed: true, job_id: 'J1', confirmed: true, ...extra }, message: 'OK' });

async function expectCode(promise, code) {
  await assert.rejects(promise, (err) => {
    assert.ok(err instanceof PrintAgentError, `not a PrintAgentError: ${err}`);
    assert.equal(err.code, code, err.message);
    return true;
  });
}

beforeEach(() => setPage());

test('a job reaches the agent byte for byte, whatever its size and the view it comes in', async () => {
  const piece = 3 << 13; // the library's base64 piece
  const random = (n) => new Uint8Array(crypto.randomBytes(n));
  const cases = [
    ['one byte', () => new Uint8Array([0x1b])],
    ['every byte value', () => Uint8Array.from({ length: 256 }, (_, i) => i)],
    ['one piece less one', () => random(piece - 1)],
    ['exactly one piece', () => random(piece)],
    ['a piece and two bytes', () => random(piece + 2)],
    ['1 MiB', () => random(1 << 20)],
    ['an ArrayBuffer', () => random(1000).buffer],
    ['a view into a larger buffer', () => new Uint8Array(random(4096).buffer, 7, 3001)],
    ['a DataView', () => new DataView(random(300).buffer, 10, 200)],
  ];
  for (const [name, make] of cases) {
    const job = make();
    const want = Buffer.from(job.buffer ?? job, job.byteOffset ?? 0, job.byteLength);
    const calls = agentFetch(() => printOK());
    const agent = await connect();
    const result = await agent.print(LAN, job, { queueSeconds: 60 });
    assert.deepEqual(result, { jobId: 'J1', printed: true, confirmed: true, duplicate: false, queued: false }, name);
    const sent = calls.at(-1);
    assert.equal(sent.url, 'https://127.0.0.1:9110/print', name);
    assert.equal(sent.headers['Content-Type'], 'application/json', name);
    assert.match(sent.headers['Idempotency-Key'], UUID, name);
    const body = JSON.parse(sent.body);
    assert.deepEqual(Object.keys(body), ['conn_type', 'address', 'port', 'queue_seconds', 'data_base64'], name);
    assert.equal(body.queue_seconds, 60);
    assert.ok(Buffer.from(body.data_base64, 'base64').equals(want), `${name}: the bytes differ`);
    assert.equal(body.data_base64, want.toString('base64'), `${name}: not canonical base64`);
  }
});

test('the agent answers are read into results and into errors with their codes', async () => {
  const failure = (status, message, data) => json(status, { code: 0, message, ...(data ? { data } : {}) });
  const cases = [
    { name: 'printed and confirmed', res: () => printOK(), want: { jobId: 'J1', confirmed: true } },
    { name: 'unconfirmed', res: () => printOK({ confirmed: false }), want: { confirmed: false } },
    { name: 'a repeat', res: () => printOK({ duplicate: true }), want: { duplicate: true } },
    {
      name: 'kept for later (202)',
      res: () => json(202, { code: 1, data: { printed: false, queued: true, job_id: 'Q1' }, message: 'queued' }),
      want: { jobId: 'Q1', printed: false, queued: true, confirmed: false },
    },
    { name: 'an older agent', res: () => json(200, { code: 1, data: { printed: true }, message: 'OK' }), want: { jobId: null } },
    // The agent's code decides, whatever the text says; the real agent's
    // answers are classed in agent_answers.test.mjs.
    { name: 'code over text', res: () => failure(400, 'printer busy: 20 jobs waiting', { error: 'invalid_json' }), code: 'INVALID_REQUEST', agentCode: 'invalid_json' },
    { name: 'printer code', res: () => failure(400, 'invalid json', { error: 'not_taken', job_id: 'J3' }), code: 'PRINTER_ERROR', jobId: 'J3' },
    { name: 'printer line full', res: () => failure(400, 'x', { error: 'printer_busy', job_id: 'J5' }), code: 'PRINTER_BUSY', jobId: 'J5' },
    { name: 'queue full', res: () => failure(503, 'x', { error: 'queue_full' }), code: 'AGENT_BUSY', agentCode: 'queue_full' },
    { name: 'too large', res: () => failure(413, 'x', { error: 'request_too_large' }), code: 'INVALID_REQUEST' },
    { name: 'a 500 of the agent', res: () => failure(500, 'list printers failed: boom', { error: 'internal_error' }), code: 'PRINTER_ERROR' },
    // An agent that sends no code, or a code this library does not know: by status.
    { name: 'older agent, 400', res: () => failure(400, 'address required for LAN printer', { job_id: 'J6' }), code: 'PRINTER_ERROR', agentCode: null },
    { name: 'older agent, 403', res: () => failure(403, 'origin not allowed'), code: 'ORIGIN_NOT_ALLOWED', agentCode: null },
    { name: 'older agent, 413', res: () => failure(413, 'request body too large'), code: 'INVALID_REQUEST', jobId: null },
    { name: 'older agent, 500', res: () => failure(500, 'list printers failed: boom'), code: 'PRINTER_ERROR' },
    { name: 'unknown code', res: () => failure(409, 'x', { error: 'printer_on_fire' }), code: 'INVALID_REQUEST', agentCode: 'printer_on_fire' },
  ];
  for (const c of cases) {
    agentFetch(c.res);
    const agent = await connect();
    const key = `key-${c.name.replace(/\W/g, '-')}`;
    const printing = agent.print(LAN, new Uint8Array([1, 2, 3]), { idempotencyKey: key });
    if (!c.code) {
      const result = await printing;
      for (const [field, value] of Object.entries(c.want)) assert.equal(result[field], value, `${c.name}: ${field}`);
      continue;
    }
    await assert.rejects(printing, (err) => {
      assert.ok(err instanceof PrintAgentError, c.name);
      assert.equal(err.code, c.code, `${c.name}: ${err.message}`);
      assert.equal(err.idempotencyKey, key, c.name);
      assert.ok(err.agentMessage.length > 0 && err.message.includes(err.agentMessage), c.name);
      if ('jobId' in c) assert.equal(err.jobId, c.jobId, c.name);
      if ('agentCode' in c) assert.equal(err.agentCode, c.agentCode, c.name);
      return true;
    });
  }
});

test('a 503 is sent again with the same key after Retry-After, at most busyRetries times', async () => {
  const cases = [
    { name: 'busy once', busy: 1, retryAfter: '0', outcome: 'printed', calls: 2 },
    { name: 'busy three times', busy: 3, retryAfter: '0', outcome: 'printed', calls: 4 },
    { name: 'busy beyond the retries', busy: 9, retryAfter: '0', outcome: 'AGENT_BUSY', calls: 4 },
    { name: 'a date already past', busy: 1, retryAfter: new Date(Date.now() - 60000).toUTCString(), outcome: 'printed', calls: 2 },
    { name: 'one second', busy: 1, retryAfter: '1', outcome: 'printed', calls: 2, waitsMs: 950 },
    { name: 'no retries asked for', busy: 1, retryAfter: '0', outcome: 'AGENT_BUSY', calls: 1, busyRetries: 0 },
  ];
  for (const c of cases) {
    let busyLeft = c.busy;
    const calls = agentFetch(() =>
      busyLeft-- > 0
        ? json(503, { code: 0, message: 'agent busy, retry shortly' }, { 'Retry-After': c.retryAfter })
        : printOK(),
    );
    const agent = await connect({ busyRetries: c.busyRetries });
    const started = Date.now();
    const printing = agent.print(LAN, new Uint8Array(5000).fill(7));
    if (c.outcome === 'printed') assert.equal((await printing).printed, true, c.name);
    else await expectCode(printing, c.outcome);
    const prints = calls.filter((call) => call.url.endsWith('/print'));
    assert.equal(prints.length, c.calls, c.name);
    assert.equal(new Set(prints.map((call) => call.headers['Idempotency-Key'])).size, 1, `${c.name}: one key for every try`);
    assert.equal(new Set(prints.map((call) => call.body)).size, 1, `${c.name}: the same body every try`);
    if (c.waitsMs) assert.ok(Date.now() - started >= c.waitsMs, `${c.name}: waited ${Date.now() - started} ms`);
  }
});

test('aborting during the wait for a retry rejects with the reason and sends nothing more', async () => {
  const calls = agentFetch(() => json(503, { code: 0, message: 'agent busy, retry shortly' }, { 'Retry-After': '30' }));
  const agent = await connect();
  const controller = new AbortController();
  const printing = agent.print(LAN, new Uint8Array([1]), { signal: controller.signal });
  setTimeout(() => controller.abort(new Error('cashier cancelled')), 100);
  await assert.rejects(printing, /cashier cancelled/);
  assert.equal(calls.filter((call) => call.url.endsWith('/print')).length, 1);
});

test('each print gets its own key unless the page gives one, and a bad key is refused before sending', async () => {
  const calls = agentFetch(() => printOK());
  const agent = await connect();
  await agent.print(LAN, new Uint8Array([1]));
  await agent.print(LAN, new Uint8Array([1]));
  await agent.print(LAN, new Uint8Array([1]), { idempotencyKey: 'order-17' });
  await agent.printTest(LAN, { paperWidth: 58, shopName: 'Noodle Bar', idempotencyKey: 'test-1' });
  const keys = calls.filter((c) => c.method === 'POST').map((c) => c.headers['Idempotency-Key']);
  assert.notEqual(keys[0], keys[1]);
  assert.deepEqual(keys.slice(2), ['order-17', 'test-1']);
  assert.deepEqual(JSON.parse(calls.at(-1).body), {
    conn_type: 'lan',
    address: '127.0.0.1',
    port: 9100,
    paper_width: 58,
    shop_name: 'Noodle Bar',
  });
});

test('bad input is refused with INVALID_REQUEST and nothing is sent', async () => {
  const calls = agentFetch(() => printOK());
  const agent = await connect();
  const sentBefore = calls.length;
  const job = new Uint8Array([1]);
  const cases = [
    ['no printer', () => agent.print(undefined, job)],
    ['unknown type', () => agent.print({ type: 'bt', address: 'x' }, job)],
    ['lan without address', () => agent.print({ type: 'lan' }, job)],
    ['usb without name', () => agent.print({ type: 'usb' }, job)],
    ['port out of range', () => agent.print({ type: 'lan', address: 'p', port: 70000 }, job)],
    ['port as text', () => agent.print({ type: 'lan', address: 'p', port: '9100' }, job)],
    ['text instead of bytes', () => agent.print(LAN, 'hello')],
    ['no bytes', () => agent.print(LAN, new Uint8Array(0))],
    ['queueSeconds with a fraction', () => agent.print(LAN, job, { queueSeconds: 1.5 })],
    ['queueSeconds past a day', () => agent.print(LAN, job, { queueSeconds: 86401 })],
    ['key with a space', () => agent.print(LAN, job, { idempotencyKey: 'order 17' })],
    ['key too long', () => agent.print(LAN, job, { idempotencyKey: 'k'.repeat(256) })],
    ['empty key', () => agent.print(LAN, job, { idempotencyKey: '' })],
    ['status of no printer', () => agent.status({})],
    ['a job past the agent body limit', () => agent.print(LAN, new Uint8Array(25 << 20))],
  ];
  for (const [name, call] of cases) {
    await assert.rejects(call(), (err) => err.code === 'INVALID_REQUEST' && err instanceof client.InvalidRequestError, name);
  }
  assert.equal(calls.length, sentBefore, 'nothing reached the agent');
});

test('a request without an answer is told apart by permission, origin, certificate or absence', async () => {
  // What answers, by request: the CORS call never does; no-cors probes as the case says.
  const cases = [
    { name: 'permission not asked yet', permissions: { 'loopback-network': 'prompt' }, code: 'PERMISSION_NEEDED', permission: 'loopback-network' },
    { name: 'permission denied', permissions: { 'loopback-network': 'denied' }, code: 'PERMISSION_DENIED', permission: 'loopback-network' },
    { name: 'older permission name', permissions: { 'local-network-access': 'prompt' }, code: 'PERMISSION_NEEDED' },
    { name: 'origin refused, opaque', permissions: { 'loopback-network': 'granted' }, httpsAnswers: true, code: 'ORIGIN_NOT_ALLOWED' },
    { name: 'certificate not trusted', permissions: { 'loopback-network': 'granted' }, httpAnswers: true, code: 'CERTIFICATE_NOT_TRUSTED' },
    { name: 'nothing listens', permissions: { 'loopback-network': 'granted' }, code: 'AGENT_NOT_RUNNING' },
    { name: 'no permission API', permissions: null, httpAnswers: true, code: 'CERTIFICATE_NOT_TRUSTED' },
    {
      name: 'page on this PC needs no permission',
      origin: 'https://127.0.0.1:8443',
      permissions: { 'loopback-network': 'prompt' },
      code: 'AGENT_NOT_RUNNING',
    },
    {
      name: 'LAN agent from a public page',
      hosts: ['192.168.1.5'],
      permissions: { 'local-network': 'prompt', 'loopback-network': 'granted' },
      code: 'PERMISSION_NEEDED',
      permission: 'local-network',
    },
    {
      // Plain HTTP to a LAN address is mixed content where fetch lacks
      // targetAddressSpace (as here): the library cannot ask and says both.
      name: 'LAN agent, certificate unknowable',
      hosts: ['192.168.1.5'],
      permissions: { 'local-network': 'granted' },
      httpAnswers: true,
      code: 'AGENT_NOT_RUNNING',
      mentions: 'https://192.168.1.5:9110/setup',
      noHttpProbe: true,
    },
  ];
  for (const c of cases) {
    setPage({ origin: c.origin, permissions: c.permissions });
    const calls = fakeFetch((call) => {
      const plain = call.url.startsWith('http:');
      if (call.mode === 'no-cors' && (plain ? c.httpAnswers : c.httpsAnswers)) return new Response(null, { status: 200 });
      throw new TypeError('Failed to fetch');
    });
    await assert.rejects(connect({ hosts: c.hosts }), (err) => {
      assert.equal(err.code, c.code, `${c.name}: ${err.message}`);
      assert.ok(err instanceof PrintAgentError);
      assert.match(err.setupUrl, /^https:\/\/.*\/setup$/, c.name);
      if (c.permission) assert.equal(err.permission, c.permission, c.name);
      if (c.mentions) assert.ok(err.message.includes(c.mentions), `${c.name}: ${err.message}`);
      return true;
    });
    if (c.noHttpProbe) assert.ok(!calls.some((call) => call.url.startsWith('http:')), `${c.name}: plain HTTP asked`);
  }
});

test('a print whose connection breaks before the answer is CONNECTION_LOST and names its key', async () => {
  setPage({ permissions: { 'loopback-network': 'granted' } });
  const calls = agentFetch(() => {
    throw new TypeError('Failed to fetch');
  });
  const agent = await connect();
  await assert.rejects(agent.print(LAN, new Uint8Array([1]), { idempotencyKey: 'order-9' }), (err) => {
    assert.equal(err.code, 'CONNECTION_LOST', err.message);
    assert.equal(err.idempotencyKey, 'order-9');
    return true;
  });
  // Asked again: without CORS, then with it.
  assert.deepEqual(
    calls.slice(-2).map((c) => [c.url, c.mode]),
    [
      ['https://127.0.0.1:9110/health', 'no-cors'],
      ['https://127.0.0.1:9110/health', 'cors'],
    ],
  );
});

test('connect tries each host, returns the first agent and reports the most telling failure', async () => {
  setPage({ permissions: { 'loopback-network': 'granted' } });
  let calls = fakeFetch((call) => {
    if (call.url.startsWith('https://localhost:9200/') && call.mode === 'cors') return json(200, HEALTH);
    throw new TypeError('Failed to fetch');
  });
  const agent = await connect({ port: 9200 });
  assert.equal(agent.url, 'https://localhost:9200');
  assert.equal(agent.version, '1.0.0');
  assert.equal(agent.platform, 'linux/amd64');
  assert.equal(calls[0].url, 'https://127.0.0.1:9200/health');

  // 127.0.0.1 has nothing; localhost answers plain HTTP: the certificate is the news.
  calls = fakeFetch((call) => {
    if (call.url.startsWith('http://localhost') && call.mode === 'no-cors') return new Response(null);
    throw new TypeError('Failed to fetch');
  });
  await expectCode(connect(), 'CERTIFICATE_NOT_TRUSTED');

  fakeFetch(() => new Response('<html>router</html>', { status: 200, headers: { 'Content-Type': 'text/html' } }));
  await expectCode(connect({ hosts: ['127.0.0.1'] }), 'AGENT_NOT_RUNNING');
  fakeFetch(() => json(200, { code: 1, data: { name: 'other' }, message: 'OK' }));
  await expectCode(connect({ hosts: ['127.0.0.1'] }), 'AGENT_NOT_RUNNING');
  await expectCode(connect({ hosts: [] }), 'INVALID_REQUEST');

  // Full origins are taken as given (an agent started with -no-tls), IPv6 gets brackets.
  calls = fakeFetch(() => json(200, HEALTH));
  assert.equal((await connect({ hosts: ['http://127.0.0.1:9110/'] })).url, 'http://127.0.0.1:9110');
  assert.equal((await connect({ hosts: ['::1'] })).url, 'https://[::1]:9110');
});

test('a host that never answers fails after timeoutMs without probing further', async () => {
  setPage({ permissions: { 'loopback-network': 'granted' } });
  const calls = fakeFetch(() => 'hang');
  const started = Date.now();
  await expectCode(connect({ hosts: ['127.0.0.1'], timeoutMs: 200 }), 'AGENT_NOT_RUNNING');
  assert.ok(Date.now() - started < 2000);
  assert.equal(calls.length, 1, 'no probe after a time-out');
});

test('permissionState reports the state for the address space of the agent', async () => {
  const cases = [
    ['public page, loopback agent', 'https://pos.example.com', { 'loopback-network': 'prompt' }, '127.0.0.1', 'prompt'],
    ['public page, LAN agent', 'https://pos.example.com', { 'local-network': 'denied', 'loopback-network': 'granted' }, '10.1.2.3', 'denied'],
    ['older browser name', 'https://pos.example.com', { 'local-network-access': 'granted' }, 'localhost', 'granted'],
    ['no such permission', 'https://pos.example.com', null, '127.0.0.1', 'unsupported'],
    ['page on the same PC', 'https://localhost:8443', { 'loopback-network': 'prompt' }, '127.0.0.1', 'granted'],
    ['LAN page, LAN agent', 'https://192.168.1.2', { 'local-network': 'prompt' }, '192.168.1.5', 'granted'],
    ['LAN page, loopback agent', 'https://192.168.1.2', { 'loopback-network': 'prompt' }, '127.0.0.1', 'prompt'],
  ];
  for (const [name, origin, permissions, host, want] of cases) {
    setPage({ origin, permissions });
    assert.equal(await permissionState(host), want, name);
  }
});

test('printers, status and the jobs calls read their answers', async () => {
  const job = { job_id: 'J1', state: 'queued', bytes: 3 };
  const calls = agentFetch((call) => {
    const path = new URL(call.url).pathname + new URL(call.url).search;
    if (path === '/printers') return json(200, { code: 1, data: { printers: ['Kitchen'] }, message: 'OK' });
    if (path === '/printers/status') return json(200, { code: 1, data: { answered: true, paper: 'near_end' }, message: 'OK' });
    if (path === '/jobs') return json(200, { code: 1, data: { jobs: [job] }, message: 'OK' });
    if (path === '/jobs?id=J1') return json(200, { code: 1, data: job, message: 'OK' });
    if (path === '/jobs?id=a%26b') return json(404, { code: 0, message: 'job not found' });
    if (path === '/jobs/cancel') return json(200, { code: 1, data: { ...job, state: 'cancelled' }, message: 'OK' });
    return new Response('404 page not found\n', { status: 404, headers: { 'Content-Type': 'text/plain' } });
  });
  const agent = await connect();
  assert.deepEqual(await agent.printers(), ['Kitchen']);
  assert.deepEqual(await agent.status({ type: 'usb', name: 'Kitchen' }), { answered: true, paper: 'near_end' });
  assert.deepEqual(JSON.parse(calls.at(-1).body), { conn_type: 'usb', printer_name: 'Kitchen' });
  assert.deepEqual(await agent.jobs(), [job]);
  assert.deepEqual(await agent.job('J1'), job);
  assert.equal(await agent.job('a&b'), null);
  assert.equal((await agent.cancel('J1')).state, 'cancelled');
  assert.deepEqual(JSON.parse(calls.at(-1).body), { job_id: 'J1' });

  // An agent without the jobs API answers its plain 404.
  agentFetch(() => new Response('404 page not found\n', { status: 404, headers: { 'Content-Type': 'text/plain' } }));
  const older = await connect();
  await expectCode(older.jobs(), 'NOT_SUPPORTED');
});

test('the declarations name exactly what the module exports', async () => {
  const fs = await import('node:fs');
  const dts = fs.readFileSync(new URL('../../client/js/marvek-print.d.ts', import.meta.url), 'utf8');
  const declared = [...dts.matchAll(/^export (?:declare )?(?:class|function|const) (\w+)/gm)].map((m) => m[1]).sort();
  assert.deepEqual(declared, Object.keys(client).sort());
  // Every error class carries its code and its own name.
  for (const [name, value] of Object.entries(client)) {
    if (!name.endsWith('Error') || name === 'PrintAgentError') continue;
    const err = new value('m', {});
    assert.ok(err instanceof PrintAgentError && err instanceof Error, name);
    assert.equal(err.name, name);
    assert.match(dts, new RegExp(`class ${name} extends PrintAgentError \\{\\n  readonly code: '${err.code}';`), name);
  }
});
