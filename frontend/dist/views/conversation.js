// The conversation: selecting a peer or a booth, loading its history (older
// pages as the user scrolls up), the timeline of messages and sling cards
// with its day separators and groups, the pinned banner, each message's
// actions (react, reply, pin, edit in place, delete), the composer, and the
// message events that change what is shown, with the unread marks and the
// alerts for messages the user cannot see arrive.

import { App } from '../bridge.js';
import { $, el, button, findItem, nameEl, toast, failed, scrollTimelineToEnd, explain } from '../dom.js';
import { maybeChime } from '../effects.js';
import {
  chatStateLine, collapseSpace, cutChars, dayKey, dayLabel, fullTime, infoText, messageTooLong, nameText, renderMarkdown,
  replyChipText, shortTime,
} from '../format.js';
import { notify } from '../notify.js';
import { markRead, rememberOpen } from '../readmarks.js';
import { EMOJI } from '../emoji.js';
import {
  applyReaction, deliveryShown, dividerBefore, findEmoji, findMessage, groupsWith, mergeLoadedMessages, mergeLoadedSlings, mergeSling, notificationText,
  oldestStoredId, prependOlder, senderKey, shouldAlert, sortTimeline, tailnetKnows,
} from '../rules.js';
import {
  state, select, markSeen, markUnread, unreadCount, isSelected, selectedList, findPeer, findBooth, selfName, views,
  knownPeers,
} from '../state.js';

const QUICK_REACTIONS = ['\u{1F44D}', '\u2764\uFE0F', '\u{1F602}', '\u{1F389}', '\u{1F525}', '\u{1F64F}'];
const HISTORY_LIMIT = 200;
const TOAST_INFO_MS = 3000;
const JUMP_HIGHLIGHT_MS = 3000;
const PLACEHOLDER_LIVE = 'type a message - **markdown** works...';
// A friend who is away still gets what is written: it waits in the outbox.
const placeholderAway = (name) => `${nameText(name)} is away: your message goes when they are back`;

// Within this distance of the timeline's top an older page is asked for;
// within this distance of its end the user counts as reading the newest.
const OLDER_NEAR_TOP_PX = 120;
const AT_END_PX = 48;
const COMPOSER_MAX_PX = 140;

// The conversations whose history has been asked for once.
const loadedPeers = new Set();
const loadedBooths = new Set();
// Conversations ("peer:" or "booth:" and the key) whose store may hold
// messages older than the page has, and whether a page of them is coming.
const hasOlder = new Map();
let loadingOlder = null;

// The message being answered, while the reply banner shows: { uuid, text, peer }.
let replyingTo = null;

// The own message being edited in its bubble: { uuid, draft }.
let editing = null;

// Where the user left off in the shown conversation: how many of its newest
// incoming messages arrived unseen. `seen` is set when the user has come
// back to the page since, so the next unseen one starts a new count.
let leftOff = null; // { kind, key, unseen, seen }

// The drawn item of each record, and the item marked by a jump.
let itemOf = new WeakMap();
let highlight = null; // { rec, until }

const convKey = (kind, key) => `${kind}:${key}`;

// forgetLoaded lets every conversation's history be loaded again.
export function forgetLoaded() {
  loadedPeers.clear();
  loadedBooths.clear();
  hasOlder.clear();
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
  const unseen = unreadCount(kind, key);
  if (unseen > 0) leftOff = { kind, key, unseen, seen: false };
  else if (!leftOff || leftOff.kind !== kind || leftOff.key !== key) leftOff = null;
  if (editing && !isSelected(kind, key)) editing = null;
  select(kind, key);
  rememberOpen(kind, key);
  views.renderFloor();
  if (!loaded.has(key)) {
    loaded.add(key);
    if (!lists.has(key)) lists.set(key, []);
    const since = lists.get(key).length;
    renderChat();
    const msgs = await load();
    hasOlder.set(convKey(kind, key), Array.isArray(msgs) && msgs.length >= HISTORY_LIMIT);
    lists.set(key, mergeLoadedMessages(msgs, lists.get(key), since));
  }
  if (isSelected(kind, key)) {
    renderChat();
    if (!document.hidden) markRead(kind, key, lists.get(key));
  }
}

// loadOlder puts the page of history just before the oldest message held
// in front of the shown conversation, keeping the view where it was (or,
// with draw false, leaving the drawing to the caller). It answers whether
// any message was added.
function loadOlder({ draw = true } = {}) {
  const sel = state.selection;
  if (!sel || loadingOlder) return loadingOlder || Promise.resolve(false);
  const k = convKey(sel.kind, sel.key);
  if (!hasOlder.get(k)) return Promise.resolve(false);
  const lists = sel.kind === 'booth' ? state.msgsByBooth : state.msgsByPeer;
  const held = lists.get(sel.key) || [];
  const before = oldestStoredId(held);
  if (!before) {
    hasOlder.set(k, false);
    return Promise.resolve(false);
  }
  loadingOlder = (async () => {
    try {
      const page = sel.kind === 'booth'
        ? await App.ListBoothMessages(sel.key, HISTORY_LIMIT, before)
        : await App.ListMessages(sel.key, HISTORY_LIMIT, before);
      const older = Array.isArray(page) ? page : [];
      // The lists were reloaded meanwhile: this page belongs to none of them.
      if (lists.get(sel.key) !== held) return false;
      if (older.length < HISTORY_LIMIT) hasOlder.set(k, false);
      if (older.length === 0) return false;
      lists.set(sel.key, prependOlder(held, older));
      if (draw && isSelected(sel.kind, sel.key)) renderChat({ place: 'keep' });
      return true;
    } catch (e) {
      console.error('older messages', e);
      hasOlder.set(k, false);
      return false;
    } finally {
      loadingOlder = null;
    }
  })();
  return loadingOlder;
}

// openAtMessage opens a conversation at one of its messages (a search
// hit): older pages are loaded until the message is among them, the
// timeline is drawn once with all of them, and the message is put in view
// and highlighted. A message without uuid is known by its sender, time and
// text.
export async function openAtMessage(kind, key, target) {
  await (kind === 'booth' ? selectBooth(key) : selectPeer(key));
  if (!target) return;
  const matches = target.uuid
    ? (m) => m.uuid === target.uuid
    : (m) => m.at === target.at && m.peer === target.peer && m.text === target.text;
  let rec = null;
  let added = false;
  while (isSelected(kind, key)) {
    rec = selectedList().find(matches) || null;
    if (rec || !(await loadOlder({ draw: false }))) break;
    added = true;
  }
  if (!isSelected(kind, key)) return;
  if (added) renderChat({ place: 'keep' });
  if (rec) jumpToRecord(rec);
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
  return openConversation('booth', id, loadedBooths, state.msgsByBooth, async () => {
    const [msgs, slings] = await Promise.all([
      loadList(() => App.ListBoothMessages(id, HISTORY_LIMIT), []),
      loadList(() => App.ListBoothSlings(id), []),
    ]);
    // Filed with their peers' records: one record per sling wherever shown.
    for (const rec of slings) {
      if (!rec || !rec.id || typeof rec.peer !== 'string') continue;
      if (!state.slingsByPeer.has(rec.peer)) state.slingsByPeer.set(rec.peer, new Map());
      const byId = state.slingsByPeer.get(rec.peer);
      // What events brought meanwhile is newer than the load.
      const had = byId.get(rec.id);
      byId.set(rec.id, had ? mergeSling(rec, had) : rec);
    }
    return msgs;
  });
}

function setComposer(enabled, placeholder) {
  const input = $('composerInput');
  input.disabled = !enabled;
  $('sendBtn').disabled = !enabled;
  $('attachBtn').disabled = !enabled;
  if (placeholder !== undefined) input.placeholder = placeholder;
}

function slingItem(rec) {
  return { kind: 'sling', time: rec.startedAt || rec.at || '', rec };
}

function slingItems(peerName) {
  const map = state.slingsByPeer.get(peerName);
  if (!map) return [];
  return [...map.values()].map(slingItem);
}

// A booth shows the files slung to it, never those between two of its members.
function boothSlingItems(boothId) {
  const out = [];
  for (const map of state.slingsByPeer.values()) {
    for (const rec of map.values()) if (rec.boothId === boothId) out.push(slingItem(rec));
  }
  return out;
}

// Cards of files chosen here that have no sling yet.
function pendingItems(sel) {
  return [...state.pendingSlings.values()]
    .filter((rec) => rec.target && rec.target.kind === sel.kind && rec.target.key === sel.key)
    .map(slingItem);
}

function timelineAtEnd(list) {
  return list.scrollHeight - list.scrollTop - list.clientHeight <= AT_END_PX;
}

// renderChat draws the shown conversation whole. place says where the view
// goes: "end" (the newest), "keep" (the same messages stay where they were
// on screen, as after an older page came in front), or "stay" (the end when
// the user was there, else keep).
export function renderChat({ place = 'end' } = {}) {
  const list = $('messages');
  const wasAtEnd = timelineAtEnd(list);
  const fromEnd = list.scrollHeight - list.scrollTop;
  // A whole redraw is not news: the live region stays quiet meanwhile.
  list.setAttribute('aria-busy', 'true');
  list.replaceChildren();
  itemOf = new WeakMap();
  lastDay = '';
  renderPinnedBanner();
  const sel = state.selection;
  const title = $('chat-title');
  const stateLine = $('chat-state');
  if (!sel) {
    title.textContent = 'select a peer or booth on The Floor';
    stateLine.textContent = '';
    setComposer(false);
    list.setAttribute('aria-busy', 'false');
    return;
  }

  let items;
  let booth = null;
  if (sel.kind === 'peer') {
    $('notepad-panel').classList.add('hidden');
    title.replaceChildren(nameEl(sel.key));
    const p = findPeer(sel.key);
    stateLine.textContent = chatStateLine(p);
    const live = !!(p && p.connected);
    setComposer(true, live ? PLACEHOLDER_LIVE : placeholderAway(sel.key));
    items = (state.msgsByPeer.get(sel.key) || []).map((rec) => ({ kind: 'msg', time: rec.at, rec }));
    items.push(...slingItems(sel.key), ...pendingItems(sel));
  } else {
    booth = findBooth(sel.key);
    if (!booth) {
      title.textContent = '(missing booth)';
      $('notepad-panel').classList.add('hidden');
      list.setAttribute('aria-busy', 'false');
      return;
    }
    title.replaceChildren(nameEl(booth.name));
    const members = Array.isArray(booth.members) ? booth.members : [];
    stateLine.replaceChildren('members: ');
    members.forEach((m, i) => {
      stateLine.append(...(i ? [', '] : []), nameEl(m));
      if (m !== selfName() && !tailnetKnows(knownPeers(), m)) {
        stateLine.append(' ', el('span', 'member-unknown', '(not on your tailnet)'));
      }
    });
    setComposer(true, `post to ${nameText(booth.name)} ...`);
    views.renderNotepadPanel(booth.id);
    items = (state.msgsByBooth.get(booth.id) || []).map((rec) => ({ kind: 'msg', time: rec.at, rec }));
    items.push(...boothSlingItems(booth.id), ...pendingItems(sel));
  }

  for (const item of sortTimeline(items)) {
    addDaySeparator(list, item.time);
    if (item.kind === 'msg') renderMessage(item.rec, list);
    else views.renderSlingCard(item.rec, list);
  }
  placeUnreadDivider(list);
  views.renderShowtimePanel(booth ? booth.id : null);
  if (place === 'keep' || (place === 'stay' && !wasAtEnd)) {
    list.scrollTop = list.scrollHeight - fromEnd;
  } else {
    scrollTimelineToEnd();
    showNewMessagesButton(false);
  }
  list.setAttribute('aria-busy', 'false');
}

// addDaySeparator starts a new day in the timeline when time falls on
// another day than the last one drawn. Items whose time does not parse
// (sling cards without a start time) start none.
let lastDay = ''; // the day of the timeline's last separator

function addDaySeparator(list, time) {
  const day = dayKey(time);
  if (!day || day === lastDay) return;
  lastDay = day;
  const li = el('li', 'day-sep');
  li.dataset.day = day;
  li.append(el('span', 'day-label', dayLabel(time)));
  list.append(li);
}

// The "new messages" divider stands before the oldest message the user
// has not seen yet in the shown conversation.
function placeUnreadDivider(list) {
  for (const d of list.querySelectorAll(':scope > li.unread-divider')) d.remove();
  const sel = state.selection;
  if (!leftOff || !sel || leftOff.kind !== sel.kind || leftOff.key !== sel.key) return;
  const msgs = [...list.querySelectorAll(':scope > li.msg')];
  const at = dividerBefore(msgs.map((li) => li.dataset.direction), leftOff.unseen);
  if (at < 0) return;
  const divider = el('li', 'unread-divider');
  divider.append(el('span', '', 'new messages'));
  msgs[at].before(divider);
  // The first unseen message heads its own group.
  msgs[at].classList.remove('grouped');
}

let newMessagesButton = null;

function showNewMessagesButton(show) {
  if (!newMessagesButton) {
    if (!show) return;
    newMessagesButton = button('new messages ↓', 'new-messages-btn', 'go to the newest message', () => {
      scrollTimelineToEnd();
      showNewMessagesButton(false);
    });
    $('messages').after(newMessagesButton);
  }
  newMessagesButton.classList.toggle('hidden', !show);
}

function renderMessage(rec, list) {
  let li = rec.uuid ? findItem(list, 'msg', rec.uuid) : null;
  if (!li) {
    li = el('li');
    if (rec.uuid) li.dataset.msg = rec.uuid;
    list.append(li);
  }
  itemOf.set(rec, li);
  const dir = rec.direction === 'out' || rec.direction === 'info' ? rec.direction : 'in';
  const deleted = !!rec.deletedAt;
  const hadFocus = li.contains(document.activeElement) ? document.activeElement : null;
  li.className = `msg ${dir}${deleted ? ' deleted' : ''}`;
  li.dataset.direction = dir;
  li.dataset.sender = senderKey(rec);
  li.dataset.at = rec.at ?? '';
  li.removeAttribute('title');
  li.replaceChildren();
  if (highlight && highlight.rec === rec && Date.now() < highlight.until) li.classList.add('highlight');

  // A message close after one of the same sender joins its group: the name
  // and time are not repeated (the time stays in the item's tooltip).
  const prev = li.previousElementSibling;
  if (prev && prev.classList.contains('msg')
      && groupsWith({ sender: prev.dataset.sender, at: prev.dataset.at }, { sender: li.dataset.sender, at: rec.at })) {
    li.classList.add('grouped');
    li.title = fullTime(rec.at);
  }

  if (dir !== 'info') {
    const meta = el('div', 'meta');
    const whoTime = el('span', 'who-time');
    const time = el('time', 'time', shortTime(rec.at));
    if (rec.at) time.dateTime = rec.at;
    time.title = fullTime(rec.at);
    whoTime.append(dir === 'out' ? el('span', 'sender', 'me') : nameEl(rec.peer, 'sender'), ' - ', time);
    meta.append(whoTime);
    if (rec.editedAt && !deleted) meta.append(' ', el('span', 'edited-tag', '(edited)'));
    if (dir === 'out' && rec.delivery && !deleted) meta.append(' ', deliveryMark(rec));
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
  // While it is edited the text stands in an editor in its place.
  if (!deleted && editing && rec.uuid && editing.uuid === rec.uuid) {
    li.classList.add('editing');
    body.hidden = true;
    li.append(editBox(rec));
  }

  const reactions = rec.reactions && typeof rec.reactions === 'object' ? rec.reactions : null;
  const emojis = reactions ? Object.keys(reactions).filter((k) => Array.isArray(reactions[k])) : [];
  if (emojis.length) {
    const row = el('div', 'msg-reactions');
    const me = selfName();
    for (const emoji of emojis) {
      const who = reactions[emoji];
      const b = button(`${emoji} ${who.length}`, 'msg-reaction', who.map(nameText).join(', '), (e) => {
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
    const act = (label, title, name, fn) => {
      const b = button(label, 'tool-btn', title, (e) => {
        e.stopPropagation();
        fn(e.currentTarget);
      });
      b.setAttribute('aria-label', name);
      return b;
    };
    bar.append(
      act('☺', 'react', 'React', (opener) => openReactionPicker(li, rec, opener)),
      act('↩', 'reply', 'Reply', () => startReply(rec)),
      rec.pinned ? act('📌', 'unpin', 'Unpin', () => togglePin(rec)) : act('📍', 'pin', 'Pin', () => togglePin(rec)),
    );
    if (dir === 'out') {
      bar.append(act('✎', 'edit', 'Edit', () => startEdit(rec)), act('🗑', 'delete', 'Delete', () => deleteMessage(rec)));
    }
    li.append(bar);
  }
  // A redraw (a reaction arriving, say) keeps the keyboard where it was.
  if (hadFocus && !hadFocus.isConnected) {
    const same = hadFocus.classList.contains('edit-box') ? li.querySelector('.edit-box')
      : li.querySelector(`.tool-btn[aria-label="${hadFocus.getAttribute('aria-label')}"]`);
    if (same) same.focus();
  }
  return li;
}

// ---------------------------------------------------------------------------
// Editing in the bubble: Enter saves, Shift+Enter breaks the line, Escape
// cancels. Up in an empty composer edits the user's last message.

function editBox(rec) {
  const box = el('div', 'edit-wrap');
  const area = el('textarea', 'edit-box');
  area.value = editing.draft;
  area.rows = Math.min(6, Math.max(1, editing.draft.split('\n').length));
  area.setAttribute('aria-label', 'Edit message');
  area.addEventListener('input', () => { editing.draft = area.value; });
  area.addEventListener('click', (e) => e.stopPropagation());
  area.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      saveEdit(rec);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      endEdit(rec);
    }
  });
  box.append(area, el('div', 'edit-hint', 'Enter to save · Shift+Enter for a new line · Esc to cancel'));
  return box;
}

function startEdit(rec) {
  if (!rec.uuid || rec.deletedAt || rec.direction !== 'out') return;
  editing = { uuid: rec.uuid, draft: rec.text ?? '' };
  const li = itemOf.get(rec);
  if (!li || !li.isConnected) return;
  renderMessage(rec, $('messages'));
  const area = li.querySelector('.edit-box');
  area.focus();
  area.setSelectionRange(area.value.length, area.value.length);
}

function endEdit(rec) {
  editing = null;
  const li = itemOf.get(rec);
  if (li && li.isConnected) renderMessage(rec, $('messages'));
  $('composerInput').focus();
}

// Blank text, or the text unchanged, sends nothing.
async function saveEdit(rec) {
  const text = editing ? editing.draft : '';
  if (text.trim() === '' || text === rec.text) {
    endEdit(rec);
    return;
  }
  const tooLong = messageTooLong(text);
  if (tooLong) {
    toast(tooLong);
    return;
  }
  try {
    await App.EditMessage(rec.uuid, text);
  } catch (e) {
    toast(explain('edit', e));
    return;
  }
  endEdit(rec);
}

function lastOwnMessage() {
  const list = selectedList();
  for (let i = list.length - 1; i >= 0; i--) {
    const m = list[i];
    if (m.direction === 'out' && m.uuid && !m.deletedAt) return m;
  }
  return null;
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

// Focus goes back to the message's React button; the message may have been
// drawn again meanwhile, so it is looked up afresh.
function returnFocus(rec, opener) {
  if (opener && opener.isConnected) {
    opener.focus();
    return;
  }
  const li = itemOf.get(rec);
  const again = li && li.isConnected ? li.querySelector('.tool-btn[aria-label="React"]') : null;
  if (again) again.focus();
}

// The picker is a small dialog: it takes the focus, arrows and Tab move
// through its emoji without leaving it, Escape closes it, and the focus
// returns to the button that opened it. Its "+" opens every emoji, with a
// search by name, in a larger panel over the conversation.
function openReactionPicker(li, rec, opener = null) {
  closeReactionPicker();
  const picker = el('div', 'reaction-picker');
  picker.setAttribute('role', 'dialog');
  picker.setAttribute('aria-label', 'React with');
  const pick = (emoji) => (e) => {
    e.stopPropagation();
    closeReactionPicker();
    toggleReaction(rec.uuid, emoji);
    returnFocus(rec, opener);
  };
  const close = () => {
    closeReactionPicker();
    returnFocus(rec, opener);
  };
  const quick = el('div', 'picker-quick');
  for (const emoji of QUICK_REACTIONS) quick.append(button(emoji, 'picker-btn', '', pick(emoji)));
  const more = button('+', 'picker-more', 'more emoji', (e) => {
    e.stopPropagation();
    expandReactionPicker(picker, pick, close);
  });
  more.setAttribute('aria-label', 'More emoji');
  more.setAttribute('aria-expanded', 'false');
  quick.append(more);
  picker.append(quick);
  quick.addEventListener('keydown', (e) => {
    const btns = [...quick.querySelectorAll('.picker-btn')];
    const stops = [...btns, more];
    const i = btns.indexOf(document.activeElement);
    let to = null;
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close();
      return;
    }
    if (e.key === 'Tab') {
      // Tab and Shift+Tab go round the emoji and the "+".
      const at = stops.indexOf(document.activeElement);
      to = stops[(at + (e.shiftKey ? -1 : 1) + stops.length) % stops.length];
    } else if (i >= 0) {
      if (e.key === 'ArrowRight' || e.key === 'ArrowDown') to = btns[(i + 1) % btns.length];
      else if (e.key === 'ArrowLeft' || e.key === 'ArrowUp') to = btns[(i - 1 + btns.length) % btns.length];
      else if (e.key === 'Home') to = btns[0];
      else if (e.key === 'End') to = btns[btns.length - 1];
    }
    if (!to) return;
    e.preventDefault();
    to.focus();
  });
  li.append(picker);
  placeReactionPicker(picker, li);
  picker.querySelector('.picker-btn').focus();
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

// expandReactionPicker turns the picker into the panel of every emoji: a
// search box (which takes the focus), and the emoji that match it, the six
// quick ones first. Enter in the box picks the first match; arrows move
// through the matches; Tab goes between the box and the matches.
function expandReactionPicker(picker, pick, close) {
  picker.classList.remove('below', 'from-left');
  picker.classList.add('expanded');
  picker.querySelector('.picker-more').setAttribute('aria-expanded', 'true');
  const search = el('input', 'picker-search');
  search.type = 'text';
  search.placeholder = 'search emoji...';
  search.autocomplete = 'off';
  search.setAttribute('aria-label', 'Search emoji');
  const grid = el('div', 'picker-grid');
  const none = el('div', 'picker-none hidden', 'no emoji by that name');
  const entries = [...QUICK_REACTIONS.map((e) => EMOJI.find(([x]) => x === e) || [e, '']),
    ...EMOJI.filter(([e]) => !QUICK_REACTIONS.includes(e))];
  const btnOf = new Map();
  for (const [emoji, words] of entries) {
    const b = button(emoji, 'picker-btn', words, pick(emoji));
    if (words) b.setAttribute('aria-label', words);
    btnOf.set(emoji, b);
    grid.append(b);
  }
  const shown = () => [...grid.children].filter((b) => !b.hidden);
  search.addEventListener('input', () => {
    const found = new Set(findEmoji(entries, search.value).map(([e]) => e));
    for (const [emoji, b] of btnOf) b.hidden = !found.has(emoji);
    none.classList.toggle('hidden', found.size > 0);
  });
  picker.addEventListener('keydown', (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close();
      return;
    }
    const list = shown();
    const at = list.indexOf(document.activeElement);
    if (e.key === 'Tab') {
      e.preventDefault();
      if (document.activeElement === search) (list[0] || search).focus();
      else search.focus();
      return;
    }
    if (document.activeElement === search) {
      if (e.key === 'Enter' && list[0]) {
        e.preventDefault();
        list[0].click();
      } else if (e.key === 'ArrowDown' && list[0]) {
        e.preventDefault();
        list[0].focus();
      }
      return;
    }
    if (at < 0) return;
    // A row of the grid: the matches that stand level with the first.
    const perRow = Math.max(1, list.filter((b) => b.offsetTop === list[0].offsetTop).length);
    const step = { ArrowRight: 1, ArrowLeft: -1, ArrowDown: perRow, ArrowUp: -perRow }[e.key];
    let to = null;
    if (step !== undefined) to = list[at + step] || (step === -perRow && at < perRow ? search : null);
    else if (e.key === 'Home') to = list[0];
    else if (e.key === 'End') to = list[list.length - 1];
    if (!to) return;
    e.preventDefault();
    to.focus();
  }, true);
  picker.replaceChildren(search, grid, none);
  // Out of its message, over the conversation: it needs the room.
  document.body.append(picker);
  search.focus();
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

function deleteMessage(rec) {
  if (!window.confirm('Delete this message? Other people will see [deleted].')) return;
  App.DeleteMessage(rec.uuid).catch(failed('delete'));
}

function startReply(rec) {
  replyingTo = { uuid: rec.uuid, text: rec.text, peer: rec.peer };
  const who = rec.direction === 'out' ? ['your message'] : [nameEl(rec.peer)];
  $('reply-banner-text').replaceChildren(...who, ': ', cutChars(rec.text ?? '', 80));
  $('reply-banner').classList.add('active');
  $('composerInput').focus();
}

function cancelReply() {
  replyingTo = null;
  $('reply-banner').classList.remove('active');
  $('reply-banner-text').textContent = '';
}

export function jumpToMessage(uuid) {
  const rec = selectedList().find((m) => m.uuid === uuid);
  if (rec) jumpToRecord(rec);
}

// The view goes to the message at once, and the mark is on it from the
// moment it shows: a smooth scroll across hundreds of messages took longer
// than the mark lasted. The mark outlives a redraw of the item (an older
// page coming in front redraws the whole timeline).
function jumpToRecord(rec) {
  const item = itemOf.get(rec);
  if (!item || !item.isConnected) return;
  item.scrollIntoView({ behavior: 'instant', block: 'center' });
  item.classList.add('highlight');
  highlight = { rec, until: Date.now() + JUMP_HIGHLIGHT_MS };
  setTimeout(() => {
    const now = itemOf.get(rec);
    if (now) now.classList.remove('highlight');
  }, JUMP_HIGHLIGHT_MS);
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
      m.direction === 'out' ? el('span', 'from', 'me') : nameEl(m.peer, 'from'),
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
  // Refused here: the text stays for the user to shorten.
  const tooLong = messageTooLong(text);
  if (tooLong) {
    toast(tooLong);
    return;
  }
  try {
    if (sel.kind === 'booth') {
      await App.SendBoothMessage(sel.key, text);
    } else if (replyingTo) {
      await App.SendReply(sel.key, text, replyingTo.uuid);
    } else {
      await App.SendMessage(sel.key, text);
    }
  } catch (err) {
    toast(explain('send', err));
    return;
  }
  // Whatever was typed while the send was on its way stays in the input.
  if (input.value === text) input.value = '';
  growComposer();
  cancelReply();
}

// The composer grows with its text up to a few lines, then scrolls.
function growComposer() {
  const input = $('composerInput');
  input.style.height = 'auto';
  input.style.height = `${Math.min(input.scrollHeight, COMPOSER_MAX_PX)}px`;
}

function onComposerKey(e) {
  const plain = !e.altKey && !e.ctrlKey && !e.metaKey;
  if (e.key === 'Enter' && !e.shiftKey && plain && !e.isComposing) {
    e.preventDefault();
    $('composer').requestSubmit();
  } else if (e.key === 'ArrowUp' && !e.shiftKey && plain && e.target.value === '') {
    const rec = lastOwnMessage();
    if (!rec) return;
    e.preventDefault();
    startEdit(rec);
  }
}

// The user came back to the page: the shown conversation's news are seen.
function onVisibility() {
  if (document.hidden) return;
  const sel = state.selection;
  if (!sel) return;
  if (leftOff && leftOff.kind === sel.kind && leftOff.key === sel.key) leftOff.seen = true;
  if (markSeen(sel.kind, sel.key) > 0) views.renderFloor();
  if (timelineAtEnd($('messages'))) markRead(sel.kind, sel.key, selectedList());
}

export function bindComposer() {
  const input = $('composerInput');
  $('composer').addEventListener('submit', submitComposer);
  $('reply-cancel').addEventListener('click', cancelReply);
  input.addEventListener('keydown', onComposerKey);
  input.addEventListener('input', growComposer);
  input.setAttribute('aria-label', 'Message');
  const list = $('messages');
  // New messages are read out as they arrive. The list keeps its own role
  // (a role of "log" would leave its items outside any list).
  list.setAttribute('aria-live', 'polite');
  list.setAttribute('aria-relevant', 'additions');
  list.setAttribute('aria-label', 'Messages');
  list.addEventListener('scroll', () => {
    if (timelineAtEnd(list)) {
      showNewMessagesButton(false);
      const sel = state.selection;
      if (sel && !document.hidden) markRead(sel.kind, sel.key, selectedList());
    }
    if (list.scrollTop < OLDER_NEAR_TOP_PX) loadOlder();
  });
  document.addEventListener('visibilitychange', onVisibility);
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
  const kind = booth ? 'booth' : 'peer';
  const shown = isSelected(kind, key);
  const incoming = rec.direction === 'in';
  if (shown) {
    const list = $('messages');
    const wasAtEnd = timelineAtEnd(list);
    if (!(rec.uuid && findItem(list, 'msg', rec.uuid))) addDaySeparator(list, rec.at);
    renderMessage(rec, list);
    if (incoming && document.hidden) {
      // Shown, but nobody is looking: it counts as unseen until they are back.
      if (!leftOff || leftOff.kind !== kind || leftOff.key !== key || leftOff.seen) {
        leftOff = { kind, key, unseen: 0, seen: false };
      }
      leftOff.unseen++;
      markUnread(kind, key);
      placeUnreadDivider(list);
      views.renderFloor();
    }
    // The view follows only a user who is reading the newest, or their own message.
    if (wasAtEnd || rec.direction === 'out') {
      scrollTimelineToEnd();
      if (!document.hidden) markRead(kind, key, map.get(key));
    } else if (incoming) showNewMessagesButton(true);
  } else if (incoming) {
    markUnread(kind, key);
    views.renderFloor();
  }
  return shown;
}

// alert tells the user of a message they cannot see arrive: the chime and
// a desktop notification whose click opens the conversation.
function alert(rec, shown) {
  if (!shouldAlert({ incoming: rec.direction === 'in', hidden: document.hidden, shown })) return;
  maybeChime();
  const booth = rec.boothId ? findBooth(rec.boothId) : null;
  notify(notificationText(rec, booth ? booth.name : ''), () => {
    if (rec.boothId) views.selectBooth(rec.boothId);
    else views.selectPeer(rec.peer);
  });
}

// For the "message" event. After a reload a message may also arrive as an
// event: it is drawn once.
export function onMessage(rec) {
  if (rec && rec.uuid && findMessage(state, rec.uuid, rec.boothId)) return;
  const shown = appendMessage(rec);
  if (rec) alert(rec, shown);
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

function deliveryMark(rec) {
  const booth = rec.boothId ? findBooth(rec.boothId) : null;
  const shown = deliveryShown(rec, { members: booth ? booth.members : [], peers: knownPeers(), self: selfName() });
  const span = el('span', `delivery ${shown.state}`, shown.symbol);
  span.title = shown.label;
  span.setAttribute('aria-label', shown.label);
  return span;
}

// "message-delivery": the message's state, and in a booth who has it now.
export function onMessageDelivery(ev) {
  changeFoundMessage(ev, (rec) => {
    rec.delivery = ev.delivery;
    if (rec.boothId && ev.peer && ev.peerDelivery === 'delivered') {
      const to = new Set(Array.isArray(rec.deliveredTo) ? rec.deliveredTo : []);
      to.add(ev.peer);
      rec.deliveredTo = [...to];
    }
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
  const text = infoText(ev.peer, ev.text);
  const rewritten = text !== ev.text;
  if (rewritten) console.info(`info from ${ev.peer}: ${ev.text}`);
  if (isSelected('peer', ev.peer)) {
    appendMessage({ peer: ev.peer, direction: 'info', text, at: ev.at });
  } else {
    toast(rewritten ? text : `${nameText(ev.peer)}: ${ev.text}`, TOAST_INFO_MS);
  }
}
