// The own presence: "active" while the user does something, "idle" and then
// "away" after quiet spells or while the page is hidden; each change is
// reported to the application, which tells the peers.

import { App } from './bridge.js';
import { evaluatePresence } from './rules.js';

const PRESENCE_EVAL_MS = 30000;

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

export function bindPresence() {
  lastActivity = Date.now();
  const opts = { passive: true };
  for (const type of ['mousemove', 'keydown', 'wheel', 'touchstart']) {
    document.addEventListener(type, activity, opts);
  }
  document.addEventListener('visibilitychange', evaluateOwnPresence);
  setInterval(evaluateOwnPresence, PRESENCE_EVAL_MS);
  setTimeout(activity, 1000);
}
