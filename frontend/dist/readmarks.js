// What the user has seen, kept by the application so that it outlives the
// page: a read mark per conversation (its newest message when the user saw
// it), from which the unread counts and the "new messages" divider come
// back after a reload or a restart, and the conversation that was open
// last, which opens again.

import { App } from './bridge.js';
import { mergeLoadedMessages, parseReadMark, readMarkOf, unseenAfterMark } from './rules.js';
import { state, isSelected, setUnread } from './state.js';

const HISTORY_LIMIT = 200;
const LAST_OPEN_PREF = 'last_conversation';

const markPref = (kind, key) => `read_mark:${kind}:${key}`;

// The mark last saved for each conversation, so that seeing the same
// message again writes nothing.
const saved = new Map();

// markRead moves a conversation's mark to the newest message of its list.
export async function markRead(kind, key, list) {
  const mark = readMarkOf(list);
  if (!mark) return;
  const pref = markPref(kind, key);
  const text = JSON.stringify(mark);
  if (saved.get(pref) === text) return;
  saved.set(pref, text);
  try {
    await App.SetPref(pref, text);
  } catch (e) {
    saved.delete(pref);
    console.error('read mark', e);
  }
}

// unseenOf counts a conversation's unseen messages from its newest page.
// The page is kept as the conversation's list: a message that also comes
// by event meanwhile is then known and not counted twice.
async function unseenOf(kind, key) {
  const lists = kind === 'booth' ? state.msgsByBooth : state.msgsByPeer;
  if (!lists.has(key)) lists.set(key, []);
  const since = lists.get(key).length;
  const [markText, page] = await Promise.all([
    App.GetPref(markPref(kind, key)),
    kind === 'booth' ? App.ListBoothMessages(key, HISTORY_LIMIT) : App.ListMessages(key, HISTORY_LIMIT),
  ]);
  lists.set(key, mergeLoadedMessages(page, lists.get(key), since));
  return unseenAfterMark(page, parseReadMark(markText));
}

// restoreUnread counts, for every conversation but the open one, the
// incoming messages after its mark.
export async function restoreUnread() {
  const convs = [
    ...state.peers.map((p) => ['peer', p.name]),
    ...state.booths.map((b) => ['booth', b.id]),
  ];
  await Promise.all(convs.map(async ([kind, key]) => {
    try {
      const n = await unseenOf(kind, key);
      // Opened meanwhile: what it shows is seen.
      if (!isSelected(kind, key)) setUnread(kind, key, n);
    } catch (e) {
      console.error('unread', e);
    }
  }));
}

export function rememberOpen(kind, key) {
  App.SetPref(LAST_OPEN_PREF, JSON.stringify({ kind, key })).catch((e) => console.error('last conversation', e));
}

// lastOpen names the conversation open last ({ kind, key }), when it is
// still on the Floor.
export async function lastOpen() {
  let v;
  try {
    v = JSON.parse((await App.GetPref(LAST_OPEN_PREF)) || 'null');
  } catch {
    return null;
  }
  if (!v || typeof v.key !== 'string') return null;
  if (v.kind === 'peer' && state.peers.some((p) => p.name === v.key)) return { kind: 'peer', key: v.key };
  if (v.kind === 'booth' && state.booths.some((b) => b.id === v.key)) return { kind: 'booth', key: v.key };
  return null;
}
