// The setup page's printers and recent jobs in a real browser: a printer and
// its jobs in both languages, "Check printer" on a printer whose cover is
// open, and the page following a kept job until it prints, without a reload;
// system printers of a private CUPS scheduler that is paused or jammed; one
// printer however its jobs spell its address.
// The fake printers listen on 127.0.0.1 ports 9101-9109: the agent refuses
// other loopback ports for requests that carry an Origin, as pages do.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';

import {
  cannotRunHere,
  launchChromium,
  privateCupsd,
  recordingPrinter,
  screenshotPath,
  startAgent,
  tempRoot,
  trustCA,
  watchErrors,
} from './harness.mjs';

let root;
let agent;
let browser;
let cups; // the private scheduler, or { why } it cannot run
const servers = [];

// A printer on the first free port from 9101 on: it answers the real-time
// status requests (DLE EOT n) with the bytes of `status` and records jobs.
async function printerOnFreePort(status, skip = []) {
  for (let port = 9101; port <= 9109; port++) {
    if (skip.includes(port)) continue;
    const jobs = [];
    const server = net.createServer((socket) => {
      const chunks = [];
      socket.on('data', (chunk) => {
        chunks.push(chunk);
        const all = Buffer.concat(chunks);
        if (all[0] !== 0x10) return;
        for (let i = 0; i + 2 < all.length && all[i] === 0x10 && all[i + 1] === 0x04; i += 3) {
          if (i / 3 >= (socket.answered || 0)) {
            socket.write(Buffer.from([status[all[i + 2] - 1]]));
            socket.answered = i / 3 + 1;
          }
        }
      });
      socket.on('end', () => {
        const all = Buffer.concat(chunks);
        if (all.length && all[0] !== 0x10) jobs.push(all.toString('latin1'));
        socket.end();
      });
      socket.on('error', () => {});
    });
    const ok = await new Promise((resolve) => {
      server.once('error', () => resolve(false));
      server.listen(port, '127.0.0.1', () => resolve(true));
    });
    if (!ok) continue;
    servers.push(server);
    return { port, jobs, close: () => new Promise((resolve) => server.close(resolve)) };
  }
  return null;
}

// A free port of 9101-9109 where nothing listens yet.
async function freePrinterPort(skip) {
  const p = await printerOnFreePort([0x12, 0x12, 0x12, 0x12], skip);
  if (!p) return null;
  await p.close();
  servers.splice(servers.indexOf(p), 1);
  return p.port;
}

function post(path, body) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = https.request(
      { host: '127.0.0.1', port: agent.port, path, method: 'POST', ca: fs.readFileSync(agent.caPath),
        headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(Buffer.concat(chunks).toString()) }));
      });
    req.on('error', reject);
    req.end(data);
  });
}

before(async () => {
  root = tempRoot();
  cups = await privateCupsd();
  agent = await startAgent(root, [], { env: cups.socket ? { CUPS_SERVER: cups.socket } : {} });
  trustCA(agent.home, agent.caPath);
  browser = await launchChromium(root, agent.home);
});

after(async () => {
  await browser?.close();
  agent?.stop();
  await cups?.stop?.();
  for (const s of servers) s.close();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

test('printers and jobs in both languages, cover open, and a kept job printing', async (t) => {
  // Online, off-line status with the cover open, no error, paper fine.
  const kitchen = await printerOnFreePort([0x12, 0x16, 0x12, 0x12]);
  if (!kitchen) return t.skip('no free port in 9101-9109');
  const barPort = await freePrinterPort([kitchen.port]);
  if (!barPort) return t.skip('no second free port in 9101-9109');

  const printed = await post('/print', { address: '127.0.0.1', port: kitchen.port, data_base64: Buffer.from('ticket 1\n').toString('base64') });
  assert.equal(printed.status, 200, JSON.stringify(printed.body));
  const kept = await post('/print', { address: '127.0.0.1', port: barPort, queue_seconds: 600,
                                      data_base64: Buffer.from('bar ticket\n').toString('base64') });
  assert.equal(kept.status, 202, JSON.stringify(kept.body));
  const keptId = kept.body.data.job_id;

  const page = await browser.newPage({ viewport: { width: 1000, height: 900 } });
  const errors = watchErrors(page);
  await page.goto(`${agent.url}/setup`);
  const en = page.locator('#panel-en section.shop');
  await en.locator('.shop-printer', { hasText: `127.0.0.1:${kitchen.port}` }).waitFor();
  await en.locator('.shop-printer', { hasText: `127.0.0.1:${barPort}` }).waitFor();
  const keptRow = en.locator(`tr[data-job="${keptId}"]`);
  await keptRow.locator('.shop-state', { hasText: 'waiting for the printer' }).waitFor();
  assert.match(await en.locator('.shop-printer', { hasText: `127.0.0.1:${barPort}` }).innerText(), /1 waiting/);
  assert.doesNotMatch(await en.innerText(), /ticket 1|bar ticket/, 'job contents are never shown');

  await en.locator('.shop-printer', { hasText: `127.0.0.1:${kitchen.port}` }).locator('button.shop-check').click();
  await en.locator('.shop-answer', { hasText: 'cover open' }).waitFor({ timeout: 30000 });
  await page.screenshot({ path: screenshotPath('setup-shop-en.png'), fullPage: true });

  await page.click('#btn-zh');
  const zh = page.locator('#panel-zh section.shop');
  await zh.locator(`tr[data-job="${keptId}"] .shop-state`, { hasText: '等待打印机' }).waitFor();
  await zh.locator('.shop-printer', { hasText: `127.0.0.1:${kitchen.port}` }).locator('button.shop-check').click();
  await zh.locator('.shop-answer', { hasText: '机盖打开' }).waitFor({ timeout: 30000 });
  await page.screenshot({ path: screenshotPath('setup-shop-zh.png'), fullPage: true });

  // The bar printer comes on: the page shows the kept job printed, no reload.
  const bar = await printerOnFreePort([0x12, 0x12, 0x12, 0x12], [kitchen.port].concat(
    [9101, 9102, 9103, 9104, 9105, 9106, 9107, 9108, 9109].filter((p) => p !== barPort)));
  assert.ok(bar, `port ${barPort} free again`);
  const navigations = [];
  page.on('framenavigated', (f) => navigations.push(f.url()));
  await zh.locator(`tr[data-job="${keptId}"] .shop-state`, { hasText: '已打印' }).waitFor({ timeout: 90000 });
  assert.deepEqual(bar.jobs, ['bar ticket\n']);
  assert.deepEqual(navigations, []);

  // A phone-sized screen: nothing wider than the screen, the jobs list included
  // (a sideways scroll there hides each job's state and error).
  await page.setViewportSize({ width: 390, height: 844 });
  await page.click('#btn-en');
  await en.locator(`tr[data-job="${keptId}"] .shop-state`, { hasText: 'printed' }).waitFor();
  await page.screenshot({ path: screenshotPath('setup-shop-en-390x844.png'), fullPage: true });
  const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, `page ${overflow}px wider than the screen`);
  const jobsOverflow = await en.locator('.shop-jobs').evaluate((el) => el.scrollWidth - el.clientWidth);
  assert.ok(jobsOverflow <= 0, `the jobs list scrolls ${jobsOverflow}px sideways`);
  assert.ok(await en.locator(`tr[data-job="${keptId}"] .shop-state`).isVisible());
  await page.click('#btn-zh');
  await zh.locator(`tr[data-job="${keptId}"] .shop-state`, { hasText: '已打印' }).waitFor();
  await page.screenshot({ path: screenshotPath('setup-shop-zh-390x844.png'), fullPage: true });
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
  assert.ok(await zh.locator('.shop-jobs').evaluate((el) => el.scrollWidth <= el.clientWidth));
  assert.deepEqual(errors, []);
  await page.close();
});

// What the agent says of a system printer, once its queue has no job left.
async function waitIdle(name) {
  for (const deadline = Date.now() + 30000; Date.now() < deadline; await new Promise((r) => setTimeout(r, 100))) {
    const r = await post('/printers/status', { conn_type: 'usb', printer_name: name });
    if (r.status === 200 && r.body.data.state === 'idle' && r.body.data.jobs_waiting === 0) return;
  }
  throw new Error(`queue ${name} still busy after 30 s\n${cups.errorLog()}`);
}

test('a paused and a jammed system printer read so in both languages; one row per printer', async (t) => {
  if (!cups.socket) return cannotRunHere(t, cups.why);
  const device = await recordingPrinter();
  servers.push({ close: () => device.close() });
  const job = (extra) => ({ ...extra, data_base64: Buffer.from('ticket\n').toString('base64') });

  // Kitchen: paused by the shop, a job held in it.
  cups.addRawQueue('Kitchen', `socket://127.0.0.1:${device.port}`);
  await cups.pause('Kitchen');
  const held = await post('/print', job({ conn_type: 'usb', printer_name: 'Kitchen' }));
  assert.equal(held.status, 200, JSON.stringify(held.body));
  // Bar: printed its job, then its backend reported a jam.
  cups.addRawQueue('Bar', `socket://127.0.0.1:${device.port}`);
  const printed = await post('/print', job({ conn_type: 'usb', printer_name: 'Bar' }));
  assert.equal(printed.status, 200, JSON.stringify(printed.body));
  await device.awaitJob(0);
  await waitIdle('Bar');
  await cups.setReasons('Bar', ['media-jam-error']);
  // One network printer, addressed as 127.0.0.1 and as localhost.
  for (const address of ['127.0.0.1', 'localhost']) {
    const r = await post('/print', job({ address, port: device.port }));
    assert.equal(r.status, 200, `${address}: ${JSON.stringify(r.body)}`);
  }

  const page = await browser.newPage({ viewport: { width: 1000, height: 900 } });
  const errors = watchErrors(page);
  await page.goto(`${agent.url}/setup`);
  const expected = {
    en: { Kitchen: 'paused', Bar: 'paper jam' },
    zh: { Kitchen: '已暂停', Bar: '卡纸' },
  };
  for (const lang of ['en', 'zh']) {
    await page.click(`#btn-${lang}`);
    const shop = page.locator(`#panel-${lang} section.shop`);
    for (const [name, words] of Object.entries(expected[lang])) {
      const row = shop.locator('.shop-printer', { has: page.locator('.shop-address', { hasText: new RegExp(`^${name}$`) }) });
      await row.locator('button.shop-check').click();
      // The whole answer: the spooler's state, not "online" beside it.
      await row.locator('.shop-answer', { hasText: new RegExp(`^${words}$`) }).waitFor({ timeout: 30000 });
    }
    // Both spellings of the network printer's address are one printer.
    const rows = await shop.locator('.shop-printer .shop-address').allInnerTexts();
    assert.deepEqual(rows.filter((name) => name.endsWith(`:${device.port}`)).length, 1, `${lang}: ${JSON.stringify(rows)}`);
    await shop.screenshot({ path: screenshotPath(`setup-shop-paused-${lang}.png`) });
  }
  assert.deepEqual(errors, []);
  await page.close();
});
