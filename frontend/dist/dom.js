// Small DOM helpers every view uses: look-ups by id, element makers, the
// toast line and the timeline's scroll. They touch the document only when
// called, so importing them outside a browser is harmless.

import { errText } from './format.js';

const TOAST_DEFAULT_MS = 2500;

export const $ = (id) => document.getElementById(id);

export function el(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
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

export function toast(text, ms = TOAST_DEFAULT_MS) {
  const t = $('toast');
  t.textContent = text;
  t.classList.remove('hidden');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.add('hidden'), ms);
}

// failed(action) makes the handler of a rejected call: a toast naming the
// action and the application's error text.
export function failed(action) {
  return (e) => toast(`${action}: ${errText(e)}`);
}
