// The page's pure rules: how its records change with each event (reactions,
// merges of loads with events, timeline order), which conversation opens by
// itself, the own presence, where a followed showtime player should be, and
// how work is paced (one send after another, a debounced save). No DOM and
// no bridge here, so node's test runner imports this module as it is.

import {
  parseTimestamp, compareInstants, dayKey, nameText, timestampMs,
} from './format.js';

export const SHOWTIME_SYNC_THRESHOLD_SEC = 1.0;
export const IDLE_AFTER_MS = 5 * 60 * 1000;
export const AWAY_AFTER_MS = 15 * 60 * 1000;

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

// chooseAutoPeer picks the conversation opened when the application becomes
// ready: the first connected peer, else the first online one, else the first.
export function chooseAutoPeer(peers) {
  if (!peers || peers.length === 0) return null;
  const p = peers.find((x) => x.connected) || peers.find((x) => x.tailnetOnline) || peers[0];
  return p.name;
}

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

// Consecutive messages of one sender this close together share one name
// and time.
export const GROUP_WITHIN_MS = 5 * 60 * 1000;

// senderKey says who wrote a message, for grouping: "me", the peer's name,
// or "" for lines that belong to nobody (the page's own info lines).
export function senderKey(rec) {
  if (!rec || rec.direction === 'info') return '';
  return rec.direction === 'out' ? 'me' : `peer:${rec.peer ?? ''}`;
}

// groupsWith says whether a message ({ sender, at }) joins the group of the
// one drawn just before it: same sender, same day, and no more than five
// minutes later (a message that went back in time starts a new group).
export function groupsWith(prev, cur, timeZone = undefined) {
  if (!prev || !cur || !prev.sender || prev.sender !== cur.sender) return false;
  const a = timestampMs(prev.at);
  const b = timestampMs(cur.at);
  if (a === null || b === null) return false;
  const gap = b - a;
  return gap >= 0 && gap <= GROUP_WITHIN_MS && dayKey(prev.at, timeZone) === dayKey(cur.at, timeZone);
}

// oldestStoredId is the history cursor of a conversation's list: the
// smallest store id among its records (records of events carry none), or 0.
export function oldestStoredId(list) {
  let min = 0;
  for (const m of Array.isArray(list) ? list : []) {
    if (m && Number.isInteger(m.id) && m.id > 0 && (min === 0 || m.id < min)) min = m.id;
  }
  return min;
}

// prependOlder puts a page of older history (oldest first) before the list,
// leaving out records the list holds already (by uuid, else by store id).
export function prependOlder(list, page) {
  const have = new Set();
  for (const m of list) {
    if (m && m.uuid) have.add(`u:${m.uuid}`);
    if (m && m.id > 0) have.add(`i:${m.id}`);
  }
  const older = (Array.isArray(page) ? page : []).filter((m) => m && typeof m === 'object'
    && !(m.uuid && have.has(`u:${m.uuid}`)) && !(m.id > 0 && have.has(`i:${m.id}`)));
  return [...older, ...list];
}

// dividerBefore says before which of the drawn messages (given oldest first
// by direction) the "new messages" divider goes when `unseen` incoming
// messages arrived while the user was away: the oldest of those. -1 when
// there is none to mark.
export function dividerBefore(directions, unseen) {
  if (!(unseen > 0)) return -1;
  let left = unseen;
  for (let i = directions.length - 1; i >= 0; i--) {
    if (directions[i] === 'in' && --left === 0) return i;
  }
  return -1;
}

// A read mark says how far the user has seen a conversation: its newest
// message at the time ({ uuid, at }; a record of an event has no store id,
// so the uuid names it, and the time stands in for a message the page no
// longer holds).

// readMarkOf is the mark of a conversation's list (oldest first) seen to its
// end, or null when it holds no message.
export function readMarkOf(list) {
  const msgs = Array.isArray(list) ? list : [];
  for (let i = msgs.length - 1; i >= 0; i--) {
    const m = msgs[i];
    if (m && m.direction !== 'info' && (m.uuid || m.at)) return { uuid: m.uuid || '', at: m.at || '' };
  }
  return null;
}

// parseReadMark reads a saved mark; anything else is no mark.
export function parseReadMark(text) {
  try {
    const v = JSON.parse(String(text ?? ''));
    if (!v || typeof v !== 'object') return null;
    const uuid = typeof v.uuid === 'string' ? v.uuid : '';
    const at = typeof v.at === 'string' ? v.at : '';
    return uuid || at ? { uuid, at } : null;
  } catch {
    return null;
  }
}

// unseenAfterMark counts the incoming messages of a list (oldest first)
// after the mark: after the marked message when the list holds it, else
// those later than the mark's time. Without a mark every incoming message
// is unseen.
export function unseenAfterMark(list, mark) {
  const msgs = (Array.isArray(list) ? list : []).filter((m) => m && typeof m === 'object');
  let from = 0;
  if (mark) {
    const i = mark.uuid ? msgs.findIndex((m) => m.uuid === mark.uuid) : -1;
    const t = timestampMs(mark.at);
    if (i >= 0) from = i + 1;
    else if (t !== null) {
      from = msgs.findIndex((m) => (timestampMs(m.at) ?? Infinity) > t);
      if (from < 0) from = msgs.length;
    }
  }
  return msgs.slice(from).filter((m) => m.direction === 'in').length;
}

// tailnetKnows says whether the tailnet lists a peer of that name (or we
// are in touch with it anyway). peers is the last ListPeers answer, or
// null before there is one: then nobody is judged unknown. Nor is anyone
// when the answer holds no peer listed by the tailnet: the tailnet did not
// answer in time, and the list is the stored peers alone.
export function tailnetKnows(peers, name) {
  if (!Array.isArray(peers) || !peers.some((x) => x && Array.isArray(x.ips))) return true;
  const p = peers.find((x) => x && x.name === name);
  return !!p && (!!p.connected || Array.isArray(p.ips));
}

// Where an outgoing message is: a clock while it waits to leave, one tick
// once written, two once the peer (in a booth: every member) has it.
const DELIVERY_MARKS = {
  queued: ['🕓', 'waiting to be sent'],
  sent: ['✓', 'sent'],
  delivered: ['✓✓', 'delivered'],
};

// deliveryShown is the mark of an outgoing message: { state, symbol, label }.
// A message waits for ever for someone the tailnet does not know, so such
// a recipient is named; a booth post that waits for no one else is shown
// as delivered to everyone who can have it. members: the booth's members
// (for a booth post); peers as tailnetKnows takes them; self: own name.
export function deliveryShown(rec, { members = [], peers = null, self = '' } = {}) {
  const [symbol, label] = DELIVERY_MARKS[rec.delivery] || ['', String(rec.delivery ?? '')];
  const has = Array.isArray(rec.deliveredTo) ? rec.deliveredTo : [];
  const shown = { state: String(rec.delivery ?? ''), symbol, label };
  if (rec.boothId && has.length) shown.label = `${label}; has it: ${has.map(nameText).join(', ')}`;
  if (rec.delivery === 'delivered') return shown;
  const waiting = rec.boothId
    ? (Array.isArray(members) ? members : []).filter((m) => m && m !== self && !has.includes(m))
    : [rec.peer];
  const unknown = waiting.filter((m) => !tailnetKnows(peers, m));
  if (unknown.length === 0) return shown;
  const note = `not on your tailnet: ${unknown.map(nameText).join(', ')}`;
  if (unknown.length < waiting.length) return { ...shown, label: `${shown.label}; ${note}` };
  if (!rec.boothId) return { state: 'unreachable', symbol: '⚠', label: `${nameText(rec.peer)} is not on your tailnet` };
  return has.length
    ? { state: 'unreachable', symbol: '✓✓', label: `delivered to everyone on your tailnet; ${note}` }
    : { state: 'unreachable', symbol: '⚠', label: `no member is on your tailnet: ${unknown.map(nameText).join(', ')}` };
}

// findEmoji answers the entries of list ([emoji, words]) in whose words
// every word of the query starts a word ("thu up" finds the thumbs up
// sign), in list order; every entry for an empty query.
export function findEmoji(list, query) {
  const want = String(query ?? '').toLowerCase().split(/\s+/).filter(Boolean);
  const all = Array.isArray(list) ? list : [];
  if (want.length === 0) return all.slice();
  return all.filter(([emoji, words]) => {
    const have = String(words).split(/[\s-]+/);
    return want.every((q) => q === emoji || have.some((w) => w.startsWith(q)));
  });
}

// shouldAlert says whether an incoming message or invitation is announced
// (notification and chime): only when the user cannot see it arrive, that
// is when the page is hidden or another conversation is open.
export function shouldAlert({ incoming, hidden, shown }) {
  return !!incoming && (!!hidden || !shown);
}

// notificationText is the title and body of a desktop notification for a
// message: the sender (and the booth), and the start of the text.
export const NOTIFY_TEXT_CHARS = 100;
export function notificationText(rec, boothName = '') {
  const who = rec.peer ? nameText(rec.peer) : 'someone';
  const title = rec.boothId ? `${who} in ${boothName ? nameText(boothName) : 'a booth'}` : who;
  const text = String(rec.text ?? '').replace(/\s+/g, ' ').trim();
  const chars = [...text];
  const body = chars.length > NOTIFY_TEXT_CHARS ? `${chars.slice(0, NOTIFY_TEXT_CHARS - 1).join('')}…` : text;
  return { title, body };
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
  // A sling fails once: the sender's transfer still says "cancelled" after
  // the receiver's rejection, which said who cancelled.
  if (old && old.status === 'failed' && old.reason && rec && rec.status === 'failed') out.reason = old.reason;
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
    // Drops the pending call without making it.
    cancel() {
      clearTimeout(timer);
      timer = null;
      key = null;
    },
  };
}

// editorsNow names, oldest first, the others whose notepad updates were
// seen within the last windowMs (lastSeen: name -> the page's clock when
// their last update came). Saves go out a moment after typing stops, so an
// update this recent says that its editor is still at it.
export function editorsNow(lastSeen, nowMs, windowMs) {
  return [...(lastSeen || new Map())]
    .filter(([name, at]) => name && nowMs - at < windowMs)
    .sort((a, b) => a[1] - b[1])
    .map(([name]) => name);
}
