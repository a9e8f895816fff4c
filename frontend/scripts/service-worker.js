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
      // What the first paint needs: the entry, what it imports statically, their styles,
      // and the render worker. Optional parts (highlighting, math) are kept once used.
      const files = new Set();
      const visit = (name) => {
        const item = bundle[name];
        if (!item || files.has(name)) return;
        files.add(name);
        if (item.type !== 'chunk') return;
        for (const css of item.viteMetadata?.importedCss || []) files.add(css);
        for (const dep of item.imports) visit(dep);
      };
      for (const [name, item] of Object.entries(bundle)) {
        if (item.type === 'chunk' && item.isEntry) visit(name);
        if (/^assets\/render-worker-[^/]*\.js$/.test(name)) files.add(name);
      }
      const shellFiles = [...files].sort().map((f) => base + f);
      const version = createHash('sha256').update(shellFiles.join('\n')).digest('hex').slice(0, 16);
      const shell = JSON.stringify({ version, files: [...shellFiles, `${base}favicon.svg`] });
      const source = readFileSync(SOURCE, 'utf8').replace('self.__INKPOT_SHELL', shell);
      this.emitFile({ type: 'asset', fileName: 'sw.js', source });
    },
  };
}
