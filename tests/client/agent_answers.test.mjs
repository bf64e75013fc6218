// The client library against the real agent's answers: each request the
// agent refuses, sent to a running agent (plain HTTP on 127.0.0.1, printers
// that are listeners on 127.0.0.1), and the error the library makes of the
// answer. A code the agent renames, or a fault it moves to another code,
// fails here rather than in a shop.
//
// The library builds only well-formed calls; a request it would never send
// (an unknown conn_type, a body that is not JSON) is made by changing its
// request on the way, so the agent's answer still passes through the library.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import * as client from '../../client/js/marvek-print.js';

const AGENT = process.env.MARVEK_AGENT;
const ALLOWED_ORIGIN = 'https://pos.example.com';
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

let root;
let agentProcess;
let agentPort;
let agent; // the library's PrintAgent for the running agent
const cleanups = [];

// What the next requests (all but /health) are changed by: an Origin as a
// page would send it, the JSON body, the method.
let onTheWay = {};
const realFetch = globalThis.fetch;
globalThis.fetch = async (url, init = {}) => {
  const { origin, body, method } = new URL(url).pathname === '/health' ? {} : onTheWay;
  init = { ...init, headers: { ...init.headers } };
  if (origin) init.headers.Origin = origin;
  if (method) init.method = method;
  if (body) {
    const text = init.body instanceof Blob ? await init.body.text() : init.body;
    init.body = body(JSON.parse(text));
    if (typeof init.body !== 'string') init.body = JSON.stringify(init.body);
  }
  return realFetch(url, init);
};

function listen(server, port = 0) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server.address().port));
  });
}

function closeLater(server) {
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  cleanups.push(() => {
    for (const s of sockets) s.destroy();
    server.close();
  });
  return server;
}

// A printer that takes every job whole and closes after it.
async function takingPrinter() {
  const server = closeLater(
    net.createServer((socket) => {
      socket.on('data', () => {});
      socket.on('end', () => socket.end());
      socket.on('error', () => {});
    }),
  );
  return listen(server);
}

// A port where nothing listens: connecting is refused.
async function refusingPort() {
  const server = net.createServer();
  const port = await listen(server);
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// A printer that resets the connection at the job's first bytes.
async function resettingPrinter() {
  const server = closeLater(
    net.createServer((socket) => {
      socket.once('data', () => socket.resetAndDestroy());
      socket.on('error', () => {});
    }),
  );
  return listen(server);
}

// A port whose listener never accepts and whose accept queue is full, so a
// connect gets no answer at all, as from a printer that is switched off.
async function silentPort() {
  const child = spawn(
    process.execPath,
    [
      '-e',
      `const s = require('net').createServer();
       s.listen({ port: 0, host: '127.0.0.1', backlog: 1 }, () => {
         process.stdout.write(s.address().port + '\\n');
         Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0); // never accepts
       });`,
    ],
    { stdio: ['ignore', 'pipe', 'inherit'] },
  );
  cleanups.push(() => child.kill('SIGKILL'));
  const port = await new Promise((resolve, reject) => {
    child.stdout.once('data', (d) => resolve(Number(String(d).trim())));
    child.once('exit', (code) => reject(new Error(`silent listener ended: ${code}`)));
  });
  // Two connections fill the queue of a backlog of 1 (0 would mean Node's
  // default); later handshakes go unanswered.
  for (let i = 0; i < 2; i++) {
    const filler = net.connect(port, '127.0.0.1');
    filler.on('error', () => {});
    cleanups.push(() => filler.destroy());
    await new Promise((resolve) => filler.once('connect', resolve));
  }
  return port;
}

async function freePort() {
  return refusingPort();
}

before(async () => {
  if (!AGENT || !fs.existsSync(AGENT)) return;
  root = fs.mkdtempSync(path.join(os.tmpdir(), 'marvek-client-'));
  const dirs = ['home', 'tls', 'tmp', 'localappdata'].map((d) => path.join(root, d));
  for (const d of dirs) fs.mkdirSync(d, { mode: 0o700 });
  const [home, tls, tmp, localAppData] = dirs;
  agentPort = await freePort();
  const args = ['-no-tls', '-port', String(agentPort), '-bind', '127.0.0.1', '-tls-dir', tls, '-allow-origin', ALLOWED_ORIGIN];
  agentProcess = spawn(AGENT, args, {
    // A scheduler socket that does not exist: no system printer, and the
    // machine's own spooler is never asked.
    env: { ...process.env, HOME: home, TMPDIR: tmp, LOCALAPPDATA: localAppData, CUPS_SERVER: path.join(root, 'no-cupsd.sock') },
    stdio: ['ignore', 'ignore', fs.openSync(path.join(root, 'agent.stderr'), 'w')],
  });
  for (const deadline = Date.now() + 30000; ; await sleep(100)) {
    if (agentProcess.exitCode !== null) throw new Error(`agent ended: ${fs.readFileSync(path.join(root, 'agent.stderr'), 'utf8')}`);
    if (Date.now() > deadline) throw new Error('agent not answering /health within 30 s');
    try {
      agent = await client.connect({ hosts: [`http://127.0.0.1:${agentPort}`], busyRetries: 0 });
      break;
    } catch {
      // not listening yet
    }
  }
});

after(() => {
  for (const cleanup of cleanups) cleanup();
  agentProcess?.kill('SIGKILL');
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

const JOB = new Uint8Array([0x1b, 0x40, 0x41, 0x0a]);

test('each refusal of the real agent becomes the library error its code names', async (t) => {
  if (!agent) {
    if (process.env.CI === 'true') throw new Error(`agent executable not found: ${AGENT}`);
    return t.skip(`agent executable not found: ${AGENT} (ctest passes MARVEK_AGENT)`);
  }
  const taking = await takingPrinter();
  const lan = (port) => ({ type: 'lan', address: '127.0.0.1', port });
  const refusing = lan(await refusingPort());
  const printed = await agent.print(lan(taking), JOB);
  assert.equal(printed.confirmed, true, 'a job the printer took');

  // class: the library's class; agentCode: the agent's code; jobId: whether
  // the answer names the job (printer faults do, refused requests do not).
  const cases = [
    // Requests the caller must mend.
    { name: 'usb printer with a blank name', call: () => agent.print({ type: 'usb', name: '   ' }, JOB), class: 'InvalidRequestError', agentCode: 'invalid_request', jobId: false },
    { name: 'usb printer name over 220 characters', call: () => agent.print({ type: 'usb', name: 'x'.repeat(221) }, JOB), class: 'InvalidRequestError', agentCode: 'invalid_request', jobId: false },
    { name: 'unknown conn_type', call: () => agent.print(refusing, JOB), body: (b) => ({ ...b, conn_type: 'serial' }), class: 'InvalidRequestError', agentCode: 'invalid_request', jobId: false },
    { name: 'bluetooth', call: () => agent.print(refusing, JOB), body: (b) => ({ ...b, conn_type: 'bt' }), class: 'InvalidRequestError', agentCode: 'invalid_request', jobId: false },
    { name: 'an address with a control character', call: () => agent.print({ type: 'lan', address: '10.0.0.1\u0001' }, JOB), class: 'InvalidRequestError', agentCode: 'invalid_request', jobId: false },
    { name: 'a page addressing this PC', origin: ALLOWED_ORIGIN, call: () => agent.print(lan(agentPort), JOB), class: 'InvalidRequestError', agentCode: 'not_a_printer_address' },
    { name: 'a port that is text', call: () => agent.print(refusing, JOB), body: (b) => ({ ...b, port: '9100' }), class: 'InvalidRequestError', agentCode: 'invalid_json', jobId: false },
    { name: 'a body that is not JSON', call: () => agent.print(refusing, JOB), body: () => '{"address":', class: 'InvalidRequestError', agentCode: 'invalid_json', jobId: false },
    { name: 'data_base64 not base64', call: () => agent.print(refusing, JOB), body: (b) => ({ ...b, data_base64: '!!' }), class: 'InvalidRequestError', agentCode: 'invalid_data', jobId: false },
    { name: 'queue_seconds past a day', call: () => agent.print(refusing, JOB), body: (b) => ({ ...b, queue_seconds: 90000 }), class: 'InvalidRequestError', agentCode: 'invalid_request', jobId: false },
    {
      name: 'a key reused for a different job',
      call: async () => {
        await agent.print(lan(taking), JOB, { idempotencyKey: 'order-reused' });
        return agent.print(lan(taking), new Uint8Array([0x42]), { idempotencyKey: 'order-reused' });
      },
      class: 'InvalidRequestError',
      agentCode: 'invalid_request',
      jobId: false,
    },
    { name: 'a method the route does not take', method: 'DELETE', call: () => agent.jobs(), class: 'InvalidRequestError', agentCode: 'method_not_allowed', status: 405 },
    { name: 'cancelling an unknown job', call: () => agent.cancel('no-such-job'), class: 'InvalidRequestError', agentCode: 'job_not_found', status: 404 },
    { name: 'cancelling a printed job', call: () => agent.cancel(printed.jobId), class: 'InvalidRequestError', agentCode: 'job_not_queued', status: 409 },
    // The page's origin.
    { name: 'a page of an origin not allowed', origin: 'https://elsewhere.example', call: () => agent.print(refusing, JOB), class: 'OriginNotAllowedError', agentCode: 'origin_not_allowed', status: 403 },
    // The printer's and the spooler's faults name the job.
    { name: 'connection refused', call: () => agent.print(refusing, JOB), class: 'PrinterError', agentCode: 'printer_refused', jobId: true },
    { name: 'test receipt, connection refused', call: () => agent.printTest(refusing), class: 'PrinterError', agentCode: 'printer_refused', jobId: true },
    { name: 'status, connection refused', call: () => agent.status(refusing), class: 'PrinterError', agentCode: 'printer_refused' },
    { name: 'printer resets before taking the job', call: async () => agent.print(lan(await resettingPrinter()), new Uint8Array(256 << 10).fill(0x41)), class: 'PrinterError', agentCode: 'not_taken', jobId: true },
    { name: 'printer does not answer', call: async () => agent.print(lan(await silentPort()), JOB), class: 'PrinterError', agentCode: 'printer_unreachable', jobId: true },
    { name: 'no such system printer', call: () => agent.print({ type: 'usb', name: 'No Such Queue' }, JOB), class: 'PrinterError', agentCode: 'spooler_error', jobId: true },
    { name: 'status of no such system printer', call: () => agent.status({ type: 'usb', name: 'No Such Queue' }), class: 'PrinterError', agentCode: 'spooler_error' },
  ];
  // Every mismatch is listed, not only the first.
  const failures = [];
  for (const c of cases) {
    onTheWay = { origin: c.origin, body: c.body, method: c.method };
    try {
      await assert.rejects(c.call(), (err) => {
        const where = `${c.name}: ${err.message}`;
        assert.ok(err instanceof client[c.class], `${where}: a ${err.name}, not a ${c.class}`);
        assert.equal(err.agentCode, c.agentCode, where);
        assert.equal(err.status, c.status ?? 400, where);
        assert.ok(err.agentMessage && err.message.includes(err.agentMessage), where);
        if (c.jobId !== undefined) assert.equal(typeof err.jobId === 'string' && err.jobId !== '', c.jobId, `${where}: jobId ${err.jobId}`);
        return true;
      }, c.name).catch((e) => failures.push(e.message.split('\n')[0]));
    } finally {
      onTheWay = {};
    }
  }
  assert.deepEqual(failures, []);
  // The one fault job() answers with null rather than an error.
  assert.equal(await agent.job('no-such-job'), null);
});
