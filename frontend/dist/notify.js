// Desktop notifications: a message or an invitation that the user cannot
// see arrive is announced through the page's Notification API. In a browser
// the browser asks the user for permission; the native window grants it and
// shows the notification on the desktop. Backstage can turn them off.

import { App } from './bridge.js';

export const NOTIFY_PREF = 'notifications_on';

// On unless the user turned them off ("0").
export async function notificationsOn() {
  try {
    return (await App.GetPref(NOTIFY_PREF)) !== '0';
  } catch {
    return false;
  }
}

function supported() {
  return typeof Notification !== 'undefined';
}

async function askPermission() {
  if (!supported() || Notification.permission !== 'default') return;
  try {
    await Notification.requestPermission();
  } catch (e) {
    console.error('notification permission', e);
  }
}

// Each notification waits for a look at the settings, and those answers can
// come back in any order: they are shown one after another, in the order the
// messages arrived, not in the order the answers came.
let queue = Promise.resolve();

// notify shows one notification, when they are on and allowed; a click on
// it brings the page forward and runs onClick. The promise settles once this
// one has been shown (or left out).
export function notify(note, onClick = null) {
  const shown = queue.then(() => show(note, onClick));
  queue = shown.catch(() => {});
  return shown;
}

async function show({ title, body }, onClick) {
  if (!supported() || !(await notificationsOn())) return;
  await askPermission();
  if (Notification.permission !== 'granted') return;
  try {
    const n = new Notification(title, { body });
    n.onclick = () => {
      window.focus();
      if (onClick) onClick();
      n.close();
    };
  } catch (e) {
    console.error('notification', e);
  }
}

// Browsers ask for permission only on a user's action: the first click or
// key press of the page asks, when notifications are on.
export function bindNotifications() {
  if (!supported()) return;
  const ask = async () => {
    document.removeEventListener('pointerdown', ask, true);
    document.removeEventListener('keydown', ask, true);
    if (Notification.permission === 'default' && (await notificationsOn())) await askPermission();
  };
  document.addEventListener('pointerdown', ask, true);
  document.addEventListener('keydown', ask, true);
}
