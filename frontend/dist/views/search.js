// Search: the overlay (the top bar's button or Ctrl+K) that looks through
// every stored message as the user types and opens the conversation of the
// hit chosen. The overlay is a modal dialog: it keeps the focus, a hit is
// reached with Tab or the arrow keys and chosen with Enter, and Escape or a
// click outside closes it.

import { App } from '../bridge.js';
import { $, closeDialog, el, isDialogOpen, openDialog, explain } from '../dom.js';
import { countChars, hitSegments, hitWhere } from '../format.js';
import { state, views } from '../state.js';

const SEARCH_DELAY_MS = 200;
const SEARCH_LIMIT = 30;
const SEARCH_MIN_CHARS = 2;
const SEARCH_LAYER = 85;

let searchTimer = null;

function searchOpen() {
  return isDialogOpen($('search-overlay'));
}

function openSearch() {
  const input = $('search-input');
  openDialog($('search-overlay'), { focus: input, onEscape: closeSearch, layer: SEARCH_LAYER });
  input.focus();
  input.select();
}

function closeSearch() {
  clearTimeout(searchTimer);
  searchTimer = null;
  closeDialog($('search-overlay'));
  $('search-input').value = '';
  $('search-results').replaceChildren();
}

function showSearchLine(text) {
  $('search-results').replaceChildren(el('div', 'search-empty', text));
}

function renderSearchHits(hits) {
  const results = $('search-results');
  if (!Array.isArray(hits) || hits.length === 0) {
    showSearchLine('no matches');
    return;
  }
  results.replaceChildren();
  for (const hit of hits) {
    const entry = el('div', 'search-hit');
    const snippet = el('div', 'snippet');
    for (const seg of hitSegments(hit)) {
      snippet.append(seg.mark ? el('mark', '', seg.text) : seg.text);
    }
    entry.append(el('div', 'where', hitWhere(hit, state.booths)), snippet);
    entry.tabIndex = 0;
    entry.setAttribute('role', 'button');
    entry.addEventListener('click', () => chooseHit(hit));
    results.append(entry);
  }
}

// A hit opens its conversation at the message, however far back it is.
async function chooseHit(hit) {
  closeSearch();
  if (hit.boothId) await views.openAtMessage('booth', hit.boothId, hit);
  else if (hit.peer) await views.openAtMessage('peer', hit.peer, hit);
}

async function runSearch(query) {
  try {
    renderSearchHits(await App.SearchMessages(query, SEARCH_LIMIT));
  } catch (e) {
    showSearchLine(explain('search', e));
  }
}

export function bindSearch() {
  const input = $('search-input');
  $('searchBtn').addEventListener('click', openSearch);
  input.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = null;
    const query = input.value.trim();
    if (countChars(query) < SEARCH_MIN_CHARS) {
      $('search-results').replaceChildren();
      return;
    }
    searchTimer = setTimeout(() => {
      searchTimer = null;
      runSearch(query);
    }, SEARCH_DELAY_MS);
  });
  document.addEventListener('keydown', (e) => {
    if ((e.ctrlKey || e.metaKey) && (e.key || '').toLowerCase() === 'k') {
      e.preventDefault();
      openSearch();
    } else if (e.key === 'Escape' && searchOpen()) {
      closeSearch();
    }
  });
  // Arrow keys walk from the input through the hits; Enter or Space chooses.
  $('search-overlay').addEventListener('keydown', (e) => {
    const hits = [...$('search-results').querySelectorAll('.search-hit')];
    const at = hits.indexOf(document.activeElement);
    if ((e.key === 'Enter' || e.key === ' ') && at >= 0) {
      e.preventDefault();
      hits[at].click();
    } else if (e.key === 'ArrowDown' && hits.length) {
      e.preventDefault();
      hits[Math.min(at + 1, hits.length - 1)].focus();
    } else if (e.key === 'ArrowUp' && at >= 0) {
      e.preventDefault();
      if (at === 0) input.focus();
      else hits[at - 1].focus();
    }
  });
  document.addEventListener('click', (e) => {
    if (!searchOpen()) return;
    if ($('search-overlay').contains(e.target) || $('searchBtn').contains(e.target)) return;
    closeSearch();
  });
}
