// The gzip size of everything the first paint needs: index.html, the files it references
// and the JavaScript those import statically. Lazy chunks (import()) are not counted.
// Run directly, it prints the files and exits non-zero above the budget.
import { readFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { join, dirname, posix, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

export const BUDGET = 300 * 1024;
export const defaultStaticDir = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', 'static');

const gz = (data) => gzipSync(data, { level: 9 }).length;

/** Returns { total, files: [[url, gzipBytes]] } for the built front end in `staticDir`. */
export function firstLoad(staticDir = defaultStaticDir) {
  const html = readFileSync(join(staticDir, 'index.html'), 'utf8');
  const files = [['/static/index.html', gz(html)]];
  const queue = [...html.matchAll(/<(?:script|link)\b[^>]*?(?:src|href)="(\/static\/[^"]+)"/g)].map((m) => m[1]);
  const seen = new Set();
  while (queue.length) {
    const url = queue.shift();
    if (seen.has(url)) continue;
    seen.add(url);
    const body = readFileSync(join(staticDir, url.slice('/static/'.length)));
    files.push([url, gz(body)]);
    if (!url.endsWith('.js')) continue;
    const text = body.toString('utf8');
    const imports = [
      ...text.matchAll(/(?:^|[;\n}])\s*import\s*(?:[\w*{}\s,$]+from\s*)?["']([^"']+)["']/g),
      ...text.matchAll(/\bexport\s*[\w*{}\s,$]*from\s*["']([^"']+)["']/g),
    ];
    for (const m of imports) queue.push(posix.join(posix.dirname(url), m[1]));
  }
  return { total: files.reduce((n, [, size]) => n + size, 0), files };
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const { total, files } = firstLoad();
  for (const [url, size] of files) console.log(`${(size / 1024).toFixed(1).padStart(8)} KiB  ${url}`);
  console.log(`${(total / 1024).toFixed(1).padStart(8)} KiB  first load, gzip (budget ${BUDGET / 1024} KiB)`);
  process.exit(total > BUDGET ? 1 : 0);
}
