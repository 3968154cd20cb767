// The page's only road to the application: calls (`App.<Operation>(...)`,
// `upload(file)`) and the stream of UI events (`onEvent(name, fn)`).
// createBridge and createEvents make fresh ones (the tests aim them at their
// own servers); the page itself uses the one pair made at the end.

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
export function createBridge(base = '') {
  async function call(op, args) {
    const res = await fetch(`${base}/_/call/${encodeURIComponent(op)}`, {
      method: 'POST',
      credentials: 'include',
      headers: { 'Content-Type': 'application/json' },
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
      body: file,
    });
    if (!res.ok) throw new Error(await readError(res));
    const body = await res.json().catch(() => null);
    if (!body || typeof body.path !== 'string' || body.path === '') throw new Error('upload: no path in answer');
    return body.path;
  }

  const App = new Proxy(Object.create(null), {
    get(_target, prop) {
      // Never look like a thenable, so that `await App` is harmless.
      if (typeof prop !== 'string' || prop === 'then') return undefined;
      return (...args) => call(prop, args);
    },
  });
  return { App, call, upload };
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
// replaced after a fatal error. `onOpen` handlers run each time the stream opens.
// Every event carries a sequence number; when the bridge says "resync" (it
// dropped events for this page) or the numbers skip, `onResync` handlers run
// so that the page reloads what it shows.
export function createEvents(url = '/_/events', retryMs = 2000) {
  const handlers = new Map();
  const openHandlers = [];
  const resyncHandlers = [];
  let es = null;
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

  function connect() {
    // A new source has no Last-Event-ID of its own: name the last event seen
    // so that the bridge sends what was missed, or "resync".
    const at = lastId === null ? url : `${url}${url.includes('?') ? '&' : '?'}last=${lastId}`;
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
      // The browser retries by itself while the state is CONNECTING; a closed
      // source (for example after an error status) must be made again.
      if (source.readyState === EventSource.CLOSED && es === source) {
        es = null;
        setTimeout(connect, retryMs);
      }
    });
  }

  function onEvent(name, fn) {
    if (!handlers.has(name)) {
      handlers.set(name, []);
      if (es) listen(es, name);
    }
    handlers.get(name).push(fn);
    if (!es) connect();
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
const events = createEvents();
export const onEvent = events.onEvent;
export const onOpen = events.onOpen;
export const onResync = events.onResync;
