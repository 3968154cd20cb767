// The booth's showtime panel: one member leads a player of a received media
// file and the others follow it. The leader's page sends its player's state
// on every play, pause and seek and every few seconds; a follower's player
// seeks and plays or pauses to match what it hears.
//
// The panel shows only in its booth. Opening a booth (and the first draw
// after the page loads or catches up) asks the application for the booth's
// running session, so a page that reloads rejoins it. A leader who leaves
// the booth ends the session: nobody would drive it any more.

import { App, catchAddress } from '../bridge.js';
import { $, el, button, nameEl, toast, failed } from '../dom.js';
import { nameText, normalizeMime } from '../format.js';
import { needsSeek, showtimePosition } from '../rules.js';
import { isSelected, findBooth, selfName } from '../state.js';

const SHOWTIME_STATE_INTERVAL_MS = 2000;

// Each booth's running session as last heard, by booth id.
const showtimeByBooth = new Map();

// Per booth, how many showtime events came: an answer to a question asked
// before the latest of them is out of date.
const eventsSeen = new Map();
const countEvent = (boothId) => eventsSeen.set(boothId, (eventsSeen.get(boothId) || 0) + 1);

// The booth whose conversation was drawn last (null: another kind), and
// whether the next draw asks the application again all the same.
let drawnBooth = null;
let askAgain = true;

// forgetShowtimes makes the next draw ask the application again (the page
// may have missed events).
export function forgetShowtimes() {
  askAgain = true;
}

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
  media.src = catchAddress(st.slingId);
  return media;
}

// A session as the application tells it (CurrentShowtime): the last state
// counts from when the application took it.
function sessionFromApp(cur) {
  const at = Date.parse(cur.stateAt || '');
  return {
    sessionId: cur.sessionId,
    slingId: cur.slingId,
    leader: cur.leader,
    filename: cur.filename,
    mime: cur.mime,
    position: Number(cur.position) || 0,
    playing: !!cur.playing,
    receivedAt: Number.isFinite(at) ? Math.min(at, Date.now()) : Date.now(),
  };
}

async function askCurrentShowtime(boothId) {
  const seen = eventsSeen.get(boothId) || 0;
  let cur;
  try {
    cur = await App.CurrentShowtime(boothId);
  } catch (e) {
    console.error('CurrentShowtime', e);
    return;
  }
  if ((eventsSeen.get(boothId) || 0) !== seen) return;
  const known = showtimeByBooth.get(boothId);
  if (!cur) {
    if (!known) return;
    showtimeByBooth.delete(boothId);
  } else if (known && known.sessionId === cur.sessionId) {
    // The session's player goes on; the state is the application's newer word.
    Object.assign(known, sessionFromApp(cur));
  } else {
    showtimeByBooth.set(boothId, sessionFromApp(cur));
  }
  if (isSelected('booth', boothId) && drawnBooth === boothId) drawShowtimePanel(boothId);
}

// Drawn on every full draw of a conversation: a booth's id, or null for any
// other conversation, where no panel shows.
export function renderShowtimePanel(boothId) {
  const opened = boothId !== drawnBooth;
  if (opened) leaveShowtime(drawnBooth);
  drawnBooth = boothId;
  if (boothId === null) {
    hideShowtimePanel();
    return;
  }
  if (opened || askAgain) {
    askAgain = false;
    askCurrentShowtime(boothId);
  }
  drawShowtimePanel(boothId);
}

// The user leaves a booth's conversation: its player goes, and a session
// this page leads ends for everyone.
function leaveShowtime(boothId) {
  const panel = $('showtime-panel');
  if (boothId === null || panel.dataset.booth !== boothId) return;
  const st = showtimeByBooth.get(boothId);
  if (st && st.sessionId === panel.dataset.session && $('showtime-media')?.dataset.role === 'lead') {
    App.EndShowtime(st.sessionId, boothId).catch(failed('end'));
  }
  hideShowtimePanel();
}

function drawShowtimePanel(boothId) {
  const panel = $('showtime-panel');
  const st = showtimeByBooth.get(boothId);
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
      // A leader back after a reload picks up where the session is; what
      // its player does from here is the truth, so nothing is held back.
      applyShowtimeState(media, st);
      suppressPlayerEvents = false;
    }
  }

  const header = el('div', 'showtime-header');
  header.append(
    el('span', 'showtime-label', `SHOWTIME ${leading ? "- you're leading" : `- following ${nameText(st.leader)}`}`),
    nameEl(st.filename || st.slingId, 'showtime-title'),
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

export function onShowtimeStarted(ev) {
  if (!ev || !ev.boothId) return;
  countEvent(ev.boothId);
  showtimeByBooth.set(ev.boothId, {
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
    drawShowtimePanel(ev.boothId);
  } else {
    const booth = findBooth(ev.boothId);
    toast(`Showtime in ${nameText(booth ? booth.name : ev.boothId)} - ${nameText(ev.filename || ev.slingId)}`);
  }
}

export function onShowtimeState(ev) {
  if (!ev) return;
  countEvent(ev.boothId);
  const st = showtimeByBooth.get(ev.boothId);
  if (!st || st.sessionId !== ev.sessionId) return;
  st.playing = !!ev.playing;
  st.position = ev.position;
  st.receivedAt = Date.now();
  if (isSelected('booth', ev.boothId) && $('showtime-panel').dataset.booth === ev.boothId) {
    applyShowtimeState($('showtime-media'), st);
  }
}

export function onShowtimeEnded(ev) {
  if (!ev) return;
  countEvent(ev.boothId);
  // The end of an earlier session leaves the booth's current one running.
  const st = showtimeByBooth.get(ev.boothId);
  if (st && ev.sessionId && st.sessionId !== ev.sessionId) return;
  showtimeByBooth.delete(ev.boothId);
  if (isSelected('booth', ev.boothId)) drawShowtimePanel(ev.boothId);
  else if ($('showtime-panel').dataset.booth === ev.boothId) hideShowtimePanel();
}
