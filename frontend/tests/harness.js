// Shared set-up of the browser tests: the real server binary in a scratch directory with
// the built front end, and Debian's Chromium driven by playwright-core.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import fs from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const frontendDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const serverBinary = path.resolve(frontendDir, process.env.INKPOT_SERVER || '../build/server');
export const staticDir = path.resolve(frontendDir, '../static');
export const buildDir = path.resolve(frontendDir, '../build');

/** A port nothing listens on right now, found by letting the system pick one. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.once('connect', () => {
      sock.destroy();
      resolve(true);
    });
    sock.once('error', () => resolve(false));
  });
}

export async function makeWorkDir() {
  if (!existsSync(path.join(staticDir, 'index.html'))) {
    throw new Error(`${staticDir}/index.html is missing: run "npm run build" first`);
  }
  const dir = await fs.mkdtemp(path.join(os.tmpdir(), 'inkpot-browser-'));
  await fs.symlink(staticDir, path.join(dir, 'static'));
  await fs.mkdir(path.join(dir, 'data'));
  return dir;
}

/**
 * Starts the server in `dir` (a fresh one by default) on `port` (a free one by default),
 * with `env` added to its environment, and resolves once it accepts connections. With
 * INKPOT_TLS_CERT in `env`, the server's url is https.
 */
export async function startServer({ dir, port, env } = {}) {
  if (!existsSync(serverBinary)) {
    throw new Error(`no server binary at ${serverBinary}: build it first or set INKPOT_SERVER`);
  }
  dir ??= await makeWorkDir();
  port ??= await freePort();
  let output = '';
  let proc;
  // A port just given up by a killed server can take a moment to be free again.
  for (let attempt = 0; ; attempt++) {
    proc = spawn(serverBinary, ['--port', String(port), '--host', '127.0.0.1'], {
      cwd: dir,
      env: env ? { ...process.env, ...env } : process.env,
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    const exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
    proc.exited = exited;
    proc.stdout.on('data', (d) => (output += d));
    proc.stderr.on('data', (d) => (output += d));
    let gone = null;
    exited.then((r) => (gone = r));
    const deadline = Date.now() + 10000;
    while (!gone && Date.now() < deadline && !(await canConnect(port))) await new Promise((r) => setTimeout(r, 50));
    if (!gone && (await canConnect(port))) break;
    if (!gone) proc.kill('SIGKILL');
    await exited;
    if (attempt >= 20) throw new Error(`server did not start on port ${port}:\n${output}`);
    await new Promise((r) => setTimeout(r, 250));
  }
  const server = {
    dir,
    port,
    url: `${env?.INKPOT_TLS_CERT ? 'https' : 'http'}://127.0.0.1:${port}`,
    dataDir: path.join(dir, 'data'),
    proc,
    output: () => output,
    file: (name) => path.join(dir, 'data', name),
    read: (name) => fs.readFile(path.join(dir, 'data', name), 'utf8'),
    write: (name, text) => fs.writeFile(path.join(dir, 'data', name), text),
    exists: (name) => fs.access(path.join(dir, 'data', name)).then(() => true, () => false),
    /** Ends the process at once, as a crash or a power cut would. */
    async kill() {
      if (proc.exitCode === null && proc.signalCode === null) proc.kill('SIGKILL');
      await proc.exited;
    },
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill('SIGTERM');
        const t = setTimeout(() => proc.kill('SIGKILL'), 5000);
        await proc.exited;
        clearTimeout(t);
      }
    },
    /** Stops the server and removes its directory. */
    async dispose() {
      await server.stop();
      await fs.rm(dir, { recursive: true, force: true });
    },
  };
  return server;
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch {
      // try the next name
    }
  }
  throw new Error('Chromium not found: install the chromium package or set CHROMIUM');
}

const BROWSER_ARGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/** Launches headless Chromium; `args` are added to its command line. */
export function launchBrowser({ args = [] } = {}) {
  return chromium.launch({ executablePath: findChromium(), headless: true, args: [...BROWSER_ARGS, ...args] });
}

/**
 * A browser with its profile in `userDataDir`, so that what a page stores (IndexedDB,
 * service workers, caches) outlives the browser. The context gets `pid`, the browser's
 * main process, for killing it as a crash would.
 */
export async function launchPersistent(userDataDir, options = {}) {
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: findChromium(),
    headless: true,
    args: BROWSER_ARGS,
    viewport: { width: 1280, height: 800 },
    ...options,
  });
  context.pid = await browserPid(userDataDir);
  return context;
}

// The browser's main process is the one holding the profile without a --type= of its own.
async function browserPid(userDataDir) {
  for (const entry of await fs.readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let args;
    try {
      args = (await fs.readFile(`/proc/${entry}/cmdline`, 'utf8')).split('\0');
    } catch {
      continue;
    }
    if (args.includes(`--user-data-dir=${userDataDir}`) && !args.some((a) => a.startsWith('--type='))) return Number(entry);
  }
  throw new Error(`no browser process for ${userDataDir}`);
}

/** Polls `fn` until it returns a truthy value (or stops throwing); returns that value. */
export async function eventually(fn, { timeout = 10000, interval = 100, message = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
      last = new Error(`still false: ${message}`);
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw last;
    await new Promise((r) => setTimeout(r, interval));
  }
}

/**
 * Holds autosave back in every page of `context` (through the app's "inkpot.autosaveMs"
 * setting), so that a test can tell the saves it causes from autosave's, however slow
 * the machine.
 */
export function holdAutosave(context) {
  return context.addInitScript(() => localStorage.setItem('inkpot.autosaveMs', String(24 * 3600 * 1000)));
}

/** A page that records script errors and dialogs, so a test can insist there were none. */
export async function newPage(context) {
  const page = await context.newPage();
  page.errors = [];
  page.dialogs = [];
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('dialog', (d) => {
    page.dialogs.push(`${d.type()}: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  return page;
}

/** Opens `route` and waits until the app has booted and listed the documents. */
export async function openApp(page, server, route = '/') {
  await page.goto(server.url + route);
  await page.locator('#doc-count').filter({ hasText: /document/ }).waitFor();
}

export function editorText(page) {
  return page.evaluate(() => {
    const lines = [...document.querySelectorAll('#editor-pane .cm-line')].map((l) =>
      l.querySelector('.cm-placeholder') ? '' : l.textContent,
    );
    return lines.join('\n');
  });
}

export async function typeAtEnd(page, text) {
  await page.locator('#editor-pane .cm-content').click();
  await page.keyboard.press('Control+End');
  await page.keyboard.type(text);
}

export function saveState(page) {
  return page.locator('#st-save').textContent();
}

// The server and the browser of the running test file, set by useServerAndBrowser() before
// its first test. Every test file runs in a process of its own, so these are its alone.
export let server = null;
export let browser = null;

/**
 * Starts one server (unless `withServer` is false) and one browser for the tests of this
 * file, and ends both after them. `browserArgs` go on the browser's command line;
 * `setUp(server)` runs once the server is up (a second before() could run before it is).
 */
export function useServerAndBrowser({ withServer = true, browserArgs = [], setUp } = {}) {
  before(async () => {
    if (withServer) server = await startServer();
    browser = await launchBrowser({ args: browserArgs });
    await setUp?.(server);
  });
  after(async () => {
    await browser?.close();
    await server?.dispose();
  });
}

/**
 * Runs `fn(page, context, srv)` in a fresh context of the file's browser and closes it after.
 * `autosave: false` holds autosave back, for tests that must know which action saved;
 * the page must end without script errors unless `checkErrors` is false. `srv` is the
 * server the test is about (the file's one by default); other options go to the context.
 */
export async function withPage(
  fn,
  { viewport = { width: 1280, height: 800 }, autosave = true, checkErrors = true, srv = server, ...contextOptions } = {},
) {
  const context = await browser.newContext({ viewport, ...contextOptions });
  if (!autosave) await holdAutosave(context);
  const page = await newPage(context);
  try {
    await fn(page, context, srv);
    if (checkErrors) assert.deepEqual(page.errors, [], 'no script errors on the page');
  } finally {
    await context.close();
  }
}
