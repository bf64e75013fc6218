// What the browser tests run against: the real agent in a private home, fake
// network printers on 127.0.0.1, and headless Chromium that trusts the
// agent's CA through its own NSS database, as a user's browser would.
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(path.join(process.env.MARVEK_BROWSER_DEPS, 'package.json'));
const { chromium } = require('playwright-core');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function tempRoot() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'marvek-browser-'));
}

export function screenshotPath(name) {
  const dir = process.env.MARVEK_SCREENSHOT_DIR || path.join(os.tmpdir(), 'marvek-browser-screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return path.join(dir, name);
}

function listen(server, port = 0) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server.address().port));
  });
}

export async function freePort() {
  const server = net.createServer();
  const port = await listen(server);
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// A page may reach this PC's loopback only at the ports local print bridges
// use (9100-9109); the agent refuses other loopback ports before
// connecting. Fake printers take a free one of 9101-9109, 9100 being left
// to a real bridge on the machine.
async function listenAsPrinter(makeServer) {
  for (let port = 9101; port <= 9109; port++) {
    const server = makeServer();
    try {
      return { server, port: await listen(server, port) };
    } catch (err) {
      if (err.code !== 'EADDRINUSE') throw err;
    }
  }
  throw new Error('no free port in 9101-9109 for a fake printer');
}

// A printer port where nothing listens: connecting is refused at once.
export async function refusingPort() {
  const { server, port } = await listenAsPrinter(() => net.createServer());
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// A network receipt printer: records the bytes of each connection until the
// agent closes it.
export async function recordingPrinter() {
  const jobs = [];
  const sockets = new Set();
  const { server, port } = await listenAsPrinter(() => net.createServer((socket) => {
    sockets.add(socket);
    const chunks = [];
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('end', () => {
      jobs.push(Buffer.concat(chunks));
      socket.end();
    });
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
  }));
  return {
    port,
    jobs,
    async waitForJob(index, timeoutMs = 15000) {
      for (const deadline = Date.now() + timeoutMs; Date.now() < deadline; await sleep(20)) {
        if (jobs.length > index) return jobs[index];
      }
      throw new Error(`printer on port ${port} received no job ${index} within ${timeoutMs} ms`);
    },
    close() {
      for (const socket of sockets) socket.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

function get(port, ca, urlPath) {
  return new Promise((resolve, reject) => {
    const req = https.get({ host: '127.0.0.1', port, path: urlPath, ca, timeout: 5000 }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks).toString() }));
    });
    req.on('timeout', () => req.destroy(new Error('timeout')));
    req.on('error', reject);
  });
}

// The agent with TLS on a free port; its folders, log and CA live under root.
// With netns it runs inside that network namespace (see networkNamespace).
export async function startAgent(root, extraArgs = [], { netns } = {}) {
  const dirs = {
    home: path.join(root, 'home'),
    localAppData: path.join(root, 'localappdata'),
    appData: path.join(root, 'appdata'),
    tmp: path.join(root, 'tmp'),
    tls: path.join(root, 'tls'),
  };
  // Private, as the agent requires of its TLS folder whatever the umask.
  for (const dir of Object.values(dirs)) fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const port = await freePort();
  const caPath = path.join(dirs.tls, 'ca.pem');
  const logPath = path.join(dirs.localAppData, 'marvek-print-agent', 'agent.log');
  const errPath = path.join(root, 'agent.stderr');
  const agentArgs = ['-port', String(port), '-tls-dir', dirs.tls, ...extraArgs];
  // "ip netns exec" execs the agent, so the child is the agent itself.
  const [command, args] = netns
    ? ['ip', ['netns', 'exec', netns.name, process.env.MARVEK_AGENT, ...agentArgs]]
    : [process.env.MARVEK_AGENT, agentArgs];
  const child = spawn(command, args, {
    env: {
      ...process.env,
      HOME: dirs.home,
      LOCALAPPDATA: dirs.localAppData,
      AppData: dirs.appData,
      APPDATA: dirs.appData,
      TMPDIR: dirs.tmp,
      TMP: dirs.tmp,
      TEMP: dirs.tmp,
    },
    stdio: ['ignore', 'ignore', fs.openSync(errPath, 'w')],
  });
  let exited = null;
  child.on('exit', (code, signal) => {
    exited = signal ?? code;
  });
  const describe = () => {
    const read = (p) => (fs.existsSync(p) ? fs.readFileSync(p, 'utf8') : '');
    return `agent exit=${exited}\nstderr:\n${read(errPath)}\nlog:\n${read(logPath)}`;
  };

  for (const deadline = Date.now() + 60000; ; await sleep(100)) {
    if (exited !== null) throw new Error(`agent ended during start-up\n${describe()}`);
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`agent not healthy within 60 s\n${describe()}`);
    }
    if (!fs.existsSync(caPath)) continue;
    try {
      const res = netns ? await netns.get(port, caPath, '/health') : await get(port, fs.readFileSync(caPath), '/health');
      if (res.status === 200) break;
    } catch {
      // not listening yet
    }
  }
  return {
    port,
    url: `https://127.0.0.1:${port}`,
    caPath,
    tlsDir: dirs.tls,
    home: dirs.home,
    logPath,
    log: () => fs.readFileSync(logPath, 'utf8'),
    describe,
    stop() {
      if (exited === null) child.kill('SIGKILL');
    },
  };
}

// An HTTPS site on 127.0.0.1 that answers every request with html, except
// the paths of files ({ path: { type, body } }). It uses the agent's server
// certificate (which names 127.0.0.1), so the browser trusts it through the
// same CA.
export async function httpsSite(tlsDir, html, files = {}) {
  const server = https.createServer(
    { key: fs.readFileSync(path.join(tlsDir, 'key.pem')), cert: fs.readFileSync(path.join(tlsDir, 'cert.pem')) },
    (req, res) => {
      const file = files[new URL(req.url, 'https://site').pathname];
      res.writeHead(200, { 'Content-Type': file ? file.type : 'text/html; charset=utf-8' });
      res.end(file ? file.body : html);
    },
  );
  const port = await listen(server);
  return {
    port,
    origin: `https://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

// A fresh NSS database in home that trusts the CA for TLS servers: where
// Chromium on Linux looks for the user's own authorities.
export function trustCA(home, caPath) {
  const db = path.join(home, '.pki', 'nssdb');
  fs.mkdirSync(db, { recursive: true });
  execFileSync('certutil', ['-d', `sql:${db}`, '-N', '--empty-password'], { stdio: 'pipe' });
  execFileSync('certutil', ['-d', `sql:${db}`, '-A', '-t', 'C,,', '-n', 'marvek', '-i', caPath], { stdio: 'pipe' });
}

// Headless Chromium with a new, empty profile, run with the given HOME (and
// so that HOME's NSS database). No certificate errors are ignored. extraArgs
// go to Chromium; executablePath replaces the browser (a wrapper that runs it
// in a network namespace).
export async function launchChromium(root, home, { extraArgs = [], executablePath } = {}) {
  const profile = fs.mkdtempSync(path.join(root, 'profile-'));
  return chromium.launchPersistentContext(profile, {
    executablePath: executablePath ?? process.env.MARVEK_CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      ...extraArgs,
    ],
    env: { ...process.env, HOME: home },
    acceptDownloads: true,
    viewport: { width: 900, height: 1000 },
  });
}

// A point-of-sale page: window.printJob(agentUrl, job) posts the job as JSON
// with a custom header (so the browser sends a CORS preflight) and returns the
// status, type and parsed envelope; a failed fetch rejects with its TypeError.
export const POS_PAGE = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><link rel="icon" href="data:,"><title>POS</title></head>
<body><script>
window.printJob = async (agentUrl, job) => {
  const res = await fetch(agentUrl + '/print', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'X-Shop': 'shop-42' },
    body: JSON.stringify(job),
  });
  return { status: res.status, contentType: res.headers.get('content-type'), body: await res.json() };
};
</script></body></html>`;

// The text of every QR code in a picture, decoded by zbarimg (zbar-tools), an
// independent reader; [] when it finds none.
export function decodeQRCodes(picture) {
  const r = spawnSync('zbarimg', ['--quiet', '--raw', '-Sdisable', '-Sqrcode.enable', picture], { encoding: 'utf8' });
  if (r.status === 4) return []; // zbarimg: no symbol found
  if (r.status !== 0) throw new Error(`zbarimg ${picture}: exit ${r.status}: ${r.stderr}`);
  return r.stdout.split('\n').filter((line) => line !== '');
}

// A test that cannot run on this machine is skipped, except under CI, where
// every browser check must run.
export function cannotRunHere(t, reason) {
  if (process.env.CI === 'true') throw new Error(`cannot run under CI: ${reason}`);
  t.skip(reason);
}

// Collects console errors and uncaught page errors of a page. The browser's
// own request for /favicon.ico (the agent has none, so 404) is not the page's.
export function watchErrors(page) {
  const errors = [];
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    const url = msg.location().url || '';
    if (new URL(url, 'http://x/').pathname === '/favicon.ico') return;
    errors.push(`console: ${msg.text()} (${url})`);
  });
  page.on('pageerror', (err) => errors.push(`page error: ${err.message}`));
  return errors;
}

// The setup page's sizes that must work: a desktop screen and a phone.
export const SCREENS = [
  { name: 'desktop', width: 1366, height: 768 },
  { name: 'phone', width: 390, height: 844 },
];

// The lines the visible panel's CA fingerprint is rendered in, read from the
// layout: each character's box, grouped by the line it sits on.
export async function fingerprintLines(page, lang) {
  return page.evaluate((panelId) => {
    const code = document.querySelector(`#${panelId} .ca-fingerprint`);
    const lines = [];
    let lastTop = null;
    const walker = document.createTreeWalker(code, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.length; i++) {
        const range = document.createRange();
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const box = range.getClientRects()[0];
        if (!box) continue;
        if (lastTop === null || Math.abs(box.top - lastTop) > box.height / 2) {
          lines.push('');
          lastTop = box.top;
        }
        lines[lines.length - 1] += node.data[i];
      }
    }
    return lines;
  }, `panel-${lang}`);
}

// Checks that the fingerprint is shown whole and that its rendered lines
// begin and end only between bytes; returns how many lines it takes.
export async function expectFingerprintSplitAtColons(page, lang, fingerprint) {
  const lines = await fingerprintLines(page, lang);
  assert.equal(lines.join(''), fingerprint, `${lang}: the fingerprint shown`);
  for (const line of lines) {
    assert.match(line, /^([0-9A-F]{2}:)*[0-9A-F]{2}:?$/, `${lang}: a line of the fingerprint: ${JSON.stringify(lines)}`);
  }
  return lines.length;
}

// The SHA-256 fingerprint of a PEM certificate as openssl prints it.
export function sha256Fingerprint(pemPath) {
  return execFileSync('openssl', ['x509', '-fingerprint', '-sha256', '-noout', '-in', pemPath], { encoding: 'utf8' })
    .trim()
    .replace(/^.*=/, '');
}

// True when the element lies wholly inside the first screen (the viewport
// before any scrolling).
export async function inFirstScreen(locator) {
  const page = locator.page();
  const box = await locator.boundingBox();
  const { width, height } = page.viewportSize();
  return box !== null && box.y >= 0 && box.x >= 0 && box.y + box.height <= height && box.x + box.width <= width;
}

// Texts no page of the agent may show: placeholders and stale advice.
export const STALE_TEXT = /LAN-IP|局域网IP|reinstall|重新安装/i;
