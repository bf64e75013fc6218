// The client library (client/js/marvek-print.js) in Chromium against the real
// agent and a fake printer: loaded by a page of a public origin (made public
// with the address-space override, so the local-network permission applies)
// and by the agent's own origin from /client.js. Jobs arrive byte for byte,
// and each failure a cashier can meet comes back with its code.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import tls from 'node:tls';
import { fileURLToPath } from 'node:url';

import { freePort, httpsSite, launchChromium, recordingPrinter, startAgent, tempRoot, trustCA } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const LIBRARY = fs.readFileSync(path.join(here, '..', '..', 'client', 'js', 'marvek-print.js'));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The same pseudo-random bytes in the page and here: a 16 MB job is made
// where it is sent instead of crossing the DevTools pipe.
function jobBytes(n, seed) {
  const out = new Uint8Array(n);
  let x = seed | 1;
  for (let i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >>> 17;
    x ^= x << 5;
    out[i] = x & 0xff;
  }
  return out;
}

// A POS page: the library as window.lib, and run(fn) for steps that report
// a library error as { error: code } instead of throwing across the pipe.
const PAGE = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><link rel="icon" href="data:,"><title>POS</title></head>
<body><script>${jobBytes.toString()}</script>
<script type="module">
import * as lib from '/marvek-print.js';
window.lib = lib;
window.ready = true;
</script></body></html>`;

// Runs in the page: the outcome of a library call as data.
const settle = `window.settle = (promise) => promise.then(
  (value) => ({ value }),
  (err) => ({ error: err.code ?? String(err), name: err.name, message: err.message, permission: err.permission,
              setupUrl: err.setupUrl, jobId: err.jobId, idempotencyKey: err.idempotencyKey }));`;

let root;
let agent;
let printer;
let site;
let browser;

// The POS site's name: the library places a page by its host name, as it
// would a shop's real site. The browser resolves it to 127.0.0.1 and treats
// the site as public; the agent's certificate names it too.
const SITE_HOST = 'pos.example.test';
let siteOrigin;

before(async () => {
  root = tempRoot();
  agent = await startAgent(root, ['-tls-san', SITE_HOST]);
  trustCA(agent.home, agent.caPath);
  printer = await recordingPrinter();
  site = await httpsSite(agent.tlsDir, PAGE, { '/marvek-print.js': { type: 'text/javascript', body: LIBRARY } });
  siteOrigin = `https://${SITE_HOST}:${site.port}`;
  browser = await launchChromium(root, agent.home, {
    extraArgs: [
      `--host-resolver-rules=MAP ${SITE_HOST} 127.0.0.1`,
      `--ip-address-space-overrides=127.0.0.1:${site.port}=public`,
    ],
  });
});

after(async () => {
  await browser?.close();
  await printer?.close();
  await site?.close();
  agent?.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// A fresh tab of the public POS page with the loopback permission set to
// setting ("granted", "denied" or "prompt").
async function publicPage(setting) {
  const page = await browser.newPage();
  const cdp = await browser.newCDPSession(page);
  await cdp.send('Browser.setPermission', { permission: { name: 'loopback-network' }, setting, origin: siteOrigin });
  await page.goto(`${siteOrigin}/pos.html`);
  await page.waitForFunction(() => window.ready === true);
  await page.evaluate(settle);
  return page;
}

async function printedJobs(count, within = 15000) {
  await printer.awaitJob(count - 1, within);
  return printer.jobs.slice(-count);
}

test('a public page with the loopback permission prints 1 KB and 16 MB jobs byte for byte', async (t) => {
  const page = await publicPage('granted');
  try {
    assert.equal(await page.evaluate(() => lib.permissionState()), 'granted');
    const before = printer.jobs.length;
    const outcome = await page.evaluate(
      async ([port, printerPort]) => {
        // What each request asked of the browser's address-space check.
        const spaces = [];
        const realFetch = window.fetch;
        window.fetch = (url, init) => {
          spaces.push(init?.targetAddressSpace ?? 'left out');
          return realFetch(url, init);
        };
        let known = false;
        new Request('data:,', {
          get targetAddressSpace() {
            known = true;
            return 'loopback';
          },
        });
        const agent = await lib.connect({ port });
        const printerAt = { type: 'lan', address: '127.0.0.1', port: printerPort };
        const small = await agent.print(printerAt, jobBytes(1024, 1));
        const large = await agent.print(printerAt, jobBytes(16 << 20, 2).buffer);
        window.fetch = realFetch;
        return { url: agent.url, version: agent.version, small, large, spaces, known };
      },
      [agent.port, printer.port],
    );
    // Debian's Chromium knows the option; a browser that does not is sent none.
    t.diagnostic(`fetch knows targetAddressSpace: ${outcome.known}`);
    assert.deepEqual(outcome.spaces, Array(3).fill(outcome.known ? 'loopback' : 'left out'));
    assert.equal(outcome.url, agent.url);
    assert.equal(outcome.version, '1.0.0');
    for (const result of [outcome.small, outcome.large]) {
      assert.equal(result.printed, true);
      assert.equal(result.duplicate, false);
      assert.equal(result.queued, false);
    }
    const [small, large] = await printedJobs(2, 60000);
    assert.equal(printer.jobs.length, before + 2);
    assert.ok(Buffer.from(jobBytes(1024, 1)).equals(small), 'the 1 KB job arrived unchanged');
    assert.equal(large.length, 16 << 20);
    assert.ok(Buffer.from(jobBytes(16 << 20, 2)).equals(large), 'the 16 MB job arrived unchanged');
  } finally {
    await page.close();
  }
});

test('two prints of the same key at once print once', async (t) => {
  const page = await publicPage('granted');
  try {
    const before = printer.jobs.length;
    const results = await page.evaluate(
      async ([port, printerPort]) => {
        const agent = await lib.connect({ port });
        const printerAt = { type: 'lan', address: '127.0.0.1', port: printerPort };
        const job = jobBytes(2048, 3);
        const key = `order-${Date.now()}`;
        return Promise.all([1, 2].map(() => agent.print(printerAt, job, { idempotencyKey: key })));
      },
      [agent.port, printer.port],
    );
    // An agent without job ids knows no Idempotency-Key either.
    if (results[0].jobId === null) return t.skip('the agent makes no job ids, so it does not know Idempotency-Key');
    assert.equal(results[0].jobId, results[1].jobId, 'both answers name the one job');
    assert.deepEqual(results.map((r) => r.duplicate).sort(), [false, true], 'one printed, one was told it is a repeat');
    const [job] = await printedJobs(1);
    assert.ok(Buffer.from(jobBytes(2048, 3)).equals(job));
    await sleep(500);
    assert.equal(printer.jobs.length, before + 1, 'the printer received the job once');
  } finally {
    await page.close();
  }
});

test('without the permission connect says so and nothing prints', async () => {
  const cases = [
    { setting: 'prompt', state: 'prompt', code: 'PERMISSION_NEEDED' },
    { setting: 'denied', state: 'denied', code: 'PERMISSION_DENIED' },
  ];
  for (const c of cases) {
    const page = await publicPage(c.setting);
    try {
      const before = printer.jobs.length;
      const printLines = agent.log().split('[print]').length;
      assert.equal(await page.evaluate(() => lib.permissionState('127.0.0.1')), c.state, c.setting);
      const outcome = await page.evaluate(async (port) => settle(lib.connect({ port, timeoutMs: 5000 })), agent.port);
      assert.equal(outcome.error, c.code, `${c.setting}: ${outcome.message}`);
      assert.equal(outcome.permission, 'loopback-network');
      assert.equal(outcome.setupUrl, `${agent.url}/setup`);
      assert.equal(printer.jobs.length, before);
      assert.equal(agent.log().split('[print]').length, printLines, 'the agent was never asked to print');
    } finally {
      await page.close();
    }
  }
});

test('the agent serves the library at /client.js, and its own origin prints with it', async () => {
  const page = await browser.newPage();
  try {
    await page.goto(`${agent.url}/setup`);
    const served = await page.evaluate(async () => {
      const res = await fetch('/client.js');
      return { type: res.headers.get('content-type'), bytes: Array.from(new Uint8Array(await res.arrayBuffer())) };
    });
    assert.equal(served.type, 'text/javascript');
    assert.ok(Buffer.from(served.bytes).equals(LIBRARY), '/client.js is the repository file');

    const before = printer.jobs.length;
    const outcome = await page.evaluate(
      async ([printerPort, job]) => {
        const lib = await import('/client.js');
        const agent = await lib.connect({ hosts: [location.hostname], port: Number(location.port) });
        return {
          state: await lib.permissionState(),
          result: await agent.print({ type: 'lan', address: '127.0.0.1', port: printerPort }, new Uint8Array(job)),
        };
      },
      [printer.port, Array.from({ length: 256 }, (_, i) => i)],
    );
    assert.equal(outcome.state, 'granted', 'a page on this PC needs no permission');
    assert.equal(outcome.result.printed, true);
    const [job] = await printedJobs(1);
    assert.equal(printer.jobs.length, before + 1);
    assert.ok(job.equals(Buffer.from(Array.from({ length: 256 }, (_, i) => i))));
  } finally {
    await page.close();
  }
});

test('an agent that is not there, refuses the origin or is not trusted gets its own error', async () => {
  // The same certificate as the trusted agent, but only another origin allowed.
  const strictRoot = tempRoot();
  fs.cpSync(agent.tlsDir, path.join(strictRoot, 'tls'), { recursive: true });
  const strict = await startAgent(strictRoot, ['-allow-origin', 'https://pos.elsewhere.example']);
  // A CA of its own, which this browser has never been told to trust.
  const untrustedRoot = tempRoot();
  const untrusted = await startAgent(untrustedRoot);
  const page = await publicPage('granted');
  try {
    const cases = [
      { name: 'agent stopped', port: await freePort(), code: 'AGENT_NOT_RUNNING' },
      { name: 'origin not allowed', port: strict.port, code: 'ORIGIN_NOT_ALLOWED' },
      { name: 'CA not trusted', port: untrusted.port, code: 'CERTIFICATE_NOT_TRUSTED' },
    ];
    const before = printer.jobs.length;
    for (const c of cases) {
      const outcome = await page.evaluate(async (port) => settle(lib.connect({ port })), c.port);
      assert.equal(outcome.error, c.code, `${c.name}: ${outcome.message}`);
      assert.equal(outcome.name, `${c.code.toLowerCase().replace(/(^|_)(\w)/g, (_, __, ch) => ch.toUpperCase())}Error`);
      assert.equal(outcome.setupUrl, `https://127.0.0.1:${c.port}/setup`);
    }
    assert.equal(printer.jobs.length, before);
    assert.doesNotMatch(strict.log(), /\[print\]/);
  } finally {
    await page.close();
    strict.stop();
    untrusted.stop();
    fs.rmSync(strictRoot, { recursive: true, force: true });
    fs.rmSync(untrustedRoot, { recursive: true, force: true });
  }
});

// Requests that declare the largest body the agent takes and send none of
// it: each holds a quarter of the default body budget until closed.
// Declared bodies from this PC that are never sent: each holds four times
// its length of the agent's 256 MiB body budget. Two of these leave 512 KiB:
// enough for a request without a body (its header may grow the read
// buffer), too little for a 256 KiB job.
const HELD_BODIES = [32 << 20, (32 << 20) - (128 << 10)];
async function holdBodyBudget() {
  const ca = fs.readFileSync(agent.caPath);
  const sockets = [];
  for (const length of HELD_BODIES) {
    const socket = tls.connect({ host: '127.0.0.1', port: agent.port, ca });
    await new Promise((resolve, reject) => socket.once('secureConnect', resolve).once('error', reject));
    socket.on('error', () => {});
    socket.write(`POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: ${length}\r\n\r\n`);
    sockets.push(socket);
  }
  return sockets;
}

// A 256 KiB body through Node: 503 once the budget is full.
async function bodyStatus() {
  const socket = tls.connect({ host: '127.0.0.1', port: agent.port, ca: fs.readFileSync(agent.caPath) });
  const chunks = [];
  const body = Buffer.alloc(256 << 10, 0x20);
  await new Promise((resolve, reject) => {
    socket.on('data', (c) => chunks.push(c)).on('end', resolve).on('close', resolve).on('error', reject);
    socket.write(`POST /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: ${body.length}\r\n\r\n`);
    socket.write(body);
  });
  return Number(Buffer.concat(chunks).toString().split(' ')[1]);
}

test('a print refused 503 while the body budget is full is sent again and prints once it frees', async () => {
  const holders = await holdBodyBudget();
  const page = await publicPage('granted');
  try {
    for (const deadline = Date.now() + 10000; (await bodyStatus()) !== 503; await sleep(50)) {
      assert.ok(Date.now() < deadline, 'the held bodies never filled the budget');
    }
    const cdp = await browser.newCDPSession(page);
    await cdp.send('Network.enable');
    const statuses = [];
    // The POSTs' answers; preflights (204) come and go with the connections.
    cdp.on('Network.responseReceived', (e) => {
      if (e.response.url.endsWith('/print') && e.response.status !== 204) statuses.push(e.response.status);
    });
    const before = printer.jobs.length;
    const started = Date.now();
    const printing = page.evaluate(
      async ([port, printerPort]) => {
        const agent = await lib.connect({ port });
        return settle(agent.print({ type: 'lan', address: '127.0.0.1', port: printerPort }, jobBytes(256 << 10, 4)));
      },
      [agent.port, printer.port],
    );
    for (const deadline = Date.now() + 10000; !statuses.includes(503); await sleep(50)) {
      assert.ok(Date.now() < deadline, 'the page never got the 503');
    }
    for (const socket of holders) socket.destroy();
    const outcome = await printing;
    assert.equal(outcome.value?.printed, true, JSON.stringify(outcome));
    // Retry-After (5 s) is readable across origins and was waited for.
    assert.ok(Date.now() - started >= 4500, `sent again after ${Date.now() - started} ms`);
    assert.deepEqual(statuses, [503, 200]);
    const [job] = await printedJobs(1);
    assert.ok(Buffer.from(jobBytes(256 << 10, 4)).equals(job));
    assert.equal(printer.jobs.length, before + 1);
  } finally {
    for (const socket of holders) socket.destroy();
    await page.close();
  }
});

test('status, jobs and one job, where the agent has them', async (t) => {
  // A printer that takes everything and answers nothing: a status request
  // gets no answer within the bound, which is not an error.
  const silent = await recordingPrinter();
  const page = await publicPage('granted');
  try {
    const outcome = await page.evaluate(
      async ([port, printerPort, silentPort]) => {
        const agent = await lib.connect({ port });
        const printed = await agent.print({ type: 'lan', address: '127.0.0.1', port: printerPort }, jobBytes(64, 5));
        return {
          printed,
          status: await settle(agent.status({ type: 'lan', address: '127.0.0.1', port: silentPort })),
          job: printed.jobId && (await settle(agent.job(printed.jobId))),
          jobs: await settle(agent.jobs()),
          unknown: await settle(agent.job('no-such-job')),
        };
      },
      [agent.port, printer.port, silent.port],
    );
    if (outcome.status.error === 'NOT_SUPPORTED') {
      t.diagnostic('the agent has no /printers/status');
    } else {
      assert.equal(outcome.status.value?.answered, false, JSON.stringify(outcome.status));
      const request = await silent.awaitJob(0);
      assert.deepEqual([...request], [0x10, 4, 1, 0x10, 4, 2, 0x10, 4, 3, 0x10, 4, 4]);
    }
    if (outcome.jobs.error === 'NOT_SUPPORTED') return t.skip('the agent has no /jobs');
    assert.equal(outcome.job.value.job_id, outcome.printed.jobId);
    assert.equal(outcome.job.value.state, 'printed');
    assert.equal(outcome.job.value.bytes, 64);
    assert.ok(outcome.jobs.value.some((job) => job.job_id === outcome.printed.jobId));
    assert.deepEqual(outcome.unknown, { value: null });
  } finally {
    await page.close();
    await silent.close();
  }
});
