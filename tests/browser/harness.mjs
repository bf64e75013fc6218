// What the browser tests run against: the real agent in a private home, fake
// network printers on 127.0.0.1, and headless Chromium that trusts the
// agent's CA through its own NSS database, as a user's browser would.
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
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
    async awaitJob(index, timeoutMs = 15000) {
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
// With netns it runs inside that network namespace (see networkNamespace);
// env adds to its environment (CUPS_SERVER of a private scheduler).
export async function startAgent(root, extraArgs = [], { netns, env = {} } = {}) {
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
      ...env,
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

// cupsd and lpadmin live in sbin, which a test's PATH may lack.
function sbinProgram(name) {
  const dirs = [...(process.env.PATH || '').split(':'), '/usr/sbin', '/sbin', '/usr/local/sbin'];
  return dirs.map((d) => path.join(d, name)).find((p) => p.startsWith('/') && fs.existsSync(p)) ?? null;
}

// One IPP value of an attribute: tag, name, value; "" as name adds a value
// to the attribute before it.
function ippAttribute(tag, name, value) {
  const n = Buffer.from(name);
  const v = Buffer.from(value);
  const head = Buffer.alloc(3);
  head.writeUInt8(tag, 0);
  head.writeUInt16BE(n.length, 1);
  const len = Buffer.alloc(2);
  len.writeUInt16BE(v.length, 0);
  return Buffer.concat([head, n, len, v]);
}

// A CUPS scheduler of the test's own, as tests/support/private_cupsd does
// it: configuration, spool and socket in a folder of its own, a local socket
// only, no browsing. The system's CUPS is never touched. { why } where it
// cannot run: no cupsd, or not root.
export async function privateCupsd() {
  const cupsd = sbinProgram('cupsd');
  const lpadmin = sbinProgram('lpadmin');
  if (!cupsd || !lpadmin) return { why: 'cupsd or lpadmin not installed (Debian packages cups, cups-client)' };
  if (process.getuid() !== 0) return { why: 'a private cupsd needs root here' };
  // The scheduler drops to its own user for backends, which must reach the
  // spool: so not below a private test folder.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'marvek-cups-'));
  fs.chmodSync(dir, 0o755);
  for (const sub of ['spool', 'spool/tmp', 'cache', 'state', 'log']) fs.mkdirSync(path.join(dir, sub), { mode: 0o755 });
  const socket = path.join(dir, 'cups.sock');
  const files = path.join(dir, 'cups-files.conf');
  const conf = path.join(dir, 'cupsd.conf');
  fs.writeFileSync(
    files,
    [
      `ServerRoot ${dir}`,
      `RequestRoot ${dir}/spool`,
      `TempDir ${dir}/spool/tmp`,
      `CacheDir ${dir}/cache`,
      `StateDir ${dir}/state`,
      `AccessLog ${dir}/log/access_log`,
      `ErrorLog ${dir}/log/error_log`,
      `PageLog ${dir}/log/page_log`,
      `Printcap ${dir}/printcap`,
      `ServerKeychain ${dir}/ssl`,
      'SystemGroup root',
      '',
    ].join('\n'),
  );
  fs.writeFileSync(
    conf,
    [
      `Listen ${socket}`,
      'LogLevel info',
      'Browsing No',
      'BrowseLocalProtocols none',
      'DefaultAuthType None',
      'WebInterface No',
      '<Location />\n  Order allow,deny\n  Allow all\n</Location>',
      '<Location /admin>\n  Order allow,deny\n  Allow all\n</Location>',
      '<Policy default>\n  <Limit All>\n    Order deny,allow\n  </Limit>\n</Policy>',
      '',
    ].join('\n'),
  );
  const out = fs.openSync(path.join(dir, 'log', 'cupsd.out'), 'w');
  const child = spawn(cupsd, ['-f', '-c', conf, '-s', files], { stdio: ['ignore', out, out] });
  let exited = null;
  const ended = new Promise((resolve) => child.on('exit', resolve));
  child.on('exit', (code) => {
    exited = code;
  });
  const errorLog = () => {
    const log = path.join(dir, 'log', 'error_log');
    return fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
  };
  for (const deadline = Date.now() + 15000; ; await sleep(50)) {
    if (exited !== null || Date.now() > deadline) {
      child.kill('SIGKILL');
      const why = exited !== null ? `cupsd exited at start: ${fs.readFileSync(path.join(dir, 'log', 'cupsd.out'), 'utf8')}` : 'cupsd did not open its socket within 15 s\n';
      return { why: why + errorLog() };
    }
    const open = await new Promise((resolve) => {
      const c = net.connect(socket, () => {
        c.destroy();
        resolve(true);
      });
      c.on('error', () => resolve(false));
    });
    if (open) break;
  }

  // An IPP request to the scheduler, as lpadmin and cupsdisable send them.
  const ipp = (operation, queue, printerAttributes = []) => {
    const head = Buffer.from([2, 0, operation >> 8, operation & 0xff, 0, 0, 0, 1, 0x01]);
    const body = Buffer.concat([
      head,
      ippAttribute(0x47, 'attributes-charset', 'utf-8'),
      ippAttribute(0x48, 'attributes-natural-language', 'en'),
      ippAttribute(0x45, 'printer-uri', `ipp://localhost/printers/${queue}`),
      ...(printerAttributes.length ? [Buffer.from([0x04]), ...printerAttributes] : []),
      Buffer.from([0x03]),
    ]);
    return new Promise((resolve, reject) => {
      const req = http.request(
        { socketPath: socket, path: '/admin/', method: 'POST', headers: { 'Content-Type': 'application/ipp', Host: 'localhost' } },
        (res) => {
          const chunks = [];
          res.on('data', (c) => chunks.push(c));
          res.on('end', () => {
            const answer = Buffer.concat(chunks);
            const status = answer.length >= 4 ? answer.readUInt16BE(2) : -1;
            // successful-ok and its "ignored or substituted" variants
            if (res.statusCode === 200 && status >= 0 && status < 0x100) resolve();
            else reject(new Error(`IPP 0x${operation.toString(16)} on ${queue}: HTTP ${res.statusCode}, status 0x${status.toString(16)}`));
          });
        },
      );
      req.on('error', reject);
      req.end(body);
    });
  };

  return {
    socket,
    errorLog,
    // An enabled raw queue (no driver: jobs pass unchanged) to the device URI.
    addRawQueue(name, deviceUri) {
      execFileSync(lpadmin, ['-h', socket, '-p', name, '-E', '-v', deviceUri, '-o', 'printer-is-shared=false'], { stdio: 'pipe' });
    },
    // What cupsdisable does: the queue stops and holds its jobs.
    pause: (name) => ipp(0x0010, name),
    // The state reasons a printer's backend reports, such as "media-jam-error".
    setReasons: (name, reasons) =>
      ipp(0x4003, name, reasons.map((r, i) => ippAttribute(0x44, i === 0 ? 'printer-state-reasons' : '', r))),
    async stop() {
      if (exited === null) child.kill('SIGTERM');
      await ended;
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}
