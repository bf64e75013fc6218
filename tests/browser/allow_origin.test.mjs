// A point-of-sale page from the public internet whose origin -allow-origin
// does not list: the browser lets the page read the agent's refusal (not a
// bare "Failed to fetch"), nothing reaches the printer, and the agent's log
// names the refused origin once.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import {
  POS_PAGE,
  httpsSite,
  launchChromium,
  recordingPrinter,
  startAgent,
  tempRoot,
  trustCA,
} from './harness.mjs';

const LISTED = 'https://pos.example';

let root;
let agent;
let printer;
let site;
let browser;

before(async () => {
  root = tempRoot();
  agent = await startAgent(root, ['-allow-origin', LISTED]);
  trustCA(agent.home, agent.caPath);
  printer = await recordingPrinter();
  site = await httpsSite(agent.tlsDir, POS_PAGE);
  // The page counts as public, as a POS page on the internet would; the
  // cashier has allowed it to reach this PC.
  browser = await launchChromium(root, agent.home, {
    extraArgs: [`--ip-address-space-overrides=127.0.0.1:${site.port}=public`],
  });
});

after(async () => {
  await browser?.close();
  await printer?.close();
  await site?.close();
  agent?.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('a refused public page reads "origin not allowed" and prints nothing', async () => {
  const page = await browser.newPage();
  const cdp = await browser.newCDPSession(page);
  await cdp.send('Browser.setPermission', {
    permission: { name: 'loopback-network' },
    setting: 'granted',
    origin: site.origin,
  });
  await page.goto(`${site.origin}/pos.html`);

  // A print job as POS pages send it: JSON with a header of their own, so
  // the browser asks first with a preflight.
  const job = { conn_type: 'lan', address: '127.0.0.1', port: printer.port, data_base64: 'G0A=' };
  const answer = await page.evaluate(
    ([url, body]) => window.printJob(url, body).catch((err) => ({ error: String(err) })),
    [agent.url, job],
  );
  assert.deepEqual(answer, {
    status: 403,
    contentType: 'application/json',
    body: { code: 0, data: { error: 'origin_not_allowed' }, message: 'origin not allowed' },
  });
  // And a plain read of /health, without a preflight.
  const health = await page.evaluate(async (url) => {
    const res = await fetch(`${url}/health`);
    return { status: res.status, body: await res.json() };
  }, agent.url);
  assert.deepEqual(health, { status: 403, body: { code: 0, data: { error: 'origin_not_allowed' }, message: 'origin not allowed' } });

  assert.equal(printer.jobs.length, 0);
  const log = agent.log();
  assert.doesNotMatch(log, /\[print\]/);
  // Two refusals within a minute: one line.
  const refused = log.split('\n').filter((line) => line.includes('[cors] '));
  assert.equal(refused.length, 1, log);
  assert.ok(refused[0].endsWith(` [cors] refused origin ${site.origin} (allowed: ${LISTED})`), refused[0]);
  await page.close();
});
