// The setup page in a real browser: both languages, the remembered choice,
// the CA download, and TLS trust through the user's NSS database.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {
  SCREENS,
  STALE_TEXT,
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

let root;
let agent;
let browser;

before(async () => {
  root = tempRoot();
  agent = await startAgent(root);
  trustCA(agent.home, agent.caPath);
  browser = await launchChromium(root, agent.home);
});

after(async () => {
  await browser?.close();
  agent?.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

async function visiblePanel(page) {
  const en = await page.isVisible('#panel-en');
  const zh = await page.isVisible('#panel-zh');
  assert.notEqual(en, zh, 'exactly one language panel is visible');
  return { panel: en ? 'en' : 'zh', lang: await page.evaluate(() => document.documentElement.lang) };
}

test('Chromium trusts the agent through the CA in its NSS database', async () => {
  const page = await browser.newPage();
  const res = await page.goto(`${agent.url}/health`);
  assert.equal(res.status(), 200);
  assert.equal(JSON.parse(await res.text()).data.ok, true);
  const security = await res.securityDetails();
  assert.ok(security, 'the page was loaded over TLS');
  assert.equal(security.issuer, 'Marvek Print Agent Local CA');
  await page.close();
});

test('without the CA the same browser setup refuses the certificate', async () => {
  // Shows that the trust above comes from the NSS database and nothing else.
  const home = path.join(root, 'untrusting-home');
  fs.mkdirSync(home);
  const other = await launchChromium(root, home);
  try {
    const page = await other.newPage();
    await assert.rejects(page.goto(`${agent.url}/health`), /ERR_CERT_AUTHORITY_INVALID/);
  } finally {
    await other.close();
  }
});

test('setup page switches language and remembers the choice', async () => {
  const page = await browser.newPage();
  const errors = watchErrors(page);
  const res = await page.goto(`${agent.url}/setup`);
  assert.equal(res.status(), 200);
  assert.equal(res.headers()['content-type'], 'text/html; charset=utf-8');
  assert.equal(await page.title(), 'Marvek Print Agent Setup');

  assert.deepEqual(await visiblePanel(page), { panel: 'en', lang: 'en' });
  assert.equal(await page.textContent('#panel-en h1'), 'Marvek Print Agent Setup');
  // Bound to 127.0.0.1: the fallback instead of a LAN list; the local URL in
  // the status line, as the URL to enter, and twice in the folded steps.
  assert.match(await page.textContent('#panel-en'), /Agent listens on this PC only\./);
  assert.equal(await page.locator(`#panel-en code:text-is("${agent.url}")`).count(), 4);
  await page.screenshot({ path: screenshotPath('setup-en.png'), fullPage: true });
  // On loopback only, no LAN address to offer: no QR code at all.
  assert.deepEqual(decodeQRCodes(screenshotPath('setup-en.png')), []);

  await page.click('#btn-zh');
  assert.deepEqual(await visiblePanel(page), { panel: 'zh', lang: 'zh-CN' });
  assert.equal(await page.getAttribute('#btn-zh', 'class'), 'active');
  assert.equal(await page.evaluate(() => localStorage.getItem('marvek-setup-lang')), 'zh');
  assert.match(await page.textContent('#panel-zh'), /当前 Agent 仅监听本机/);

  await page.reload();
  assert.deepEqual(await visiblePanel(page), { panel: 'zh', lang: 'zh-CN' });
  assert.equal(await page.textContent('#panel-zh h1'), 'Marvek Print Agent 安装说明');
  await page.screenshot({ path: screenshotPath('setup-zh.png'), fullPage: true });
  assert.deepEqual(decodeQRCodes(screenshotPath('setup-zh.png')), []);

  await page.click('#btn-en');
  assert.deepEqual(await visiblePanel(page), { panel: 'en', lang: 'en' });
  await page.reload();
  assert.deepEqual(await visiblePanel(page), { panel: 'en', lang: 'en' });

  // Any other stored value keeps the page in English.
  await page.evaluate(() => localStorage.setItem('marvek-setup-lang', 'fr'));
  await page.reload();
  assert.deepEqual(await visiblePanel(page), { panel: 'en', lang: 'en' });

  assert.deepEqual(errors, []);
  await page.close();
});

// The purple button's PEM, and the DER form beside it (the tablet steps,
// folded on a PC no tablet reaches yet, link to it too).
const downloads = [
  { link: '.ca-files a[href="/ca.pem"]', filename: 'marvek-print-agent-ca.pem', form: 'PEM' },
  { link: '.ca-files a[href="/ca.crt"]', filename: 'marvek-print-agent-ca.crt', form: 'DER' },
];

for (const { link, filename, form } of downloads) {
  test(`the ${filename} link delivers the CA in ${form}, byte for byte`, async () => {
    const page = await browser.newPage();
    await page.goto(`${agent.url}/setup`);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click(`#panel-en ${link} >> nth=0`)]);
    assert.equal(download.suggestedFilename(), filename);
    const expected =
      form === 'PEM'
        ? fs.readFileSync(agent.caPath)
        : execFileSync('openssl', ['x509', '-in', agent.caPath, '-outform', 'DER']);
    assert.ok(fs.readFileSync(await download.path()).equals(expected), `downloaded bytes equal ca.pem in ${form}`);
    await page.close();
  });
}

// The browser's wording, as Chromium 156 shows its local-network prompts and
// names the permissions in its site settings.
const CHROMIUM_WORDS = {
  en: { loopback: 'Apps on device', lan: 'Local network', allow: 'Allow', block: 'Block' },
  zh: { loopback: '设备上的应用', lan: '本地网络', allow: '允许', block: '屏蔽' },
};

test('both languages explain the permission prompt, Android and the CA fingerprint', async () => {
  const page = await browser.newPage();
  await page.goto(`${agent.url}/setup`);
  // The fingerprint of the CA as this agent serves it, computed by openssl.
  const servedCA = path.join(root, 'served-ca.pem');
  fs.writeFileSync(servedCA, await page.evaluate(() => fetch('/ca.pem').then((r) => r.text())));
  const fingerprint = sha256Fingerprint(servedCA);
  assert.match(fingerprint, /^([0-9A-F]{2}:){31}[0-9A-F]{2}$/);

  for (const lang of ['en', 'zh']) {
    const words = CHROMIUM_WORDS[lang];
    await page.click(`#btn-${lang}`);
    // $eval: the page is loaded, a missing section fails at once.
    const textOf = (selector) => page.$eval(`#panel-${lang} ${selector}`.trim(), (e) => e.textContent);
    const text = await textOf('');
    const pc = await textOf('.pc-steps');
    const tablet = await textOf('.tablet-steps');
    assert.ok(pc.includes(words.loopback), `${lang}: the PC steps name the "${words.loopback}" permission`);
    assert.ok(tablet.includes(words.lan), `${lang}: the tablet steps name the "${words.lan}" permission`);
    for (const word of [words.allow, words.block, 'Failed to fetch', 'Android']) {
      assert.ok(text.includes(word), `${lang}: the panel says "${word}"`);
    }
    const shown = text.match(/(?:[0-9A-Fa-f]{2}:){31}[0-9A-Fa-f]{2}/g) ?? [];
    assert.ok(shown.length > 0, `${lang}: the panel shows a fingerprint`);
    for (const f of shown) assert.equal(f.toUpperCase(), fingerprint, `${lang}: the fingerprint shown`);
  }
  await page.close();
});

// WCAG's contrast ratio of two sRGB colours, [r, g, b] in 0..255.
function contrast(a, b) {
  const luminance = (rgb) => {
    const [r, g, b] = rgb.map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// The page as a reader sees it: no sideways scrolling, lines no wider than
// a comfortable column on a wide screen, and a download button whose label
// stands out from its fill (WCAG AA: 4.5:1) as a filled button.
async function expectReadableLayout(page, lang, screen) {
  const look = await page.evaluate((lang) => {
    const rgb = (c) => c.match(/[\d.]+/g).slice(0, 3).map(Number);
    const button = getComputedStyle(document.querySelector(`#panel-${lang} .download a`));
    return {
      column: document.querySelector(`#panel-${lang}`).getBoundingClientRect().width,
      scrollWidth: document.documentElement.scrollWidth,
      viewport: window.innerWidth,
      label: rgb(button.color),
      fill: rgb(button.backgroundColor),
      // A transparent body shows the browser's white.
      page: rgb(getComputedStyle(document.body).backgroundColor.replace('rgba(0, 0, 0, 0)', 'rgb(255, 255, 255)')),
    };
  }, lang);
  assert.ok(look.scrollWidth <= look.viewport, `${lang}: no sideways scrolling (${look.scrollWidth} > ${look.viewport})`);
  if (screen.name === 'desktop') assert.ok(look.column <= 820, `${lang}: a column of ${look.column}px on a wide screen`);
  assert.ok(contrast(look.label, look.fill) >= 4.5, `${lang}: the download label on its fill: ${look.label} on ${look.fill}`);
  assert.ok(contrast(look.fill, look.page) >= 3, `${lang}: the download button stands out from the page`);
}

// The PC's own page with the agent on loopback only: the status first, in
// the first screen of a desktop and of a phone, no QR code, no placeholder.
for (const screen of SCREENS) {
  test(`the loopback PC page at ${screen.width}x${screen.height} opens with the status`, async () => {
    const page = await browser.newPage();
    const errors = watchErrors(page);
    await page.setViewportSize({ width: screen.width, height: screen.height });
    await page.goto(`${agent.url}/setup`);
    const fingerprint = sha256Fingerprint(agent.caPath);
    for (const lang of ['en', 'zh']) {
      await page.click(`#btn-${lang}`);
      const status = page.locator(`#panel-${lang} .status`);
      assert.ok(await inFirstScreen(status), `${lang}: the status line in the first screen`);
      const text = await status.textContent();
      assert.match(text, lang === 'en' ? /Agent running · version \S+ · listening on / : /Agent 正在运行 · 版本 \S+ · 监听地址 /);
      assert.ok(text.includes(agent.url), `${lang}: the status names ${agent.url}`);
      const lines = await expectFingerprintSplitAtColons(page, lang, fingerprint);
      if (screen.name === 'phone') assert.ok(lines > 1, `${lang}: on a phone the fingerprint takes several lines`);
      // The installation is folded away on the PC that runs the agent.
      assert.equal(await page.isVisible(`#panel-${lang} .pc-install ol`), false);
      await expectReadableLayout(page, lang, screen);
      const file = screenshotPath(`setup-pc-loopback-${lang}-${screen.width}x${screen.height}.png`);
      await page.screenshot({ path: file });
      assert.deepEqual(decodeQRCodes(file), []);
    }
    assert.doesNotMatch(await page.textContent('body'), STALE_TEXT);
    assert.deepEqual(errors, []);
    await page.close();
  });
}
