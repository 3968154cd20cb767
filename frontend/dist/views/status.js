// The application's state as the page shows it: the own name, address and
// dot in the top bar; the onboarding screen that asks for an invite key while
// the application needs one, and stays up while a key it was given is tried
// (a refused key brings the question back with the reason under the field);
// and the banner that stays while the application is in its error state,
// saying what happened, with a way to try again.

import { App } from '../bridge.js';
import { $, closeDialog, isDialogOpen, openDialog, toast, explain } from '../dom.js';
import { inviteKeyError, keyFromInvite, userErrorText } from '../format.js';
import { state, setStatus } from '../state.js';

const TOAST_STATUS_MS = 4000;
const ONBOARD_LAYER = 92; // over every other overlay
const GO_LABEL = 'Join the tailnet';
const GO_BUSY_LABEL = 'Connecting…';
// What the application says when it first asks for a key; any other message
// of the "needs-auth-key" state tells why the last key was not taken.
const ASK_MESSAGE = 'paste your invite key to get on the tailnet';

// True from a key's hand-over until the application leaves "initializing":
// the onboarding screen waits for the outcome instead of closing.
let keySent = false;

export function renderSelf() {
  const dot = $('selfDot');
  if (!state.self) {
    $('selfName').textContent = 'starting...';
    dot.className = 'dot offline';
    $('selfIp').textContent = '';
    return;
  }
  $('selfName').textContent = state.self.hostname || '-';
  dot.className = `dot ${state.self.online ? 'connected' : 'offline'}`;
  const ips = Array.isArray(state.self.ips) ? state.self.ips : [];
  $('selfIp').textContent = ips.length ? `- ${ips[0]}` : '';
}

function showKeyError(text) {
  const error = $('onboard-error');
  error.textContent = text;
  error.classList.toggle('hidden', text === '');
  $('onboard-key').setAttribute('aria-invalid', text === '' ? 'false' : 'true');
}

function setGoBusy(busy) {
  const go = $('onboard-go');
  go.disabled = busy;
  go.textContent = busy ? GO_BUSY_LABEL : GO_LABEL;
}

function renderStateBanner(message) {
  const banner = $('state-banner');
  if (state.appState !== 'error') {
    banner.classList.add('hidden');
    return;
  }
  if (message) console.info(`error state: ${message}`);
  $('state-banner-text').textContent = message ? userErrorText('', message) : 'something went wrong';
  $('state-banner-retry').disabled = false;
  banner.classList.remove('hidden');
}

export function updateForState(message = '') {
  const overlay = $('onboard-overlay');
  if (state.appState === 'needs-auth-key') {
    const wasOpen = isDialogOpen(overlay);
    keySent = false;
    setGoBusy(false);
    if (message && message !== ASK_MESSAGE) showKeyError(userErrorText('', message));
    openDialog(overlay, { layer: ONBOARD_LAYER });
    if (!wasOpen || message) setTimeout(() => $('onboard-key').focus(), 50);
  } else if (state.appState === 'initializing' && keySent) {
    // The key is being tried: the screen stays until it is taken or refused.
  } else {
    keySent = false;
    closeDialog(overlay);
  }
  renderStateBanner(message);
}

// takeStatus takes a Status answer or an "app-state" event and shows it.
export function takeStatus(st) {
  setStatus(st);
  renderSelf();
  updateForState(st && typeof st.message === 'string' ? st.message : '');
}

// The error state has its banner; other states with a message are toasted
// (the onboarding screen says what "needs-auth-key" means).
export function toastStatusMessage(st) {
  if (state.appState === 'needs-auth-key' || state.appState === 'error') return;
  if (st && st.message) toast(st.message, TOAST_STATUS_MS);
}

async function retryStart() {
  const retry = $('state-banner-retry');
  retry.disabled = true;
  try {
    await App.Retry();
  } catch (e) {
    retry.disabled = false;
    toast(explain('retry', e));
  }
}

export function bindOnboarding() {
  const input = $('onboard-key');
  async function submit() {
    // The whole invite (its link, or the text with the key) is as good as the key.
    const key = keyFromInvite(input.value);
    showKeyError('');
    const problem = inviteKeyError(key);
    if (problem) {
      showKeyError(problem);
      return;
    }
    setGoBusy(true);
    keySent = true;
    try {
      await App.SetAuthKey(key);
    } catch (e) {
      keySent = false;
      setGoBusy(false);
      showKeyError(explain('', e));
    }
  }
  $('onboard-go').addEventListener('click', submit);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      submit();
    }
  });
  $('state-banner-retry').addEventListener('click', retryStart);
}
