// The booth's notepad panel: one shared text per booth, saved a moment after
// the user stops typing, and updated by "notepad" events without ever
// overwriting what the user is typing.
//
// A save replaces the whole text and the higher version wins, so an update
// from someone else that comes while the user has unsaved typing would be
// lost by the user's next save (or lose the user's text). Instead the page
// holds the user's saves and asks: "carol changed the notes", take theirs or
// keep mine. Updates from others also tell who is editing right now.

import { App } from '../bridge.js';
import { $, el, button, toast, explain } from '../dom.js';
import {
  nameText, notepadEditingText, notepadMetaText,
} from '../format.js';
import { createDebouncer, editorsNow } from '../rules.js';
import { isSelected, selfName } from '../state.js';

const NOTEPAD_DEBOUNCE_MS = 500;
// How long an update from someone else says that they are editing.
const NOTEPAD_EDITING_MS = 5000;

// The page's copy of each booth's notepad record, by booth id.
const notepadByBooth = new Map();

// The text the text area last took from a record or gave to a save: what
// the user has typed since is what differs from it.
let areaBase = '';

// Per booth, an update from someone else that met unsaved typing and waits
// for the user's choice: { rec, draft } (draft: the user's text, kept while
// another booth has the text area).
const conflicts = new Map();

// Per booth: editor name -> the page's clock when their last update came.
const editorsSeen = new Map();
let editingTimer = null;

// forgetNotepads drops every copy, before they are loaded again. Waiting
// choices stay: the user's text in them is nowhere else.
export function forgetNotepads() {
  notepadByBooth.clear();
}

function setNotepadMeta(np) {
  $('notepad-meta').textContent = notepadMetaText(np);
}

function setArea(area, text) {
  area.value = text;
  areaBase = text;
}

// The last save started per booth: an answer to an earlier one, coming late,
// must not put older text back into the page's copy.
const notepadSaves = new Map();

async function saveNotepad(boothId) {
  const area = $('notepad-text');
  const text = area.value;
  const seq = (notepadSaves.get(boothId) || 0) + 1;
  notepadSaves.set(boothId, seq);
  if (area.dataset.booth === boothId) areaBase = text;
  // From now on the page's copy holds what the user typed: a redraw of the
  // booth before the answer comes puts this text back, not the older one.
  const copy = notepadByBooth.get(boothId) || { boothId, text: '', version: 0 };
  notepadByBooth.set(boothId, { ...copy, text });
  try {
    const rec = await App.UpdateNotepad(boothId, text);
    if (notepadSaves.get(boothId) !== seq) return;
    if (rec) notepadByBooth.set(boothId, rec);
    if (area.dataset.booth === boothId) setNotepadMeta(rec);
  } catch (e) {
    toast(explain('notepad', e));
  }
}

const notepadSaver = createDebouncer(NOTEPAD_DEBOUNCE_MS, saveNotepad);

// ---- the choice after someone else's update ----

function renderConflict(boothId) {
  const bar = $('notepad-conflict');
  const c = conflicts.get(boothId);
  bar.classList.toggle('hidden', !c);
  if (c) $('notepad-conflict-text').textContent = `${nameText(c.rec.lastEditor)} changed the notes`;
}

// Their text is stored here already, unless it met a save of the user's
// made at the same time: then taking it saves it, as the next version.
function takeTheirs() {
  const area = $('notepad-text');
  const boothId = area.dataset.booth;
  const waiting = conflicts.get(boothId);
  if (!boothId || !waiting) return;
  conflicts.delete(boothId);
  notepadSaver.cancel();
  setArea(area, waiting.rec.text ?? '');
  setNotepadMeta(waiting.rec);
  renderConflict(boothId);
  if (waiting.unstored) saveNotepad(boothId);
}

// The user's text is saved over theirs: the save takes the version after
// theirs, so it wins on every member it reaches.
function keepMine() {
  const area = $('notepad-text');
  const boothId = area.dataset.booth;
  if (!boothId || !conflicts.has(boothId)) return;
  conflicts.delete(boothId);
  renderConflict(boothId);
  notepadSaver.cancel();
  saveNotepad(boothId);
}

// ---- who is editing ----

function renderEditing() {
  const boothId = $('notepad-text').dataset.booth;
  const now = Date.now();
  const names = editorsNow(editorsSeen.get(boothId), now, NOTEPAD_EDITING_MS);
  $('notepad-editing').textContent = notepadEditingText(names);
  clearTimeout(editingTimer);
  editingTimer = null;
  // Look again when the oldest of them has been quiet long enough.
  const seen = editorsSeen.get(boothId);
  if (names.length > 0 && seen) {
    const due = Math.min(...names.map((n) => seen.get(n))) + NOTEPAD_EDITING_MS - now;
    editingTimer = setTimeout(renderEditing, Math.max(due, 0) + 20);
  }
}

function noteEditor(boothId, name) {
  if (!editorsSeen.has(boothId)) editorsSeen.set(boothId, new Map());
  editorsSeen.get(boothId).set(name, Date.now());
  if ($('notepad-text').dataset.booth === boothId) renderEditing();
}

// ---- the panel ----

export async function renderNotepadPanel(boothId) {
  const panel = $('notepad-panel');
  const area = $('notepad-text');
  panel.classList.remove('hidden');
  let np = notepadByBooth.get(boothId);
  if (!np) {
    try {
      const stored = (await App.GetNotepad(boothId)) || { boothId, text: '', version: 0 };
      // A "notepad" event may have come while the answer was on its way:
      // the newer of the two stays.
      const came = notepadByBooth.get(boothId);
      np = came && (came.version ?? 0) >= (stored.version ?? 0) ? came : stored;
      notepadByBooth.set(boothId, np);
    } catch (e) {
      console.error('GetNotepad', e);
      np = { boothId, text: '', version: 0 };
    }
    if (!isSelected('booth', boothId)) return;
  }
  // A pending save goes out now, with the text area's text, before the text
  // area is drawn again: for another booth, before the area changes hands;
  // for this one, so that what the user typed becomes the page's copy.
  if (notepadSaver.pending() !== null) notepadSaver.flush();
  // The user's text of a booth whose choice waits goes with its choice.
  const before = area.dataset.booth;
  if (before && before !== boothId && conflicts.has(before)) conflicts.get(before).draft = area.value;
  np = notepadByBooth.get(boothId) || np;
  area.dataset.booth = boothId;
  const waiting = conflicts.get(boothId);
  if (document.activeElement !== area) {
    if (waiting && before !== boothId) {
      area.value = waiting.draft ?? np.text ?? '';
      areaBase = waiting.rec.text ?? '';
    } else if (!waiting) {
      setArea(area, np.text ?? '');
    }
  }
  setNotepadMeta(np);
  renderConflict(boothId);
  renderEditing();
}

// For the "notepad" event.
export function applyIncomingNotepad(rec) {
  if (!rec || !rec.boothId) return;
  const boothId = rec.boothId;
  const mine = !!rec.lastEditor && rec.lastEditor === selfName();
  notepadByBooth.set(boothId, rec);
  if (!mine && rec.lastEditor) noteEditor(boothId, rec.lastEditor);
  const area = $('notepad-text');
  const shown = area.dataset.booth === boothId;
  const waiting = conflicts.get(boothId);
  if (waiting) {
    // A newer update of theirs is what "take theirs" takes.
    if (!mine) Object.assign(waiting, { rec, unstored: false });
    if (shown) renderConflict(boothId);
    return;
  }
  if (!shown) return;
  // Unsaved typing: what the user typed since the area last matched a
  // record or a save (a save waiting for its timer is unsaved too).
  const typed = area.value !== areaBase || notepadSaver.pending() === boothId;
  if (!typed) {
    // Nothing of the user's to lose. The caret stays where it was, as far
    // as the new text reaches.
    const { selectionStart: s, selectionEnd: e } = area;
    setArea(area, rec.text ?? '');
    if (document.activeElement === area) area.setSelectionRange(s, e);
    setNotepadMeta(rec);
    return;
  }
  if (mine || area.value === (rec.text ?? '')) {
    // The echo of the user's own save, or theirs says what the user typed.
    if (!mine) areaBase = rec.text ?? '';
    setNotepadMeta(rec);
    return;
  }
  // Someone else's text met the user's unsaved typing: hold the save and ask.
  notepadSaver.cancel();
  conflicts.set(boothId, { rec, draft: null });
  renderConflict(boothId);
}

// For the "notepad-conflict" event: someone else saved from the same version
// as the user, at the same time; each side kept its own text.
export function applyNotepadConflict(rec) {
  if (!rec || !rec.boothId || !rec.lastEditor) return;
  const boothId = rec.boothId;
  noteEditor(boothId, rec.lastEditor);
  const waiting = conflicts.get(boothId);
  if (waiting) Object.assign(waiting, { rec, unstored: true });
  else conflicts.set(boothId, { rec, draft: null, unstored: true });
  if (notepadSaver.pending() === boothId) notepadSaver.cancel();
  if ($('notepad-text').dataset.booth === boothId) renderConflict(boothId);
}

export function bindNotepad() {
  const area = $('notepad-text');
  const header = $('notepad-panel').querySelector('.notepad-header');
  const editing = el('span', '', '');
  editing.id = 'notepad-editing';
  editing.setAttribute('aria-live', 'polite');
  header.insertBefore(editing, $('notepad-meta'));

  const bar = el('div', 'hidden');
  bar.id = 'notepad-conflict';
  bar.setAttribute('role', 'alert');
  const text = el('span', '', '');
  text.id = 'notepad-conflict-text';
  const take = button('take theirs', 'notepad-choice', '', takeTheirs);
  take.id = 'notepad-take';
  const keep = button('keep mine', 'notepad-choice', '', keepMine);
  keep.id = 'notepad-keep';
  bar.append(text, take, keep);
  header.after(bar);

  area.addEventListener('input', () => {
    const boothId = area.dataset.booth;
    if (!boothId) return;
    // While the choice waits, typing goes on but nothing is saved: a save
    // now would decide it without the user.
    if (conflicts.has(boothId)) return;
    notepadSaver.touch(boothId);
  });
}
