import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
// Node 18 (Debian 12's) has File only in node:buffer; newer releases also as a global.
import { File } from 'node:buffer';
import { createBridge, createEvents, eventStep } from '../../frontend/dist/bridge.js';
import { sendSequentially, createDebouncer } from '../../frontend/dist/rules.js';

// A small real server standing in for the bridge's HTTP side.
let server;
let base;
const seen = [];

function answer(res, status, body, type = 'application/json') {
  res.writeHead(status, { 'Content-Type': type });
  res.end(body);
}

before(async () => {
  server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (c) => { body += c; });
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      seen.push({
        method: req.method, path: url.pathname, query: url.searchParams, type: req.headers['content-type'], body,
        session: req.headers['x-tandemoor-session'],
      });
      switch (url.pathname) {
        case '/_/call/Echo': return answer(res, 200, body);
        case '/_/call/Nothing': return answer(res, 200, '');
        case '/_/call/Null': return answer(res, 200, 'null');
        case '/_/call/Refused': return answer(res, 400, JSON.stringify({ error: 'no active connection to "bob"' }));
        case '/_/call/Crashed': return answer(res, 500, 'boom', 'text/plain');
        case '/_/call/Garbled': return answer(res, 200, '{not json');
        case '/_/events/ticket': return answer(res, 200, JSON.stringify({ ticket: 't-1' }));
        case '/_/upload':
          if (url.searchParams.get('name') === 'deny.txt') return answer(res, 403, JSON.stringify({ error: 'forbidden' }));
          return answer(res, 200, JSON.stringify({ path: `/staged/${url.searchParams.get('name')}`, got: body }));
        default: return answer(res, 404, JSON.stringify({ error: 'unknown operation' }));
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
});

after(() => new Promise((resolve) => {
  server.close(resolve);
  server.closeAllConnections();
}));

test('App calls post their arguments as a JSON array', async () => {
  const { App } = createBridge(base);
  const got = await App.Echo('bob', 200, { k: ['v'] }, true);
  assert.deepEqual(got, ['bob', 200, { k: ['v'] }, true]);
  const req = seen.at(-1);
  assert.equal(req.method, 'POST');
  assert.equal(req.type, 'application/json');
  assert.equal(await App.Echo().then(() => seen.at(-1).body), '[]');
});

test('App call answers', async (t) => {
  const { App } = createBridge(base);
  const cases = [
    ['empty body is null', () => App.Nothing(), null],
    ['JSON null', () => App.Null(), null],
  ];
  for (const [name, call, want] of cases) {
    await t.test(name, async () => assert.equal(await call(), want));
  }
});

test('App call failures carry the error text', async (t) => {
  const { App } = createBridge(base);
  const cases = [
    ['error object', () => App.Refused(), 'no active connection to "bob"'],
    ['plain text body', () => App.Crashed(), 'boom'],
    ['unknown operation', () => App.NoSuchThing(), 'unknown operation'],
    ['unreadable answer', () => App.Garbled(), 'bad answer from Garbled'],
  ];
  for (const [name, call, message] of cases) {
    await t.test(name, () => assert.rejects(call(), (e) => e instanceof Error && e.message === message));
  }
});

test('App is not a thenable', async () => {
  const { App } = createBridge(base);
  assert.equal(App.then, undefined);
  assert.equal(await App, App);
});

test('upload stages the file under its escaped name', async () => {
  const { upload } = createBridge(base);
  const name = 'a b&c?ü.txt';
  const path = await upload(new File(['file body'], name));
  assert.equal(path, `/staged/${name}`);
  const req = seen.at(-1);
  assert.equal(req.query.get('name'), name);
  assert.equal(req.body, 'file body');
  await assert.rejects(upload(new File(['x'], 'deny.txt')), { message: 'forbidden' });
});

test('the session secret goes with every call, upload and ticket; the capability with every catch address', async () => {
  const { App, upload, eventTicket, catchAddress } = createBridge(base, () => ({ session: 's3cret', catch: 'c&p' }));
  await App.Echo('x');
  assert.equal(seen.at(-1).session, 's3cret');
  await upload(new File(['b'], 'b.txt'));
  assert.equal(seen.at(-1).session, 's3cret');
  assert.equal(await eventTicket(), 't-1');
  assert.equal(seen.at(-1).method, 'POST');
  assert.equal(seen.at(-1).session, 's3cret');
  assert.equal(catchAddress('a b/c'), `${base}/catch/a%20b%2Fc?cap=c%26p`);

  // Without stored credentials (a page opened without the launch address)
  // nothing is made up.
  const bare = createBridge(base, () => null);
  await bare.App.Echo('y');
  assert.equal(seen.at(-1).session, undefined);
  assert.equal(bare.catchAddress('a'), `${base}/catch/a`);
});

// A stand-in for the browser's EventSource: the test opens, feeds and
// breaks each source by hand.
class FakeSource {
  static made = [];
  static CLOSED = 2;
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.listeners = new Map();
    FakeSource.made.push(this);
  }
  addEventListener(name, fn) {
    if (!this.listeners.has(name)) this.listeners.set(name, []);
    this.listeners.get(name).push(fn);
  }
  fire(name, ev = {}) {
    for (const fn of this.listeners.get(name) || []) fn(ev);
  }
  close() {
    this.readyState = FakeSource.CLOSED;
  }
}

const until = async (ok) => {
  for (let i = 0; i < 200 && !ok(); i++) await new Promise((r) => setTimeout(r, 5));
  assert.ok(ok());
};

test('each event stream opens with a ticket of its own, and a broken one is made anew from where it was', async () => {
  const saved = globalThis.EventSource;
  globalThis.EventSource = FakeSource;
  FakeSource.made = [];
  try {
    let n = 0;
    const events = createEvents('/_/events', 1, async () => `t${++n}`);
    const got = [];
    events.onEvent('message-new', (v) => got.push(v));
    events.onEvent('presence', () => {});
    await until(() => FakeSource.made.length === 1);
    const first = FakeSource.made[0];
    assert.equal(first.url, '/_/events?ticket=t1');
    first.fire('message-new', { lastEventId: '7', data: '{"text":"hi"}' });
    assert.deepEqual(got, [{ text: 'hi' }]);

    // The browser would retry the same address, whose ticket is spent.
    first.fire('error');
    assert.equal(first.readyState, FakeSource.CLOSED);
    await until(() => FakeSource.made.length === 2);
    assert.equal(FakeSource.made[1].url, '/_/events?last=7&ticket=t2');
    FakeSource.made[1].fire('message-new', { lastEventId: '8', data: '{"text":"again"}' });
    assert.deepEqual(got, [{ text: 'hi' }, { text: 'again' }]);
    // One source for all names, however many subscribed.
    assert.equal(FakeSource.made.length, 2);
  } finally {
    globalThis.EventSource = saved;
  }
});

test('an event stream whose ticket cannot be had tries again', async () => {
  const saved = globalThis.EventSource;
  globalThis.EventSource = FakeSource;
  FakeSource.made = [];
  try {
    let asked = 0;
    const events = createEvents('/_/events', 1, async () => {
      asked++;
      if (asked < 3) throw new Error('forbidden');
      return 'late';
    });
    events.onEvent('x', () => {});
    await until(() => FakeSource.made.length === 1);
    assert.equal(asked, 3);
    assert.equal(FakeSource.made[0].url, '/_/events?ticket=late');
  } finally {
    globalThis.EventSource = saved;
  }
});

test('sendSequentially sends one after the other and goes on after a failure', async () => {
  const log = [];
  const errors = [];
  await sendSequentially(
    ['first', 'second', 'third'],
    async (item) => {
      log.push(`start ${item}`);
      await new Promise((r) => setTimeout(r, 5));
      log.push(`end ${item}`);
      if (item === 'first') throw new Error('disk full');
    },
    (item, e) => errors.push(`${item}: ${e.message}`),
  );
  assert.deepEqual(log, ['start first', 'end first', 'start second', 'end second', 'start third', 'end third']);
  assert.deepEqual(errors, ['first: disk full']);
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

test('createDebouncer', async (t) => {
  await t.test('fires once after the last touch', async () => {
    const fired = [];
    const d = createDebouncer(30, (k) => fired.push(k));
    d.touch('a');
    await sleep(10);
    d.touch('a');
    await sleep(10);
    d.touch('a');
    assert.equal(d.pending(), 'a');
    await sleep(80);
    assert.deepEqual(fired, ['a']);
    assert.equal(d.pending(), null);
  });
  await t.test('the last touch names the key', async () => {
    const fired = [];
    const d = createDebouncer(20, (k) => fired.push(k));
    d.touch('a');
    d.touch('b');
    await sleep(60);
    assert.deepEqual(fired, ['b']);
  });
  await t.test('flush fires at once and only once', async () => {
    const fired = [];
    const d = createDebouncer(20, (k) => fired.push(k));
    d.touch('booth-1');
    d.flush();
    assert.deepEqual(fired, ['booth-1']);
    d.flush();
    await sleep(60);
    assert.deepEqual(fired, ['booth-1']);
  });
  await t.test('cancel drops the pending call; a later touch starts afresh', async () => {
    const fired = [];
    const d = createDebouncer(20, (k) => fired.push(k));
    d.touch('booth-1');
    d.cancel();
    assert.equal(d.pending(), null);
    d.flush();
    await sleep(60);
    assert.deepEqual(fired, []);
    d.touch('booth-2');
    await sleep(60);
    assert.deepEqual(fired, ['booth-2']);
  });
});

test('event sequence numbers: in order, missed, or already seen', async (t) => {
  const cases = [
    ['the first event of a page', null, 7, 'next'],
    ['the next one', 7, 8, 'next'],
    ['one missed', 7, 9, 'gap'],
    ['many missed', 7, 4000, 'gap'],
    ['a replay of the last one', 7, 7, 'old'],
    ['a replay of an older one', 7, 3, 'old'],
    ['no number (the bridge never sends one)', 7, NaN, 'next'],
    ['zero', 7, 0, 'next'],
  ];
  for (const [name, last, id, want] of cases) {
    await t.test(name, () => assert.equal(eventStep(last, id), want));
  }
});
