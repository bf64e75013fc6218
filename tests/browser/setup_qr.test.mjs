// The PC's setup page with the agent on all interfaces of a namespace with two
// LAN addresses: a QR code per address the certificate covers, read back from
// a screenshot by zbarimg; the same page opened through a LAN address, as a
// tablet opens it, with the tablet steps first; and an address gained while
// the agent runs, which gets its QR code with the renewed certificate.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { X509Certificate } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import {
  cannotRunHere,
  decodeQRCodes,
  launchChromium,
  screenshotPath,
  startAgent,
  tempRoot,
  trustCA,
  watchErrors,
} from './harness.mjs';
import { networkNamespace } from './netns.mjs';

// Documentation ranges would do as well; these look like a shop's LAN.
const LAN = ['192.168.77.20/24', '10.77.0.5/24'];

let root;
let ns;
let agent;
let browser;

before(async () => {
  root = tempRoot();
  ns = await networkNamespace(LAN);
  if (ns.unavailable) return;
  agent = await startAgent(root, ['-bind', '0.0.0.0'], { netns: ns });
  trustCA(agent.home, agent.caPath);
  browser = await launchChromium(root, agent.home, { executablePath: ns.browserWrapper(root) });
});

after(async () => {
  await browser?.close();
  agent?.stop();
  if (ns && !ns.unavailable) await ns.remove();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// The non-loopback IPv4 addresses the served certificate names.
function certifiedLANAddresses() {
  const cert = new X509Certificate(fs.readFileSync(path.join(agent.tlsDir, 'cert.pem')));
  return (cert.subjectAltName ?? '')
    .split(', ')
    .filter((name) => name.startsWith('IP Address:'))
    .map((name) => name.slice('IP Address:'.length))
    .filter((ip) => /^\d+\.\d+\.\d+\.\d+$/.test(ip) && !ip.startsWith('127.'));
}

function qrURLs(addresses) {
  return addresses.map((ip) => `https://${ip}:${agent.port}/setup`).sort();
}

async function showLanguage(page, lang) {
  await page.click(`#btn-${lang}`);
  await page.waitForSelector(`#panel-${lang}`, { state: 'visible' });
}

// Screenshot of the whole page in one language, saved under name.
async function shoot(page, lang, name) {
  await showLanguage(page, lang);
  const file = screenshotPath(name);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

// Which section of a panel comes first: 'pc' or 'tablet'.
async function firstSection(page, lang) {
  return page.evaluate((panelId) => {
    const panel = document.getElementById(panelId);
    const pc = panel.querySelector('.pc-steps');
    const tablet = panel.querySelector('.tablet-steps');
    if (!pc || !tablet) return 'missing';
    return pc.compareDocumentPosition(tablet) & Node.DOCUMENT_POSITION_FOLLOWING ? 'pc' : 'tablet';
  }, `panel-${lang}`);
}

test('the PC page shows one QR code per LAN address the certificate covers', async (t) => {
  if (ns.unavailable) return cannotRunHere(t, ns.unavailable);
  const covered = certifiedLANAddresses();
  // The certificate names both addresses, so "exactly these" is no empty claim.
  assert.deepEqual([...covered].sort(), [...ns.addresses].sort());
  const expected = qrURLs(covered);

  const page = await browser.newPage();
  const errors = watchErrors(page);
  await page.goto(`${agent.url}/setup`);
  for (const lang of ['en', 'zh']) {
    const file = await shoot(page, lang, `setup-pc-lan-${lang}.png`);
    assert.equal(await firstSection(page, lang), 'pc', `opened on loopback: the PC steps first (${lang})`);
    assert.deepEqual(decodeQRCodes(file).sort(), expected, `QR codes in ${file}`);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('the page opened through a LAN address shows the tablet steps first', async (t) => {
  if (ns.unavailable) return cannotRunHere(t, ns.unavailable);
  const page = await browser.newPage();
  const errors = watchErrors(page);
  const [address] = ns.addresses;
  const res = await page.goto(`https://${address}:${agent.port}/setup`);
  assert.equal(res.status(), 200);
  for (const lang of ['en', 'zh']) {
    await showLanguage(page, lang);
    assert.equal(await firstSection(page, lang), 'tablet', `panel ${lang}`);
    await shoot(page, lang, `setup-tablet-first-${lang}.png`);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('an address gained while the agent runs gets its QR code with a renewed certificate', async (t) => {
  if (ns.unavailable) return cannotRunHere(t, ns.unavailable);
  const caBefore = fs.readFileSync(agent.caPath);
  const gained = '192.168.78.30';
  await ns.ip('address', 'add', `${gained}/24`, 'dev', 'lan0');

  const page = await browser.newPage();
  // Asking for /setup makes the agent look at its addresses; the page offers
  // the new one once a certificate naming it is served.
  const listed = `https://${gained}:${agent.port}`;
  for (const deadline = Date.now() + 30000; ; await page.waitForTimeout(200)) {
    await page.goto(`${agent.url}/setup`);
    if ((await page.textContent('#panel-en')).includes(listed)) break;
    assert.ok(Date.now() < deadline, `${gained} not offered within 30 s\n${agent.describe()}`);
  }
  const covered = certifiedLANAddresses();
  assert.ok(covered.includes(gained), 'the certificate on disk names the gained address');
  const file = await shoot(page, 'en', 'setup-pc-lan-renewed-en.png');
  assert.deepEqual(decodeQRCodes(file).sort(), qrURLs([...ns.addresses, gained]));
  assert.deepEqual(qrURLs(covered), qrURLs([...ns.addresses, gained]));

  // A new connection to the gained address gets the renewed certificate,
  // which the browser trusts through the unchanged CA.
  const res = await page.goto(`${listed}/health`);
  assert.equal(res.status(), 200);
  assert.ok(fs.readFileSync(agent.caPath).equals(caBefore), 'the CA is unchanged');
  await page.close();
});
