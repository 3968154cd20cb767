// Sling cards and sending files: each transfer's card in the timeline (its
// progress, status, preview and actions), the "sling" and "sling-progress"
// events, and the ways a file leaves: the sling button (the native dialog or
// the browser's chooser), drops on the window, and a native shell's drops.

import { App, upload, catchAddress as catchURL } from '../bridge.js';
import { $, el, button, nameEl, toast, failed, scrollTimelineToEnd, explain } from '../dom.js';
import {
  errText, formatBytes, isMediaMime, nameText, nextRate, shortTime, slingErrorText, slingPreviewKind, slingProgress,
  slingStatusText, textPreview, transferText,
} from '../format.js';
import { mergeSling, sendSequentially } from '../rules.js';
import { state, markUnread, isSelected, views } from '../state.js';

const PDF_PREVIEW_HEIGHT = 420;
const DROP_HOVER_LINGER_MS = 800;
const NO_NATIVE_DIALOG = 'no native file dialog in browser mode';

function catchAddress(rec) {
  return catchURL(rec.id);
}

// One card per transfer: a booth sling goes to every member under one id.
function findSlingCard(list, rec) {
  for (const child of list.children) {
    if (child.dataset.sling === rec.id && child.dataset.slingPeer === rec.peer) return child;
  }
  return null;
}

// Whether the selected booth shows the sling: one slung to that booth.
function boothShows(rec) {
  const sel = state.selection;
  return !!sel && sel.kind === 'booth' && !!rec && rec.boothId === sel.key;
}

export function renderSlingCard(rec, list) {
  let li = findSlingCard(list, rec);
  if (!li) {
    li = el('li');
    li.dataset.sling = rec.id;
    li.dataset.slingPeer = rec.peer;
    list.append(li);
  }
  const out = rec.direction === 'out';
  li.className = `sling ${out ? 'out' : 'in'} ${rec.status || ''}`.trim();
  li.replaceChildren();

  const meta = el('div', 'meta');
  meta.append(out ? 'me' : nameEl(rec.peer), ` - ${shortTime(rec.startedAt)}`);
  li.append(meta);
  const fileRow = el('div', 'file-row');
  fileRow.append(el('span', 'icon', '📎'), nameEl(rec.filename ?? '', 'fname'), el('span', 'size', formatBytes(rec.size)));
  li.append(fileRow);

  const pct = slingProgress(rec);
  if (pct !== null) {
    const bar = el('div', 'progress');
    const fill = el('div', 'fill');
    fill.style.width = `${pct}%`;
    bar.append(fill);
    li.append(bar);
  }
  li.append(el('div', 'status', slingStatusText(rec)));
  if (rec.status === 'started') {
    const moving = transferText(rec.rate?.rate, rec.bytes, rec.size);
    if (moving) li.append(el('div', 'rate', moving));
  }
  if (rec.error) li.append(el('div', 'error', rec.error));
  // A cut incoming sling whose partial file is kept goes on from it when the
  // sender is back; until then the user may let it go.
  const keptPartial = rec.status === 'failed' && !out && rec.partialBytes > 0;
  if (keptPartial) {
    const kept = el('div', 'partial', `${formatBytes(rec.partialBytes)} kept to go on from when `);
    kept.append(nameEl(rec.peer), ' is back');
    li.append(kept);
  }

  const textBlock = renderSlingPreview(rec, li);

  const actions = el('div', 'actions');
  if (rec.status === 'started' && !rec.pending) {
    actions.append(button('cancel', 'sling-btn cancel-btn', `Cancel ${nameText(rec.filename ?? '')}`.trim(), () => {
      App.CancelSling(rec.id, rec.peer).catch(failed('cancel'));
    }));
  }
  // A cut outgoing sling goes on from where the peer holds it.
  if (rec.status === 'failed' && out && rec.resumable) {
    actions.append(button('retry', 'sling-btn', '', () => {
      App.RetrySling(rec.id).catch(failed('retry'));
    }));
  }
  if (keptPartial) {
    actions.append(button('drop partial', 'sling-btn drop-partial-btn',
      `Drop what arrived of ${nameText(rec.filename ?? '')}`.trim(), () => {
        App.DropSlingPartial(rec.id).catch(failed('drop partial'));
      }));
  }
  if (rec.status === 'complete' && !out) {
    actions.append(button('open', 'sling-btn', '', () => {
      App.OpenSlingExternally(rec.id).catch(failed('open'));
    }));
    actions.append(button('show in folder', 'sling-btn folder-btn', '', () => {
      App.ShowSlingInFolder(rec.id).catch(failed('show in folder'));
    }));
  }
  // Showtime plays the catch address, which serves the sender its own file too.
  const sel = state.selection;
  if (rec.status === 'complete' && isMediaMime(rec.mime) && sel && sel.kind === 'booth') {
    const boothId = sel.key;
    actions.append(button('▶ broadcast', 'broadcast-btn', '', () => {
      App.StartShowtime(boothId, rec.id).catch(failed('showtime'));
    }));
  }
  if (actions.childElementCount) li.append(actions);

  if (textBlock) fillTextPreview(textBlock, catchAddress(rec));
  return li;
}

// renderSlingPreview adds the preview of a received file to its card and
// answers the text block to fill, if the preview is a text one.
function renderSlingPreview(rec, li) {
  const kind = slingPreviewKind(rec);
  if (!kind) return null;
  const src = catchAddress(rec);
  const box = el('div', 'sling-preview');
  let textBlock = null;
  switch (kind) {
    case 'image': {
      const img = el('img');
      img.src = src;
      img.alt = nameText(rec.filename ?? '');
      img.loading = 'lazy';
      box.append(img);
      break;
    }
    case 'video':
    case 'audio': {
      const media = el(kind);
      media.controls = true;
      media.preload = 'metadata';
      media.src = src;
      box.append(media);
      break;
    }
    case 'pdf': {
      const frame = el('iframe', 'pdf-preview');
      frame.src = src;
      frame.title = nameText(rec.filename ?? '');
      frame.style.height = `${PDF_PREVIEW_HEIGHT}px`;
      box.append(frame);
      break;
    }
    case 'text':
      textBlock = el('pre', 'text-preview', '(loading)');
      box.append(textBlock);
      break;
    default:
      return null;
  }
  li.append(box);
  return textBlock;
}

async function fillTextPreview(block, url) {
  let text;
  try {
    const res = await fetch(url, { credentials: 'include' });
    text = await res.text();
  } catch {
    if (block.isConnected) block.textContent = '(could not read)';
    return;
  }
  if (!block.isConnected) return;
  const { shown, note } = textPreview(text);
  block.textContent = shown;
  if (note) block.after(el('div', 'text-truncated', note));
}

// For the "sling" event.
export function upsertSling(rec) {
  if (!rec || !rec.id || typeof rec.peer !== 'string') return;
  if (!state.slingsByPeer.has(rec.peer)) state.slingsByPeer.set(rec.peer, new Map());
  const byId = state.slingsByPeer.get(rec.peer);
  const merged = mergeSling(byId.get(rec.id), rec);
  byId.set(rec.id, merged);
  if (isSelected('peer', rec.peer) || boothShows(merged)) {
    renderSlingCard(merged, $('messages'));
    scrollTimelineToEnd();
  }
  if (!isSelected('peer', rec.peer) && merged.direction === 'in' && merged.status === 'complete') {
    markUnread('peer', rec.peer);
    views.renderFloor();
  }
}

// For the "sling-progress" event.
export function updateSlingProgress(ev) {
  if (!ev) return;
  const rec = state.slingsByPeer.get(ev.peer)?.get(ev.id);
  if (!rec) return;
  rec.bytes = Number(ev.bytes) || 0;
  if (Number(ev.size)) rec.size = Number(ev.size);
  rec.rate = nextRate(rec.rate, { at: performance.now(), bytes: rec.bytes });
  if (isSelected('peer', ev.peer) || boothShows(rec)) moveSlingCard(rec, $('messages'));
}

// Updates only what moves on a card (its bar and its speed): rebuilding the
// whole card up to twenty times a second replaced its cancel button under
// the user's pointer, and a click that spans a rebuild is lost. The card is
// drawn whole when it has no such parts yet.
function moveSlingCard(rec, list) {
  const li = findSlingCard(list, rec);
  const fill = li?.querySelector('.progress .fill');
  const pct = slingProgress(rec);
  const moving = rec.status === 'started' ? transferText(rec.rate?.rate, rec.bytes, rec.size) : null;
  const rate = li?.querySelector('.rate');
  if (!li || !fill || pct === null || (moving && !rate)) {
    renderSlingCard(rec, list);
    return;
  }
  fill.style.width = `${pct}%`;
  if (rate) rate.textContent = moving || '';
}

// ---------------------------------------------------------------------------
// Sending files: the sling button, the browser's chooser, drops

// null until known; false once the bridge said it has no native dialog.
let nativeDialog = null;
let chooserTarget = null;

function targetSender(sel) {
  if (sel.kind === 'booth') return (path) => App.SendBoothSling(sel.key, path);
  return (path) => App.SendSling(sel.key, path);
}

function openChooser(sel) {
  chooserTarget = sel;
  const input = $('sling-file');
  input.value = '';
  input.click();
}

async function slingButton() {
  const sel = state.selection;
  if (!sel) return;
  if (sel.kind === 'booth') {
    toast('booth-sling: drag a file onto the window instead');
    return;
  }
  if (nativeDialog === false) {
    openChooser(sel);
    return;
  }
  try {
    await App.PickAndSendSling(sel.key);
    nativeDialog = true;
  } catch (e) {
    if (errText(e).includes(NO_NATIVE_DIALOG)) {
      nativeDialog = false;
      openChooser(sel);
    } else {
      toast(explain('sling', e));
    }
  }
}

let pendingSeq = 0;

// A card for a chosen file at once, before it is uploaded and slung; the
// sling's own card takes its place when the application starts it.
function addPendingCard(file, sel) {
  const rec = {
    id: `pending-${++pendingSeq}`,
    peer: sel.kind === 'peer' ? sel.key : '',
    direction: 'out',
    filename: file.name,
    size: file.size,
    status: 'preparing',
    startedAt: new Date().toISOString(),
    target: { kind: sel.kind, key: sel.key },
    pending: true,
  };
  state.pendingSlings.set(rec.id, rec);
  if (isSelected(sel.kind, sel.key)) {
    renderSlingCard(rec, $('messages'));
    scrollTimelineToEnd();
  }
  return rec;
}

function dropPendingCard(rec) {
  state.pendingSlings.delete(rec.id);
  const li = findSlingCard($('messages'), rec);
  if (li) li.remove();
}

// A pending card that failed stays, saying why.
function failPendingCard(rec, text) {
  rec.status = 'failed';
  rec.error = text;
  if (isSelected(rec.target.kind, rec.target.key)) renderSlingCard(rec, $('messages'));
}

// Browser files are staged first; the staged path is then slung like a
// dropped one. Every error names the file as the user knows it, never the
// staging folder it went through.
async function slingBrowserFiles(files, sel) {
  const send = targetSender(sel);
  await sendSequentially(
    files,
    async (file) => {
      const card = addPendingCard(file, sel);
      let path = '';
      try {
        path = await upload(file);
        await send(path);
      } catch (e) {
        const text = slingErrorText(file.name, e, path);
        failPendingCard(card, text);
        throw text;
      }
      dropPendingCard(card);
    },
    (_file, text) => toast(`sling ${text}`),
  );
}

function chosenFiles() {
  const input = $('sling-file');
  const files = [...input.files];
  const sel = chooserTarget;
  chooserTarget = null;
  input.value = '';
  if (!sel || files.length === 0) return;
  slingBrowserFiles(files, sel);
}

let dropHintTimer = null;

function showDropHint() {
  $('drop-overlay').classList.remove('hidden');
  clearTimeout(dropHintTimer);
  dropHintTimer = setTimeout(hideDropHint, DROP_HOVER_LINGER_MS);
}

function hideDropHint() {
  clearTimeout(dropHintTimer);
  dropHintTimer = null;
  $('drop-overlay').classList.add('hidden');
}

// Called by a native window shell while files hover over the window.
function nativeDragHover(on = true) {
  if (on === false) hideDropHint();
  else showDropHint();
}

// Called by a native window shell with the full local paths of dropped files.
async function nativeDrop(paths) {
  hideDropHint();
  const sel = state.selection;
  if (!sel) {
    toast('select a peer or booth first');
    return;
  }
  const list = Array.isArray(paths) ? paths.filter((p) => typeof p === 'string' && p !== '') : [];
  await sendSequentially(list, targetSender(sel), (path, e) => toast(`sling ${path}: ${errText(e)}`));
}

export function bindSlings() {
  $('attachBtn').addEventListener('click', slingButton);
  $('sling-file').addEventListener('change', chosenFiles);
  window.tandemoorDragHover = nativeDragHover;
  window.tandemoorNativeDrop = nativeDrop;
  document.addEventListener('dragover', (e) => {
    e.preventDefault();
    showDropHint();
  });
  document.addEventListener('dragleave', (e) => {
    if (e.target === document || e.target === document.body || e.target === document.documentElement) hideDropHint();
  });
  document.addEventListener('drop', (e) => {
    e.preventDefault();
    hideDropHint();
    const files = e.dataTransfer ? [...e.dataTransfer.files] : [];
    if (files.length === 0) return; // a native shell delivers paths itself
    const sel = state.selection;
    if (!sel) {
      toast('select a peer or booth first');
      return;
    }
    slingBrowserFiles(files, sel);
  });
}
