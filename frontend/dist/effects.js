// The page's small effects: the colour theme, the chime on incoming messages
// and the confetti burst for a first connection.

import { App } from './bridge.js';
import { $, el } from './dom.js';

const CONFETTI_PIECES = 60;
const CONFETTI_LIFE_MS = 2200;
const CONFETTI_COLORS = ['#c9a7ff', '#4ade80', '#ffd166', '#ef4444', '#5bc0eb'];

export function applyTheme(theme) {
  if (theme === 'light') document.documentElement.setAttribute('data-theme', 'light');
  else document.documentElement.removeAttribute('data-theme');
}

export async function loadTheme() {
  try {
    const theme = await App.GetPref('theme');
    if (theme) applyTheme(theme);
  } catch (e) {
    console.error('theme', e);
  }
}

let audioCtx = null;

function playChime() {
  const Ctx = window.AudioContext || window.webkitAudioContext;
  if (!Ctx) return;
  audioCtx = audioCtx || new Ctx();
  const t = audioCtx.currentTime;
  const osc = audioCtx.createOscillator();
  const gain = audioCtx.createGain();
  osc.type = 'sine';
  osc.frequency.setValueAtTime(660, t);
  osc.frequency.exponentialRampToValueAtTime(440, t + 0.18);
  gain.gain.setValueAtTime(0, t);
  gain.gain.linearRampToValueAtTime(0.08, t + 0.02);
  gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.25);
  osc.connect(gain);
  gain.connect(audioCtx.destination);
  osc.start(t);
  osc.stop(t + 0.3);
}

export async function maybeChime() {
  try {
    if ((await App.GetPref('sounds_on')) !== '1') return;
    playChime();
  } catch { /* silent */ }
}

export function confettiBurst(count = CONFETTI_PIECES) {
  const layer = $('confetti-layer');
  for (let i = 0; i < count; i++) {
    const piece = el('div', 'confetti-piece');
    piece.style.left = `${Math.random() * window.innerWidth}px`;
    piece.style.background = CONFETTI_COLORS[i % CONFETTI_COLORS.length];
    piece.style.animationDelay = `${Math.random() * 0.3}s`;
    piece.style.animationDuration = `${1.2 + Math.random() * 0.8}s`;
    piece.style.setProperty('--spin', `${Math.random() * 360}deg`);
    layer.append(piece);
    setTimeout(() => piece.remove(), CONFETTI_LIFE_MS);
  }
}
