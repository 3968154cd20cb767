// The booth's notepad panel: one shared text per booth, saved a moment after
// the user stops typing, and updated by "notepad" events without ever
// overwriting what the user is typing.

import { App } from '../bridge.js';
import { $, toast } from '../dom.js';
import { errText, notepadMetaText } from '../format.js';
import { createDebouncer } from '../rules.js';
import { isSelected } from '../state.js';

const NOTEPAD_DEBOUNCE_MS = 500;

// The page's copy of each booth's notepad record, by booth id.
const notepadByBooth = new Map();

// forgetNotepads drops every copy, before they are loaded again.
export function forgetNotepads() {
  notepadByBooth.clear();
}

function setNotepadMeta(np) {
  $('notepad-meta').textContent = notepadMetaText(np);
}

// The last save started per booth: an answer to an earlier one, coming late,
// must not put older text back into the page's copy.
const notepadSaves = new Map();

async function saveNotepad(boothId) {
  const area = $('notepad-text');
  const text = area.value;
  const seq = (notepadSaves.get(boothId) || 0) + 1;
  notepadSaves.set(boothId, seq);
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
    toast(`notepad: ${errText(e)}`);
  }
}

const notepadSaver = createDebouncer(NOTEPAD_DEBOUNCE_MS, saveNotepad);

export async function renderNotepadPanel(boothId) {
  const panel = $('notepad-panel');
  const area = $('notepad-text');
  panel.classList.remove('hidden');
  let np = notepadByBooth.get(boothId);
  if (!np) {
    try {
      np = (await App.GetNotepad(boothId)) || { boothId, text: '', version: 0 };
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
  np = notepadByBooth.get(boothId) || np;
  area.dataset.booth = boothId;
  if (document.activeElement !== area) area.value = np.text ?? '';
  setNotepadMeta(np);
}

// For the "notepad" event.
export function applyIncomingNotepad(rec) {
  if (!rec || !rec.boothId) return;
  notepadByBooth.set(rec.boothId, rec);
  const area = $('notepad-text');
  if (area.dataset.booth !== rec.boothId) return;
  // The user's typing is never overwritten: not while the text area has the
  // focus, nor while their text waits to be saved.
  if (document.activeElement === area || notepadSaver.pending() === rec.boothId) return;
  area.value = rec.text ?? '';
  setNotepadMeta(rec);
}

export function bindNotepad() {
  const area = $('notepad-text');
  area.addEventListener('input', () => {
    const boothId = area.dataset.booth;
    if (!boothId) return;
    notepadSaver.touch(boothId);
  });
}
