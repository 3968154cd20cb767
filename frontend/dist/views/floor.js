// The Floor: the lists of peers and booths on the left, with their dots,
// unread marks and presence, the "+" that founds a booth with its members,
// and the box that dials a host by name. Each row holds one button; the rows
// are one stop of the Tab order, walked with the arrow keys, Home and End. In
// a narrow window The Floor is a drawer opened from the top bar.

import { App } from '../bridge.js';
import { $, el, findItem, nameEl, toast, explain } from '../dom.js';
import { maybeChime } from '../effects.js';
import { notify } from '../notify.js';
import {
  nameText, parseMembers, peerDotClass, peerMetaText, unreadTitle,
} from '../format.js';
import {
  state, setPeers, setBooths, putBooth, isSelected, findBooth, selfName, unreadTotal, views,
} from '../state.js';

// Each peer's last reported presence ("active", "idle", "away").
const peerStatus = new Map();

const NARROW_QUERY = '(max-width: 900px)';

function floorRow(kind, key, unreadCounts, dotClass, name, meta, onClick) {
  const li = el('li', kind === 'booth' ? 'peer booth' : 'peer');
  li.dataset[kind] = key;
  const row = el('button', 'floor-row');
  row.type = 'button';
  row.tabIndex = -1;
  if (isSelected(kind, key)) {
    li.classList.add('selected');
    row.setAttribute('aria-current', 'true');
  }
  const unread = unreadCounts.get(key) || 0;
  if (unread > 0) li.classList.add('unread');
  const dot = el('span', `dot ${dotClass}`);
  dot.setAttribute('aria-hidden', 'true');
  row.append(dot, nameEl(name, 'name'), el('span', 'meta', meta));
  if (unread > 0) {
    // Inside the button, so the count is part of the row's name.
    const count = el('span', 'unread-count', unread > 99 ? '99+' : String(unread));
    count.setAttribute('aria-label', `${unread} unread`);
    row.append(count);
  }
  li.append(row);
  li.addEventListener('click', () => {
    closeFloorDrawer(false);
    onClick();
  });
  return li;
}

function floorRows() {
  return [...document.querySelectorAll('#floor .floor-row')];
}

// One row takes part in the Tab order: the focused one, else the selected
// one, else the first.
function setRovingStop(rows, focused) {
  const stop = focused || rows.find((r) => r.closest('li.selected')) || rows[0];
  for (const r of rows) r.tabIndex = r === stop ? 0 : -1;
}

// The row holding the focus, as its kind and key, so a redraw can
// give the focus back to the same row.
function focusedRowKey() {
  const at = document.activeElement;
  if (!at || !at.classList || !at.classList.contains('floor-row')) return null;
  const li = at.closest('li');
  return li ? { kind: li.dataset.peer !== undefined ? 'peer' : 'booth', key: li.dataset.peer ?? li.dataset.booth } : null;
}

function rowFor(focusKey) {
  if (!focusKey) return null;
  const list = $(focusKey.kind === 'peer' ? 'peers' : 'booths');
  const li = findItem(list, focusKey.kind, focusKey.key);
  return li ? li.querySelector('.floor-row') : null;
}

export function renderFloor() {
  const focusKey = focusedRowKey();
  $('floor-empty').classList.toggle('hidden', state.peers.length > 0);
  $('peers').replaceChildren(...state.peers.map((p) => floorRow(
    'peer', p.name, state.unread, peerDotClass(p, peerStatus.get(p.name)), p.name, peerMetaText(p),
    () => views.selectPeer(p.name),
  )));
  $('booths-empty').classList.toggle('hidden', state.booths.length > 0);
  $('booths').replaceChildren(...state.booths.map((b) => floorRow(
    'booth', b.id, state.unreadBooths, 'online', b.name, `${Array.isArray(b.members) ? b.members.length : 0}m`,
    () => views.selectBooth(b.id),
  )));
  document.title = unreadTitle(unreadTotal());
  const again = rowFor(focusKey);
  setRovingStop(floorRows(), again);
  if (again) again.focus();
}

function onRowKey(e) {
  const rows = floorRows();
  const at = rows.indexOf(document.activeElement);
  if (at < 0) return;
  const to = {
    ArrowDown: Math.min(at + 1, rows.length - 1),
    ArrowUp: Math.max(at - 1, 0),
    Home: 0,
    End: rows.length - 1,
  }[e.key];
  if (to === undefined) return;
  e.preventDefault();
  setRovingStop(rows, rows[to]);
  rows[to].focus();
}

// ------------------------------------------------- the drawer of a narrow window

function floorIsDrawer() {
  return window.matchMedia(NARROW_QUERY).matches;
}

function openFloorDrawer() {
  document.body.classList.add('floor-open');
  $('floorBtn').setAttribute('aria-expanded', 'true');
  const rows = floorRows();
  const stop = rows.find((r) => r.tabIndex === 0) || $('connectInput');
  stop.focus();
}

// Closes the drawer; refocus gives the focus back to the top bar's button.
function closeFloorDrawer(refocus) {
  if (!document.body.classList.contains('floor-open')) return;
  document.body.classList.remove('floor-open');
  $('floorBtn').setAttribute('aria-expanded', 'false');
  if (refocus) $('floorBtn').focus();
}

// refreshList reads the peers or the booths again and redraws the Floor; a
// failed read leaves both as they were.
async function refreshList(op, take) {
  try {
    take(await App[op]());
    renderFloor();
  } catch (e) {
    console.error(op, e);
  }
}

export function refreshPeers() {
  return refreshList('ListPeers', setPeers);
}

export function refreshBooths() {
  return refreshList('ListBooths', setBooths);
}

// For the "booth" event. A booth that someone else founded and that the
// page has not seen is an invitation: it is announced like a message from
// a conversation that is not open.
export function upsertBooth(rec) {
  if (!rec || !rec.id) return;
  const invited = !findBooth(rec.id) && !!rec.founder && rec.founder !== selfName();
  putBooth(rec);
  renderFloor();
  if (invited) {
    maybeChime();
    notify({ title: `${nameText(rec.founder)} invited you`, body: `to the booth ${nameText(rec.name)}` }, () => views.selectBooth(rec.id));
  }
}

// For the "peer-status" event.
export function onPeerStatus(ev) {
  if (!ev || !ev.peer) return;
  peerStatus.set(ev.peer, ev.status);
  renderFloor();
}

async function createBooth() {
  const name = window.prompt('Booth name?');
  if (name === null || name === '') return;
  const online = state.peers.filter((p) => p.tailnetOnline).map((p) => p.name);
  const listed = online.length ? online.map(nameText).join(', ') : '(no peers visible yet)';
  const answer = window.prompt(`Members (comma-separated peer names).\nOnline peers: ${listed}`, online.join(', '));
  if (answer === null) return;
  try {
    const id = await App.CreateBooth(name, parseMembers(answer));
    await refreshBooths();
    if (id) await views.selectBooth(id);
  } catch (e) {
    toast(explain('create booth', e));
  }
}

async function connectFromBox() {
  const input = $('connectInput');
  const name = input.value.trim();
  if (!name) return;
  try {
    await App.Connect(name);
  } catch (e) {
    toast(explain('connect', e));
    return;
  }
  input.value = '';
  toast(`connecting to ${name}...`);
  await refreshPeers();
  await views.selectPeer(name);
}

export function bindFloor() {
  $('floor').addEventListener('keydown', onRowKey);
  $('floorBtn').addEventListener('click', () => {
    if (document.body.classList.contains('floor-open')) closeFloorDrawer(true);
    else openFloorDrawer();
  });
  $('floor').addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && floorIsDrawer()) closeFloorDrawer(true);
  });
  window.matchMedia(NARROW_QUERY).addEventListener('change', () => closeFloorDrawer(false));
  $('createBoothBtn').addEventListener('click', createBooth);
  $('connectBtn').addEventListener('click', connectFromBox);
  $('connectInput').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      connectFromBox();
    }
  });
}
