// Prints the library's size as shipped, minified and gzipped (the figure in
// README.md). Needs the dev dependencies (npm ci).
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

// The dev dependencies beside this file, or where the tests installed them.
const deps = process.env.MARVEK_CLIENT_DEPS;
const { minify } = createRequire(deps ? path.join(deps, 'package.json') : import.meta.url)('terser');

const file = path.join(path.dirname(fileURLToPath(import.meta.url)), 'marvek-print.js');
const source = fs.readFileSync(file, 'utf8');
const { code } = await minify(source, { module: true, compress: { passes: 2 }, mangle: true });
const gzip = (text) => zlib.gzipSync(text, { level: 9 }).length;
console.log(
  JSON.stringify({ source: source.length, sourceGzip: gzip(source), minified: code.length, minifiedGzip: gzip(code) }),
);
