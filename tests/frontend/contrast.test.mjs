// The colours of both themes, read from the style sheet's custom properties,
// give every text the page draws at least WCAG AA contrast (4.5:1) against
// the backgrounds it is drawn on.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const cssPath = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'frontend', 'dist', 'style.css');

const AA_TEXT = 4.5;

// The custom properties declared in the first rule whose selector is exactly
// `selector`, as a map of name (without "--") to value.
export function customProperties(css, selector) {
  const text = css.replace(/\/\*[\s\S]*?\*\//g, '');
  const re = /([^{}]+)\{([^{}]*)\}/g;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m[1].trim() !== selector) continue;
    const props = new Map();
    for (const decl of m[2].split(';')) {
      const d = /^\s*--([\w-]+)\s*:\s*(.+?)\s*$/.exec(decl);
      if (d) props.set(d[1], d[2]);
    }
    return props;
  }
  throw new Error(`no rule for ${selector}`);
}

// "#rgb" or "#rrggbb" as [r, g, b] in 0..255.
export function parseHex(value) {
  const m = /^#([0-9a-f]{3}|[0-9a-f]{6})$/i.exec(value);
  if (!m) throw new Error(`not a hex colour: ${value}`);
  const h = m[1].length === 3 ? [...m[1]].map((c) => c + c).join('') : m[1];
  return [0, 2, 4].map((i) => parseInt(h.slice(i, i + 2), 16));
}

function luminance([r, g, b]) {
  const lin = (c) => {
    const s = c / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

export function contrast(a, b) {
  const [hi, lo] = [luminance(parseHex(a)), luminance(parseHex(b))].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

describe('contrast helpers', () => {
  it('match the published ratios', () => {
    for (const [a, b, want] of [
      ['#000', '#fff', 21],
      ['#fff', '#fff', 1],
      ['#777777', '#ffffff', 4.48],
      ['#767676', '#ffffff', 4.54],
      ['#4ade80', '#ece4ff', 1.42],
    ]) assert.ok(Math.abs(contrast(a, b) - want) < 0.01, `${a} on ${b}: ${contrast(a, b)}`);
  });

  it('read a theme rule and ignore the other rules and comments', () => {
    const css = `/* :root { --x: #111; } */
      :root { --text: #d8dee9; --bg:#131318 ; /* a note */ --font: "A", b; }
      [data-theme="light"] { --text: #1c1c24; }
      .a :root { --text: #fff; }`;
    const dark = customProperties(css, ':root');
    assert.equal(dark.get('text'), '#d8dee9');
    assert.equal(dark.get('bg'), '#131318');
    assert.equal(customProperties(css, '[data-theme="light"]').get('text'), '#1c1c24');
    assert.throws(() => customProperties(css, '.b'), /no rule for \.b/);
  });
});

// Text colour, background, where the page draws that text on that ground;
// and, for a background that may be "transparent", what shows through it.
const TEXT_ON_GROUND = [
  ['text', 'bg', 'page text'],
  ['text', 'in-bg', 'incoming message'],
  ['text', 'sel-bg', 'outgoing message, selected row'],
  ['text', 'input', 'inputs'],
  ['text', 'pin-bg', 'pinned banner'],
  ['strong', 'bar', 'chat title'],
  ['strong', 'sel-bg', 'toast, unread row'],
  ['strong', 'card', 'tour and onboarding titles'],
  ['muted', 'bg', 'info lines'],
  ['muted', 'panel', 'empty notes, section titles, notepad meta'],
  ['muted', 'bar', 'conversation state line'],
  ['muted', 'in-bg', 'times of incoming messages'],
  ['muted', 'sel-bg', 'times of outgoing messages'],
  ['muted', 'pin-bg', 'pinned banner sender'],
  ['muted', 'card', 'search places, onboarding hint, tour skip'],
  ['muted', 'drawer', 'Backstage hints'],
  ['muted', 'input', 'placeholders'],
  ['secondary', 'bar', 'top bar identity and buttons, toolbar icons'],
  ['secondary', 'chip-bg', 'reply chip'],
  ['secondary', 'reply-bg', 'reply banner'],
  ['secondary', 'drawer', 'Backstage details'],
  ['accent', 'bar', 'brand'],
  ['accent', 'panel', 'panel titles'],
  ['accent', 'sel-bg', 'primary buttons'],
  ['accent', 'drawer', 'Backstage headings'],
  ['accent', 'card', 'links on cards'],
  ['ok', 'in-bg', 'finished sling on an incoming card'],
  ['ok', 'sel-bg', 'sent sling on an outgoing card'],
  ['ok', 'drawer', 'copied'],
  ['bad', 'in-bg', 'failed sling, incoming'],
  ['bad', 'sel-bg', 'failed sling, outgoing'],
  ['bad', 'drawer', 'burn button'],
  ['onboard-error', 'card', 'onboarding error'],
  ['danger-text', 'danger-bg', 'Danger zone heading', 'drawer'],
  ['on-accent', 'accent', 'onboarding button'],
  ['on-mark', 'mark', 'search highlight'],
  ['banner-text', 'banner-bg', 'error banner'],
];

describe('theme colours meet AA contrast for text', () => {
  const css = fs.readFileSync(cssPath, 'utf8');
  const dark = customProperties(css, ':root');
  const light = new Map([...dark, ...customProperties(css, '[data-theme="light"]')]);
  for (const [theme, props] of [['dark', dark], ['light', light]]) {
    it(`in the ${theme} theme`, () => {
      const low = [];
      for (const [fg, bg, where, under] of TEXT_ON_GROUND) {
        for (const name of [fg, bg]) assert.ok(props.has(name), `--${name} is not declared`);
        const ground = props.get(bg) === 'transparent' && under ? props.get(under) : props.get(bg);
        const ratio = contrast(props.get(fg), ground);
        if (ratio < AA_TEXT) low.push(`${where}: --${fg} ${props.get(fg)} on --${bg} ${ground} is ${ratio.toFixed(2)}:1`);
      }
      assert.deepEqual(low, []);
    });
  }
});
