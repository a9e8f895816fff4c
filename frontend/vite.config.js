import { defineConfig } from 'vite';

// The server answers /static/* from ../static and its index.html for every other path,
// so assets must be addressed absolutely under /static/ for deep links like /docs/a.md.
export default defineConfig({
  base: '/static/',
  build: {
    outDir: '../static',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
  },
});
