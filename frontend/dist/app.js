// Tandemoor page script.
//
// The page reaches the application only through the small bridge below
// (`App.<Operation>(...)` and `onEvent(name, fn)`). Everything else is the
// client state, the views and their handlers. The pure helpers are exported so
// that they can be tested without a browser; the boot code runs only where a
// document exists.

// ---------------------------------------------------------------------------
// Constants

export const QUICK_REACTIONS = ['\u{1F44D}', '\u2764\uFE0F', '\u{1F602}', '\u{1F389}', '\u{1F525}', '\u{1F64F}'];

export const HISTORY_LIMIT = 200;
export const NOTEPAD_DEBOUNCE_MS = 500;
export const SHOWTIME_STATE_INTERVAL_MS = 2000;
export const SHOWTIME_SYNC_THRESHOLD_SEC = 1.0;
export const TEXT_PREVIEW_LIMIT = 8192;
export const PDF_PREVIEW_HEIGHT = 420;
export const DROP_HOVER_LINGER_MS = 800;
export const PEERS_REFRESH_MS = 15000;
export const BOOTHS_REFRESH_MS = 30000;
export const SEARCH_DELAY_MS = 200;
export const SEARCH_LIMIT = 30;
export const SEARCH_MIN_CHARS = 2;
export const PRESENCE_EVAL_MS = 30000;
export const IDLE_AFTER_MS = 5 * 60 * 1000;
export const AWAY_AFTER_MS = 15 * 60 * 1000;
export const TOAST_DEFAULT_MS = 2500;
export const TOAST_INFO_MS = 3000;
export const TOAST_STATUS_MS = 4000;
export const JUMP_HIGHLIGHT_MS = 1500;
export const COPIED_MS = 1600;
export const CONFETTI_PIECES = 60;
export const CONFETTI_LIFE_MS = 2200;
export const CONFETTI_COLORS = ['#c9a7ff', '#4ade80', '#ffd166', '#ef4444', '#5bc0eb'];

// Headscale pre-authentication keys look like "hskey-auth-...". The page only
// checks the key family (up to and including the first hyphen).
export const KEY_SHOWN_PREFIX = 'hskey-auth-';
export const KEY_FAMILY_PREFIX = KEY_SHOWN_PREFIX.slice(0, KEY_SHOWN_PREFIX.indexOf('-') + 1);

export const BURN_PHRASE = 'burn everything';
export const NO_NATIVE_DIALOG = 'no native file dialog in browser mode';

export const TEXT_EXTENSIONS = new Set([
  'md', 'txt', 'log', 'csv', 'json', 'js', 'ts', 'html', 'htm', 'css', 'go', 'py', 'rb', 'rs',
  'java', 'c', 'cpp', 'h', 'hpp', 'yaml', 'yml', 'toml', 'ini', 'conf', 'sh', 'bat', 'ps1',
]);

export const TOUR_STEPS = [
  {
    icon: '\u{1F3AA}',
    title: 'Welcome to Tandemoor',
    body: 'A small private place for you and the people you care about. Built on a tailnet you own — no central server holds your messages.',
  },
  {
    icon: '\u{1FA81}',
    title: 'Sling a file',
    body: "Drag any file onto a peer's chat to send it. There's no size cap. Files land in the other person's Catch folder, right next to their copy of the app.",
  },
  {
    icon: '\u{1F4E5}',
    title: 'Catch',
    body: "Caught files render inline when they can — images, video, audio, PDFs, code. Click 'open' to hand them off to your default app.",
  },
  {
    icon: '\u{1F3AA}',
    title: 'Booths',
    body: 'A Booth is a named group room. Anyone in a Booth can post, drop files, take notes together, or fire up a Watch Party. The + next to BOOTHS makes a new one.',
  },
];

const PLACEHOLDER_LIVE = 'type a message - **markdown** works...';
const PLACEHOLDER_OFFLINE = 'connect to this peer first (or wait for them to come online)';

// ---------------------------------------------------------------------------
// Bridge to the application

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

const bridge = createBridge();
export const App = bridge.App;
const events = createEvents();
export const onEvent = events.onEvent;

// ---------------------------------------------------------------------------
// Pure helpers

export function escapeHtml(s) {
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;');
}

// renderMarkdown turns message text into markup: everything is escaped first,
// then a small markdown subset is applied to the escaped text.
export function renderMarkdown(text) {
  let s = escapeHtml(text ?? '');
  s = s.replace(/```\n?([\s\S]*?)\n?```/g, '<pre><code>$1</code></pre>');
  s = s.replace(/`([^`\n]+)`/g, '<code>$1</code>');
  s = s.replace(/\*\*([^*\n]+)\*\*/g, '<strong>$1</strong>');
  s = s.replace(/\*([^*\n]+)\*/g, '<em>$1</em>');
  s = s.replace(/(^|[^_])_([^_\n]+)_(?![A-Za-z0-9_])/g, '$1<em>$2</em>');
  s = s.replace(
    /\[([^\]\n]+)\]\((https?:\/\/[^)\s]+)\)/g,
    '<a href="$2" target="_blank" rel="noopener noreferrer">$1</a>',
  );
  return s
    .split(/(<pre><code>[\s\S]*?<\/code><\/pre>)/)
    .map((part, i) => (i % 2 === 1 ? part : part.replace(/\n/g, '<br>')))
    .join('');
}

const TIMESTAMP_RE = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,9}))?(?:Z|([+-])(\d{2}):(\d{2}))$/;

function daysInMonth(year, month) {
  const leap = (year % 4 === 0 && year % 100 !== 0) || year % 400 === 0;
  return [31, leap ? 29 : 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][month - 1];
}

// parseTimestamp reads timestamp text (RFC 3339, up to nine fraction digits).
// It answers { sec, nsec } since the Unix epoch, or null when the text does not parse.
export function parseTimestamp(text) {
  const m = TIMESTAMP_RE.exec(typeof text === 'string' ? text : '');
  if (!m) return null;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number);
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return null;
  if (hour > 23 || minute > 59 || second > 59) return null;
  let offset = 0;
  if (m[8]) {
    const oh = Number(m[9]);
    const om = Number(m[10]);
    if (oh > 23 || om > 59) return null;
    offset = (oh * 60 + om) * 60 * (m[8] === '-' ? -1 : 1);
  }
  const d = new Date(0);
  d.setUTCFullYear(year, month - 1, day);
  d.setUTCHours(hour, minute, second, 0);
  return { sec: d.getTime() / 1000 - offset, nsec: m[7] ? Number(m[7].padEnd(9, '0')) : 0 };
}

function compareInstants(a, b) {
  return a.sec - b.sec || a.nsec - b.nsec;
}

// shortTime gives the local time of day (hours and minutes, two digits each)
// of a timestamp text, or "" when it does not parse.
export function shortTime(text, locale = undefined, timeZone = undefined) {
  const t = parseTimestamp(text);
  if (!t) return '';
  const opts = { hour: '2-digit', minute: '2-digit' };
  if (timeZone) opts.timeZone = timeZone;
  try {
    return new Date(t.sec * 1000 + Math.floor(t.nsec / 1e6)).toLocaleTimeString(locale, opts);
  } catch {
    return '';
  }
}

export function formatBytes(n) {
  const v = Number(n) || 0;
  if (v < 1024) return `${v} B`;
  if (v < 1024 ** 2) return `${(v / 1024).toFixed(1)} KB`;
  if (v < 1024 ** 3) return `${(v / 1024 ** 2).toFixed(1)} MB`;
  return `${(v / 1024 ** 3).toFixed(2)} GB`;
}

function isHighSurrogateAt(s, i) {
  const c = s.charCodeAt(i);
  return c >= 0xd800 && c <= 0xdbff && i + 1 < s.length && (s.charCodeAt(i + 1) & 0xfc00) === 0xdc00;
}

// countChars counts characters (code points), not UTF-16 units.
export function countChars(s) {
  let n = 0;
  for (let i = 0; i < s.length; i += isHighSurrogateAt(s, i) ? 2 : 1) n++;
  return n;
}

// cutChars keeps the first n characters of s without splitting a surrogate pair.
export function cutChars(s, n) {
  const str = String(s ?? '');
  let i = 0;
  for (let k = 0; i < str.length && k < n; k++) i += isHighSurrogateAt(str, i) ? 2 : 1;
  return str.slice(0, i);
}

export function collapseSpace(s) {
  return String(s ?? '').replace(/\s+/g, ' ');
}

export function fileExtension(name) {
  if (typeof name !== 'string' || name === '') return '';
  const i = name.lastIndexOf('.');
  return (i < 0 ? name : name.slice(i + 1)).toLowerCase();
}

export function isTextFileName(name) {
  const ext = fileExtension(name);
  return ext !== '' && TEXT_EXTENSIONS.has(ext);
}

// normalizeMime reads a media type as announced by the sender, who may pad
// it with white space, write it in capitals or add parameters: what counts is
// the type alone, trimmed and in lower case (" Text/HTML; charset=x" is
// "text/html"). Every choice made from an announced type goes through here.
export function normalizeMime(mime) {
  return String(mime ?? '').split(';')[0].trim().toLowerCase();
}

// previewKind says how a received, completed file is previewed: "image",
// "video", "audio", "pdf", "text" or "" (no preview).
export function previewKind(mime, filename) {
  const m = normalizeMime(mime);
  if (m.startsWith('image/')) return 'image';
  if (m.startsWith('video/')) return 'video';
  if (m.startsWith('audio/')) return 'audio';
  if (m === 'application/pdf') return 'pdf';
  if (m.startsWith('text/') || isTextFileName(filename)) return 'text';
  return '';
}

export function slingPreviewKind(rec) {
  if (!rec || rec.direction !== 'in' || rec.status !== 'complete' || !rec.catchUrl) return '';
  return previewKind(rec.mime, rec.filename);
}

export function isMediaMime(mime) {
  const m = normalizeMime(mime);
  return m.startsWith('video/') || m.startsWith('audio/');
}

// slingProgress answers the fill of a sling card's progress bar in whole
// percent, or null when the card shows no bar.
export function slingProgress(rec) {
  const known = typeof rec.bytes === 'number';
  if (!(rec.status === 'started' || (rec.status !== 'complete' && known))) return null;
  const size = Number(rec.size) || 0;
  if (!known || size <= 0) return 0;
  return Math.max(0, Math.min(100, Math.round((rec.bytes / size) * 100)));
}

export function slingStatusText(rec) {
  const out = rec.direction === 'out';
  switch (rec.status) {
    case 'started': return out ? 'sending...' : 'receiving...';
    case 'complete': return out ? 'sent' : 'caught';
    case 'failed': return 'failed';
    default: return '';
  }
}

// textPreview cuts a received text to the preview limit and gives the note
// shown under a cut preview ("" when the text is shown whole).
export function textPreview(text) {
  const n = countChars(text);
  if (n <= TEXT_PREVIEW_LIMIT) return { shown: text, note: '' };
  return {
    shown: cutChars(text, TEXT_PREVIEW_LIMIT),
    note: `(truncated; ${formatBytes(n)} total - click "open" for full file)`,
  };
}

// snippetSegments splits a search excerpt into plain and highlighted stretches.
// Only text between "<mark>" and "</mark>" is highlighted; nothing is markup.
export function snippetSegments(snippet) {
  const s = String(snippet ?? '');
  const out = [];
  const re = /<mark>([\s\S]*?)<\/mark>/g;
  let last = 0;
  let m;
  while ((m = re.exec(s)) !== null) {
    if (m.index > last) out.push({ text: s.slice(last, m.index), mark: false });
    if (m[1] !== '') out.push({ text: m[1], mark: true });
    last = re.lastIndex;
  }
  if (last < s.length) out.push({ text: s.slice(last), mark: false });
  return out;
}

// hitWhere is the location line of a search hit.
export function hitWhere(hit, booths, timeFn = shortTime) {
  let where;
  if (hit.boothId) {
    const booth = (booths || []).find((b) => b.id === hit.boothId);
    where = `Booth · ${booth ? booth.name : cutChars(hit.boothId, 8)}`;
  } else {
    where = `${hit.direction === 'out' ? 'to' : 'from'} ${hit.peer}`;
  }
  return `${where} · ${timeFn(hit.at)}`;
}

export function hitSnippetText(hit) {
  return hit.snippet ? hit.snippet : cutChars(hit.text ?? '', 120);
}

// hitSegments gives the stretches a search hit shows. Only the store's own
// excerpt carries highlight markers; a message's text shown in its place is
// plain text throughout, whatever it holds.
export function hitSegments(hit) {
  if (hit.snippet) return snippetSegments(hit.snippet);
  const text = hitSnippetText(hit);
  return text === '' ? [] : [{ text, mark: false }];
}

export function evaluatePresence(hidden, lastActivityMs, nowMs) {
  if (hidden) return 'away';
  const quiet = nowMs - lastActivityMs;
  if (quiet > AWAY_AFTER_MS) return 'away';
  if (quiet > IDLE_AFTER_MS) return 'idle';
  return 'active';
}

// showtimePosition says where the leader's player is at nowMs, going by the
// last state heard (stamped with receivedAt, the page's clock when it came):
// while the leader plays, its position has moved on since.
export function showtimePosition(st, nowMs) {
  const p = st.position;
  if (typeof p !== 'number' || !Number.isFinite(p)) return p;
  if (!st.playing || typeof st.receivedAt !== 'number') return p;
  return p + Math.max(0, nowMs - st.receivedAt) / 1000;
}

export function needsSeek(position, currentTime) {
  if (typeof position !== 'number' || !Number.isFinite(position)) return false;
  const current = Number.isFinite(currentTime) ? currentTime : 0;
  return Math.abs(position - current) > SHOWTIME_SYNC_THRESHOLD_SEC;
}

export function parseMembers(answer) {
  return String(answer ?? '')
    .split(',')
    .map((s) => s.trim())
    .filter((s) => s !== '');
}

// inviteKeyError answers the onboarding error for a trimmed key, or "".
export function inviteKeyError(key) {
  if (key.startsWith(KEY_FAMILY_PREFIX)) return '';
  return `Invite keys start with "${KEY_FAMILY_PREFIX}". Double-check what you pasted.`;
}

// chooseAutoPeer picks the conversation opened when the application becomes
// ready: the first connected peer, else the first online one, else the first.
export function chooseAutoPeer(peers) {
  if (!peers || peers.length === 0) return null;
  const p = peers.find((x) => x.connected) || peers.find((x) => x.tailnetOnline) || peers[0];
  return p.name;
}

export function peerDotClass(peer, presence) {
  if (peer.connected) return presence === 'idle' || presence === 'away' ? presence : 'connected';
  if (peer.tailnetOnline) return 'online';
  return 'offline';
}

export function peerMetaText(peer) {
  if (peer.connected) return 'live';
  if (peer.tailnetOnline) return 'online';
  return '';
}

export function chatStateLine(peer) {
  if (peer && peer.connected) return 'live';
  if (peer && peer.tailnetOnline) return 'online - not yet connected';
  return 'offline';
}

export function notepadMetaText(np, timeFn = shortTime) {
  if (!np || !np.lastEditor) return '(empty)';
  let s = `v${np.version ?? 0} by ${np.lastEditor}`;
  if (np.lastModified) s += ` - ${timeFn(np.lastModified)}`;
  return s;
}

export function replyChipText(parent) {
  return `↳ ${parent ? cutChars(collapseSpace(parent.text), 80) : '(message)'}`;
}

// applyReaction gives the reactions map after one "reaction" event. The map
// keeps its order; it has no prototype, so any emoji text is a plain key.
export function applyReaction(reactions, emoji, peer, action) {
  const out = Object.create(null);
  if (reactions && typeof reactions === 'object') {
    for (const k of Object.keys(reactions)) {
      if (Array.isArray(reactions[k])) out[k] = reactions[k].slice();
    }
  }
  if (action === 'remove') {
    if (Object.hasOwn(out, emoji)) {
      out[emoji] = out[emoji].filter((p) => p !== peer);
      if (out[emoji].length === 0) delete out[emoji];
    }
  } else {
    if (!Object.hasOwn(out, emoji)) out[emoji] = [];
    if (!out[emoji].includes(peer)) out[emoji].push(peer);
  }
  return out;
}

// sortTimeline orders timeline items ({ kind: "msg" | "sling", time, rec }) by
// the instant of their time text, earliest first; on equal instants messages
// come before sling cards, otherwise the list order holds. Items whose time
// does not parse (sling records without a start time) go last, in list order.
export function sortTimeline(items) {
  const keyed = items.map((item, index) => ({ item, index, t: parseTimestamp(item.time) }));
  keyed.sort((a, b) => {
    if (!a.t || !b.t) {
      if (a.t) return -1;
      if (b.t) return 1;
      return a.index - b.index;
    }
    const c = compareInstants(a.t, b.t);
    if (c !== 0) return c;
    if (a.item.kind !== b.item.kind) return a.item.kind === 'msg' ? -1 : 1;
    return a.index - b.index;
  });
  return keyed.map((k) => k.item);
}

// findMessage looks a message up for an event: in the booth's list when a
// booth id is given, else through every peer's list (first match).
export function findMessage(st, uuid, boothId) {
  if (!uuid) return null;
  if (boothId) {
    const rec = (st.msgsByBooth.get(boothId) || []).find((m) => m.uuid === uuid);
    return rec ? { rec, boothId } : null;
  }
  for (const [peer, list] of st.msgsByPeer) {
    const rec = list.find((m) => m.uuid === uuid);
    if (rec) return { rec, peer };
  }
  return null;
}

// mergeSling gives the record that a newer "sling" event makes of the one the
// page holds. The events of completion and failure carry no start time, and
// those of every failure and of an outgoing completion no media type: a field
// that the newer record leaves empty keeps its older value (the progress count
// too), so a card keeps its time and its preview. The catch address goes with
// the newer status alone.
export function mergeSling(old, rec) {
  const out = { ...(old || {}) };
  for (const [k, v] of Object.entries(rec || {})) {
    if (v !== '' && v !== undefined && v !== null) out[k] = v;
  }
  if (rec && rec.catchUrl) out.catchUrl = rec.catchUrl;
  else delete out.catchUrl;
  return out;
}

// mergeLoadedMessages joins a conversation's first load with the records that
// events put in the page's list for it. loaded is the load's answer (oldest
// first), collected the page's list, since its length when the load began. A
// record with a uuid that the answer holds takes the answer's place (events
// have kept it up to date); others collected during the load come after the
// answer. Records without a uuid collected before the load were stored then,
// so the answer has them already.
export function mergeLoadedMessages(loaded, collected, since) {
  const out = Array.isArray(loaded) ? loaded.filter((m) => m && typeof m === 'object') : [];
  const at = new Map();
  out.forEach((m, i) => { if (m.uuid) at.set(m.uuid, i); });
  (Array.isArray(collected) ? collected : []).forEach((m, i) => {
    if (!m) return;
    if (m.uuid && at.has(m.uuid)) {
      out[at.get(m.uuid)] = m;
    } else if (m.uuid || i >= since) {
      if (m.uuid) at.set(m.uuid, out.length);
      out.push(m);
    }
  });
  return out;
}

// mergeLoadedSlings joins a peer's loaded sling records with the ones events
// brought meanwhile, by id; an event's record is the newer one.
export function mergeLoadedSlings(loaded, collected) {
  const byId = new Map();
  for (const s of Array.isArray(loaded) ? loaded : []) if (s && s.id) byId.set(s.id, s);
  for (const [id, s] of collected instanceof Map ? collected : []) byId.set(id, mergeSling(byId.get(id), s));
  return byId;
}

// sendSequentially sends items one after the other; a failure is reported and
// the next item is still sent.
export async function sendSequentially(items, sendOne, onError) {
  for (const item of items) {
    try {
      await sendOne(item);
    } catch (e) {
      onError(item, e);
    }
  }
}

// createDebouncer runs fire(key) delayMs after the last touch(key). A pending
// run can be forced at once with flush(); pending() names its key.
export function createDebouncer(delayMs, fire) {
  let timer = null;
  let key = null;
  function run() {
    timer = null;
    const k = key;
    key = null;
    fire(k);
  }
  return {
    touch(k) {
      clearTimeout(timer);
      key = k;
      timer = setTimeout(run, delayMs);
    },
    pending() {
      return timer === null ? null : key;
    },
    flush() {
      if (timer === null) return;
      clearTimeout(timer);
      run();
    },
  };
}

export function errText(e) {
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

// ---------------------------------------------------------------------------
// Client state

export const state = {
  self: null,
  peers: [],
  booths: [],
  selection: null,
  unread: new Set(),
  unreadBooths: new Set(),
  msgsByPeer: new Map(),
  msgsByBooth: new Map(),
  slingsByPeer: new Map(),
  showtimeByBooth: new Map(),
  notepadByBooth: new Map(),
  peerStatus: new Map(),
  replyingTo: null,
  appState: 'initializing',
};

const loadedPeers = new Set();
const loadedBooths = new Set();
let bootStatusDone = false;

// ---------------------------------------------------------------------------
// DOM helpers

const $ = (id) => document.getElementById(id);

function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(label, className, title, onClick) {
  const b = el('button', className, label);
  b.type = 'button';
  if (title) b.title = title;
  b.addEventListener('click', onClick);
  return b;
}

function findItem(list, key, value) {
  for (const child of list.children) {
    if (child.dataset[key] === value) return child;
  }
  return null;
}

function isSelected(kind, key) {
  return !!state.selection && state.selection.kind === kind && state.selection.key === key;
}

function selectedList() {
  const sel = state.selection;
  if (!sel) return [];
  const map = sel.kind === 'booth' ? state.msgsByBooth : state.msgsByPeer;
  return map.get(sel.key) || [];
}

function findPeer(name) {
  return state.peers.find((p) => p.name === name) || null;
}

function findBooth(id) {
  return state.booths.find((b) => b.id === id) || null;
}

function selfName() {
  return state.self ? state.self.hostname || '' : '';
}

function scrollTimelineToEnd() {
  const list = $('messages');
  list.scrollTop = list.scrollHeight;
}

// ---------------------------------------------------------------------------
// Toasts

let toastTimer = null;

export function toast(text, ms = TOAST_DEFAULT_MS) {
  const t = $('toast');
  t.textContent = text;
  t.classList.remove('hidden');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.add('hidden'), ms);
}

function failed(action) {
  return (e) => toast(`${action}: ${errText(e)}`);
}

// ---------------------------------------------------------------------------
// Own identity, application state, onboarding

export function renderSelf() {
  const dot = $('selfDot');
  if (!state.self) {
    $('selfName').textContent = 'starting...';
    dot.className = 'dot offline';
    $('selfIp').textContent = '';
    return;
  }
  $('selfName').textContent = state.self.hostname || '-';
  dot.className = `dot ${state.self.online ? 'connected' : 'offline'}`;
  const ips = Array.isArray(state.self.ips) ? state.self.ips : [];
  $('selfIp').textContent = ips.length ? `- ${ips[0]}` : '';
}

export function updateForState() {
  const overlay = $('onboard-overlay');
  if (state.appState === 'needs-auth-key') {
    overlay.classList.remove('hidden');
    setTimeout(() => $('onboard-key').focus(), 50);
  } else {
    overlay.classList.add('hidden');
  }
}

function takeStatus(st) {
  state.appState = st && typeof st.state === 'string' ? st.state : '';
  state.self = st && st.self ? st.self : null;
  renderSelf();
  updateForState();
}

function toastStatusMessage(st) {
  if (state.appState !== 'needs-auth-key' && st && st.message) toast(st.message, TOAST_STATUS_MS);
}

async function onAppState(st) {
  takeStatus(st);
  if (state.appState === 'ready') {
    await refreshPeers();
    await refreshBooths();
    if (!state.selection) {
      const name = chooseAutoPeer(state.peers);
      if (name !== null) await selectPeer(name);
    }
  } else {
    toastStatusMessage(st);
  }
}

function bindOnboarding() {
  const input = $('onboard-key');
  const go = $('onboard-go');
  const error = $('onboard-error');
  async function submit() {
    const key = input.value.trim();
    error.classList.add('hidden');
    error.textContent = '';
    const problem = inviteKeyError(key);
    if (problem) {
      error.textContent = problem;
      error.classList.remove('hidden');
      return;
    }
    go.disabled = true;
    go.textContent = 'Connecting…';
    try {
      await App.SetAuthKey(key);
    } catch (e) {
      go.disabled = false;
      go.textContent = 'Join the tailnet';
      error.textContent = errText(e);
      error.classList.remove('hidden');
    }
  }
  go.addEventListener('click', submit);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      submit();
    }
  });
}

// ---------------------------------------------------------------------------
// The Floor

function floorRow(kind, key, unreadSet, dotClass, name, meta, onClick) {
  const li = el('li', kind === 'booth' ? 'peer booth' : 'peer');
  li.dataset[kind] = key;
  if (isSelected(kind, key)) li.classList.add('selected');
  if (unreadSet.has(key)) li.classList.add('unread');
  li.append(el('span', `dot ${dotClass}`), el('span', 'name', name), el('span', 'meta', meta));
  li.addEventListener('click', onClick);
  return li;
}

export function renderFloor() {
  $('floor-empty').classList.toggle('hidden', state.peers.length > 0);
  $('peers').replaceChildren(...state.peers.map((p) => floorRow(
    'peer', p.name, state.unread, peerDotClass(p, state.peerStatus.get(p.name)), p.name, peerMetaText(p),
    () => selectPeer(p.name),
  )));
  $('booths-empty').classList.toggle('hidden', state.booths.length > 0);
  $('booths').replaceChildren(...state.booths.map((b) => floorRow(
    'booth', b.id, state.unreadBooths, 'online', b.name, `${Array.isArray(b.members) ? b.members.length : 0}m`,
    () => selectBooth(b.id),
  )));
}

export async function refreshPeers() {
  try {
    const list = await App.ListPeers();
    state.peers = Array.isArray(list) ? list : [];
    renderFloor();
  } catch (e) {
    console.error('ListPeers', e);
  }
}

export async function refreshBooths() {
  try {
    const list = await App.ListBooths();
    state.booths = Array.isArray(list) ? list : [];
    renderFloor();
  } catch (e) {
    console.error('ListBooths', e);
  }
}

function upsertBooth(rec) {
  if (!rec || !rec.id) return;
  const i = state.booths.findIndex((b) => b.id === rec.id);
  if (i >= 0) state.booths[i] = rec;
  else state.booths.unshift(rec);
  renderFloor();
}

async function createBooth() {
  const name = window.prompt('Booth name?');
  if (name === null || name === '') return;
  const online = state.peers.filter((p) => p.tailnetOnline).map((p) => p.name);
  const listed = online.length ? online.join(', ') : '(no peers visible yet)';
  const answer = window.prompt(`Members (comma-separated peer names).\nOnline peers: ${listed}`, online.join(', '));
  if (answer === null) return;
  try {
    const id = await App.CreateBooth(name, parseMembers(answer));
    await refreshBooths();
    if (id) await selectBooth(id);
  } catch (e) {
    toast(`create booth: ${errText(e)}`);
  }
}

async function connectFromBox() {
  const input = $('connectInput');
  const name = input.value.trim();
  if (!name) return;
  try {
    await App.Connect(name);
  } catch (e) {
    toast(`connect: ${errText(e)}`);
    return;
  }
  input.value = '';
  toast(`connecting to ${name}...`);
  await refreshPeers();
  await selectPeer(name);
}

function bindFloor() {
  $('createBoothBtn').addEventListener('click', createBooth);
  $('connectBtn').addEventListener('click', connectFromBox);
  $('connectInput').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      connectFromBox();
    }
  });
}

// ---------------------------------------------------------------------------
// Selection and the conversation

async function loadList(call, fallback) {
  try {
    const v = await call();
    return v ?? fallback;
  } catch (e) {
    console.error(e);
    return fallback;
  }
}

export async function selectPeer(name) {
  state.selection = { kind: 'peer', key: name };
  state.unread.delete(name);
  renderFloor();
  if (!loadedPeers.has(name)) {
    loadedPeers.add(name);
    // Events go on drawing into this list while the load is on its way; the
    // answer is merged with them rather than put in their place.
    if (!state.msgsByPeer.has(name)) state.msgsByPeer.set(name, []);
    const since = state.msgsByPeer.get(name).length;
    renderChat();
    const [msgs, slings] = await Promise.all([
      loadList(() => App.ListMessages(name, HISTORY_LIMIT), []),
      loadList(() => App.ListSlings(name), []),
    ]);
    state.msgsByPeer.set(name, mergeLoadedMessages(msgs, state.msgsByPeer.get(name), since));
    state.slingsByPeer.set(name, mergeLoadedSlings(slings, state.slingsByPeer.get(name)));
  }
  renderChat();
  const p = findPeer(name);
  if (p && p.tailnetOnline && !p.connected) {
    App.Connect(name).catch(failed('connect'));
  }
}

export async function selectBooth(id) {
  state.selection = { kind: 'booth', key: id };
  state.unreadBooths.delete(id);
  renderFloor();
  if (!loadedBooths.has(id)) {
    loadedBooths.add(id);
    if (!state.msgsByBooth.has(id)) state.msgsByBooth.set(id, []);
    const since = state.msgsByBooth.get(id).length;
    renderChat();
    const msgs = await loadList(() => App.ListBoothMessages(id, HISTORY_LIMIT), []);
    state.msgsByBooth.set(id, mergeLoadedMessages(msgs, state.msgsByBooth.get(id), since));
  }
  renderChat();
}

function setComposer(enabled, placeholder) {
  const input = $('composerInput');
  input.disabled = !enabled;
  $('sendBtn').disabled = !enabled;
  $('attachBtn').disabled = !enabled;
  if (placeholder !== undefined) input.placeholder = placeholder;
}

function slingItems(peerName) {
  const map = state.slingsByPeer.get(peerName);
  if (!map) return [];
  return [...map.values()].map((rec) => ({ kind: 'sling', time: rec.startedAt || rec.at || '', rec }));
}

export function renderChat() {
  const list = $('messages');
  list.replaceChildren();
  renderPinnedBanner();
  const sel = state.selection;
  const title = $('chat-title');
  const stateLine = $('chat-state');
  if (!sel) {
    title.textContent = 'select a peer or booth on The Floor';
    stateLine.textContent = '';
    setComposer(false);
    return;
  }

  let items;
  let booth = null;
  if (sel.kind === 'peer') {
    $('notepad-panel').classList.add('hidden');
    title.textContent = sel.key;
    const p = findPeer(sel.key);
    stateLine.textContent = chatStateLine(p);
    const live = !!(p && p.connected);
    setComposer(live, live ? PLACEHOLDER_LIVE : PLACEHOLDER_OFFLINE);
    items = (state.msgsByPeer.get(sel.key) || []).map((rec) => ({ kind: 'msg', time: rec.at, rec }));
    items.push(...slingItems(sel.key));
  } else {
    booth = findBooth(sel.key);
    if (!booth) {
      title.textContent = '(missing booth)';
      $('notepad-panel').classList.add('hidden');
      return;
    }
    title.textContent = booth.name;
    const members = Array.isArray(booth.members) ? booth.members : [];
    stateLine.textContent = `members: ${members.join(', ')}`;
    setComposer(true, `post to ${booth.name} ...`);
    renderNotepadPanel(booth.id);
    items = (state.msgsByBooth.get(booth.id) || []).map((rec) => ({ kind: 'msg', time: rec.at, rec }));
    for (const m of new Set(members)) items.push(...slingItems(m));
  }

  for (const item of sortTimeline(items)) {
    if (item.kind === 'msg') renderMessage(item.rec, list);
    else renderSlingCard(item.rec, list);
  }
  if (booth) renderShowtimePanel(booth.id);
  scrollTimelineToEnd();
}

export function renderMessage(rec, list) {
  let li = rec.uuid ? findItem(list, 'msg', rec.uuid) : null;
  if (!li) {
    li = el('li');
    if (rec.uuid) li.dataset.msg = rec.uuid;
    list.append(li);
  }
  const dir = rec.direction === 'out' || rec.direction === 'info' ? rec.direction : 'in';
  const deleted = !!rec.deletedAt;
  li.className = `msg ${dir}${deleted ? ' deleted' : ''}`;
  li.replaceChildren();

  if (dir !== 'info') {
    const meta = el('div', 'meta', `${dir === 'out' ? 'me' : rec.peer} - ${shortTime(rec.at)}`);
    if (rec.editedAt && !deleted) meta.append(' ', el('span', 'edited-tag', '(edited)'));
    li.append(meta);
  }

  if (rec.parentUuid) {
    const parent = selectedList().find((m) => m.uuid === rec.parentUuid) || null;
    const chip = el('div', 'reply-chip', replyChipText(parent));
    if (parent) {
      chip.classList.add('linked');
      chip.addEventListener('click', (e) => {
        e.stopPropagation();
        jumpToMessage(parent.uuid);
      });
    }
    li.append(chip);
  }

  const body = el('div', 'body');
  if (deleted) body.textContent = '[deleted]';
  else body.innerHTML = renderMarkdown(rec.text); // escaped first, then the markdown subset
  li.append(body);

  const reactions = rec.reactions && typeof rec.reactions === 'object' ? rec.reactions : null;
  const emojis = reactions ? Object.keys(reactions).filter((k) => Array.isArray(reactions[k])) : [];
  if (emojis.length) {
    const row = el('div', 'msg-reactions');
    const me = selfName();
    for (const emoji of emojis) {
      const who = reactions[emoji];
      const b = button(`${emoji} ${who.length}`, 'msg-reaction', who.join(', '), (e) => {
        e.stopPropagation();
        toggleReaction(rec.uuid, emoji);
      });
      if (me && who.includes(me)) b.classList.add('mine');
      row.append(b);
    }
    li.append(row);
  }

  if (dir !== 'info' && !deleted && rec.uuid) {
    const bar = el('div', 'msg-toolbar');
    const act = (label, title, fn) => button(label, 'tool-btn', title, (e) => {
      e.stopPropagation();
      fn();
    });
    bar.append(
      act('☺', 'react', () => openReactionPicker(li, rec)),
      act('↩', 'reply', () => startReply(rec)),
      rec.pinned ? act('📌', 'unpin', () => togglePin(rec)) : act('📍', 'pin', () => togglePin(rec)),
    );
    if (dir === 'out') {
      bar.append(act('✎', 'edit', () => editMessage(rec)), act('🗑', 'delete', () => deleteMessage(rec)));
    }
    li.append(bar);
  }
  return li;
}

// ---------------------------------------------------------------------------
// Message actions

let pickerWatch = null;
const PICKER_GAP_PX = 6; // the style's space between a message and its picker

function closeReactionPicker() {
  for (const p of document.querySelectorAll('.reaction-picker')) p.remove();
  if (pickerWatch) {
    document.removeEventListener('click', pickerWatch, true);
    pickerWatch = null;
  }
}

function openReactionPicker(li, rec) {
  closeReactionPicker();
  const picker = el('div', 'reaction-picker');
  for (const emoji of QUICK_REACTIONS) {
    picker.append(button(emoji, 'picker-btn', '', (e) => {
      e.stopPropagation();
      closeReactionPicker();
      toggleReaction(rec.uuid, emoji);
    }));
  }
  li.append(picker);
  placeReactionPicker(picker, li);
  const watch = (e) => {
    if (picker.contains(e.target)) return;
    closeReactionPicker();
  };
  // Start watching only once the opening click is over.
  setTimeout(() => {
    if (!picker.isConnected) return;
    pickerWatch = watch;
    document.addEventListener('click', watch, true);
  }, 0);
}

// The picker floats above its message's right-hand end, unless that would
// put it outside the visible timeline: the top message's picker would sit
// under the conversation's header and panels, so it opens below the message;
// a short message on the left would push it under The Floor, so it starts
// at the message's left-hand end instead.
function placeReactionPicker(picker, li) {
  const list = $('messages').getBoundingClientRect();
  const room = li.getBoundingClientRect().top - list.top;
  const below = room < picker.offsetHeight + PICKER_GAP_PX;
  picker.classList.toggle('below', below);
  picker.classList.toggle('from-left', picker.getBoundingClientRect().left < list.left);
  if (below) picker.scrollIntoView({ block: 'nearest' });
}

function toggleReaction(uuid, emoji) {
  App.ToggleReaction(uuid, emoji).catch(failed('reaction'));
}

function togglePin(rec) {
  App.PinMessage(rec.uuid, !rec.pinned).catch(failed('pin'));
}

function editMessage(rec) {
  const answer = window.prompt('Edit message:', rec.text);
  if (answer === null || answer.trim() === '' || answer === rec.text) return;
  App.EditMessage(rec.uuid, answer).catch(failed('edit'));
}

function deleteMessage(rec) {
  if (!window.confirm('Delete this message? Other people will see [deleted].')) return;
  App.DeleteMessage(rec.uuid).catch(failed('delete'));
}

function startReply(rec) {
  state.replyingTo = { uuid: rec.uuid, text: rec.text, peer: rec.peer };
  const who = rec.direction === 'out' ? 'your message: ' : `${rec.peer}: `;
  $('reply-banner-text').textContent = who + cutChars(rec.text ?? '', 80);
  $('reply-banner').classList.add('active');
  $('composerInput').focus();
}

function cancelReply() {
  state.replyingTo = null;
  $('reply-banner').classList.remove('active');
  $('reply-banner-text').textContent = '';
}

export function jumpToMessage(uuid) {
  const item = findItem($('messages'), 'msg', uuid);
  if (!item) return;
  item.scrollIntoView({ behavior: 'smooth', block: 'center' });
  item.classList.add('highlight');
  setTimeout(() => item.classList.remove('highlight'), JUMP_HIGHLIGHT_MS);
}

function renderPinnedBanner() {
  const banner = $('pinned-banner');
  const pinned = state.selection ? selectedList().filter((m) => m.pinned && !m.deletedAt) : [];
  banner.replaceChildren();
  if (pinned.length === 0) {
    banner.classList.add('hidden');
    return;
  }
  for (const m of pinned) {
    const row = el('div', 'pin-row');
    row.append(
      el('span', 'icon', '📌'),
      el('span', 'preview', cutChars(collapseSpace(m.text), 100)),
      el('span', 'from', m.direction === 'out' ? 'me' : m.peer),
    );
    row.addEventListener('click', () => jumpToMessage(m.uuid));
    banner.append(row);
  }
  banner.classList.remove('hidden');
}

async function submitComposer(e) {
  e.preventDefault();
  const input = $('composerInput');
  const text = input.value;
  const sel = state.selection;
  if (text.trim() === '' || !sel) return;
  try {
    if (sel.kind === 'booth') {
      await App.SendBoothMessage(sel.key, text);
    } else if (state.replyingTo) {
      await App.SendReply(sel.key, text, state.replyingTo.uuid);
    } else {
      await App.SendMessage(sel.key, text);
    }
  } catch (err) {
    toast(`send: ${errText(err)}`);
    return;
  }
  // Whatever was typed while the send was on its way stays in the input.
  if (input.value === text) input.value = '';
  cancelReply();
}

function bindComposer() {
  $('composer').addEventListener('submit', submitComposer);
  $('reply-cancel').addEventListener('click', cancelReply);
  $('attachBtn').addEventListener('click', slingButton);
  $('sling-file').addEventListener('change', chosenFiles);
}

// ---------------------------------------------------------------------------
// Message events

export function appendMessage(rec) {
  if (!rec) return false;
  const booth = rec.boothId || '';
  const map = booth ? state.msgsByBooth : state.msgsByPeer;
  const key = booth || rec.peer;
  if (!map.has(key)) map.set(key, []);
  map.get(key).push(rec);
  const shown = isSelected(booth ? 'booth' : 'peer', key);
  if (shown) {
    renderMessage(rec, $('messages'));
    scrollTimelineToEnd();
  } else if (rec.direction === 'in') {
    (booth ? state.unreadBooths : state.unread).add(key);
    renderFloor();
  }
  return shown;
}

function onMessage(rec) {
  const shown = appendMessage(rec);
  if (rec && rec.direction === 'in' && !shown) maybeChime();
}

function foundIsShown(found) {
  return found.boothId ? isSelected('booth', found.boothId) : isSelected('peer', found.peer);
}

// changeFoundMessage applies an event to the message it names and redraws
// that message when its conversation is shown; it answers whether it was.
function changeFoundMessage(ev, change) {
  if (!ev) return false;
  const found = findMessage(state, ev.uuid, ev.boothId);
  if (!found) return false;
  change(found.rec);
  if (!foundIsShown(found)) return false;
  renderMessage(found.rec, $('messages'));
  return true;
}

function onReaction(ev) {
  changeFoundMessage(ev, (rec) => {
    rec.reactions = applyReaction(rec.reactions, ev.emoji, ev.peer, ev.action);
  });
}

function onMessageEdited(ev) {
  changeFoundMessage(ev, (rec) => {
    rec.text = ev.text;
    rec.editedAt = ev.editedAt;
  });
}

function onMessageDeleted(ev) {
  changeFoundMessage(ev, (rec) => {
    rec.deletedAt = ev.deletedAt;
  });
}

function onMessagePinned(ev) {
  const shown = changeFoundMessage(ev, (rec) => {
    rec.pinned = !!ev.pinned;
  });
  if (shown) renderPinnedBanner();
}

function onInfo(ev) {
  if (!ev) return;
  if (isSelected('peer', ev.peer)) {
    appendMessage({ peer: ev.peer, direction: 'info', text: ev.text, at: ev.at });
  } else {
    toast(`${ev.peer}: ${ev.text}`, TOAST_INFO_MS);
  }
}

async function onPeerStateChanged(ev) {
  await refreshPeers();
  renderChat();
  if (ev && ev.connected === true && ev.peer) {
    try {
      if (await App.IsPeerNew(ev.peer)) confettiBurst();
    } catch { /* no confetti */ }
  }
}

function onPeerStatus(ev) {
  if (!ev || !ev.peer) return;
  state.peerStatus.set(ev.peer, ev.status);
  renderFloor();
}

// ---------------------------------------------------------------------------
// Sling cards

function catchAddress(rec) {
  return `/catch/${encodeURIComponent(rec.id)}`;
}

// One card per transfer: a booth sling goes to every member under one id.
function findSlingCard(list, rec) {
  for (const child of list.children) {
    if (child.dataset.sling === rec.id && child.dataset.slingPeer === rec.peer) return child;
  }
  return null;
}

// Whether the selected booth shows the slings of `peer` (one of its members).
function boothShows(peer) {
  const sel = state.selection;
  if (!sel || sel.kind !== 'booth') return false;
  const members = findBooth(sel.key)?.members;
  return Array.isArray(members) && members.includes(peer);
}

export function renderSlingCard(rec, list) {
  let li = findSlingCard(list, rec);
  if (!li) {
    li = el('li');
    li.dataset.sling = rec.id;
    li.dataset.slingPeer = rec.peer;
    list.append(li);
  }
  const out = rec.direction === 'out';
  li.className = `sling ${out ? 'out' : 'in'} ${rec.status || ''}`.trim();
  li.replaceChildren();

  li.append(el('div', 'meta', `${out ? 'me' : rec.peer} - ${shortTime(rec.startedAt)}`));
  const fileRow = el('div', 'file-row');
  fileRow.append(el('span', 'icon', '📎'), el('span', 'fname', rec.filename ?? ''), el('span', 'size', formatBytes(rec.size)));
  li.append(fileRow);

  const pct = slingProgress(rec);
  if (pct !== null) {
    const bar = el('div', 'progress');
    const fill = el('div', 'fill');
    fill.style.width = `${pct}%`;
    bar.append(fill);
    li.append(bar);
  }
  li.append(el('div', 'status', slingStatusText(rec)));

  const textBlock = renderSlingPreview(rec, li);

  const actions = el('div', 'actions');
  if (rec.status === 'complete' && !out) {
    actions.append(button('open', 'sling-btn', '', () => {
      App.OpenSlingExternally(rec.id).catch(failed('open'));
    }));
  }
  // Showtime plays the catch address, which serves received files only.
  const sel = state.selection;
  if (rec.status === 'complete' && !out && isMediaMime(rec.mime) && sel && sel.kind === 'booth') {
    const boothId = sel.key;
    actions.append(button('▶ broadcast', 'broadcast-btn', '', () => {
      App.StartShowtime(boothId, rec.id).catch(failed('showtime'));
    }));
  }
  if (actions.childElementCount) li.append(actions);

  if (textBlock) fillTextPreview(textBlock, catchAddress(rec));
  return li;
}

// renderSlingPreview adds the preview of a received file to its card and
// answers the text block to fill, if the preview is a text one.
function renderSlingPreview(rec, li) {
  const kind = slingPreviewKind(rec);
  if (!kind) return null;
  const src = catchAddress(rec);
  const box = el('div', 'sling-preview');
  let textBlock = null;
  switch (kind) {
    case 'image': {
      const img = el('img');
      img.src = src;
      img.alt = rec.filename ?? '';
      img.loading = 'lazy';
      box.append(img);
      break;
    }
    case 'video':
    case 'audio': {
      const media = el(kind);
      media.controls = true;
      media.preload = 'metadata';
      media.src = src;
      box.append(media);
      break;
    }
    case 'pdf': {
      const frame = el('iframe', 'pdf-preview');
      frame.src = src;
      frame.title = rec.filename ?? '';
      frame.style.height = `${PDF_PREVIEW_HEIGHT}px`;
      box.append(frame);
      break;
    }
    case 'text':
      textBlock = el('pre', 'text-preview', '(loading)');
      box.append(textBlock);
      break;
    default:
      return null;
  }
  li.append(box);
  return textBlock;
}

async function fillTextPreview(block, url) {
  let text;
  try {
    const res = await fetch(url, { credentials: 'include' });
    text = await res.text();
  } catch {
    if (block.isConnected) block.textContent = '(could not read)';
    return;
  }
  if (!block.isConnected) return;
  const { shown, note } = textPreview(text);
  block.textContent = shown;
  if (note) block.after(el('div', 'text-truncated', note));
}

function upsertSling(rec) {
  if (!rec || !rec.id || typeof rec.peer !== 'string') return;
  if (!state.slingsByPeer.has(rec.peer)) state.slingsByPeer.set(rec.peer, new Map());
  const byId = state.slingsByPeer.get(rec.peer);
  const merged = mergeSling(byId.get(rec.id), rec);
  byId.set(rec.id, merged);
  if (isSelected('peer', rec.peer) || boothShows(rec.peer)) {
    renderSlingCard(merged, $('messages'));
    scrollTimelineToEnd();
  }
  if (!isSelected('peer', rec.peer) && merged.direction === 'in' && merged.status === 'complete') {
    state.unread.add(rec.peer);
    renderFloor();
  }
}

function updateSlingProgress(ev) {
  if (!ev) return;
  const rec = state.slingsByPeer.get(ev.peer)?.get(ev.id);
  if (!rec) return;
  rec.bytes = Number(ev.bytes) || 0;
  if (Number(ev.size)) rec.size = Number(ev.size);
  if (isSelected('peer', ev.peer) || boothShows(ev.peer)) renderSlingCard(rec, $('messages'));
}

// ---------------------------------------------------------------------------
// Sending files: the sling button, the browser's chooser, drops

// null until known; false once the bridge said it has no native dialog.
let nativeDialog = null;
let chooserTarget = null;

function targetSender(sel) {
  if (sel.kind === 'booth') return (path) => App.SendBoothSling(sel.key, path);
  return (path) => App.SendSling(sel.key, path);
}

function openChooser(sel) {
  chooserTarget = sel;
  const input = $('sling-file');
  input.value = '';
  input.click();
}

async function slingButton() {
  const sel = state.selection;
  if (!sel) return;
  if (sel.kind === 'booth') {
    toast('booth-sling: drag a file onto the window instead');
    return;
  }
  if (nativeDialog === false) {
    openChooser(sel);
    return;
  }
  try {
    await App.PickAndSendSling(sel.key);
    nativeDialog = true;
  } catch (e) {
    if (errText(e).includes(NO_NATIVE_DIALOG)) {
      nativeDialog = false;
      openChooser(sel);
    } else {
      toast(`sling: ${errText(e)}`);
    }
  }
}

// Browser files are staged first; the staged path is then slung like a
// dropped one. A failed upload is reported with the file's own name.
async function slingBrowserFiles(files, sel) {
  const send = targetSender(sel);
  await sendSequentially(
    files,
    async (file) => {
      let path;
      try {
        path = await bridge.upload(file);
      } catch (e) {
        throw { path: file.name, error: e };
      }
      try {
        await send(path);
      } catch (e) {
        throw { path, error: e };
      }
    },
    (_file, f) => toast(`sling ${f.path}: ${errText(f.error)}`),
  );
}

function chosenFiles() {
  const input = $('sling-file');
  const files = [...input.files];
  const sel = chooserTarget;
  chooserTarget = null;
  input.value = '';
  if (!sel || files.length === 0) return;
  slingBrowserFiles(files, sel);
}

let dropHintTimer = null;

function showDropHint() {
  $('drop-overlay').classList.remove('hidden');
  clearTimeout(dropHintTimer);
  dropHintTimer = setTimeout(hideDropHint, DROP_HOVER_LINGER_MS);
}

function hideDropHint() {
  clearTimeout(dropHintTimer);
  dropHintTimer = null;
  $('drop-overlay').classList.add('hidden');
}

// Called by a native window shell while files hover over the window.
function nativeDragHover(on = true) {
  if (on === false) hideDropHint();
  else showDropHint();
}

// Called by a native window shell with the full local paths of dropped files.
async function nativeDrop(paths) {
  hideDropHint();
  const sel = state.selection;
  if (!sel) {
    toast('select a peer or booth first');
    return;
  }
  const list = Array.isArray(paths) ? paths.filter((p) => typeof p === 'string' && p !== '') : [];
  await sendSequentially(list, targetSender(sel), (path, e) => toast(`sling ${path}: ${errText(e)}`));
}

function bindDragDrop() {
  window.tandemoorDragHover = nativeDragHover;
  window.tandemoorNativeDrop = nativeDrop;
  document.addEventListener('dragover', (e) => {
    e.preventDefault();
    showDropHint();
  });
  document.addEventListener('dragleave', (e) => {
    if (e.target === document || e.target === document.body || e.target === document.documentElement) hideDropHint();
  });
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    hideDropHint();
    const files = e.dataTransfer ? [...e.dataTransfer.files] : [];
    if (files.length === 0) return; // a native shell delivers paths itself
    const sel = state.selection;
    if (!sel) {
      toast('select a peer or booth first');
      return;
    }
    slingBrowserFiles(files, sel);
  });
}

// ---------------------------------------------------------------------------
// Notepad

function setNotepadMeta(np) {
  $('notepad-meta').textContent = notepadMetaText(np);
}

// The last save started per booth: an answer to an earlier one, coming late,
// must not put older text back into the page's copy.
const notepadSaves = new Map();

async function saveNotepad(boothId) {
  const area = $('notepad-text');
  const text = area.value;
  const seq = (notepadSaves.get(boothId) || 0) + 1;
  notepadSaves.set(boothId, seq);
  // From now on the page's copy holds what the user typed: a redraw of the
  // booth before the answer comes puts this text back, not the older one.
  const copy = state.notepadByBooth.get(boothId) || { boothId, text: '', version: 0 };
  state.notepadByBooth.set(boothId, { ...copy, text });
  try {
    const rec = await App.UpdateNotepad(boothId, text);
    if (notepadSaves.get(boothId) !== seq) return;
    if (rec) state.notepadByBooth.set(boothId, rec);
    if (area.dataset.booth === boothId) setNotepadMeta(rec);
  } catch (e) {
    toast(`notepad: ${errText(e)}`);
  }
}

const notepadSaver = createDebouncer(NOTEPAD_DEBOUNCE_MS, saveNotepad);

export async function renderNotepadPanel(boothId) {
  const panel = $('notepad-panel');
  const area = $('notepad-text');
  panel.classList.remove('hidden');
  let np = state.notepadByBooth.get(boothId);
  if (!np) {
    try {
      np = (await App.GetNotepad(boothId)) || { boothId, text: '', version: 0 };
      state.notepadByBooth.set(boothId, np);
    } catch (e) {
      console.error('GetNotepad', e);
      np = { boothId, text: '', version: 0 };
    }
    if (!isSelected('booth', boothId)) return;
  }
  // A pending save goes out now, with the text area's text, before the text
  // area is drawn again: for another booth, before the area changes hands;
  // for this one, so that what the user typed becomes the page's copy.
  if (notepadSaver.pending() !== null) notepadSaver.flush();
  np = state.notepadByBooth.get(boothId) || np;
  area.dataset.booth = boothId;
  if (document.activeElement !== area) area.value = np.text ?? '';
  setNotepadMeta(np);
}

function applyIncomingNotepad(rec) {
  if (!rec || !rec.boothId) return;
  state.notepadByBooth.set(rec.boothId, rec);
  const area = $('notepad-text');
  if (area.dataset.booth !== rec.boothId) return;
  // The user's typing is never overwritten: not while the text area has the
  // focus, nor while their text waits to be saved.
  if (document.activeElement === area || notepadSaver.pending() === rec.boothId) return;
  area.value = rec.text ?? '';
  setNotepadMeta(rec);
}

function bindNotepad() {
  const area = $('notepad-text');
  area.addEventListener('input', () => {
    const boothId = area.dataset.booth;
    if (!boothId) return;
    notepadSaver.touch(boothId);
  });
}

// ---------------------------------------------------------------------------
// Showtime

let leaderInterval = null;
let suppressPlayerEvents = false;

function stopLeaderInterval() {
  if (leaderInterval !== null) {
    clearInterval(leaderInterval);
    leaderInterval = null;
  }
}

function hideShowtimePanel() {
  const panel = $('showtime-panel');
  panel.classList.add('hidden');
  panel.replaceChildren();
  delete panel.dataset.booth;
  delete panel.dataset.session;
  stopLeaderInterval();
}

function broadcastShowtime(st, boothId, media) {
  if (suppressPlayerEvents) {
    suppressPlayerEvents = false;
    return;
  }
  const position = Number.isFinite(media.currentTime) ? media.currentTime : 0;
  App.SendShowtimeState(st.sessionId, boothId, !media.paused, position)
    .catch((e) => console.error('showtime state', e));
}

// The state may have come a while ago (a redraw, a booth opened later): the
// position sought is where the leader is now, not where it was then.
function applyShowtimeState(media, st) {
  if (!media) return;
  const position = showtimePosition(st, Date.now());
  if (needsSeek(position, media.currentTime)) {
    suppressPlayerEvents = true;
    media.currentTime = position;
  }
  if (st.playing && media.paused) {
    suppressPlayerEvents = true;
    const p = media.play();
    if (p && typeof p.catch === 'function') p.catch(() => {});
  } else if (!st.playing && !media.paused) {
    suppressPlayerEvents = true;
    media.pause();
  }
}

function makeShowtimePlayer(st) {
  const audio = normalizeMime(st.mime).startsWith('audio/');
  const media = el(audio ? 'audio' : 'video');
  media.id = 'showtime-media';
  media.controls = true;
  media.preload = 'metadata';
  media.src = `/catch/${encodeURIComponent(st.slingId)}`;
  return media;
}

export function renderShowtimePanel(boothId) {
  const panel = $('showtime-panel');
  const st = state.showtimeByBooth.get(boothId);
  if (!st) {
    hideShowtimePanel();
    return;
  }
  const leading = !!selfName() && st.leader === selfName();
  const role = leading ? 'lead' : 'follow';

  // Redrawing the same session keeps its player: a new element would start
  // over at 0 and, for the leader, pull everyone back to the start.
  let media = $('showtime-media');
  const same = panel.dataset.booth === boothId && panel.dataset.session === st.sessionId
    && media && panel.contains(media) && media.dataset.role === role;
  if (!same) {
    stopLeaderInterval();
    media = makeShowtimePlayer(st);
    media.dataset.role = role;
    if (leading) {
      const send = () => broadcastShowtime(st, boothId, media);
      media.addEventListener('play', send);
      media.addEventListener('pause', send);
      media.addEventListener('seeked', send);
    }
  }

  const header = el('div', 'showtime-header');
  header.append(
    el('span', 'showtime-label', `SHOWTIME ${leading ? "- you're leading" : `- following ${st.leader}`}`),
    el('span', 'showtime-title', st.filename || st.slingId),
    button('end', 'showtime-end', '', () => {
      App.EndShowtime(st.sessionId, boothId).catch(failed('end'));
    }),
  );
  if (same) panel.querySelector('.showtime-header').replaceWith(header);
  else panel.replaceChildren(header, media);
  panel.dataset.booth = boothId;
  panel.dataset.session = st.sessionId;
  panel.classList.remove('hidden');

  if (leading) {
    if (leaderInterval === null) {
      leaderInterval = setInterval(() => {
        if (media.readyState >= 1) broadcastShowtime(st, boothId, media);
      }, SHOWTIME_STATE_INTERVAL_MS);
    }
  } else {
    stopLeaderInterval();
    applyShowtimeState(media, st);
  }
}

function onShowtimeStarted(ev) {
  if (!ev || !ev.boothId) return;
  state.showtimeByBooth.set(ev.boothId, {
    sessionId: ev.sessionId,
    slingId: ev.slingId,
    leader: ev.leader,
    filename: ev.filename,
    mime: ev.mime,
    position: 0,
    playing: false,
    receivedAt: Date.now(),
  });
  if (isSelected('booth', ev.boothId)) {
    renderShowtimePanel(ev.boothId);
  } else {
    const booth = findBooth(ev.boothId);
    toast(`Showtime in ${booth ? booth.name : ev.boothId} - ${ev.filename || ev.slingId}`);
  }
}

function onShowtimeState(ev) {
  if (!ev) return;
  const st = state.showtimeByBooth.get(ev.boothId);
  if (!st || st.sessionId !== ev.sessionId) return;
  st.playing = !!ev.playing;
  st.position = ev.position;
  st.receivedAt = Date.now();
  if (isSelected('booth', ev.boothId) && $('showtime-panel').dataset.booth === ev.boothId) {
    applyShowtimeState($('showtime-media'), st);
  }
}

function onShowtimeEnded(ev) {
  if (!ev) return;
  state.showtimeByBooth.delete(ev.boothId);
  if (isSelected('booth', ev.boothId)) renderShowtimePanel(ev.boothId);
  else if ($('showtime-panel').dataset.booth === ev.boothId) hideShowtimePanel();
}

// ---------------------------------------------------------------------------
// Theme, chime, confetti

export function applyTheme(theme) {
  if (theme === 'light') document.documentElement.setAttribute('data-theme', 'light');
  else document.documentElement.removeAttribute('data-theme');
}

export async function loadTheme() {
  try {
    const theme = await App.GetPref('theme');
    if (theme) applyTheme(theme);
  } catch (e) {
    console.error('theme', e);
  }
}

let audioCtx = null;

function playChime() {
  const Ctx = window.AudioContext || window.webkitAudioContext;
  if (!Ctx) return;
  audioCtx = audioCtx || new Ctx();
  const t = audioCtx.currentTime;
  const osc = audioCtx.createOscillator();
  const gain = audioCtx.createGain();
  osc.type = 'sine';
  osc.frequency.setValueAtTime(660, t);
  osc.frequency.exponentialRampToValueAtTime(440, t + 0.18);
  gain.gain.setValueAtTime(0, t);
  gain.gain.linearRampToValueAtTime(0.08, t + 0.02);
  gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.25);
  osc.connect(gain);
  gain.connect(audioCtx.destination);
  osc.start(t);
  osc.stop(t + 0.3);
}

export async function maybeChime() {
  try {
    if ((await App.GetPref('sounds_on')) !== '1') return;
    playChime();
  } catch { /* silent */ }
}

export function confettiBurst(count = CONFETTI_PIECES) {
  const layer = $('confetti-layer');
  for (let i = 0; i < count; i++) {
    const piece = el('div', 'confetti-piece');
    piece.style.left = `${Math.random() * window.innerWidth}px`;
    piece.style.background = CONFETTI_COLORS[i % CONFETTI_COLORS.length];
    piece.style.animationDelay = `${Math.random() * 0.3}s`;
    piece.style.animationDuration = `${1.2 + Math.random() * 0.8}s`;
    piece.style.setProperty('--spin', `${Math.random() * 360}deg`);
    layer.append(piece);
    setTimeout(() => piece.remove(), CONFETTI_LIFE_MS);
  }
}

// ---------------------------------------------------------------------------
// Search

let searchTimer = null;

function searchOpen() {
  return !$('search-overlay').classList.contains('hidden');
}

function openSearch() {
  $('search-overlay').classList.remove('hidden');
  const input = $('search-input');
  input.focus();
  input.select();
}

function closeSearch() {
  clearTimeout(searchTimer);
  searchTimer = null;
  $('search-overlay').classList.add('hidden');
  $('search-input').value = '';
  $('search-results').replaceChildren();
}

function showSearchLine(text) {
  $('search-results').replaceChildren(el('div', 'search-empty', text));
}

function renderSearchHits(hits) {
  const results = $('search-results');
  if (!Array.isArray(hits) || hits.length === 0) {
    showSearchLine('no matches');
    return;
  }
  results.replaceChildren();
  for (const hit of hits) {
    const entry = el('div', 'search-hit');
    const snippet = el('div', 'snippet');
    for (const seg of hitSegments(hit)) {
      snippet.append(seg.mark ? el('mark', '', seg.text) : seg.text);
    }
    entry.append(el('div', 'where', hitWhere(hit, state.booths)), snippet);
    entry.addEventListener('click', () => chooseHit(hit));
    results.append(entry);
  }
}

async function chooseHit(hit) {
  closeSearch();
  if (hit.boothId) selectBooth(hit.boothId);
  else if (hit.peer) selectPeer(hit.peer);
  if (hit.uuid) setTimeout(() => jumpToMessage(hit.uuid), 250);
}

async function runSearch(query) {
  try {
    renderSearchHits(await App.SearchMessages(query, SEARCH_LIMIT));
  } catch (e) {
    showSearchLine(`search: ${errText(e)}`);
  }
}

function bindSearch() {
  const input = $('search-input');
  $('searchBtn').addEventListener('click', openSearch);
  input.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = null;
    const query = input.value.trim();
    if (countChars(query) < SEARCH_MIN_CHARS) {
      $('search-results').replaceChildren();
      return;
    }
    searchTimer = setTimeout(() => {
      searchTimer = null;
      runSearch(query);
    }, SEARCH_DELAY_MS);
  });
  document.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && (e.key || '').toLowerCase() === 'k') {
      e.preventDefault();
      openSearch();
    } else if (e.key === 'Escape' && searchOpen()) {
      closeSearch();
    }
  });
  document.addEventListener('click', (e) => {
    if (!searchOpen()) return;
    if ($('search-overlay').contains(e.target) || $('searchBtn').contains(e.target)) return;
    closeSearch();
  });
}

// ---------------------------------------------------------------------------
// Backstage

let twinName = null;
let inviteLink = '';
let inviteText = '';

async function readTwin() {
  try {
    twinName = (await App.GetTwin()) || null;
  } catch {
    twinName = null;
  }
  return twinName;
}

async function readPref(key, fallback) {
  try {
    const v = await App.GetPref(key);
    return typeof v === 'string' ? v : fallback;
  } catch {
    return fallback;
  }
}

async function openBackstage() {
  $('backstage').classList.remove('hidden');
  const selfRow = $('bs-self');
  selfRow.replaceChildren();
  if (state.self) {
    const ips = Array.isArray(state.self.ips) ? state.self.ips : [];
    selfRow.append(el('b', '', state.self.hostname ?? ''), ' — ', ips[0] ?? '');
  }
  const theme = (await readPref('theme', '')) || 'dark';
  for (const r of document.querySelectorAll('input[name="theme"]')) r.checked = r.value === theme;
  $('bs-sounds').checked = (await readPref('sounds_on', '0')) === '1';
  const twin = await readTwin();
  $('bs-twin-input').value = twin ?? '';
  $('bs-twin-current').textContent = twin ? `currently paired with ${twin}` : 'not paired';
}

function flashCopied(btn, label) {
  const old = btn.dataset.label || btn.textContent;
  btn.dataset.label = old;
  btn.textContent = label;
  btn.classList.add('copied');
  clearTimeout(btn.copiedTimer);
  btn.copiedTimer = setTimeout(() => {
    btn.textContent = old;
    btn.classList.remove('copied');
  }, COPIED_MS);
}

async function copyToClipboard(value, btn, label) {
  if (!value) return;
  try {
    await navigator.clipboard.writeText(value);
    flashCopied(btn, label);
  } catch (e) {
    toast(`copy failed: ${errText(e)}`);
  }
}

async function generateInvite() {
  const key = $('bs-invite-key').value.trim();
  if (!key) {
    toast('paste a pre-auth key first');
    return;
  }
  let qr;
  let link;
  let text;
  try {
    [qr, link, text] = await Promise.all([
      App.GenerateInviteQR(key),
      App.GenerateInviteURL(key),
      App.GenerateInviteText(key),
    ]);
  } catch (e) {
    toast(`invite: ${errText(e)}`);
    return;
  }
  const img = el('img');
  img.alt = 'invite QR';
  // Only an image data URL is used as the image source.
  if (typeof qr === 'string' && qr.startsWith('data:image/')) img.src = qr;
  $('bs-invite-qr').replaceChildren(img);
  $('bs-invite-text').textContent = text ?? '';
  $('bs-invite-out').classList.remove('hidden');
  inviteLink = link ?? '';
  inviteText = text ?? '';
}

function bindBackstage() {
  $('backstageBtn').addEventListener('click', openBackstage);
  $('bs-close').addEventListener('click', () => $('backstage').classList.add('hidden'));

  for (const radio of document.querySelectorAll('input[name="theme"]')) {
    radio.addEventListener('change', () => {
      if (!radio.checked) return;
      applyTheme(radio.value);
      App.SetPref('theme', radio.value).catch(failed('theme'));
    });
  }
  $('bs-sounds').addEventListener('change', (e) => {
    App.SetPref('sounds_on', e.target.checked ? '1' : '0').catch(failed('sounds'));
  });

  $('bs-twin-save').addEventListener('click', async () => {
    const name = $('bs-twin-input').value.trim();
    if (!name) return;
    try {
      await App.SetTwin(name);
    } catch (e) {
      toast(`twin: ${errText(e)}`);
      return;
    }
    await readTwin();
    $('bs-twin-current').textContent = `currently paired with ${name}`;
    toast(`paired with ${name}`);
  });
  $('bs-twin-clear').addEventListener('click', async () => {
    try {
      await App.ClearTwin();
    } catch (e) {
      toast(`twin: ${errText(e)}`);
      return;
    }
    await readTwin();
    $('bs-twin-input').value = '';
    $('bs-twin-current').textContent = 'not paired';
    toast('unpaired');
  });

  $('bs-invite-go').addEventListener('click', generateInvite);
  $('bs-invite-copy-link').addEventListener('click', (e) => copyToClipboard(inviteLink, e.currentTarget, 'Link copied'));
  $('bs-invite-copy-text').addEventListener('click', (e) => copyToClipboard(inviteText, e.currentTarget, 'Text copied'));

  $('bs-replay-tour').addEventListener('click', async () => {
    try {
      await App.SetPref('tour_done', '');
    } catch (e) {
      console.error('tour', e);
      return;
    }
    $('backstage').classList.add('hidden');
    showTour(0);
  });

  const burnInput = $('bs-burn-confirm');
  const burnBtn = $('bs-burn-go');
  burnInput.addEventListener('input', () => {
    burnBtn.disabled = burnInput.value !== BURN_PHRASE;
  });
  burnBtn.addEventListener('click', async () => {
    if (burnInput.value !== BURN_PHRASE) return;
    if (!window.confirm("This will permanently wipe ALL of this device's Tandemoor data.\n\nLast chance to cancel. Proceed?")) return;
    try {
      await App.BurnEverything(BURN_PHRASE);
    } catch (e) {
      toast(`burn: ${errText(e)}`);
    }
  });
}

// ---------------------------------------------------------------------------
// Tour

let tourStep = 0;

function renderTourStep() {
  const step = TOUR_STEPS[tourStep];
  $('tour-icon').textContent = step.icon;
  $('tour-title').textContent = step.title;
  $('tour-body').textContent = step.body;
  for (const dot of document.querySelectorAll('.tour-dot')) {
    dot.classList.toggle('active', Number(dot.dataset.step) === tourStep);
  }
  $('tour-next').textContent = tourStep === TOUR_STEPS.length - 1 ? 'got it' : 'next';
}

export function showTour(step = 0) {
  tourStep = step;
  renderTourStep();
  $('tour-overlay').classList.remove('hidden');
}

function finishTour() {
  $('tour-overlay').classList.add('hidden');
  App.SetPref('tour_done', '1').catch(() => {});
}

async function maybeShowTour() {
  try {
    if ((await App.GetPref('tour_done')) !== '1') showTour(0);
  } catch { /* nothing shown */ }
}

function bindTour() {
  $('tour-next').addEventListener('click', () => {
    if (tourStep < TOUR_STEPS.length - 1) {
      tourStep++;
      renderTourStep();
    } else {
      finishTour();
    }
  });
  $('tour-skip').addEventListener('click', finishTour);
}

// ---------------------------------------------------------------------------
// Presence

let lastActivity = 0;
let reportedStatus = null; // what this page last reported for itself

function reportStatus(status) {
  reportedStatus = status;
  App.SetStatus(status).catch(() => {});
}

function activity() {
  lastActivity = Date.now();
  if (reportedStatus !== 'active') reportStatus('active');
}

function evaluateOwnPresence() {
  const status = evaluatePresence(document.hidden, lastActivity, Date.now());
  if (status !== reportedStatus) reportStatus(status);
}

function bindPresence() {
  lastActivity = Date.now();
  const opts = { passive: true };
  for (const type of ['mousemove', 'keydown', 'wheel', 'touchstart']) {
    document.addEventListener(type, activity, opts);
  }
  document.addEventListener('visibilitychange', evaluateOwnPresence);
  setInterval(evaluateOwnPresence, PRESENCE_EVAL_MS);
  setTimeout(activity, 1000);
}

// ---------------------------------------------------------------------------
// UI events and boot

// The event stream lost events (the page fell behind, or was away longer than
// the bridge keeps them): reload everything the page shows from the
// application. One reload at a time; a request during one runs another after.
let resyncing = null;
let resyncAgain = false;

async function reloadShown() {
  loadedPeers.clear();
  loadedBooths.clear();
  state.msgsByPeer.clear();
  state.msgsByBooth.clear();
  state.slingsByPeer.clear();
  state.notepadByBooth.clear();
  const st = await App.Status();
  takeStatus(st);
  if (state.appState !== 'ready') return;
  await refreshPeers();
  await refreshBooths();
  const sel = state.selection;
  if (sel && sel.kind === 'peer') await selectPeer(sel.key);
  else if (sel && sel.kind === 'booth') await selectBooth(sel.key);
  else renderChat();
}

export function resync() {
  if (resyncing) {
    resyncAgain = true;
    return resyncing;
  }
  resyncing = (async () => {
    do {
      resyncAgain = false;
      try {
        await reloadShown();
      } catch (e) {
        console.error('resync', e);
      }
    } while (resyncAgain);
    resyncing = null;
  })();
  return resyncing;
}

function bindEvents() {
  events.onResync(resync);
  onEvent('app-state', onAppState);
  onEvent('peer-state-changed', onPeerStateChanged);
  onEvent('peer-status', onPeerStatus);
  onEvent('booth', upsertBooth);
  onEvent('info', onInfo);
  // After a reload a message may also arrive as an event: draw it once.
  onEvent('message', (rec) => {
    if (rec && rec.uuid && findMessage(state, rec.uuid, rec.boothId)) return;
    onMessage(rec);
  });
  onEvent('reaction', onReaction);
  onEvent('message-edited', onMessageEdited);
  onEvent('message-deleted', onMessageDeleted);
  onEvent('message-pinned', onMessagePinned);
  onEvent('sling', upsertSling);
  onEvent('sling-progress', updateSlingProgress);
  onEvent('notepad', applyIncomingNotepad);
  onEvent('showtime-started', onShowtimeStarted);
  onEvent('showtime-state', onShowtimeState);
  onEvent('showtime-ended', onShowtimeEnded);
  // A state change emitted while the event stream was (re)connecting would be
  // missed: once the boot status is in, each opening of the stream checks it.
  events.onOpen(async () => {
    if (!bootStatusDone) return;
    try {
      const st = await App.Status();
      if (st && st.state !== state.appState) await onAppState(st);
    } catch (e) {
      console.error('Status', e);
    }
  });
}

async function boot() {
  await loadTheme();
  bindFloor();
  bindComposer();
  bindNotepad();
  bindSearch();
  bindBackstage();
  bindTour();
  bindOnboarding();
  bindDragDrop();
  bindEvents();
  bindPresence();
  renderSelf();
  maybeShowTour();
  try {
    const st = await App.Status();
    takeStatus(st);
    if (state.appState === 'ready') {
      await refreshPeers();
      await refreshBooths();
    } else {
      toastStatusMessage(st);
    }
  } catch (e) {
    console.error('Status', e);
  }
  bootStatusDone = true;
  setInterval(refreshPeers, PEERS_REFRESH_MS);
  setInterval(refreshBooths, BOOTHS_REFRESH_MS);
}

if (typeof document !== 'undefined') {
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', boot);
  else boot();
}
