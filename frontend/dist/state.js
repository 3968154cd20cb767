// The page's shared state: what more than one view reads. A view's own
// variables live in its module; what is here is read through `state` and
// its look-ups, and changed only through the functions below (the lists of
// messages and sling records are the exception: views add to them in place,
// as events arrive).
//
// Also here: `views`, what one view asks of another. Views never import each
// other, so that the import graph has no cycles; main.js fills it in with the
// views' own functions before anything runs.

let self = null; // own identity from Status: { hostname, ips, online }
let appState = 'initializing';
let peers = [];
let peersLoaded = false;
let booths = [];
let selection = null; // { kind: 'peer' | 'booth', key: peer name or booth id }

export const state = {
  get self() { return self; },
  get appState() { return appState; },
  get peers() { return peers; },
  get booths() { return booths; },
  get selection() { return selection; },
  // How many messages of each peer's and booth's conversation are not yet
  // seen (a bold row with a count on the Floor, and the window title).
  unread: new Map(),
  unreadBooths: new Map(),
  // Each conversation's messages, oldest first: by peer name, by booth id.
  msgsByPeer: new Map(),
  msgsByBooth: new Map(),
  // Each peer's sling records, by sling id.
  slingsByPeer: new Map(),
  // Cards of files chosen in the page that have no sling yet (being
  // uploaded, or refused), by a local id; each names its target.
  pendingSlings: new Map(),
};

// setStatus takes a Status answer or an "app-state" event.
export function setStatus(st) {
  appState = st && typeof st.state === 'string' ? st.state : '';
  self = st && st.self ? st.self : null;
}

export function setPeers(list) {
  peers = Array.isArray(list) ? list : [];
  peersLoaded = true;
}

// The peers as the tailnet last listed them, or null before the first list.
export function knownPeers() {
  return peersLoaded ? peers : null;
}

export function setBooths(list) {
  booths = Array.isArray(list) ? list : [];
}

// putBooth replaces the booth of the same id, or puts a new one first.
export function putBooth(rec) {
  const i = booths.findIndex((b) => b.id === rec.id);
  if (i >= 0) booths[i] = rec;
  else booths.unshift(rec);
}

// select makes a peer's or a booth's conversation the shown one; its news
// count as seen.
export function select(kind, key) {
  selection = { kind, key };
  (kind === 'booth' ? state.unreadBooths : state.unread).delete(key);
}

// setUnread puts back a count kept from before (a reload, a restart).
export function setUnread(kind, key, n) {
  const counts = kind === 'booth' ? state.unreadBooths : state.unread;
  if (n > 0) counts.set(key, n);
  else counts.delete(key);
}

export function markUnread(kind, key) {
  const counts = kind === 'booth' ? state.unreadBooths : state.unread;
  counts.set(key, (counts.get(key) || 0) + 1);
}

// markSeen counts a conversation's messages as seen; it answers how many were not.
export function markSeen(kind, key) {
  const counts = kind === 'booth' ? state.unreadBooths : state.unread;
  const n = counts.get(key) || 0;
  counts.delete(key);
  return n;
}

export function unreadCount(kind, key) {
  return (kind === 'booth' ? state.unreadBooths : state.unread).get(key) || 0;
}

// Every unseen message, for the window title.
export function unreadTotal() {
  let n = 0;
  for (const counts of [state.unread, state.unreadBooths]) for (const c of counts.values()) n += c;
  return n;
}

// forgetRecords drops every message and sling record held, before they are
// loaded again.
export function forgetRecords() {
  state.msgsByPeer.clear();
  state.msgsByBooth.clear();
  state.slingsByPeer.clear();
}

export function isSelected(kind, key) {
  return !!selection && selection.kind === kind && selection.key === key;
}

// The shown conversation's messages.
export function selectedList() {
  if (!selection) return [];
  const map = selection.kind === 'booth' ? state.msgsByBooth : state.msgsByPeer;
  return map.get(selection.key) || [];
}

export function findPeer(name) {
  return peers.find((p) => p.name === name) || null;
}

export function findBooth(id) {
  return booths.find((b) => b.id === id) || null;
}

export function selfName() {
  return self ? self.hostname || '' : '';
}

function unwired(name) {
  return () => {
    throw new Error(`view function ${name} is not wired`);
  };
}

export const views = {
  selectPeer: unwired('selectPeer'), // conversation: show a peer's conversation
  selectBooth: unwired('selectBooth'), // conversation: show a booth's
  jumpToMessage: unwired('jumpToMessage'), // conversation: scroll to a message
  openAtMessage: unwired('openAtMessage'), // conversation: open a conversation at one of its messages
  renderFloor: unwired('renderFloor'), // floor: redraw the lists of peers and booths
  renderSlingCard: unwired('renderSlingCard'), // slings: draw or redraw a sling card
  renderNotepadPanel: unwired('renderNotepadPanel'), // notepad: show a booth's notepad
  renderShowtimePanel: unwired('renderShowtimePanel'), // showtime: show or hide a booth's player
  showTour: unwired('showTour'), // tour: open the tour at a step
};

// wireViews fills in `views`; a name it does not know is a mistake.
export function wireViews(fns) {
  for (const [name, fn] of Object.entries(fns)) {
    if (!Object.hasOwn(views, name) || typeof fn !== 'function') throw new Error(`no view function ${name}`);
    views[name] = fn;
  }
}
