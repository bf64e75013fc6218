// A point-of-sale page from another origin prints through the agent: the
// browser sends a real CORS preflight (JSON body plus a custom header), the
// job's bytes reach a printer on 127.0.0.1, and the page reads the envelope
// of success and of failure.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';

import {
  POS_PAGE,
  freePort,
  launchChromium,
  recordingPrinter,
  refusingPort,
  startAgent,
  tempRoot,
  trustCA,
} from './harness.mjs';

let root;
let agent;
let browser;
let printer;
let posServer;
let posOrigin;

before(async () => {
  root = tempRoot();
  agent = await startAgent(root);
  trustCA(agent.home, agent.caPath);
  printer = await recordingPrinter();
  posServer = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(POS_PAGE);
  });
  const port = await freePort();
  await new Promise((resolve) => posServer.listen(port, '127.0.0.1', resolve));
  posOrigin = `http://127.0.0.1:${port}`;
  browser = await launchChromium(root, agent.home);
});

after(async () => {
  await browser?.close();
  await printer?.close();
  posServer?.close();
  agent?.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('a page from another origin prints through a preflighted fetch', async () => {
  const page = await browser.newPage();
  // The preflight does not show as a page request; the DevTools protocol sees it.
  const cdp = await browser.newCDPSession(page);
  await cdp.send('Network.enable');
  const preflights = [];
  cdp.on('Network.requestWillBeSent', (e) => {
    if (e.request.method === 'OPTIONS') preflights.push(e.request);
  });

  await page.goto(`${posOrigin}/pos.html`);
  const job = Buffer.from([0x1b, 0x40, ...Buffer.from('Order 17\n'), 0x00, 0xff, 0x80, 0x0a, 0x1d, 0x56, 0x00]);
  const answer = await page.evaluate(
    ([url, body]) => window.printJob(url, body),
    [agent.url, { conn_type: 'lan', address: '127.0.0.1', port: printer.port, data_base64: job.toString('base64') }],
  );

  // The printer closed its side after the job: confirmed.
  assert.deepEqual(answer, {
    status: 200,
    contentType: 'application/json',
    body: { code: 1, message: 'OK', data: { printed: true, confirmed: true, job_id: answer.body.data.job_id } },
  });
  assert.match(answer.body.data.job_id, /^[-0-9A-Za-z_]{16}$/);
  assert.ok((await printer.awaitJob(0)).equals(job), 'the printer received exactly the job bytes');
  assert.equal(printer.jobs.length, 1);
  const jobId = answer.body.data.job_id;
  assert.match(agent.log(), new RegExp(`\\[print\\] type=lan addr=127\\.0\\.0\\.1 name= bytes=${job.length} job=${jobId}\\n`));
  assert.match(agent.log(), new RegExp(`\\[print\\] job=${jobId} printed confirmed\\n`));

  assert.equal(preflights.length, 1, 'one preflight was sent');
  assert.equal(preflights[0].url, `${agent.url}/print`);
  assert.match(preflights[0].headers['Access-Control-Request-Headers'] ?? '', /x-shop/);
  await page.close();
});

test('a printer that refuses shows the page the failure envelope', async () => {
  const page = await browser.newPage();
  await page.goto(`${posOrigin}/pos.html`);
  const port = await refusingPort();
  const answer = await page.evaluate(
    ([url, body]) => window.printJob(url, body),
    [agent.url, { conn_type: 'lan', address: '127.0.0.1', port, data_base64: 'G0A=' }],
  );
  assert.equal(answer.status, 400);
  assert.equal(answer.body.code, 0);
  assert.match(answer.body.message, new RegExp(`^connect 127\\.0\\.0\\.1:${port}: `));
  // The job's id and the fault's code come with the failure; nothing says it printed.
  assert.deepEqual(Object.keys(answer.body).sort(), ['code', 'data', 'message']);
  assert.deepEqual(answer.body.data, { error: 'printer_refused', job_id: answer.body.data.job_id });
  assert.match(answer.body.data.job_id, /^\S+$/);
  await page.close();
});
