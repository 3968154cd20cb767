// The Floor: the lists of peers and booths on the left, with their dots,
// unread marks and presence, the "+" that founds a booth with its members,
// and the box that dials a host by name.

import { App } from '../bridge.js';
import { $, el, toast } from '../dom.js';
import { maybeChime } from '../effects.js';
import { notify } from '../notify.js';
import { errText, parseMembers, peerDotClass, peerMetaText, unreadTitle } from '../format.js';
import {
  state, setPeers, setBooths, putBooth, isSelected, findBooth, selfName, unreadTotal, views,
} from '../state.js';

// Each peer's last reported presence ("active", "idle", "away").
const peerStatus = new Map();

function floorRow(kind, key, unreadCounts, dotClass, name, meta, onClick) {
  const li = el('li', kind === 'booth' ? 'peer booth' : 'peer');
  li.dataset[kind] = key;
  if (isSelected(kind, key)) li.classList.add('selected');
  const unread = unreadCounts.get(key) || 0;
  if (unread > 0) li.classList.add('unread');
  li.append(el('span', `dot ${dotClass}`), el('span', 'name', name), el('span', 'meta', meta));
  if (unread > 0) {
    const count = el('span', 'unread-count', unread > 99 ? '99+' : String(unread));
    count.setAttribute('aria-label', `${unread} unread`);
    li.append(count);
  }
  li.addEventListener('click', onClick);
  return li;
}

export function renderFloor() {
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
    notify({ title: `${rec.founder} invited you`, body: `to the booth ${rec.name}` }, () => views.selectBooth(rec.id));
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
  const listed = online.length ? online.join(', ') : '(no peers visible yet)';
  const answer = window.prompt(`Members (comma-separated peer names).\nOnline peers: ${listed}`, online.join(', '));
  if (answer === null) return;
  try {
    const id = await App.CreateBooth(name, parseMembers(answer));
    await refreshBooths();
    if (id) await views.selectBooth(id);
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
  await views.selectPeer(name);
}

export function bindFloor() {
  $('createBoothBtn').addEventListener('click', createBooth);
  $('connectBtn').addEventListener('click', connectFromBox);
  $('connectInput').addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      connectFromBox();
    }
  });
}
