// The PC's setup page with the agent on all interfaces of a namespace with two
// LAN addresses: a QR code per address the certificate covers, read back from
// a screenshot by zbarimg; and the same page opened through a LAN address, as
// a tablet opens it, with the tablet steps first.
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
  const expected = covered.map((ip) => `https://${ip}:${agent.port}/setup`).sort();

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
