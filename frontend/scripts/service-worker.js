// A build step that emits the service worker at the fixed, unhashed /static/sw.js with the
// list of this build's hashed files, so the worker can keep exactly the app shell.
import { readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { fileURLToPath } from 'node:url';

const SOURCE = fileURLToPath(new URL('../sw/sw.js', import.meta.url));

export function serviceWorker() {
  let base = '/';
  return {
    name: 'inkpot-service-worker',
    apply: 'build',
    configResolved(config) {
      base = config.base;
    },
    generateBundle(_options, bundle) {
      const files = Object.keys(bundle)
        .filter((f) => f.startsWith('assets/'))
        .sort()
        .map((f) => base + f);
      const version = createHash('sha256').update(files.join('\n')).digest('hex').slice(0, 16);
      const shell = JSON.stringify({ version, files: [...files, `${base}favicon.svg`] });
      const source = readFileSync(SOURCE, 'utf8').replace('self.__INKPOT_SHELL', shell);
      this.emitFile({ type: 'asset', fileName: 'sw.js', source });
    },
  };
}
