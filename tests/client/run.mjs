// CTest entry for the client library: its unit tests in Node, then the
// declarations checked against the typed example by tsc --noEmit, then its
// size as shipped (minified and gzipped), which must stay within the figure
// its README promises.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { ensureDeps } from '../support/npm_deps.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const clientDir = path.join(here, '..', '..', 'client', 'js');
const depsDir = process.env.MARVEK_CLIENT_DEPS || path.join(here, 'node-deps');
// README.md of the library says "under 6 KB".
const GZIP_BUDGET = 6 * 1024;

function run(what, args, options = {}) {
  console.log(`--- ${what}`);
  const r = spawnSync(process.execPath, args, { stdio: 'inherit', ...options });
  if (r.status !== 0) {
    console.error(`${what} failed`);
    process.exit(1);
  }
}

const testFiles = fs.readdirSync(here).filter((f) => f.endsWith('.test.mjs')).map((f) => path.join(here, f));
run('unit tests', ['--test', ...testFiles]);

ensureDeps(clientDir, depsDir, 'typescript/package.json');
run('tsc --noEmit', [path.join(depsDir, 'node_modules', 'typescript', 'bin', 'tsc'), '--noEmit', '-p', clientDir]);

console.log('--- size');
const size = spawnSync(process.execPath, [path.join(clientDir, 'size.mjs')], {
  encoding: 'utf8',
  env: { ...process.env, MARVEK_CLIENT_DEPS: depsDir },
});
if (size.status !== 0) {
  console.error(`size.mjs failed: ${size.stderr}`);
  process.exit(1);
}
const figures = JSON.parse(size.stdout);
console.log(`marvek-print.js: ${figures.source} bytes, minified ${figures.minified}, minified and gzipped ${figures.minifiedGzip}`);
if (figures.minifiedGzip > GZIP_BUDGET) {
  console.error(`the library grew past ${GZIP_BUDGET} bytes minified and gzipped`);
  process.exit(1);
}
