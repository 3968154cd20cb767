// The page's only road to the application: calls (`App.<Operation>(...)`,
// `upload(file)`), the stream of UI events (`onEvent(name, fn)`) and the
// addresses of caught files (`catchAddress(id)`).
// createBridge and createEvents make fresh ones (the tests aim them at their
// own servers); the page itself uses the one pair made at the end.
//
// The bridge's cookie reaches every port of its address, so it only opens
// the page's files. The launch address's answer left two more secrets in
// this origin's storage: the session, sent with every call, upload and
// ticket request, and the catch capability, added to every catch address.

const CREDENTIALS_KEY = 'tandemoor-session';
const SESSION_HEADER = 'X-Tandemoor-Session';

// What the launch address's answer stored: { session, catch }, or null
// where there is none (a page opened without it, or outside a browser).
export function storedCredentials() {
  try {
    const c = JSON.parse(globalThis.localStorage?.getItem(CREDENTIALS_KEY) ?? 'null');
    return c && typeof c.session === 'string' && typeof c.catch === 'string' ? c : null;
  } catch {
    return null;
  }
}

async function readError(res) {
  const text = await res.text().catch(() => '');
  try {
    const body = JSON.parse(text);
    if (body && typeof body.error === 'string') return body.error;
  } catch { /* not JSON */ }
  return text || `HTTP ${res.status}`;
}

// createBridge returns `App`, a proxy whose every property is an operation:
// `App.Connect("bob")` posts ["bob"] to <base>/_/call/Connect and resolves with
// the JSON answer, or rejects with an Error carrying the application's error
// text. `upload(file)` stages a browser file and resolves with its local path.
// `eventTicket()` buys a ticket that opens one event stream. `credentials`
// answers the session's secrets as they are now.
export function createBridge(base = '', credentials = storedCredentials) {
  function headers(extra = {}) {
    const c = credentials();
    return c ? { ...extra, [SESSION_HEADER]: c.session } : extra;
  }

  async function call(op, args) {
    const res = await fetch(`${base}/_/call/${encodeURIComponent(op)}`, {
      method: 'POST',
      credentials: 'include',
      headers: headers({ 'Content-Type': 'application/json' }),
      body: JSON.stringify(args),
    });
    if (!res.ok) throw new Error(await readError(res));
    const text = await res.text();
    if (text === '') return null;
    try {
      return JSON.parse(text);
    } catch {
      throw new Error(`bad answer from ${op}`);
    }
  }

  async function upload(file, name = file.name) {
    const res = await fetch(`${base}/_/upload?name=${encodeURIComponent(name)}`, {
      method: 'POST',
      credentials: 'include',
      headers: headers(),
      body: file,
    });
    if (!res.ok) throw new Error(await readError(res));
    const body = await res.json().catch(() => null);
    if (!body || typeof body.path !== 'string' || body.path === '') throw new Error('upload: no path in answer');
    return body.path;
  }

  async function eventTicket() {
    const res = await fetch(`${base}/_/events/ticket`, { method: 'POST', credentials: 'include', headers: headers() });
    if (!res.ok) throw new Error(await readError(res));
    const body = await res.json().catch(() => null);
    if (!body || typeof body.ticket !== 'string') throw new Error('events: no ticket in answer');
    return body.ticket;
  }

  // The address of a sling's file for a player, a preview or a link.
  function catchAddress(id) {
    const c = credentials();
    const at = `${base}/catch/${encodeURIComponent(id)}`;
    return c ? `${at}?cap=${encodeURIComponent(c.catch)}` : at;
  }

  const App = new Proxy(Object.create(null), {
    get(_target, prop) {
      // Never look like a thenable, so that `await App` is harmless.
      if (typeof prop !== 'string' || prop === 'then') return undefined;
      return (...args) => call(prop, args);
    },
  });
  return { App, call, upload, eventTicket, catchAddress };
}

// eventStep says what an event's sequence number means after the last one
// seen: "next" (in order, or the first), "gap" (events were missed between
// them) or "old" (already seen: a replay overlapping what arrived).
export function eventStep(lastId, id) {
  if (!Number.isSafeInteger(id) || id <= 0) return 'next';
  if (lastId === null) return 'next';
  if (id <= lastId) return 'old';
  return id === lastId + 1 ? 'next' : 'gap';
}

// createEvents subscribes to the application's UI events (server-sent events).
// One EventSource serves all names; it is created on the first subscription and
// made anew after every error. `onOpen` handlers run each time the stream opens.
// Every event carries a sequence number; when the bridge says "resync" (it
// dropped events for this page) or the numbers skip, `onResync` handlers run
// so that the page reloads what it shows. `ticket`, when given, answers a
// ticket for each new stream (an EventSource cannot send the session header).
export function createEvents(url = '/_/events', retryMs = 2000, ticket = null) {
  const handlers = new Map();
  const openHandlers = [];
  const resyncHandlers = [];
  let es = null;
  let pending = false; // a source is on its way (a ticket or a retry awaited)
  let lastId = null;

  function resync() {
    for (const fn of resyncHandlers) {
      try {
        Promise.resolve(fn()).catch((e) => console.error('resync', e));
      } catch (e) {
        console.error('resync', e);
      }
    }
  }

  // Answers whether the event is to be handled; notes its number.
  function sequence(ev) {
    const id = ev.lastEventId === '' ? NaN : Number(ev.lastEventId);
    const step = eventStep(lastId, id);
    if (step === 'old') return false;
    if (Number.isSafeInteger(id) && id > 0) lastId = id;
    if (step === 'gap') resync();
    return true;
  }

  function dispatch(name, data) {
    let value;
    try {
      value = data === undefined || data === '' ? null : JSON.parse(data);
    } catch (e) {
      console.error('event', name, 'bad data', e);
      return;
    }
    for (const fn of handlers.get(name) || []) {
      try {
        Promise.resolve(fn(value)).catch((e) => console.error('event', name, e));
      } catch (e) {
        console.error('event', name, e);
      }
    }
  }

  function listen(source, name) {
    source.addEventListener(name, (ev) => {
      if (sequence(ev)) dispatch(name, ev.data);
    });
  }

  function query() {
    // A new source has no Last-Event-ID of its own: name the last event seen
    // so that the bridge sends what was missed, or "resync".
    const q = [];
    if (lastId !== null) q.push(`last=${lastId}`);
    return q;
  }

  function retry() {
    es = null;
    pending = true;
    setTimeout(() => {
      pending = false;
      connect();
    }, retryMs);
  }

  async function connect() {
    let pass = null;
    if (ticket) {
      pending = true;
      try {
        pass = await ticket();
      } catch {
        // The bridge is gone or busy: like the browser's own retries, quietly.
        retry();
        return;
      }
      pending = false;
    }
    const q = query();
    if (pass !== null) q.push(`ticket=${encodeURIComponent(pass)}`);
    const at = q.length === 0 ? url : `${url}${url.includes('?') ? '&' : '?'}${q.join('&')}`;
    const source = new EventSource(at, { withCredentials: true });
    es = source;
    for (const name of handlers.keys()) listen(source, name);
    source.addEventListener('resync', () => {
      // What follows is newer than anything the reload misses: count afresh.
      lastId = null;
      resync();
    });
    source.addEventListener('open', () => {
      for (const fn of openHandlers) {
        try { fn(); } catch (e) { console.error('events open', e); }
      }
    });
    source.addEventListener('error', () => {
      if (es !== source) return;
      // The browser would try again with the same address, whose ticket is
      // spent: a new source is made instead, with a ticket of its own.
      if (ticket || source.readyState === EventSource.CLOSED) {
        source.close();
        retry();
      }
    });
  }

  function onEvent(name, fn) {
    if (!handlers.has(name)) {
      handlers.set(name, []);
      if (es) listen(es, name);
    }
    handlers.get(name).push(fn);
    if (!es && !pending) connect();
  }

  function onOpen(fn) {
    openHandlers.push(fn);
  }

  function onResync(fn) {
    resyncHandlers.push(fn);
  }

  return { onEvent, onOpen, onResync };
}

// The page's own bridge and event stream. Nothing is fetched or opened on
// import: the stream opens with the first subscription.
const bridge = createBridge();
export const App = bridge.App;
export const upload = bridge.upload;
export const catchAddress = bridge.catchAddress;
const events = createEvents('/_/events', 2000, bridge.eventTicket);
export const onEvent = events.onEvent;
export const onOpen = events.onOpen;
export const onResync = events.onResync;
