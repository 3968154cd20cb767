// Helpers for the browser tests: a private local tailnet in a temporary
// folder, real tandemoor processes in browser mode on it, and headless
// chromium pages opened on their one-time addresses.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { after, before } from 'node:test';

import { chromium } from 'playwright-core';

const run = promisify(execFile);

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const buildDir = path.resolve(process.env.TANDEMOOR_BUILD_DIR || path.join(repoRoot, 'build'));
export const programPath = path.join(buildDir, 'tandemoor');
export const toolPath = path.join(buildDir, 'tandemoor-tailnet');
export const shotsDir = path.resolve(process.env.TANDEMOOR_E2E_SHOTS || path.join(buildDir, 'e2e-shots'));
export const chromiumPath = process.env.TANDEMOOR_CHROMIUM || '/usr/bin/chromium';

const URL_RE = /(http:\/\/127\.\d+\.\d+\.\d+:\d+\/\?token=[^\s]+)/;

// The deadline of every wait for the page, a node or the browser: long
// enough for a loaded two-core machine, where a page and three nodes share
// the cores with a build. A wait ends as soon as what it waits for holds,
// so the deadline costs nothing when all is well; it only bounds a failure.
export const WAIT_MS = 60000;
const START_TIMEOUT_MS = WAIT_MS;
const STOP_TIMEOUT_MS = 30000;

// Says why the browser tests cannot run on this machine ("" when they can).
// Only a missing browser skips them; a missing build fails them.
export function missingPrerequisite() {
  try {
    fs.accessSync(chromiumPath, fs.constants.X_OK);
    return '';
  } catch {
    return `chromium not found at ${chromiumPath} (scripts/install-deps.sh installs it)`;
  }
}

function assertBuilt() {
  for (const p of [programPath, toolPath]) {
    try {
      fs.accessSync(p, fs.constants.X_OK);
    } catch {
      throw new Error(`${p} not found: build it first (cmake --build ${buildDir} --target tandemoor tandemoor-tailnet), `
        + 'or name the build folder in TANDEMOOR_BUILD_DIR');
    }
  }
}

// eventually runs fn until it stops throwing, and rethrows its last error
// when the time is up. Used for everything that arrives by event.
export async function eventually(fn, { timeout = WAIT_MS, interval = 50 } = {}) {
  const end = Date.now() + timeout;
  for (;;) {
    try {
      return await fn();
    } catch (e) {
      if (Date.now() >= end) throw e;
    }
    await new Promise((r) => setTimeout(r, interval));
  }
}

// The environment of a child: ours, less anything of tandemoor's own, so a
// key or folder set in the outer shell never leaks into a test.
function cleanEnv(extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('TANDEMOOR_')) env[k] = v;
  return { ...env, ...extra };
}

// Node is one running tandemoor process.
export class Node {
  constructor(name, dataDir, proc) {
    this.name = name;
    this.dataDir = dataDir;
    this.proc = proc;
    this.url = '';
    this.output = '';
    this.exit = null; // { code, signal } once exited
    this.killed = false; // ended on purpose with kill()
    this.exited = new Promise((resolve) => {
      proc.on('exit', (code, signal) => {
        this.exit = { code, signal };
        resolve(this.exit);
      });
    });
  }

  get logPath() {
    return path.join(this.dataDir, 'tandemoor.log');
  }

  log() {
    try {
      return fs.readFileSync(this.logPath, 'utf8');
    } catch {
      return '';
    }
  }

  // Says why a start or stop went wrong, for the test's failure message.
  diagnostics() {
    return `--- ${this.name} output ---\n${this.output}\n--- ${this.name} log ---\n${this.log()}`;
  }

  async waitForURL() {
    let timer;
    const found = new Promise((resolve, reject) => {
      const look = () => {
        const m = URL_RE.exec(this.output);
        if (m) resolve(m[1]);
      };
      this.proc.stdout.on('data', look);
      this.exited.then((x) => reject(new Error(`${this.name} exited early (${JSON.stringify(x)})\n${this.diagnostics()}`)));
      timer = setTimeout(() => reject(new Error(`${this.name} printed no address\n${this.diagnostics()}`)), START_TIMEOUT_MS);
      look();
    });
    try {
      this.url = await found;
    } finally {
      clearTimeout(timer);
    }
    return this.url;
  }

  // Ends the process at once, as a crash or a power cut would; the tailnet's
  // clean-up then does not ask it to have exited cleanly.
  async kill() {
    this.killed = true;
    this.proc.kill('SIGKILL');
    return this.exited;
  }

  // Sends SIGTERM and answers the exit; a process that does not end in time
  // is killed and reported.
  async stop() {
    if (this.exit) return this.exit;
    this.proc.kill('SIGTERM');
    let timer;
    const late = new Promise((resolve) => { timer = setTimeout(resolve, STOP_TIMEOUT_MS, null); });
    const x = await Promise.race([this.exited, late]);
    clearTimeout(timer);
    if (x) return x;
    this.proc.kill('SIGKILL');
    await this.exited;
    throw new Error(`${this.name} did not stop within ${STOP_TIMEOUT_MS} ms of SIGTERM\n${this.diagnostics()}`);
  }
}

// Tailnet is a private local tailnet with its nodes, all under one
// temporary folder that cleanup() removes.
export class Tailnet {
  constructor(root) {
    this.root = root;
    this.controlDir = path.join(root, 'control');
    this.controlURL = `file://${this.controlDir}`;
    this.nodes = [];
  }

  static async create() {
    assertBuilt();
    const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tandemoor-e2e-'));
    fs.mkdirSync(path.join(root, 'control'), { mode: 0o700 });
    return new Tailnet(root);
  }

  async createKey({ reusable = false } = {}) {
    const args = ['create-key'];
    if (reusable) args.push('--reusable');
    const { stdout } = await run(toolPath, args, { env: cleanEnv({ TANDEMOOR_CONTROL_URL: this.controlURL }) });
    const key = stdout.trim();
    assert.ok(key.length > 0, 'create-key printed nothing');
    return key;
  }

  // Starts a node in browser mode and waits for its address. authKey: true
  // makes a fresh key, a text is used as it is, false starts without one
  // (onboarding, or a restart on saved state). dataDir reuses a folder.
  async start(name, { authKey = true, dataDir = null } = {}) {
    const dir = dataDir || path.join(this.root, `data-${name}-${this.nodes.length}`);
    const env = {
      TANDEMOOR_UI: 'browser',
      TANDEMOOR_DIR: dir,
      TANDEMOOR_HOSTNAME: name,
      TANDEMOOR_CONTROL_URL: this.controlURL,
    };
    if (authKey === true) env.TANDEMOOR_AUTHKEY = await this.createKey();
    else if (typeof authKey === 'string') env.TANDEMOOR_AUTHKEY = authKey;
    const proc = spawn(programPath, [], { env: cleanEnv(env), stdio: ['ignore', 'pipe', 'pipe'] });
    const node = new Node(name, dir, proc);
    proc.stdout.setEncoding('utf8');
    proc.stderr.setEncoding('utf8');
    proc.stdout.on('data', (s) => { node.output += s; });
    proc.stderr.on('data', (s) => { node.output += s; });
    this.nodes.push(node);
    await node.waitForURL();
    return node;
  }

  // Stops every node still running and removes the folder. Answers the
  // exits of the nodes it had to stop.
  async cleanup() {
    const exits = [];
    for (const n of this.nodes) {
      if (n.killed) continue;
      try {
        exits.push([n.name, await n.stop()]);
      } catch (e) {
        exits.push([n.name, { error: e.message }]);
      }
    }
    fs.rmSync(this.root, { recursive: true, force: true });
    return exits;
  }
}

// withTailnet registers hooks on the enclosing suite: a fresh tailnet and a
// browser before its tests; after them the browser is closed, every node
// still running is stopped (each must exit 0) and the folder removed.
export function withTailnet() {
  const env = { net: null, browser: null };
  before(async () => {
    env.net = await Tailnet.create();
    env.browser = await launchBrowser();
  });
  after(async () => {
    await env.browser?.close();
    const exits = await env.net?.cleanup();
    for (const [name, x] of exits ?? []) assert.deepEqual(x, { code: 0, signal: null }, `exit of ${name}`);
  });
  return env;
}

// alice and bob, each ready in a page of their own, connected to each
// other: the start of most tests of two people.
export async function startConnectedPair(env) {
  const pa = await startReady(env, 'alice');
  const pb = await startReady(env, 'bob');
  await connectPeers(pa, 'alice', pb, 'bob');
  return [pa, pb];
}

// Starts a node with a key and opens its page, the tour skipped; answers
// the page once the node is ready.
export async function startReady(env, name, pageOptions = {}) {
  const node = await env.net.start(name);
  const page = await openPage(env.browser, node, pageOptions);
  await waitReady(page, name);
  page.node = node;
  return page;
}

// ---------------------------------------------------------------------------
// The browser

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // A follower's player is started by an event, not by a click.
  '--autoplay-policy=no-user-gesture-required',
];

// Playwright gives every launch a fresh profile folder of its own.
export async function launchBrowser() {
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: CHROMIUM_ARGS });
}

// Opens a node's page in a context of its own (own cookies, own clipboard)
// and waits until the page shows its state. tour: "skip" waits for the
// first-launch tour and skips it, "keep" leaves it alone.
export async function openPage(browser, node, { tour = 'skip', permissions = [] } = {}) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 750 }, permissions });
  context.setDefaultTimeout(WAIT_MS);
  const page = await context.newPage();
  // Script errors, and the answers with an error status (by path), which
  // the browser also reports on the console: a failed call is checked
  // where it is expected, a script error never is.
  page.errors = [];
  page.httpErrors = [];
  page.on('pageerror', (e) => page.errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error' && !m.text().startsWith('Failed to load resource')) page.errors.push(m.text());
  });
  page.on('response', (r) => {
    if (r.status() >= 400) page.httpErrors.push(`${r.status()} ${new URL(r.url()).pathname}`);
  });
  await page.goto(node.url);
  // The launch address answers with a page that keeps the session and goes
  // on to "/"; the page boots there.
  await page.waitForURL((u) => u.pathname === '/' && u.search === '');
  await waitStateShown(page);
  if (tour === 'skip') await skipTour(page);
  return page;
}

// Opens another page of the node that `page` shows, in the same browser
// context (its cookie and the session it stored): a second tab of the user's.
export async function openAnotherTab(page) {
  const tab = await page.context().newPage();
  tab.errors = [];
  tab.on('pageerror', (e) => tab.errors.push(String(e)));
  await tab.goto(new URL('/', page.url()).href);
  await waitStateShown(tab);
  return tab;
}

// The page has heard from its node: the top bar names it.
async function waitStateShown(page) {
  await page.waitForFunction(() => {
    const t = document.getElementById('selfName')?.textContent;
    return t && t !== '…';
  });
}

export async function skipTour(page) {
  await page.locator('#tour-overlay').waitFor({ state: 'visible' });
  await page.click('#tour-skip');
  await page.locator('#tour-overlay').waitFor({ state: 'hidden' });
}

// Waits for the node to be ready in its page: its own name in the top bar
// and the onboarding screen gone.
export async function waitReady(page, name) {
  await page.waitForFunction((n) => document.getElementById('selfName').textContent === n, name);
  await page.locator('#onboard-overlay').waitFor({ state: 'hidden' });
}

// answerDialogs answers the next browser dialogs in order: a text accepts a
// prompt with it, true accepts, null or false dismisses. Resolves with what
// each dialog said once all are answered.
export function answerDialogs(page, answers) {
  const queue = [...answers];
  const seen = [];
  return new Promise((resolve) => {
    const handler = async (d) => {
      seen.push({ type: d.type(), message: d.message(), defaultValue: d.defaultValue() });
      const a = queue.shift();
      if (a === null || a === false) await d.dismiss();
      else await d.accept(a === true ? undefined : a);
      if (queue.length === 0) {
        page.off('dialog', handler);
        resolve(seen);
      }
    };
    page.on('dialog', handler);
  });
}

export async function setTheme(page, theme) {
  await page.evaluate((t) => {
    if (t === 'light') document.documentElement.setAttribute('data-theme', 'light');
    else document.documentElement.removeAttribute('data-theme');
  }, theme);
}

// shot saves a screenshot as <shotsDir>/<name>.png.
export async function shot(page, name) {
  fs.mkdirSync(shotsDir, { recursive: true });
  await page.screenshot({ path: path.join(shotsDir, `${name}.png`) });
}

// shotBothThemes takes the view as it is in the dark and in the light look,
// and puts the theme back as it was.
export async function shotBothThemes(page, name) {
  const was = await page.evaluate(() => document.documentElement.getAttribute('data-theme'));
  await setTheme(page, 'dark');
  await shot(page, `${name}-dark`);
  await setTheme(page, 'light');
  await shot(page, `${name}-light`);
  await setTheme(page, was === 'light' ? 'light' : 'dark');
}

// Calls one of the application's operations the way the page does (with
// the session the launch address left in its storage); for a test's own
// setup and checks, never in place of what the user does.
export async function callApp(page, op, ...args) {
  return page.evaluate(async ([o, a]) => {
    const res = await fetch(`/_/call/${o}`, {
      method: 'POST',
      headers: {
        'Content-Type': 'application/json',
        'X-Tandemoor-Session': JSON.parse(localStorage.getItem('tandemoor-session')).session,
      },
      body: JSON.stringify(a),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${o}: ${text}`);
    return text === '' ? null : JSON.parse(text);
  }, [op, args]);
}

// Dials peer from the page's connect box and waits until both pages show
// the other as live.
export async function connectPeers(pageA, nameA, pageB, nameB) {
  await pageA.fill('#connectInput', nameB);
  await pageA.click('#connectBtn');
  await peerLive(pageA, nameB);
  await peerLive(pageB, nameA);
}

// The timeline item of the message whose body contains text.
export function msgItem(page, text) {
  return page.locator('#messages li.msg').filter({ has: page.locator('.body', { hasText: text }) });
}

// Whether a timeline item is wholly inside the visible part of the timeline.
export function inTimelineView(item) {
  return item.evaluate((li) => {
    const list = document.getElementById('messages').getBoundingClientRect();
    const r = li.getBoundingClientRect();
    return r.top >= list.top && r.bottom <= list.bottom;
  });
}

// Types a message and sends it with Enter; done when the input is cleared,
// that is when the application has taken the message.
export async function send(page, text) {
  await page.fill('#composerInput', text);
  await page.press('#composerInput', 'Enter');
  await page.waitForFunction(() => document.getElementById('composerInput').value === '');
}

// Opens a conversation by a click on its row in the floor and waits until
// its title shows.
export async function openPeer(page, name) {
  await page.locator(`#peers li[data-peer="${name}"]`).click();
  await page.waitForFunction((n) => document.getElementById('chat-title').textContent === n, name);
}

export async function openBooth(page, name) {
  const row = page.locator('#booths li', { has: page.locator('.name', { hasText: name }) });
  await row.waitFor();
  await row.click();
  await page.waitForFunction((n) => document.getElementById('chat-title').textContent === n, name);
}

export async function peerLive(page, name) {
  await page.locator(`#peers li[data-peer="${name}"] .meta`).filter({ hasText: /^live$/ })
    .waitFor();
}

// Files the tests sling, made here.
export function makeTextFile(dir, name, text) {
  const p = path.join(dir, name);
  fs.writeFileSync(p, text);
  return p;
}

// A PNG of w x h pixels in two colours, made with zlib (no image library).
export async function makePNG(dir, name, w = 120, h = 80) {
  const zlib = await import('node:zlib');
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const td = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const c = Buffer.alloc(4);
    c.writeUInt32BE(crc(td));
    return Buffer.concat([len, td, c]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // truecolour
  const raw = Buffer.alloc((w * 3 + 1) * h);
  for (let y = 0; y < h; y++) {
    const row = y * (w * 3 + 1);
    for (let x = 0; x < w; x++) {
      const i = row + 1 + x * 3;
      const left = x < w / 2;
      raw[i] = left ? 0xc9 : 0x4a;
      raw[i + 1] = left ? 0xa7 : 0xde;
      raw[i + 2] = left ? 0xff : 0x80;
    }
  }
  const png = Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
  const p = path.join(dir, name);
  fs.writeFileSync(p, png);
  return p;
}

// A mono 16-bit WAV of a quiet tone, seconds long.
export function makeWAV(dir, name, seconds = 20, rate = 8000) {
  const n = seconds * rate;
  const buf = Buffer.alloc(44 + n * 2);
  buf.write('RIFF', 0, 'ascii');
  buf.writeUInt32LE(36 + n * 2, 4);
  buf.write('WAVE', 8, 'ascii');
  buf.write('fmt ', 12, 'ascii');
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20); // PCM
  buf.writeUInt16LE(1, 22); // mono
  buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write('data', 36, 'ascii');
  buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(1000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  const p = path.join(dir, name);
  fs.writeFileSync(p, buf);
  return p;
}

// A file of size bytes of pseudo-random content.
export function makeBlob(dir, name, size) {
  const buf = Buffer.alloc(size);
  let x = 12345;
  for (let i = 0; i < size; i++) {
    x = (x * 1103515245 + 12345) & 0x7fffffff;
    buf[i] = x >>> 16;
  }
  const p = path.join(dir, name);
  fs.writeFileSync(p, buf);
  return p;
}

// Drops files on the page the way a user dragging them from a file manager
// would: dragover on the conversation, then drop with a DataTransfer that
// holds the files' bytes. whileHovering runs between the two.
export async function dropFiles(page, files, whileHovering = async () => {}) {
  const payload = files.map((f) => ({
    name: path.basename(f.path),
    type: f.type || '',
    b64: fs.readFileSync(f.path).toString('base64'),
  }));
  const dt = await page.evaluateHandle((items) => {
    const t = new DataTransfer();
    for (const it of items) {
      const bytes = Uint8Array.from(atob(it.b64), (c) => c.charCodeAt(0));
      t.items.add(new File([bytes], it.name, { type: it.type }));
    }
    return t;
  }, payload);
  await page.dispatchEvent('#messages', 'dragover', { dataTransfer: dt });
  await whileHovering();
  await page.dispatchEvent('#messages', 'drop', { dataTransfer: dt });
}
