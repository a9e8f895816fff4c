// Prints the gzip size of everything the first paint needs: index.html, the files it
// references and the JavaScript those statically import. Lazy chunks are not counted.
// Exits non-zero above the budget.
import { readFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { join, dirname, posix } from 'node:path';
import { fileURLToPath } from 'node:url';

const BUDGET = 300 * 1024;
const staticDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'static');
const html = readFileSync(join(staticDir, 'index.html'), 'utf8');

const queue = [];
for (const m of html.matchAll(/<(?:script|link)\b[^>]*?(?:src|href)="(\/static\/[^"]+)"/g)) queue.push(m[1]);
const seen = new Set();
let total = gzipSync(html, { level: 9 }).length;
const rows = [['index.html', total]];
while (queue.length) {
  const url = queue.shift();
  if (seen.has(url)) continue;
  seen.add(url);
  const body = readFileSync(join(staticDir, url.slice('/static/'.length)));
  const size = gzipSync(body, { level: 9 }).length;
  total += size;
  rows.push([url, size]);
  if (url.endsWith('.js')) {
    // Static imports only: `import("...")` is lazy and stays out of the count.
    const text = body.toString('utf8');
    for (const m of text.matchAll(/(?:^|[;\n}])\s*import\s*(?:[\w*{}\s,$]+from\s*)?["']([^"']+)["']/g)) {
      queue.push(posix.join(posix.dirname(url), m[1]));
    }
    for (const m of text.matchAll(/\bexport\s*[\w*{}\s,$]*from\s*["']([^"']+)["']/g)) {
      queue.push(posix.join(posix.dirname(url), m[1]));
    }
  }
}
for (const [name, size] of rows) console.log(`${(size / 1024).toFixed(1).padStart(8)} KiB  ${name}`);
console.log(`${(total / 1024).toFixed(1).padStart(8)} KiB  first load, gzip (budget ${BUDGET / 1024} KiB)`);
process.exit(total > BUDGET ? 1 : 0);
