// The tour: four cards shown on the first launch (and again from
// Backstage), until the user skips it or reaches the last one.

import { App } from '../bridge.js';
import { $, closeDialog, openDialog } from '../dom.js';

const TOUR_LAYER = 90; // under the onboarding screen

const TOUR_STEPS = [
  {
    icon: '\u{1F3AA}',
    title: 'Welcome to Tandemoor',
    body: 'A small private place for you and the people you care about. Built on a tailnet you own — no central server holds your messages.',
  },
  {
    icon: '\u{1FA81}',
    title: 'Sling a file',
    body: "Drag any file onto a peer's chat to send it. There's no size cap. Files land in the other person's Catch folder, right next to their copy of the app.",
  },
  {
    icon: '\u{1F4E5}',
    title: 'Catch',
    body: "Caught files render inline when they can — images, video, audio, PDFs, code. Click 'open' to hand them off to your default app.",
  },
  {
    icon: '\u{1F3AA}',
    title: 'Booths',
    body: 'A Booth is a named group room. Anyone in a Booth can post, drop files, take notes together, or fire up a Watch Party. The + next to BOOTHS makes a new one.',
  },
];

let tourStep = 0;

function renderTourStep() {
  const step = TOUR_STEPS[tourStep];
  $('tour-icon').textContent = step.icon;
  $('tour-title').textContent = step.title;
  $('tour-body').textContent = step.body;
  for (const dot of document.querySelectorAll('.tour-dot')) {
    dot.classList.toggle('active', Number(dot.dataset.step) === tourStep);
  }
  $('tour-next').textContent = tourStep === TOUR_STEPS.length - 1 ? 'got it' : 'next';
}

export function showTour(step = 0) {
  tourStep = step;
  renderTourStep();
  // Escape skips, as the skip button does.
  openDialog($('tour-overlay'), { focus: $('tour-next'), onEscape: finishTour, layer: TOUR_LAYER });
}

function finishTour() {
  closeDialog($('tour-overlay'));
  App.SetPref('tour_done', '1').catch(() => {});
}

export async function maybeShowTour() {
  try {
    if ((await App.GetPref('tour_done')) !== '1') showTour(0);
  } catch { /* nothing shown */ }
}

export function bindTour() {
  $('tour-next').addEventListener('click', () => {
    if (tourStep < TOUR_STEPS.length - 1) {
      tourStep++;
      renderTourStep();
    } else {
      finishTour();
    }
  });
  $('tour-skip').addEventListener('click', finishTour);
}
