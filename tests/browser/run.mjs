// CTest entry for the browser tests: checks that a browser is there, installs
// the pinned driver library (playwright-core, no browser download) into the
// build folder, then runs the tests with node's test runner.
//
// Exit 77 means "skipped" (no Chromium, certutil, zbarimg or npm here); under CI=true
// a missing tool fails instead, so CI never passes without running them.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { ensureDeps, onPath, unavailable } from '../support/npm_deps.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const chromium = process.env.MARVEK_CHROMIUM || '/usr/bin/chromium';
const depsDir = process.env.MARVEK_BROWSER_DEPS || path.join(here, 'node-deps');

if (!fs.existsSync(chromium)) unavailable(`${chromium} not found (scripts/install-deps installs chromium)`);
if (!onPath('certutil')) unavailable('certutil not found (scripts/install-deps installs libnss3-tools)');
if (!onPath('zbarimg')) unavailable('zbarimg not found (scripts/install-deps installs zbar-tools)');
if (!process.env.MARVEK_AGENT || !fs.existsSync(process.env.MARVEK_AGENT)) {
  console.error(`agent executable not found: ${process.env.MARVEK_AGENT}`);
  process.exit(1);
}

// npm ci only when the lock file changed since the last install.
ensureDeps(here, depsDir, 'playwright-core/package.json');
const testFiles = fs.readdirSync(here).filter((f) => f.endsWith('.test.mjs')).map((f) => path.join(here, f));
const r = spawnSync(process.execPath, ['--test', ...testFiles], {
  stdio: 'inherit',
  env: { ...process.env, MARVEK_CHROMIUM: chromium, MARVEK_BROWSER_DEPS: depsDir },
});
process.exit(r.status ?? 1);
