// Backstage: the side panel of settings (theme, chime), twin mode, invites
// for a friend (with a key made here when this device's tailnet can make
// one), the tour's replay and burning all data. It is a modal dialog: it
// keeps the focus while open, and Escape or "×" closes it.

import { App } from '../bridge.js';
import { $, closeDialog, el, openDialog, toast, failed, explain } from '../dom.js';
import { applyTheme } from '../effects.js';
import { nameText } from '../format.js';
import { NOTIFY_PREF } from '../notify.js';
import { state, views } from '../state.js';

const COPIED_MS = 1600;
const BACKSTAGE_LAYER = 70;
const BURN_PHRASE = 'burn everything';

let twinName = null;
let inviteLink = '';
let inviteText = '';

async function readTwin() {
  try {
    twinName = (await App.GetTwin()) || null;
  } catch {
    twinName = null;
  }
  return twinName;
}

async function readPref(key, fallback) {
  try {
    const v = await App.GetPref(key);
    return typeof v === 'string' ? v : fallback;
  } catch {
    return fallback;
  }
}

function closeBackstage() {
  closeDialog($('backstage'));
}

// The "make a key" button is offered only where this device's own tailnet
// issues keys; elsewhere the hint above it says where keys come from.
async function showKeyMaker() {
  let can = false;
  try {
    can = (await App.CanCreateInviteKey()) === true;
  } catch {
    can = false;
  }
  $('bs-invite-make').classList.toggle('hidden', !can);
}

async function makeInviteKey() {
  const btn = $('bs-invite-make');
  btn.disabled = true;
  try {
    const key = await App.CreateInviteKey();
    $('bs-invite-key').value = typeof key === 'string' ? key : '';
  } catch (e) {
    toast(explain('invite key', e));
    return;
  } finally {
    btn.disabled = false;
  }
  await generateInvite();
}

async function openBackstage() {
  openDialog($('backstage'), { focus: $('bs-close'), onEscape: closeBackstage, layer: BACKSTAGE_LAYER });
  showKeyMaker();
  const selfRow = $('bs-self');
  selfRow.replaceChildren();
  if (state.self) {
    const ips = Array.isArray(state.self.ips) ? state.self.ips : [];
    selfRow.append(el('b', '', state.self.hostname ?? ''), ' — ', ips[0] ?? '');
  }
  const theme = (await readPref('theme', '')) || 'dark';
  for (const r of document.querySelectorAll('input[name="theme"]')) r.checked = r.value === theme;
  $('bs-sounds').checked = (await readPref('sounds_on', '0')) === '1';
  $('bs-notify').checked = (await readPref(NOTIFY_PREF, '')) !== '0';
  const twin = await readTwin();
  $('bs-twin-input').value = twin ?? '';
  $('bs-twin-current').textContent = twin ? `currently paired with ${nameText(twin)}` : 'not paired';
}

function flashCopied(btn, label) {
  const old = btn.dataset.label || btn.textContent;
  btn.dataset.label = old;
  btn.textContent = label;
  btn.classList.add('copied');
  clearTimeout(btn.copiedTimer);
  btn.copiedTimer = setTimeout(() => {
    btn.textContent = old;
    btn.classList.remove('copied');
  }, COPIED_MS);
}

async function copyToClipboard(value, btn, label) {
  if (!value) return;
  try {
    await navigator.clipboard.writeText(value);
    flashCopied(btn, label);
  } catch (e) {
    toast(explain('copy failed', e));
  }
}

async function generateInvite() {
  const key = $('bs-invite-key').value.trim();
  if (!key) {
    toast('paste a pre-auth key first');
    return;
  }
  let qr;
  let link;
  let text;
  try {
    [qr, link, text] = await Promise.all([
      App.GenerateInviteQR(key),
      App.GenerateInviteURL(key),
      App.GenerateInviteText(key),
    ]);
  } catch (e) {
    toast(explain('invite', e));
    return;
  }
  const img = el('img');
  img.alt = 'invite QR';
  // Only an image data URL is used as the image source.
  if (typeof qr === 'string' && qr.startsWith('data:image/')) img.src = qr;
  $('bs-invite-qr').replaceChildren(img);
  $('bs-invite-text').textContent = text ?? '';
  $('bs-invite-out').classList.remove('hidden');
  inviteLink = link ?? '';
  inviteText = text ?? '';
}

// After a burn nothing the page shows is true any more, and the program is
// gone: one screen says so, and the rest of the page is out of reach.
function showBurnScreen() {
  const screen = $('burn-screen');
  for (const node of document.body.children) if (node !== screen) node.inert = true;
  screen.classList.remove('hidden');
  $('burn-title').focus();
}

export function bindBackstage() {
  $('backstageBtn').addEventListener('click', openBackstage);
  $('bs-close').addEventListener('click', closeBackstage);

  for (const radio of document.querySelectorAll('input[name="theme"]')) {
    radio.addEventListener('change', () => {
      if (!radio.checked) return;
      applyTheme(radio.value);
      App.SetPref('theme', radio.value).catch(failed('theme'));
    });
  }
  $('bs-sounds').addEventListener('change', (e) => {
    App.SetPref('sounds_on', e.target.checked ? '1' : '0').catch(failed('sounds'));
  });
  const notifyLabel = el('label', 'bs-check');
  const notifyBox = el('input');
  notifyBox.type = 'checkbox';
  notifyBox.id = 'bs-notify';
  notifyLabel.append(notifyBox, ' Notifications for messages and invitations that arrive while you are away');
  $('bs-sounds').closest('label').after(notifyLabel);
  notifyBox.addEventListener('change', (e) => {
    App.SetPref(NOTIFY_PREF, e.target.checked ? '1' : '0').catch(failed('notifications'));
    if (e.target.checked && typeof Notification !== 'undefined' && Notification.permission === 'default') {
      Notification.requestPermission().catch(() => {});
    }
  });

  $('bs-twin-save').addEventListener('click', async () => {
    const name = $('bs-twin-input').value.trim();
    if (!name) return;
    try {
      await App.SetTwin(name);
    } catch (e) {
      toast(explain('twin', e));
      return;
    }
    await readTwin();
    $('bs-twin-current').textContent = `currently paired with ${nameText(name)}`;
    toast(`paired with ${nameText(name)}`);
  });
  $('bs-twin-clear').addEventListener('click', async () => {
    try {
      await App.ClearTwin();
    } catch (e) {
      toast(explain('twin', e));
      return;
    }
    await readTwin();
    $('bs-twin-input').value = '';
    $('bs-twin-current').textContent = 'not paired';
    toast('unpaired');
  });

  $('bs-invite-go').addEventListener('click', generateInvite);
  $('bs-invite-make').addEventListener('click', makeInviteKey);
  $('bs-invite-copy-link').addEventListener('click', (e) => copyToClipboard(inviteLink, e.currentTarget, 'Link copied'));
  $('bs-invite-copy-text').addEventListener('click', (e) => copyToClipboard(inviteText, e.currentTarget, 'Text copied'));

  $('bs-replay-tour').addEventListener('click', async () => {
    try {
      await App.SetPref('tour_done', '');
    } catch (e) {
      console.error('tour', e);
      return;
    }
    closeBackstage();
    views.showTour(0);
  });

  const burnInput = $('bs-burn-confirm');
  const burnBtn = $('bs-burn-go');
  burnInput.addEventListener('input', () => {
    burnBtn.disabled = burnInput.value !== BURN_PHRASE;
  });
  burnBtn.addEventListener('click', async () => {
    if (burnInput.value !== BURN_PHRASE) return;
    if (!window.confirm("This will permanently wipe ALL of this device's Tandemoor data.\n\nLast chance to cancel. Proceed?")) return;
    try {
      await App.BurnEverything(BURN_PHRASE);
    } catch (e) {
      toast(explain('burn', e));
      return;
    }
    showBurnScreen();
  });
}
