// The application's state as the page shows it: the own name, address and
// dot in the top bar, and the onboarding overlay that asks for an invite key
// while the application needs one.

import { App } from '../bridge.js';
import { $, toast } from '../dom.js';
import { errText, inviteKeyError } from '../format.js';
import { state, setStatus } from '../state.js';

const TOAST_STATUS_MS = 4000;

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

export function updateForState() {
  const overlay = $('onboard-overlay');
  if (state.appState === 'needs-auth-key') {
    overlay.classList.remove('hidden');
    setTimeout(() => $('onboard-key').focus(), 50);
  } else {
    overlay.classList.add('hidden');
  }
}

// takeStatus takes a Status answer or an "app-state" event and shows it.
export function takeStatus(st) {
  setStatus(st);
  renderSelf();
  updateForState();
}

export function toastStatusMessage(st) {
  if (state.appState !== 'needs-auth-key' && st && st.message) toast(st.message, TOAST_STATUS_MS);
}

export function bindOnboarding() {
  const input = $('onboard-key');
  const go = $('onboard-go');
  const error = $('onboard-error');
  async function submit() {
    const key = input.value.trim();
    error.classList.add('hidden');
    error.textContent = '';
    const problem = inviteKeyError(key);
    if (problem) {
      error.textContent = problem;
      error.classList.remove('hidden');
      return;
    }
    go.disabled = true;
    go.textContent = 'Connecting…';
    try {
      await App.SetAuthKey(key);
    } catch (e) {
      go.disabled = false;
      go.textContent = 'Join the tailnet';
      error.textContent = errText(e);
      error.classList.remove('hidden');
    }
  }
  go.addEventListener('click', submit);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      submit();
    }
  });
}
