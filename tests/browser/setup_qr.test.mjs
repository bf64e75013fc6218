// The PC's setup page with the agent on all interfaces of a namespace with two
// LAN addresses: a QR code per address the certificate covers, read back by
// zbarimg from the first screen of a desktop and of a phone; the same page
// opened through a LAN address, as a tablet opens it, leading with the
// certificate download and without QR codes; and an address gained while the
// agent runs, which gets its QR code with the renewed certificate.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { X509Certificate } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import {
  SCREENS,
  STALE_TEXT,
  cannotRunHere,
  decodeQRCodes,
  expectFingerprintSplitAtColons,
  inFirstScreen,
  launchChromium,
  screenshotPath,
  sha256Fingerprint,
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

// The caption over the QR codes, and the tablet page's button, in each language.
const WORDS = {
  en: {
    caption:
      "Scan with the tablet's camera; the tablet warns once that the connection is not private: tap Advanced, then Proceed, then install the certificate below",
    button: 'Download the certificate for this tablet',
  },
  zh: { caption: '用平板相机扫描二维码', button: '为本平板下载证书' },
};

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
    assert.deepEqual(decodeQRCodes(file).sort(), expected, `QR codes in ${file}`);
  }
  assert.deepEqual(errors, []);
  await page.close();
});

for (const screen of SCREENS) {
  test(`the PC page at ${screen.width}x${screen.height} has the QR codes and their caption in the first screen`, async (t) => {
    if (ns.unavailable) return cannotRunHere(t, ns.unavailable);
    const expected = qrURLs(certifiedLANAddresses());
    const page = await browser.newPage();
    const errors = watchErrors(page);
    await page.setViewportSize({ width: screen.width, height: screen.height });
    await page.goto(`${agent.url}/setup`);
    const fingerprint = sha256Fingerprint(agent.caPath);
    for (const lang of ['en', 'zh']) {
      await showLanguage(page, lang);
      const panel = `#panel-${lang}`;
      assert.ok(await inFirstScreen(page.locator(`${panel} .status`)), `${lang}: the status in the first screen`);
      const caption = page.locator(`${panel} .qr-caption`);
      assert.ok((await caption.textContent()).includes(WORDS[lang].caption), `${lang}: the caption`);
      assert.ok(await inFirstScreen(caption), `${lang}: the caption in the first screen`);
      const file = screenshotPath(`setup-pc-lan-${lang}-${screen.width}x${screen.height}.png`);
      await page.screenshot({ path: file }); // the first screen only
      const found = decodeQRCodes(file).sort();
      if (screen.name === 'desktop') {
        assert.deepEqual(found, expected, `every QR code in the first screen of ${file}`);
      } else {
        // A phone has room for one code beside the status and the caption.
        assert.ok(found.length >= 1 && found.every((url) => expected.includes(url)), `QR codes in ${file}: ${found}`);
      }
      const lines = await expectFingerprintSplitAtColons(page, lang, fingerprint);
      if (screen.name === 'phone') assert.ok(lines > 1, `${lang}: on a phone the fingerprint takes several lines`);
      assert.equal(await page.isVisible(`${panel} .pc-install ol`), false, `${lang}: the installation is folded`);
      assert.equal(await page.locator(`${panel} .tablet-download`).count(), 0);
    }
    assert.doesNotMatch(await page.textContent('body'), STALE_TEXT);
    assert.deepEqual(errors, []);
    await page.close();
  });

  test(`the page opened on a tablet at ${screen.width}x${screen.height} leads with the certificate download`, async (t) => {
    if (ns.unavailable) return cannotRunHere(t, ns.unavailable);
    const page = await browser.newPage();
    const errors = watchErrors(page);
    await page.setViewportSize({ width: screen.width, height: screen.height });
    const [address] = ns.addresses;
    const tabletURL = `https://${address}:${agent.port}`;
    const res = await page.goto(`${tabletURL}/setup`);
    assert.equal(res.status(), 200);
    const fingerprint = sha256Fingerprint(agent.caPath);
    for (const lang of ['en', 'zh']) {
      await showLanguage(page, lang);
      const panel = `#panel-${lang}`;
      const button = page.locator(`${panel} .tablet-download a`);
      assert.equal(await button.textContent(), WORDS[lang].button);
      assert.equal(await button.getAttribute('href'), '/ca.crt');
      assert.ok(await inFirstScreen(button), `${lang}: the download button in the first screen`);
      // Nothing that only makes sense on the PC's screen.
      const text = await page.textContent(panel);
      assert.ok(!text.includes(WORDS[lang].caption), `${lang}: no QR caption`);
      assert.equal(await page.locator(`${panel} svg.qr, ${panel} .qr-caption`).count(), 0);
      assert.ok(!/Or type one of these addresses|也可以在平板的/.test(text), `${lang}: no "open this page on the tablet"`);
      // The agent URL to enter is the address the tablet reached.
      assert.equal(await page.locator(`${panel} .tablet-steps code:text-is("${tabletURL}")`).count(), 2);
      await expectFingerprintSplitAtColons(page, lang, fingerprint);
      const file = screenshotPath(`setup-tablet-first-${lang}-${screen.width}x${screen.height}.png`);
      await page.screenshot({ path: file });
      assert.deepEqual(decodeQRCodes(await shoot(page, lang, `setup-tablet-first-${lang}-full.png`)), []);
    }
    assert.doesNotMatch(await page.textContent('body'), STALE_TEXT);

    // The button gives the tablet the CA in the form it installs.
    await showLanguage(page, 'en');
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#panel-en .tablet-download a')]);
    assert.equal(download.suggestedFilename(), 'marvek-print-agent-ca.crt');
    const der = execFileSync('openssl', ['x509', '-in', agent.caPath, '-outform', 'DER']);
    assert.ok(fs.readFileSync(await download.path()).equals(der), 'the download is the CA in DER');
    assert.deepEqual(errors, []);
    await page.close();
  });
}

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
