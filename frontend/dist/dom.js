// Small DOM helpers every view uses: look-ups by id, element makers, the
// toast line, the timeline's scroll and the dialog behaviour of the overlays.
// They touch the document only when called, so importing them outside a
// browser is harmless.

import { errText, nameParts, userErrorText } from './format.js';

const TOAST_DEFAULT_MS = 2500;

export const $ = (id) => document.getElementById(id);

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

// nameEl draws a name someone else chose (a peer, a booth, a member, a
// file): in a <bdi>, so that it cannot reorder the text around it, with its
// hidden and look-alike characters written out and marked.
const ODD_CHAR_TITLES = {
  invisible: 'an invisible or direction-changing character in this name',
  lookalike: 'a letter of another script that looks like a Latin one',
};

export function nameEl(name, className = '') {
  const node = el('bdi', className);
  for (const part of nameParts(name)) {
    if (!part.odd) {
      node.append(part.text);
      continue;
    }
    const odd = el('span', `odd-char ${part.odd}`, part.text);
    odd.title = ODD_CHAR_TITLES[part.odd];
    node.append(odd);
  }
  return node;
}

export function button(label, className, title, onClick) {
  const b = el('button', className, label);
  b.type = 'button';
  if (title) b.title = title;
  b.addEventListener('click', onClick);
  return b;
}

export function findItem(list, key, value) {
  for (const child of list.children) {
    if (child.dataset[key] === value) return child;
  }
  return null;
}

export function scrollTimelineToEnd() {
  const list = $('messages');
  list.scrollTop = list.scrollHeight;
}

let toastTimer = null;

// The toast element is a status region (role "status" in the page), so a
// screen reader reads each new toast without taking the focus.
export function toast(text, ms = TOAST_DEFAULT_MS) {
  const t = $('toast');
  // Shown first, then filled: a screen reader announces the change of text.
  t.classList.remove('hidden');
  t.textContent = text;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.add('hidden'), ms);
}

// explain is the line shown for an error of the application met while
// doing action (see userErrorText); the console keeps the text as the
// application wrote it.
export function explain(action, e) {
  const raw = errText(e);
  console.info(`${action || 'error'}: ${raw}`);
  return userErrorText(action, raw);
}

// failed(action) makes the handler of a rejected call: a toast naming the
// action and the application's error text, in the user's words.
export function failed(action) {
  return (e) => toast(explain(action, e));
}

// ---------------------------------------------------------------- dialogs
//
// An overlay shown with openDialog behaves as a modal dialog: it takes the
// focus, Tab and Shift+Tab cycle inside it, a focus that lands outside (a
// click on the page behind) is brought back, Escape asks it to close, and
// closing gives the focus back to where it was. Several may be open at once
// (the onboarding screen over the tour): the one with the highest layer is
// the active one.

const FOCUSABLE = [
  'a[href]', 'button', 'input', 'select', 'textarea', 'summary', 'iframe', 'audio[controls]', 'video[controls]',
  '[tabindex]', '[contenteditable="true"]',
].join(',');

const openDialogs = []; // { root, layer, returnTo, onEscape }

// The controls inside root a user can reach with Tab, in document order.
export function focusables(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter((node) => !node.disabled
    && node.tabIndex >= 0
    && !node.closest('.hidden, [hidden], [inert]')
    && node.getClientRects().length > 0);
}

function activeDialog() {
  let top = null;
  for (const d of openDialogs) if (!top || d.layer >= top.layer) top = d;
  return top;
}

function focusInto(d, first) {
  const target = (first && d.root.contains(first) && first) || focusables(d.root)[0] || d.root;
  target.focus();
}

function onDialogKey(e) {
  const d = activeDialog();
  if (!d) return;
  if (e.key === 'Escape') {
    if (!d.onEscape) return;
    e.preventDefault();
    e.stopPropagation();
    d.onEscape();
  } else if (e.key === 'Tab') {
    const list = focusables(d.root);
    if (list.length === 0) {
      e.preventDefault();
      d.root.focus();
      return;
    }
    const first = list[0];
    const last = list[list.length - 1];
    const at = document.activeElement;
    if (!d.root.contains(at)) {
      e.preventDefault();
      (e.shiftKey ? last : first).focus();
    } else if (e.shiftKey && (at === first || at === d.root)) {
      e.preventDefault();
      last.focus();
    } else if (!e.shiftKey && at === last) {
      e.preventDefault();
      first.focus();
    }
  }
}

// A press on the page behind an open dialog keeps the focus in the dialog
// (the press itself still counts: a click outside closes the search).
function onDialogPointer(e) {
  const d = activeDialog();
  if (d && e.target instanceof Node && !d.root.contains(e.target)) e.preventDefault();
}

function onDialogFocus(e) {
  const d = activeDialog();
  if (d && e.target instanceof Node && !d.root.contains(e.target)) focusInto(d, null);
}

// A press on the dialog's own backdrop or text moves the focus to nowhere
// (the body): it goes to the dialog itself, so Tab goes on inside it.
function onDialogBlur(e) {
  const d = activeDialog();
  if (!d || e.relatedTarget || !d.root.contains(e.target)) return;
  setTimeout(() => {
    const at = document.activeElement;
    if (activeDialog() === d && (!at || at === document.body)) d.root.focus({ preventScroll: true });
  }, 0);
}

let dialogsBound = false;

function bindDialogKeys() {
  if (dialogsBound) return;
  dialogsBound = true;
  // Capturing, so the active dialog sees Escape and Tab before any handler
  // of the page behind it.
  document.addEventListener('keydown', onDialogKey, true);
  document.addEventListener('focusin', onDialogFocus, true);
  document.addEventListener('mousedown', onDialogPointer, true);
  document.addEventListener('focusout', onDialogBlur, true);
}

export function isDialogOpen(root) {
  return openDialogs.some((d) => d.root === root);
}

// openDialog shows root (removes "hidden") and makes it the active dialog.
// focus: the element to focus first (else its first control); onEscape:
// what Escape does (nothing when left out, for a screen the user must
// answer); layer: its stacking order among open dialogs (its z-index).
export function openDialog(root, { focus = null, onEscape = null, layer = 0 } = {}) {
  bindDialogKeys();
  root.classList.remove('hidden');
  if (!root.hasAttribute('tabindex')) root.tabIndex = -1;
  let d = openDialogs.find((x) => x.root === root);
  if (!d) {
    const at = document.activeElement;
    d = { root, layer, returnTo: at && at !== document.body ? at : null, onEscape };
    openDialogs.push(d);
  } else {
    d.onEscape = onEscape;
    d.layer = layer;
  }
  if (activeDialog() === d) focusInto(d, focus);
}

// closeDialog hides root and gives the focus back: to where it was when the
// dialog opened, or into the dialog still open beneath it.
export function closeDialog(root) {
  root.classList.add('hidden');
  const i = openDialogs.findIndex((x) => x.root === root);
  if (i < 0) return;
  const [d] = openDialogs.splice(i, 1);
  const under = activeDialog();
  if (under) {
    focusInto(under, d.returnTo && under.root.contains(d.returnTo) ? d.returnTo : null);
  } else if (d.returnTo && d.returnTo.isConnected && d.returnTo.getClientRects().length > 0) {
    d.returnTo.focus();
  }
}
