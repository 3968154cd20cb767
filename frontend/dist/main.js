// Tandemoor page: the entry module. It wires the views together, binds the
// controls and the application's UI events, and boots.
//
// The modules, and what each may import (nothing imports main.js, and no
// view imports another view; one view asks another through `views` in
// state.js, which this module fills in):
//   bridge.js          calls to the application and its event stream
//   format.js          pure helpers: text, times, sizes, markdown, display lines
//   emoji.js           the emoji of the reaction picker, with their names
//   rules.js           pure rules on the page's records, presence, pacing  <- format
//   dom.js             element helpers, toasts                              <- format
//   state.js           the shared state, its changes, the `views` hooks
//   effects.js         theme, chime, confetti                               <- bridge, dom
//   presence.js        the own presence, reported to the application        <- bridge, rules
//   readmarks.js       read marks and the last open conversation, kept      <- bridge, rules, state
//                      by the application
//   views/*.js         one per part of the page   <- bridge, format, rules, dom, state, effects
//   main.js            this module                <- everything above

import { App, onEvent, onOpen, onResync } from './bridge.js';
import { confettiBurst, loadTheme } from './effects.js';
import { bindPresence } from './presence.js';
import { bindNotifications } from './notify.js';
import { lastOpen, restoreUnread } from './readmarks.js';
import { chooseAutoPeer } from './rules.js';
import { state, forgetRecords, wireViews } from './state.js';
import { bindBackstage } from './views/backstage.js';
import {
  bindComposer, forgetLoaded, jumpToMessage, onInfo, openAtMessage, onMessage, onMessageDelivery, onMessageDeleted,
  onMessageEdited, onMessagePinned, onReaction, renderChat, selectBooth, selectPeer,
} from './views/conversation.js';
import { bindFloor, onPeerStatus, refreshBooths, refreshPeers, renderFloor, upsertBooth } from './views/floor.js';
import {
  applyIncomingNotepad, applyNotepadConflict, bindNotepad, forgetNotepads, renderNotepadPanel,
} from './views/notepad.js';
import { bindSearch } from './views/search.js';
import {
  forgetShowtimes, onShowtimeEnded, onShowtimeStarted, onShowtimeState, renderShowtimePanel,
} from './views/showtime.js';
import { bindSlings, renderSlingCard, updateSlingProgress, upsertSling } from './views/slings.js';
import { bindOnboarding, renderSelf, takeStatus, toastStatusMessage } from './views/status.js';
import { bindTour, maybeShowTour, showTour } from './views/tour.js';

const PEERS_REFRESH_MS = 15000;
const BOOTHS_REFRESH_MS = 30000;

wireViews({
  selectPeer, selectBooth, jumpToMessage, openAtMessage, renderFloor, renderSlingCard, renderNotepadPanel, renderShowtimePanel,
  showTour,
});

let bootStatusDone = false;

// Opens the conversation that was open last, when nothing is open yet;
// orElse says whether another one opens when there is none to go back to.
// The unread counts kept from before come back first, so that the reopened
// conversation shows where the user left off.
async function reopen(orElse) {
  await restoreUnread();
  renderFloor();
  if (state.selection) return;
  const last = await lastOpen();
  if (state.selection) return;
  if (last && last.kind === 'booth') await selectBooth(last.key);
  else if (last) await selectPeer(last.key);
  else if (orElse) {
    const name = chooseAutoPeer(state.peers);
    if (name !== null) await selectPeer(name);
  }
}

async function onAppState(st) {
  takeStatus(st);
  if (state.appState === 'ready') {
    await refreshPeers();
    await refreshBooths();
    if (!state.selection) await reopen(true);
  } else {
    toastStatusMessage(st);
  }
}

async function onPeerStateChanged(ev) {
  await refreshPeers();
  renderChat({ place: 'stay' });
  if (ev && ev.connected === true && ev.peer) {
    try {
      if (await App.IsPeerNew(ev.peer)) confettiBurst();
    } catch { /* no confetti */ }
  }
}

// The event stream lost events (the page fell behind, or was away longer than
// the bridge keeps them): reload everything the page shows from the
// application. One reload at a time; a request during one runs another after.
let resyncing = null;
let resyncAgain = false;

async function reloadShown() {
  forgetLoaded();
  forgetRecords();
  forgetNotepads();
  forgetShowtimes();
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

function resync() {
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
  onResync(resync);
  onEvent('app-state', onAppState);
  onEvent('peer-state-changed', onPeerStateChanged);
  onEvent('peer-status', onPeerStatus);
  onEvent('booth', upsertBooth);
  onEvent('info', onInfo);
  onEvent('message', onMessage);
  onEvent('reaction', onReaction);
  onEvent('message-edited', onMessageEdited);
  onEvent('message-deleted', onMessageDeleted);
  onEvent('message-pinned', onMessagePinned);
  onEvent('message-delivery', onMessageDelivery);
  onEvent('sling', upsertSling);
  onEvent('sling-progress', updateSlingProgress);
  onEvent('notepad', applyIncomingNotepad);
  onEvent('notepad-conflict', applyNotepadConflict);
  onEvent('showtime-started', onShowtimeStarted);
  onEvent('showtime-state', onShowtimeState);
  onEvent('showtime-ended', onShowtimeEnded);
  // A state change emitted while the event stream was (re)connecting would be
  // missed: once the boot status is in, each opening of the stream checks it.
  onOpen(async () => {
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
  bindSlings();
  bindNotepad();
  bindSearch();
  bindBackstage();
  bindTour();
  bindOnboarding();
  bindEvents();
  bindPresence();
  bindNotifications();
  renderSelf();
  maybeShowTour();
  try {
    const st = await App.Status();
    takeStatus(st);
    if (state.appState === 'ready') {
      await refreshPeers();
      await refreshBooths();
      await reopen(false);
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
