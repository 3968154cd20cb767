// The soak: three real tandemoor processes in browser mode on a private
// local tailnet chat one-to-one and in a booth and sling files of random
// sizes, while connections are cut at random (TCP sockets destroyed with
// `ss -K`) and one node is killed with SIGKILL now and then and restarted on
// the same data directory. The driver speaks to each node through its
// bridge, as the page does: POST /_/call/<Operation> and /_/events.
//
// Afterwards, once the faults have stopped, the nodes have reconnected and
// every outbox is empty, and then with every node stopped:
//   - every message and booth post whose send succeeded (queued ones
//     included) is stored exactly once on each receiver, whatever faults
//     fell on it, and no message is stored twice;
//   - no sling is complete unless its digest (and a received file's bytes)
//     match the source;
//   - every sling that went on after a cut from where it stopped and
//     completed (a "sling" event with resumedFrom above 0) is among those
//     checked: complete in both stores, the received file byte-identical to
//     its source;
//   - nothing lies in a catch folder that is not a complete received sling;
//   - every store passes PRAGMA integrity_check;
//   - no process ended other than by the driver's SIGKILL, and every one
//     stopped by SIGTERM exits 0 in time;
//   - open files and threads of the processes that were never killed come
//     back to their level from before the load.
// Every send is logged with its outcome and the state of both ends.
//
// Environment: SOAK_SECONDS (default 600), SOAK_SEED, SOAK_OUT (folder for
// sends.jsonl and summary.json; default <build>/soak), SOAK_KEEP=1 keeps the
// nodes' folders, TANDEMOOR_BUILD_DIR (the build holding the programs).
// Exit status 1 on any violation.
import crypto from 'node:crypto';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { promisify } from 'node:util';

import { Tailnet, buildDir } from '../e2e/harness.mjs';

const run = promisify(execFile);

const SECONDS = Number(process.env.SOAK_SECONDS || 600);
const SEED = Number(process.env.SOAK_SEED || (Date.now() % 1000000007));
const OUT = path.resolve(process.env.SOAK_OUT || path.join(buildDir, 'soak'));
const KEEP = process.env.SOAK_KEEP === '1';
const MAX_FILE = 50 * 1024 * 1024;
// The load runs for most of the time; the rest is for draining and the
// checks (hashing every received file takes a while after a long run).
const LOAD_MS = Math.max(15000, SECONDS * 1000 - Math.min(150000, SECONDS * 300));
// A send counts as disturbed when a cut, a kill, a restart or a new
// connection of its pair falls between its start and a grace time after it
// returned: bytes still in a socket buffer then are lost honestly. The grace
// is this, or twice the longest delivery seen, whichever is longer.
const MIN_GRACE_MS = 8000;
// The store's connection pool keeps up to 8 idle connections, each with the
// database and its log open, plus one shared-memory file: the store's open
// files may stay anywhere up to this after a busy spell.
const STORE_FDS_BOUND = 1 + 2 * 8;
const CALL_TIMEOUT_MS = 120000;
const NAMES = ['a', 'b', 'c'];
const VICTIM = 'c'; // the node that is killed and restarted

// ---------------------------------------------------------------------------
// Small helpers

let rngState = SEED >>> 0;
function rand() {
  // mulberry32
  rngState = (rngState + 0x6d2b79f5) >>> 0;
  let t = rngState;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const randInt = (lo, hi) => lo + Math.floor(rand() * (hi - lo + 1));
const pick = (xs) => xs[Math.floor(rand() * xs.length)];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const t0 = Date.now();
const now = () => Date.now() - t0;
const pairKey = (x, y) => [x, y].sort().join('-');

const violations = [];
function violation(text) {
  violations.push(text);
  console.log(`[${(now() / 1000).toFixed(1)}s] VIOLATION: ${text}`);
}
function note(text) {
  console.log(`[${(now() / 1000).toFixed(1)}s] ${text}`);
}

// ---------------------------------------------------------------------------
// The bridge, as the page uses it

class CallError extends Error {
  constructor(op, text, status) {
    super(`${op}: ${text}`);
    this.status = status;
  }
}

class Client {
  constructor(url) {
    const u = new URL(url);
    this.host = u.hostname;
    this.port = Number(u.port);
    this.origin = `http://${u.host}`;
    this.token = u.searchParams.get('token');
    this.cookie = '';
    this.session = '';
  }

  // One request on a connection of its own (no keep-alive, so the node's
  // open files do not depend on an idle pool of ours).
  request(method, target, body = null, timeout = CALL_TIMEOUT_MS, extra = {}) {
    return new Promise((resolve, reject) => {
      const headers = { Origin: this.origin, ...extra };
      if (this.cookie) headers.Cookie = this.cookie;
      if (this.session) headers['X-Tandemoor-Session'] = this.session;
      if (body !== null) {
        headers['Content-Type'] = 'application/json';
        headers['Content-Length'] = Buffer.byteLength(body);
      }
      const req = http.request({ host: this.host, port: this.port, method, path: target, headers, agent: false });
      const timer = setTimeout(() => {
        const e = new Error(`no answer within ${timeout} ms`);
        e.timedOut = true;
        req.destroy(e);
      }, timeout);
      req.on('response', (res) => {
        let text = '';
        res.setEncoding('utf8');
        res.on('data', (s) => { text += s; });
        res.on('end', () => {
          clearTimeout(timer);
          resolve({ status: res.statusCode, headers: res.headers, text });
        });
        res.on('error', (e) => {
          clearTimeout(timer);
          reject(e);
        });
      });
      req.on('error', (e) => {
        clearTimeout(timer);
        reject(e);
      });
      req.end(body ?? undefined);
    });
  }

  // Trades the launch token as a script does (the README's bridge section):
  // the cookie, and as JSON the session secret every call carries.
  async login() {
    const r = await this.request('GET', `/?token=${this.token}`, null, CALL_TIMEOUT_MS, { Accept: 'application/json' });
    const set = r.headers['set-cookie'];
    if (r.status !== 200 || !set?.length) throw new Error(`login: status ${r.status}`);
    this.cookie = set[0].split(';')[0];
    this.session = JSON.parse(r.text).session;
  }

  async call(op, ...args) {
    const r = await this.request('POST', `/_/call/${op}`, JSON.stringify(args));
    let value = null;
    try {
      value = r.text === '' ? null : JSON.parse(r.text);
    } catch {
      throw new CallError(op, `bad answer ${JSON.stringify(r.text.slice(0, 200))}`, r.status);
    }
    if (r.status !== 200) throw new CallError(op, value?.error ?? r.text, r.status);
    return value;
  }

  // Reads the event stream; handler(name, value) per event. Answers a
  // function that closes it.
  events(handler) {
    const req = http.request({
      host: this.host,
      port: this.port,
      method: 'GET',
      path: '/_/events',
      headers: { Origin: this.origin, Cookie: this.cookie, 'X-Tandemoor-Session': this.session },
      agent: false,
    });
    req.on('response', (res) => {
      let buf = '';
      res.setEncoding('utf8');
      res.on('data', (s) => {
        buf += s;
        for (let i; (i = buf.indexOf('\n\n')) >= 0;) {
          const block = buf.slice(0, i);
          buf = buf.slice(i + 2);
          let name = '';
          let data = '';
          for (const line of block.split('\n')) {
            if (line.startsWith('event: ')) name = line.slice(7);
            else if (line.startsWith('data: ')) data += line.slice(6);
          }
          if (!name) continue;
          try {
            handler(name, JSON.parse(data));
          } catch { /* a value we cannot read is not ours to check */ }
        }
      });
      res.on('error', () => {});
    });
    req.on('error', () => {});
    req.end();
    return () => req.destroy();
  }
}

// ---------------------------------------------------------------------------
// The nodes

const disruptions = []; // { t, kind, pair?, node? }
const upIntervals = new Map(); // pair -> [{ from, to }]
for (let i = 0; i < NAMES.length; i++) {
  for (let j = i + 1; j < NAMES.length; j++) upIntervals.set(pairKey(NAMES[i], NAMES[j]), []);
}

function closeInterval(pair, t) {
  const iv = upIntervals.get(pair).at(-1);
  if (iv && iv.to === null) iv.to = t;
}

function disrupt(kind, { pair = null, node = null } = {}) {
  const t = now();
  disruptions.push({ t, kind, pair, node });
  for (const p of upIntervals.keys()) {
    if (p === pair || (node && p.split('-').includes(node))) closeInterval(p, t);
  }
}

// Was the pair x-y disturbed between t1 and t2?
function disturbed(x, y, t1, t2) {
  const key = pairKey(x, y);
  return disruptions.some((d) => d.t >= t1 && d.t <= t2 && (d.pair === key || d.node === x || d.node === y));
}

// Was the pair seen connected on both sides since before t1 without a
// break until t2?
function upThroughout(x, y, t1, t2) {
  return upIntervals.get(pairKey(x, y)).some((iv) => iv.from <= t1 && (iv.to === null || iv.to >= t2));
}

class Driven {
  constructor(name) {
    this.name = name;
    this.node = null;
    this.client = null;
    this.up = false;
    this.addr = '';
    this.registry = new Set();
    this.closeEvents = null;
    this.outSlings = new Map(); // `${id}|${peer}` -> started at
    this.outBytes = new Map(); // `${id}|${peer}` -> bytes sent, from "sling-progress"
    this.lives = 0;
  }

  get pid() {
    return this.node?.proc.pid;
  }

  async start(net, opts) {
    this.node = await net.start(this.name, opts);
    this.client = new Client(this.node.url);
    await this.client.login();
    this.outSlings.clear();
    this.outBytes.clear();
    this.closeEvents = this.client.events((name, v) => this.onEvent(name, v));
    const st = await eventuallyCall(this, 'Status', (s) => s.state === 'ready');
    this.addr = st.self?.ips?.[0] ?? '';
    if (!this.addr) throw new Error(`${this.name}: no tailnet address in ${JSON.stringify(st)}`);
    this.lives++;
    this.up = true;
    const node = this.node;
    node.exited.then((x) => {
      if (node !== this.node) return;
      this.up = false;
      if (!node.killedOnPurpose && !stopping.final) violation(`${this.name} exited on its own: ${JSON.stringify(x)}`);
    });
  }

  onEvent(name, v) {
    if (name === 'message' && v.direction === 'in') {
      const key = `${v.boothId ?? ''}|${v.peer}|${v.text}`;
      if (!arrivals.has(`${this.name}|${key}`)) arrivals.set(`${this.name}|${key}`, now());
      return;
    }
    if (name === 'sling' && v.status === 'complete' && Number(v.resumedFrom) > 0) {
      resumedEnds.push({ node: this.name, id: v.id, peer: v.peer, direction: v.direction,
        resumedFrom: Number(v.resumedFrom), size: v.size });
    }
    if (name === 'sling-progress') {
      const key = `${v.id}|${v.peer}`;
      if (this.outSlings.has(key)) this.outBytes.set(key, Number(v.bytes) || 0);
      return;
    }
    if (name !== 'sling' || v.direction !== 'out') return;
    const key = `${v.id}|${v.peer}`;
    if (v.status === 'started') {
      this.outSlings.set(key, now());
      this.outBytes.set(key, Number(v.bytes) || 0);
    } else {
      this.outSlings.delete(key);
      this.outBytes.delete(key);
    }
  }

  async kill() {
    this.node.killedOnPurpose = true;
    this.up = false;
    this.closeEvents?.();
    this.node.proc.kill('SIGKILL');
    await this.node.exited;
  }
}

async function eventuallyCall(d, op, ok, timeout = 30000) {
  const end = Date.now() + timeout;
  for (;;) {
    let last;
    try {
      last = await d.client.call(op);
      if (ok(last)) return last;
    } catch (e) {
      last = e.message;
    }
    if (Date.now() > end) throw new Error(`${d.name}: ${op} never became right: ${JSON.stringify(last)}`);
    await sleep(200);
  }
}

// /proc counts of a process: open files (by kind) and threads.
function resources(pid) {
  const kinds = {};
  let fds = 0;
  for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
    let target = '?';
    try {
      target = fs.readlinkSync(`/proc/${pid}/fd/${fd}`);
    } catch { continue; }
    fds++;
    const kind = target.startsWith('socket:') ? 'socket'
      : target.startsWith('pipe:') ? 'pipe'
        : target.startsWith('anon_inode:') ? target
          : target.includes('/catch/') ? 'catch file'
            : target.includes('store.db') ? 'store'
              : 'file';
    kinds[kind] = (kinds[kind] || 0) + 1;
  }
  const threads = fs.readdirSync(`/proc/${pid}/task`).length;
  return { fds, threads, kinds };
}

// Samples until three samples a second apart agree (or the time is up).
async function stableResources(pid, timeout = 30000) {
  const end = Date.now() + timeout;
  let prev = null;
  let same = 0;
  for (;;) {
    const r = resources(pid);
    if (prev && r.fds === prev.fds && r.threads === prev.threads) same++;
    else same = 0;
    prev = r;
    if (same >= 2 || Date.now() > end) return r;
    await sleep(1000);
  }
}

// ---------------------------------------------------------------------------
// Faults

// Destroying sockets needs CAP_NET_ADMIN (and a kernel with sock_destroy).
let cutMethod = process.getuid?.() === 0 ? 'ss -K' : 'Disconnect';

// Destroys the TCP connections between two nodes' tailnet addresses (both
// ends get an error at once, as when a network path dies with a reset).
async function cut(x, y) {
  if (!x.up || !y.up) return 0;
  if (cutMethod === 'ss -K') {
    const filter = `( src ${x.addr} and dst ${y.addr} ) or ( src ${y.addr} and dst ${x.addr} )`;
    try {
      const { stdout } = await run('ss', ['-K', '-t', '-n', filter]);
      const killed = stdout.split('\n').filter((l) => /^ESTAB|^CLOSE-WAIT|^FIN-WAIT|^SYN/.test(l)).length;
      disrupt('cut', { pair: pairKey(x.name, y.name) });
      return killed;
    } catch (e) {
      note(`ss -K failed (${e.message.trim()}); cutting with Disconnect from here on`);
      cutMethod = 'Disconnect';
    }
  }
  disrupt('cut', { pair: pairKey(x.name, y.name) });
  try {
    await x.client.call('Disconnect', y.name);
    return 1;
  } catch {
    return 0;
  }
}

// ---------------------------------------------------------------------------
// Main

const stopping = { load: false, final: false };
const counts = {
  dmAttempted: 0, dmOk: 0, dmFailed: 0,
  boothAttempted: 0, boothOk: 0, boothFailed: 0,
  slingAttempted: 0, slingOk: 0, slingFailed: 0,
  cuts: 0, socketsCut: 0, cutsOfNothing: 0, kills: 0, restarts: 0, connects: 0, connectFailures: 0,
};
const sends = [];
const arrivals = new Map(); // `${receiver}|${boothId}|${author}|${text}` -> first "message" event
// Each end of a sling that went on after a cut and completed, as its
// "sling" event said: { node, id, peer, direction, resumedFrom, size }.
const resumedEnds = [];
let logStream = null;

function record(rec) {
  sends.push(rec);
  logStream.write(`${JSON.stringify(rec)}\n`);
}

function ends(x, y) {
  return { [x.name]: x.up, [y.name]: y.up };
}

async function makeFiles(dir) {
  fs.mkdirSync(dir, { recursive: true });
  const sizes = [0, 1, 65535, 65536, 65537, MAX_FILE];
  const extra = SECONDS >= 300 ? 18 : 8;
  for (let i = 0; i < extra; i++) sizes.push(Math.floor(Math.exp(rand() * Math.log(MAX_FILE))));
  const files = [];
  for (const [i, size] of sizes.entries()) {
    const p = path.join(dir, `src-${i}-${size}.bin`);
    const buf = crypto.randomBytes(size);
    fs.writeFileSync(p, buf);
    files.push({ path: p, size, sha256: crypto.createHash('sha256').update(buf).digest('hex') });
  }
  return files;
}

async function main() {
  fs.mkdirSync(OUT, { recursive: true });
  logStream = fs.createWriteStream(path.join(OUT, 'sends.jsonl'));
  note(`soak: ${SECONDS}s (load ${Math.round(LOAD_MS / 1000)}s), seed ${SEED}, build ${buildDir}`);

  const net = await Tailnet.create();
  note(`folder ${net.root}`);
  const files = await makeFiles(path.join(net.root, 'sources'));
  const fileByDigest = new Map(files.map((f) => [f.sha256, f]));
  note(`${files.length} source files, ${(files.reduce((s, f) => s + f.size, 0) / 1e6).toFixed(1)} MB`);

  const nodes = Object.fromEntries(NAMES.map((n) => [n, new Driven(n)]));
  const all = Object.values(nodes);
  const dataDirs = {};
  for (const d of all) {
    await d.start(net);
    dataDirs[d.name] = d.node.dataDir;
  }

  // Connects every pair that neither side has registered; the dialler is
  // the first of the two names, so two nodes never dial each other at once.
  async function pollAndConnect() {
    const t = now();
    for (const d of all) {
      if (!d.up) {
        d.registry = new Set();
        continue;
      }
      try {
        const peers = await d.client.call('ListPeers');
        d.registry = new Set(peers.filter((p) => p.connected).map((p) => p.name));
      } catch {
        d.registry = new Set();
      }
    }
    const dials = [];
    for (const key of upIntervals.keys()) {
      const [x, y] = key.split('-').map((n) => nodes[n]);
      const both = x.up && y.up && x.registry.has(y.name) && y.registry.has(x.name);
      const ivs = upIntervals.get(key);
      const open = ivs.at(-1)?.to === null;
      if (both && !open) ivs.push({ from: t, to: null });
      if (!both && open) closeInterval(key, t);
      if (x.up && y.up && !x.registry.has(y.name) && !y.registry.has(x.name)) {
        dials.push((async () => {
          disrupt('connect', { pair: key });
          try {
            await x.client.call('Connect', y.name);
            counts.connects++;
          } catch {
            counts.connectFailures++;
          }
        })());
      }
    }
    await Promise.all(dials);
  }

  async function allConnected(timeout = 60000) {
    const end = Date.now() + timeout;
    for (;;) {
      await pollAndConnect();
      const ok = [...upIntervals.values()].every((ivs) => ivs.at(-1)?.to === null);
      if (ok) return;
      if (Date.now() > end) throw new Error('the three nodes never got connected');
      await sleep(300);
    }
  }

  await allConnected();
  const boothId = await nodes.a.client.call('CreateBooth', 'soak booth', ['b', 'c']);
  for (const d of [nodes.b, nodes.c]) {
    await eventuallyCall(d, 'ListBooths', (bs) => bs.some((b) => b.id === boothId));
  }
  note(`all connected; booth ${boothId}`);

  // Baselines of the processes that are never killed, before any load.
  const baseline = {};
  for (const d of all) {
    if (d.name !== VICTIM) baseline[d.name] = await stableResources(d.pid);
  }
  note(`baseline ${JSON.stringify(baseline)}`);

  // ---- the load -----------------------------------------------------------

  const loadEnd = Date.now() + LOAD_MS;
  const tasks = [];
  const loop = (fn) => tasks.push((async () => {
    while (!stopping.load) {
      try {
        await fn();
      } catch (e) {
        violation(`driver: ${e.stack || e}`);
        await sleep(1000);
      }
    }
  })());

  const allEnds = () => Object.fromEntries(all.map((d) => [d.name, d.up]));

  // Runs one send and records it with its outcome and the state of the
  // ends before and after; counter names the counts it adds to.
  async function attempt(rec, from, endsOf, counter, op, ...args) {
    rec.t1 = now();
    rec.ends1 = endsOf();
    counts[`${counter}Attempted`]++;
    try {
      rec.result = await from.client.call(op, ...args);
      rec.ok = true;
      counts[`${counter}Ok`]++;
    } catch (e) {
      rec.ok = false;
      rec.error = e.message;
      counts[`${counter}Failed`]++;
      if (e.timedOut && from.up) violation(`${from.name}: call hung: ${e.message}`);
    }
    rec.t2 = now();
    rec.ends2 = endsOf();
    record(rec);
  }

  let seq = 0;
  const words = ['tandem', 'moor', 'booth', 'sling', 'ünïcode ✓', 'line\nbreak', '  spaced  ', 'x'.repeat(300)];
  const messageText = (tag) => `${tag} ${Array.from({ length: randInt(1, 6) }, () => pick(words)).join(' ')}`;

  // One-to-one messages, three at a time.
  for (let i = 0; i < 3; i++) {
    loop(async () => {
      const from = pick(all);
      const to = pick(all.filter((d) => d !== from));
      if (!from.up) return sleep(100);
      const n = ++seq;
      const rec = { kind: 'dm', n, from: from.name, to: to.name, text: messageText(`m${n} ${from.name}>${to.name}`) };
      await attempt(rec, from, () => ends(from, to), 'dm', 'SendMessage', to.name, rec.text);
      await sleep(randInt(0, 40));
    });
  }

  // Booth posts.
  loop(async () => {
    const from = pick(all);
    if (!from.up) return sleep(100);
    const n = ++seq;
    const rec = { kind: 'booth', n, from: from.name, text: messageText(`p${n} ${from.name}>booth`) };
    await attempt(rec, from, allEnds, 'booth', 'SendBoothMessage', boothId, rec.text);
    await sleep(randInt(20, 150));
  });

  // Slings, two loops, at most three unfinished ones per sender.
  const slingSources = new Map(); // sling id -> source file
  for (let i = 0; i < 2; i++) {
    loop(async () => {
      const from = pick(all);
      if (!from.up || from.outSlings.size >= 3) return sleep(200);
      const file = pick(files);
      const booth = rand() < 0.2;
      const to = booth ? null : pick(all.filter((d) => d !== from));
      const rec = { kind: booth ? 'booth-sling' : 'sling', from: from.name, to: to?.name ?? 'booth', file: file.path,
        size: file.size };
      const endsOf = to ? () => ends(from, to) : allEnds;
      if (booth) await attempt(rec, from, endsOf, 'sling', 'SendBoothSling', boothId, file.path);
      else await attempt(rec, from, endsOf, 'sling', 'SendSling', to.name, file.path);
      if (rec.ok) {
        slingSources.set(rec.result, file);
        from.outSlings.set(`${rec.result}|pending`, now()); // until its events arrive
        setTimeout(() => from.outSlings.delete(`${rec.result}|pending`), 2000);
      }
      await sleep(randInt(100, 700));
    });
  }

  // Reconnection.
  loop(async () => {
    await pollAndConnect();
    await sleep(500);
  });

  // Cuts, and now and then a kill of the victim and its restart.
  const killEvery = SECONDS >= 300 ? [45000, 90000] : [LOAD_MS * 0.3, LOAD_MS * 0.4];
  // A short run cuts more often, so that some transfers are cut part way
  // and go on from where they stopped within its minute.
  const cutPause = SECONDS >= 300 ? [3000, 12000] : [1500, 5000];
  let nextKill = Date.now() + randInt(...killEvery.map(Math.round));
  loop(async () => {
    const victim = nodes[VICTIM];
    if (Date.now() >= nextKill && victim.up && Date.now() < loadEnd - 5000) {
      // A kill waits a few seconds for a transfer to or from the victim.
      if (!busyPairs().some((p) => p.includes(VICTIM)) && Date.now() < nextKill + 5000) return sleep(250);
      note(`kill -9 ${VICTIM} (pid ${victim.pid})`);
      disrupt('kill', { node: VICTIM });
      await victim.kill();
      counts.kills++;
      await sleep(randInt(500, 3000));
      disrupt('restart', { node: VICTIM });
      await victim.start(net, { authKey: false, dataDir: dataDirs[VICTIM] });
      counts.restarts++;
      note(`${VICTIM} restarted (pid ${victim.pid})`);
      nextKill = Date.now() + randInt(...killEvery.map(Math.round));
      return;
    }
    await sleep(Math.max(250, Math.min(randInt(...cutPause), nextKill - Date.now())));
    if (stopping.load || Date.now() >= nextKill) return;
    // Most cuts go where a file is part way on its way, so that the
    // receiver holds a part for the sender to go on from. Transfers on
    // loopback are quick: such a cut waits a little for one to be caught.
    // Half of the rest go where a file is about to start.
    let partway = [];
    if (rand() < 0.6) {
      for (const until = Date.now() + 4000; !stopping.load && Date.now() < until;) {
        partway = busyPairs({ partway: true });
        if (partway.length > 0) break;
        await sleep(20);
      }
    }
    const busy = busyPairs();
    const key = partway.length > 0 ? pick(partway)
      : busy.length > 0 && rand() < 0.5 ? pick(busy) : pick([...upIntervals.keys()]);
    const [x, y] = key.split('-').map((n) => nodes[n]);
    const k = await cut(x, y);
    counts.cuts++;
    counts.socketsCut += k;
    if (k === 0) counts.cutsOfNothing++;
  });

  // The pairs with a sling on its way; partway: only those with some of
  // the file sent and some still to go.
  function busyPairs({ partway = false } = {}) {
    const out = [];
    for (const d of all) {
      for (const key of d.outSlings.keys()) {
        const peer = key.split('|')[1];
        if (!nodes[peer]) continue;
        if (partway && !(d.outBytes.get(key) > 0)) continue;
        out.push(pairKey(d.name, peer));
      }
    }
    return out;
  }

  // Progress lines.
  loop(async () => {
    await sleep(15000);
    note(`dm ${counts.dmOk}/${counts.dmAttempted}, booth ${counts.boothOk}/${counts.boothAttempted}, `
      + `slings ${counts.slingOk}/${counts.slingAttempted}, cuts ${counts.cuts}, kills ${counts.kills}`);
  });

  while (Date.now() < loadEnd && violations.length === 0) await sleep(500);
  stopping.load = true;
  note('load stopped; draining');
  await Promise.all(tasks);

  // ---- drain and settle ----------------------------------------------------

  if (!nodes[VICTIM].up && nodes[VICTIM].node.exit) {
    await nodes[VICTIM].start(net, { authKey: false, dataDir: dataDirs[VICTIM] });
  }
  await allConnected();
  // Every transfer of the running processes ends.
  const drainEnd = Date.now() + 180000;
  while (all.some((d) => d.outSlings.size > 0)) {
    if (Date.now() > drainEnd) {
      violation(`slings never ended: ${all.map((d) => `${d.name}: ${[...d.outSlings.keys()].join(' ')}`).join('; ')}`);
      break;
    }
    await sleep(500);
  }
  await sleep(3000);
  await allConnected();
  // Every outbox empties: what waited for a connection or a receipt has
  // been written and receipted.
  const outboxEnd = Date.now() + 120000;
  for (;;) {
    const waiting = {};
    for (const d of all) {
      const { stdout } = await run('sqlite3', [path.join(dataDirs[d.name], 'store.db'),
        'SELECT count(*) FROM outbox']);
      if (Number(stdout.trim()) > 0) waiting[d.name] = Number(stdout.trim());
    }
    if (Object.keys(waiting).length === 0) break;
    if (Date.now() > outboxEnd) {
      violation(`outboxes never emptied: ${JSON.stringify(waiting)}`);
      break;
    }
    await sleep(500);
  }
  note('every outbox is empty');

  const after = {};
  for (const d of all) {
    if (d.name === VICTIM) continue;
    after[d.name] = await stableResources(d.pid);
    const b = baseline[d.name];
    const a = after[d.name];
    const kinds = new Set([...Object.keys(a.kinds), ...Object.keys(b.kinds)]);
    const grown = [...kinds].filter((k) => (k === 'store' ? (a.kinds[k] || 0) > STORE_FDS_BOUND
      : (a.kinds[k] || 0) > (b.kinds[k] || 0)));
    if (a.threads > b.threads || grown.length > 0) {
      violation(`${d.name}: resources ${JSON.stringify(b)} before the load, ${JSON.stringify(a)} after`);
    }
  }
  note(`after the load ${JSON.stringify(after)}`);

  // ---- stop --------------------------------------------------------------

  stopping.final = true;
  for (const d of all) d.closeEvents?.();
  for (const d of all) {
    try {
      const x = await d.node.stop();
      if (x.code !== 0 || x.signal !== null) violation(`${d.name} exited ${JSON.stringify(x)} on SIGTERM`);
    } catch (e) {
      violation(`${d.name} did not stop: ${e.message.split('\n')[0]}`);
    }
  }
  for (const n of net.nodes) {
    if (n.exit && n.exit.signal && !n.killedOnPurpose && n.exit.signal !== 'SIGTERM') {
      violation(`${n.name} (pid ${n.proc.pid}) ended by ${n.exit.signal}`);
    }
  }

  // ---- the stores ----------------------------------------------------------

  const stores = {};
  for (const name of NAMES) {
    const db = path.join(dataDirs[name], 'store.db');
    const sql = async (q) => {
      const { stdout } = await run('sqlite3', ['-json', db, q], { maxBuffer: 1 << 28 });
      return stdout.trim() === '' ? [] : JSON.parse(stdout);
    };
    const { stdout: integrity } = await run('sqlite3', [db, 'PRAGMA integrity_check']);
    if (integrity.trim() !== 'ok') violation(`${name}: integrity_check: ${integrity.trim().slice(0, 500)}`);
    stores[name] = {
      messages: await sql('SELECT peer, direction, text, booth_id FROM messages'),
      slings: await sql('SELECT id, peer, direction, path, sha256, status FROM slings'),
    };
  }

  // Messages.
  const stored = {}; // node -> Map(key -> count)
  for (const name of NAMES) {
    const m = new Map();
    for (const row of stores[name].messages) {
      if (row.direction !== 'in') continue;
      const key = `${row.booth_id ?? ''}|${row.peer}|${row.text}`;
      m.set(key, (m.get(key) || 0) + 1);
    }
    stored[name] = m;
  }
  // How long deliveries took, send's return to the receiver's event.
  const latencies = [];
  for (const s of sends) {
    if (!s.ok) continue;
    const tos = s.kind === 'dm' ? [s.to] : s.kind === 'booth' ? NAMES.filter((n) => n !== s.from) : [];
    for (const to of tos) {
      const at = arrivals.get(`${to}|${s.kind === 'booth' ? boothId : ''}|${s.from}|${s.text}`);
      if (at !== undefined) latencies.push(Math.max(0, at - s.t2));
    }
  }
  latencies.sort((x, y) => x - y);
  const q = (f) => latencies[Math.min(latencies.length - 1, Math.floor(f * latencies.length))] ?? 0;
  const delivery = { count: latencies.length, p50: q(0.5), p99: q(0.99), max: latencies.at(-1) ?? 0 };
  const GRACE_MS = Math.max(MIN_GRACE_MS, 2 * delivery.max);
  note(`delivery ms ${JSON.stringify(delivery)}; grace ${GRACE_MS} ms`);

  // No excuse for faults: a send that succeeded was stored (or queued)
  // before it returned, and the outbox carries it through cuts and kills.
  const msg = { dmExpected: 0, dmStored: 0, dmFailedButStored: 0, boothExpected: 0, boothStored: 0,
    disturbedButStored: 0 };
  let lostShown = 0;
  const lost = (text) => {
    if (lostShown++ < 20) violation(text);
    else violations.push(text);
  };
  for (const s of sends) {
    if (s.kind === 'dm') {
      const c = stored[s.to].get(`|${s.from}|${s.text}`) || 0;
      if (c > 1) violation(`message ${s.n} ${s.from}>${s.to} stored ${c} times`);
      if (c > 0) msg.dmStored++;
      if (!s.ok) {
        if (c > 0) msg.dmFailedButStored++;
        continue;
      }
      msg.dmExpected++;
      if (c > 0 && disturbed(s.from, s.to, s.t1, s.t2 + GRACE_MS)) msg.disturbedButStored++;
      if (c === 0) lost(`message ${s.n} ${s.from}>${s.to} sent at ${s.t1} ms was never stored`);
    } else if (s.kind === 'booth') {
      for (const to of NAMES) {
        if (to === s.from) continue;
        const c = stored[to].get(`${boothId}|${s.from}|${s.text}`) || 0;
        if (c > 1) violation(`booth post ${s.n} ${s.from}>${to} stored ${c} times`);
        if (c > 0) msg.boothStored++;
        if (!s.ok) continue;
        msg.boothExpected++;
        if (c > 0 && (disturbed(s.from, to, s.t1, s.t2 + GRACE_MS) || !upThroughout(s.from, to, s.t1, s.t2 + GRACE_MS)))
          msg.disturbedButStored++;
        if (c === 0) lost(`booth post ${s.n} ${s.from}>${to} sent at ${s.t1} ms was never stored`);
      }
    }
  }

  // Slings and catch folders.
  const sl = { complete: 0, failed: 0, started: 0, receivedFiles: 0, resumed: 0 };
  // A node has one row per sling id: a booth sling's sending node keeps
  // one for all its members, under the first member's name.
  const rowKey = (node, id) => `${node}|${id}`;
  const checked = new Map(); // rowKey -> source, for complete rows whose digest (and file) matched
  for (const name of NAMES) {
    const completeIn = new Set();
    for (const row of stores[name].slings) {
      if (row.status === 'complete') sl.complete++;
      else if (row.status === 'failed') sl.failed++;
      else sl.started++;
      if (row.status !== 'complete') continue;
      // A sling whose call failed on the way back (its sender killed) has
      // no recorded id; its digest must still be one of a source file.
      const src = slingSources.get(row.id) ?? fileByDigest.get(row.sha256);
      if (!src) {
        violation(`${name}: sling ${row.id} (${row.direction}) complete with digest ${row.sha256} of no source`);
        continue;
      }
      const digestOk = row.sha256 === src.sha256;
      if (!digestOk) violation(`${name}: sling ${row.id} (${row.direction}) complete with digest ${row.sha256}, source ${src.sha256}`);
      if (row.direction !== 'in') {
        if (digestOk) checked.set(rowKey(name, row.id), src);
        continue;
      }
      completeIn.add(path.resolve(row.path));
      let got = '';
      try {
        got = crypto.createHash('sha256').update(fs.readFileSync(row.path)).digest('hex');
      } catch (e) {
        violation(`${name}: complete sling ${row.id}: ${e.message}`);
        continue;
      }
      sl.receivedFiles++;
      if (got !== src.sha256) violation(`${name}: received file ${row.path} of sling ${row.id} differs from its source`);
      else if (digestOk) checked.set(rowKey(name, row.id), src);
    }
    const walk = (dir) => {
      let entries = [];
      try {
        entries = fs.readdirSync(dir, { withFileTypes: true });
      } catch {
        return;
      }
      for (const e of entries) {
        const p = path.join(dir, e.name);
        if (e.isDirectory() && e.name === '.partial') {
          // What a cut sling left aside for the sender to go on with: each
          // held part goes with its description, and nothing else is there.
          const held = fs.readdirSync(p);
          for (const f of held) {
            const [stem, ext] = [f.replace(/\.(part|meta)$/, ''), path.extname(f)];
            const twin = ext === '.part' ? `${stem}.meta` : ext === '.meta' ? `${stem}.part` : '';
            if (!twin || !held.includes(twin)) violation(`${name}: ${path.join(p, f)} is no held part of a cut sling`);
            else if (ext === '.part') sl.partialsKept = (sl.partialsKept ?? 0) + 1;
          }
        } else if (e.isDirectory()) walk(p);
        else if (!completeIn.has(path.resolve(p))) {
          const row = stores[name].slings.find((r) => path.resolve(r.path) === path.resolve(p));
          violation(`${name}: ${p} in the catch folder is no complete sling (${row ? `row ${row.id} ${row.status}` : 'no row'})`);
        }
      }
    };
    walk(path.join(dataDirs[name], 'catch'));
  }

  // Slings that went on after a cut: each end that said it completed is a
  // complete row the check above passed, and the receiver's file is the
  // source byte for byte. Counted once per sling, from either end. The
  // sending node's one row of a booth sling follows whichever of its
  // members' transfers was recorded last: there only the receivers count.
  const boothSlings = new Set(sends.filter((s) => s.kind === 'booth-sling' && s.ok).map((s) => s.result));
  const resumed = new Set();
  for (const e of resumedEnds) {
    const sender = e.direction === 'out' ? e.node : e.peer;
    const receiver = e.direction === 'out' ? e.peer : e.node;
    resumed.add(`${e.id}|${sender}>${receiver}`);
    if (e.direction === 'out' && boothSlings.has(e.id)) continue;
    const what = `${e.node}: sling ${e.id} (${e.direction}, ${e.peer}) resumed at ${e.resumedFrom} of ${e.size} bytes`;
    const row = stores[e.node].slings.find((r) => r.id === e.id && r.direction === e.direction);
    if (!row || row.status !== 'complete') {
      violation(`${what}: said complete, stored ${row ? row.status : 'nowhere'}`);
      continue;
    }
    const src = checked.get(rowKey(e.node, e.id));
    if (!src) {
      // The check above said why.
      if (!violations.some((v) => v.includes(e.id))) violation(`${what}: its row was never checked`);
      continue;
    }
    if (e.direction === 'in' && !fs.readFileSync(row.path).equals(fs.readFileSync(src.path))) {
      violation(`${what}: ${row.path} is not its source byte for byte`);
    }
  }
  sl.resumed = resumed.size;

  // ---- report --------------------------------------------------------------

  const summary = {
    seed: SEED, seconds: SECONDS, wallSeconds: Math.round(now() / 1000), cutMethod, counts, messages: msg, delivery,
    graceMs: GRACE_MS,
    slings: sl, baseline, after, violations,
  };
  fs.writeFileSync(path.join(OUT, 'summary.json'), `${JSON.stringify(summary, null, 2)}\n`);
  logStream.end();
  console.log('\n==== soak summary ====');
  console.log(`seed ${SEED}; ${summary.wallSeconds}s; connections cut with ${cutMethod}`);
  console.log(`messages: ${counts.dmAttempted} sent (${counts.dmOk} ok, ${counts.dmFailed} failed); `
    + `${msg.dmStored} stored on receivers; ${msg.dmExpected} expected, `
    + `${msg.dmFailedButStored} failed sends stored anyway; delivery p50 ${delivery.p50} ms, max ${delivery.max} ms`);
  console.log(`booth posts: ${counts.boothAttempted} sent (${counts.boothOk} ok); ${msg.boothStored} member copies stored; `
    + `${msg.boothExpected} expected; ${msg.disturbedButStored} copies sent across a fault and stored all the same`);
  console.log(`slings: ${counts.slingAttempted} attempted, ${counts.slingOk} started, ${counts.slingFailed} refused; `
    + `rows complete ${sl.complete}, failed ${sl.failed}, unfinished ${sl.started}; ${sl.receivedFiles} received files checked; `
    + `${sl.resumed} resumed after a cut and complete; ${sl.partialsKept ?? 0} parts of cut slings held aside`);
  console.log(`faults: ${counts.cuts} cuts (${counts.socketsCut} sockets; ${counts.cutsOfNothing} found none), ${counts.kills} kills, ${counts.restarts} restarts; `
    + `${counts.connects} connects (${counts.connectFailures} failed)`);
  console.log(`violations: ${violations.length}`);
  for (const v of violations.slice(0, 50)) console.log(`  - ${v}`);
  console.log(`log: ${path.join(OUT, 'sends.jsonl')}`);

  if (violations.length === 0 && !KEEP) fs.rmSync(net.root, { recursive: true, force: true });
  else console.log(`nodes' folders kept in ${net.root}`);
  return violations.length === 0 ? 0 : 1;
}

main().then((code) => process.exit(code), (e) => {
  console.error(`soak: ${e.stack || e}`);
  process.exit(2);
});
