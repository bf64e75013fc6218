// A network namespace of the test's own with one virtual LAN interface and
// the given addresses. The agent and Chromium run inside it, so their "LAN"
// traffic never leaves the machine. Needs root and the ip command.
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

function shellQuote(text) {
  return `'${text.replaceAll("'", "'\\''")}'`;
}

// An HTTPS GET from inside the namespace (Node.js's own client, run there).
const GET_SCRIPT = `
const [port, ca, urlPath] = process.argv.slice(1);
require('https').get({ host: '127.0.0.1', port, path: urlPath, ca: require('fs').readFileSync(ca), timeout: 5000 }, (res) => {
  let body = '';
  res.on('data', (c) => (body += c));
  res.on('end', () => console.log(JSON.stringify({ status: res.statusCode, body })));
}).on('error', (err) => { console.error(err.message); process.exit(1); });
`;

// The namespace, or { unavailable: reason } where none can be made here.
// cidrs: addresses with prefix, e.g. '192.168.77.20/24'.
export async function networkNamespace(cidrs) {
  if (process.getuid?.() !== 0) return { unavailable: 'needs root to create a network namespace' };
  const name = `marvek-browser-${process.pid}`;
  const ip = (...args) => run('ip', ['-n', name, ...args]);
  const remove = () => run('ip', ['netns', 'del', name]).catch(() => {});
  try {
    await run('ip', ['netns', 'add', name]);
  } catch (err) {
    return { unavailable: `cannot create a network namespace here: ${err.stderr || err.message}`.trim() };
  }
  try {
    // A dummy interface where the kernel has them, else a bridge without
    // ports: up and addressable all the same.
    await ip('link', 'add', 'lan0', 'type', 'dummy').catch(() => ip('link', 'add', 'lan0', 'type', 'bridge'));
    await ip('link', 'set', 'lo', 'up');
    for (const cidr of cidrs) await ip('address', 'add', cidr, 'dev', 'lan0');
    // No IPv6 link-local address: the kernel would add it a moment after the
    // link comes up, and Chromium, started by then, aborts its navigation
    // with ERR_NETWORK_CHANGED. The addresses are then settled once set.
    await ip('link', 'set', 'lan0', 'addrgenmode', 'none');
    await ip('link', 'set', 'lan0', 'up');
  } catch (err) {
    await remove();
    return { unavailable: `cannot set up interfaces in a network namespace: ${err.stderr || err.message}`.trim() };
  }
  return {
    name,
    addresses: cidrs.map((cidr) => cidr.split('/')[0]),
    ip, // ip -n <namespace> ...
    async get(port, caPath, urlPath) {
      const { stdout } = await run('ip', ['netns', 'exec', name, process.execPath, '-e', GET_SCRIPT, String(port), caPath, urlPath]);
      return JSON.parse(stdout);
    },
    // An executable that runs the browser inside the namespace, for
    // launchChromium's executablePath.
    browserWrapper(dir) {
      const wrapper = path.join(dir, 'chromium-in-netns');
      fs.writeFileSync(
        wrapper,
        `#!/bin/sh\nexec ip netns exec ${shellQuote(name)} ${shellQuote(process.env.MARVEK_CHROMIUM)} "$@"\n`,
        { mode: 0o755 },
      );
      return wrapper;
    },
    remove,
  };
}
