// Installs a package.json's pinned dev tools (npm ci) into a folder of the
// build, once per change of its lock file, and says why when it cannot.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

export const SKIP = 77;

// A tool that is missing skips the test, except under CI, where it fails.
export function unavailable(reason) {
  if (process.env.CI === 'true') {
    console.error(`cannot run: ${reason}`);
    process.exit(1);
  }
  console.log(`SKIP: ${reason}`);
  process.exit(SKIP);
}

export function onPath(program) {
  return spawnSync('sh', ['-c', `command -v ${program}`], { stdio: 'ignore' }).status === 0;
}

// packageDir holds package.json and package-lock.json; probe is a file that
// exists once installed (relative to depsDir/node_modules).
export function ensureDeps(packageDir, depsDir, probe) {
  const lock = fs.readFileSync(path.join(packageDir, 'package-lock.json'), 'utf8');
  const stamp = path.join(depsDir, 'installed-lock.json');
  const installed = path.join(depsDir, 'node_modules', probe);
  if (fs.existsSync(installed) && fs.existsSync(stamp) && fs.readFileSync(stamp, 'utf8') === lock) return;
  if (!onPath('npm')) unavailable('npm not found (scripts/install-deps installs it)');
  fs.mkdirSync(depsDir, { recursive: true });
  fs.copyFileSync(path.join(packageDir, 'package.json'), path.join(depsDir, 'package.json'));
  fs.writeFileSync(path.join(depsDir, 'package-lock.json'), lock);
  const r = spawnSync('npm', ['ci', '--no-audit', '--no-fund', '--prefix', depsDir], {
    stdio: 'inherit',
    env: { ...process.env, PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD: '1' },
  });
  if (r.status !== 0) {
    console.error('npm ci failed');
    process.exit(1);
  }
  fs.writeFileSync(stamp, lock);
}
