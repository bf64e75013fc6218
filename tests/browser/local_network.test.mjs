// A point-of-sale page served from the public internet calling the agent on
// 127.0.0.1: Chromium lets it through only once the cashier has allowed the
// "Apps on device" (loopback network) permission; until then the page sees
// "Failed to fetch" and no header of ours can change that. The page's origin is
// made public with Chromium's address-space override, not by trusting anything
// less: the page and the agent are both verified HTTPS.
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

let root;
let agent;
let printer;
let site;

before(async () => {
  root = tempRoot();
  agent = await startAgent(root);
  trustCA(agent.home, agent.caPath);
  printer = await recordingPrinter();
  site = await httpsSite(agent.tlsDir, POS_PAGE);
});

after(async () => {
  await printer?.close();
  await site?.close();
  agent?.stop();
  if (root) fs.rmSync(root, { recursive: true, force: true });
});

// Every byte value, so a job altered anywhere on the way shows.
const JOB = Buffer.from(Array.from({ length: 256 }, (_, i) => i));

// Permission names as Chromium 156's DevTools protocol knows them: the page
// calls 127.0.0.1, which is "loopback-network"; "local-network" is the one a
// LAN address asks for, and must not be enough here.
const cases = [
  { name: 'no permission', grant: [], prints: false },
  { name: 'only the LAN permission', grant: ['local-network'], prints: false },
  { name: 'the loopback permission', grant: ['loopback-network'], prints: true },
];

for (const { name, grant, prints } of cases) {
  test(`a public POS page calling 127.0.0.1 with ${name} ${prints ? 'prints' : 'fails to fetch'}`, async () => {
    const browser = await launchChromium(root, agent.home, {
      extraArgs: [`--ip-address-space-overrides=127.0.0.1:${site.port}=public`],
    });
    try {
      const page = await browser.newPage();
      const cdp = await browser.newCDPSession(page);
      for (const permission of grant) {
        await cdp.send('Browser.setPermission', { permission: { name: permission }, setting: 'granted', origin: site.origin });
      }
      await page.goto(`${site.origin}/pos.html`);
      assert.equal(await page.evaluate(() => window.isSecureContext), true);
      const jobsBefore = printer.jobs.length;
      const answer = await page.evaluate(
        ([url, body]) => window.printJob(url, body).catch((err) => ({ error: String(err) })),
        [agent.url, { conn_type: 'lan', address: '127.0.0.1', port: printer.port, data_base64: JOB.toString('base64') }],
      );
      if (prints) {
        assert.deepEqual(answer.body, {
          code: 1,
          message: 'OK',
          data: { printed: true, confirmed: true, job_id: answer.body.data.job_id },
        });
        assert.match(answer.body.data.job_id, /^[-0-9A-Za-z_]{16}$/);
        assert.ok((await printer.awaitJob(jobsBefore)).equals(JOB), 'the printer received exactly the job bytes');
      } else {
        assert.deepEqual(answer, { error: 'TypeError: Failed to fetch' });
        // The agent was never asked: no job, no print line.
        assert.equal(printer.jobs.length, jobsBefore);
        assert.doesNotMatch(agent.log(), /\[print\]/);
      }
    } finally {
      await browser.close();
    }
  });
}
