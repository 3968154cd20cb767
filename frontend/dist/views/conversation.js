// The conversation: selecting a peer or a booth, loading its history, the
// timeline of messages and sling cards, the pinned banner, each message's
// actions (react, reply, pin, edit, delete), the composer, and the message
// events that change what is shown.

import { App } from '../bridge.js';
import { $, el, button, findItem, toast, failed, scrollTimelineToEnd } from '../dom.js';
import { maybeChime } from '../effects.js';
import { chatStateLine, collapseSpace, cutChars, errText, renderMarkdown, replyChipText, shortTime } from '../format.js';
import { applyReaction, findMessage, mergeLoadedMessages, mergeLoadedSlings, sortTimeline } from '../rules.js';
import {
  state, select, markUnread, isSelected, selectedList, findPeer, findBooth, selfName, views,
} from '../state.js';

const QUICK_REACTIONS = ['\u{1F44D}', '\u2764\uFE0F', '\u{1F602}', '\u{1F389}', '\u{1F525}', '\u{1F64F}'];
const HISTORY_LIMIT = 200;
const TOAST_INFO_MS = 3000;
const JUMP_HIGHLIGHT_MS = 1500;
const PLACEHOLDER_LIVE = 'type a message - **markdown** works...';
const PLACEHOLDER_OFFLINE = 'connect to this peer first (or wait for them to come online)';

// The conversations whose history has been asked for once.
const loadedPeers = new Set();
const loadedBooths = new Set();

// The message being answered, while the reply banner shows: { uuid, text, peer }.
let replyingTo = null;

// forgetLoaded lets every conversation's history be loaded again.
export function forgetLoaded() {
  loadedPeers.clear();
  loadedBooths.clear();
}

async function loadList(call, fallback) {
  try {
    const v = await call();
    return v ?? fallback;
  } catch (e) {
    console.error(e);
    return fallback;
  }
}

// openConversation shows a peer's or a booth's conversation; its history is
// loaded the first time only. Events go on drawing into the conversation's
// list while the load is on its way: load() answers the stored messages,
// which are merged with them rather than put in their place.
async function openConversation(kind, key, loaded, lists, load) {
  select(kind, key);
  views.renderFloor();
  if (!loaded.has(key)) {
    loaded.add(key);
    if (!lists.has(key)) lists.set(key, []);
    const since = lists.get(key).length;
    renderChat();
    const msgs = await load();
    lists.set(key, mergeLoadedMessages(msgs, lists.get(key), since));
  }
  renderChat();
}

export async function selectPeer(name) {
  await openConversation('peer', name, loadedPeers, state.msgsByPeer, async () => {
    const [msgs, slings] = await Promise.all([
      loadList(() => App.ListMessages(name, HISTORY_LIMIT), []),
      loadList(() => App.ListSlings(name), []),
    ]);
    state.slingsByPeer.set(name, mergeLoadedSlings(slings, state.slingsByPeer.get(name)));
    return msgs;
  });
  const p = findPeer(name);
  if (p && p.tailnetOnline && !p.connected) {
    App.Connect(name).catch(failed('connect'));
  }
}

export function selectBooth(id) {
  return openConversation('booth', id, loadedBooths, state.msgsByBooth,
    () => loadList(() => App.ListBoothMessages(id, HISTORY_LIMIT), []));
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
    views.renderNotepadPanel(booth.id);
    items = (state.msgsByBooth.get(booth.id) || []).map((rec) => ({ kind: 'msg', time: rec.at, rec }));
    for (const m of new Set(members)) items.push(...slingItems(m));
  }

  for (const item of sortTimeline(items)) {
    if (item.kind === 'msg') renderMessage(item.rec, list);
    else views.renderSlingCard(item.rec, list);
  }
  if (booth) views.renderShowtimePanel(booth.id);
  scrollTimelineToEnd();
}

function renderMessage(rec, list) {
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
  replyingTo = { uuid: rec.uuid, text: rec.text, peer: rec.peer };
  const who = rec.direction === 'out' ? 'your message: ' : `${rec.peer}: `;
  $('reply-banner-text').textContent = who + cutChars(rec.text ?? '', 80);
  $('reply-banner').classList.add('active');
  $('composerInput').focus();
}

function cancelReply() {
  replyingTo = null;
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
    } else if (replyingTo) {
      await App.SendReply(sel.key, text, replyingTo.uuid);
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

export function bindComposer() {
  $('composer').addEventListener('submit', submitComposer);
  $('reply-cancel').addEventListener('click', cancelReply);
}

// ---------------------------------------------------------------------------
// Message events

function appendMessage(rec) {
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
    markUnread(booth ? 'booth' : 'peer', key);
    views.renderFloor();
  }
  return shown;
}

// For the "message" event. After a reload a message may also arrive as an
// event: it is drawn once.
export function onMessage(rec) {
  if (rec && rec.uuid && findMessage(state, rec.uuid, rec.boothId)) return;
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

export function onReaction(ev) {
  changeFoundMessage(ev, (rec) => {
    rec.reactions = applyReaction(rec.reactions, ev.emoji, ev.peer, ev.action);
  });
}

export function onMessageEdited(ev) {
  changeFoundMessage(ev, (rec) => {
    rec.text = ev.text;
    rec.editedAt = ev.editedAt;
  });
}

export function onMessageDeleted(ev) {
  changeFoundMessage(ev, (rec) => {
    rec.deletedAt = ev.deletedAt;
  });
}

export function onMessagePinned(ev) {
  const shown = changeFoundMessage(ev, (rec) => {
    rec.pinned = !!ev.pinned;
  });
  if (shown) renderPinnedBanner();
}

export function onInfo(ev) {
  if (!ev) return;
  if (isSelected('peer', ev.peer)) {
    appendMessage({ peer: ev.peer, direction: 'info', text: ev.text, at: ev.at });
  } else {
    toast(`${ev.peer}: ${ev.text}`, TOAST_INFO_MS);
  }
}
