import { defineConfig } from 'vite';
import { precompress } from './scripts/precompress.js';
import { serviceWorker } from './scripts/service-worker.js';

// The server answers /static/* from ../static and its index.html for every other path,
// so assets must be addressed absolutely under /static/ for deep links like /docs/a.md.
export default defineConfig({
  base: '/static/',
  plugins: [serviceWorker(), precompress()],
  worker: { format: 'es' },
  build: {
    outDir: '../static',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    // The budget that matters is the gzip size of the first load, checked by
    // tests/bundle.test.js; the minified size of one chunk says little.
    chunkSizeWarningLimit: 1024,
  },
});
