// A build step that writes `name.br` and `name.gz` beside every hashed asset, at the
// best levels: they are made once per build and sent many times, so time spent here is
// well spent. The server picks the one the client accepts.
import { readFileSync, writeFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { brotliCompressSync, gzipSync, constants } from 'node:zlib';

// Formats that are compressed already gain nothing.
export const SKIP = /\.(?:br|gz|png|jpe?g|gif|webp|avif|woff2?|mp4|webm|zip)$/i;

export function compress(data) {
  const br = brotliCompressSync(data, {
    params: {
      [constants.BROTLI_PARAM_QUALITY]: constants.BROTLI_MAX_QUALITY,
      [constants.BROTLI_PARAM_LGWIN]: constants.BROTLI_MAX_WINDOW_BITS,
      [constants.BROTLI_PARAM_SIZE_HINT]: data.length,
    },
  });
  const gz = gzipSync(data, { level: constants.Z_BEST_COMPRESSION, memLevel: 9 });
  return { br, gz };
}

/** Writes the compressed copies for every file in `dir`; returns [[name, plain, br, gz]]. */
export function precompressDir(dir) {
  const out = [];
  for (const name of readdirSync(dir)) {
    if (SKIP.test(name)) continue;
    const data = readFileSync(join(dir, name));
    const { br, gz } = compress(data);
    writeFileSync(join(dir, `${name}.br`), br);
    writeFileSync(join(dir, `${name}.gz`), gz);
    out.push([name, data.length, br.length, gz.length]);
  }
  return out;
}

/** The Vite plugin: runs once the bundle is on disk. */
export function precompress() {
  let assetsDir;
  return {
    name: 'inkpot-precompress',
    apply: 'build',
    configResolved(config) {
      assetsDir = join(config.build.outDir, config.build.assetsDir);
    },
    closeBundle() {
      precompressDir(assetsDir);
    },
  };
}
