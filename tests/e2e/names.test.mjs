// Names and links that try to pass for something else: a peer named with a
// right-to-left override, one with a Cyrillic letter in a Latin name, a
// file whose name turns ".exe" into ".jpg", a link whose text is another
// address than the one it opens, and a "<mark>" typed into a message. The
// page shows each for what it is.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';

import { axeViolations, grave } from './axe.mjs';
import {
  callApp, connectPeers, dropFiles, eventually, makeTextFile, missingPrerequisite, msgItem, openPeer, send, setTheme,
  shotBothThemes, startReady, withTailnet,
} from './harness.mjs';

const missing = missingPrerequisite();

// "bob" with a Cyrillic o, and a name that a page letting the override act
// draws as "alice".
const LOOKALIKE = 'b\u043Eb';
const REVERSED = '\u202Eecila';
const REVERSED_FILE = 'holiday-photos\u202Egpj.exe';
const REVERSED_BOOTH = 'movie \u202Ethgin';

// What the page draws for a name: its text as rendered (what is not drawn
// is not in it), whether it is isolated (a <bdi>), and the characters it
// writes out.
function drawnName(locator) {
  return locator.evaluate((node) => ({
    text: node.innerText,
    isolated: node.tagName === 'BDI' || getComputedStyle(node).unicodeBidi === 'isolate',
    odd: [...node.querySelectorAll('.odd-char')].map((s) => s.textContent),
  }));
}

describe('names that lie', { skip: missing || false }, () => {
  const env = withTailnet();
  let pa;
  let pb;

  before(async () => {
    pa = await startReady(env, 'alice');
    pb = await startReady(env, 'bob');
    // The tailnet reports two more nodes with such names, and the store
    // holds a message from one of them: the page learns of them from the
    // application's answers, as it would from any tailnet.
    await pa.route('**/_/call/ListPeers', async (route) => {
      const res = await route.fetch();
      const peers = await res.json();
      for (const name of [REVERSED, LOOKALIKE]) peers.push({ name, connected: false, tailnetOnline: false });
      await route.fulfill({ response: res, json: peers });
    });
    await pa.route('**/_/call/ListMessages', async (route) => {
      if (route.request().postDataJSON()[0] !== LOOKALIKE) return route.fallback();
      return route.fulfill({
        json: [{ id: 1, uuid: 'lookalike-1', peer: LOOKALIKE, direction: 'in', text: 'it is me, bob', at: new Date().toISOString() }],
      });
    });
    await connectPeers(pa, 'alice', pb, 'bob');
  });

  it('writes out the override and the look-alike letter in peer names, isolated', async () => {
    await pa.reload();
    await pa.locator(`#peers li[data-peer="${REVERSED}"]`).waitFor();
    const reversed = await drawnName(pa.locator(`#peers li[data-peer="${REVERSED}"] .name`));
    assert.deepEqual(reversed, { text: '[U+202E]ecila', isolated: true, odd: ['[U+202E]'] });
    const lookalike = await drawnName(pa.locator(`#peers li[data-peer="${LOOKALIKE}"] .name`));
    assert.deepEqual(lookalike, { text: 'b[U+043E]b', isolated: true, odd: ['[U+043E]'] });

    // The conversation's title, and the sender of each message.
    await pa.locator(`#peers li[data-peer="${REVERSED}"]`).click();
    await eventually(async () => assert.deepEqual(await drawnName(pa.locator('#chat-title bdi')),
      { text: '[U+202E]ecila', isolated: true, odd: ['[U+202E]'] }));
    await pa.locator(`#peers li[data-peer="${LOOKALIKE}"]`).click();
    const sender = msgItem(pa, 'it is me').locator('.sender');
    await sender.waitFor();
    assert.deepEqual(await drawnName(sender), { text: 'b[U+043E]b', isolated: true, odd: ['[U+043E]'] });
  });

  it('writes out the override in the name of a booth someone founds', async () => {
    await callApp(pb, 'CreateBooth', REVERSED_BOOTH, ['alice']);
    const row = pa.locator('#booths li .name', { hasText: 'movie' });
    await row.waitFor();
    assert.deepEqual(await drawnName(row), { text: 'movie [U+202E]thgin', isolated: true, odd: ['[U+202E]'] });
    await row.click();
    await eventually(async () => assert.deepEqual(await drawnName(pa.locator('#chat-title bdi')),
      { text: 'movie [U+202E]thgin', isolated: true, odd: ['[U+202E]'] }));
    assert.equal(await pa.locator('#chat-state').textContent(), 'members: bob, alice');
    assert.equal(await pa.locator('#chat-state bdi').count(), 2);
  });

  it('writes out the override in the name of a file that arrives', async () => {
    const dir = path.join(env.net.root, 'files');
    fs.mkdirSync(dir, { recursive: true });
    const file = makeTextFile(dir, REVERSED_FILE, 'not a photo\n');
    await openPeer(pa, 'bob');
    await openPeer(pb, 'alice');
    await dropFiles(pb, [{ path: file }]);
    const card = pa.locator('#messages li.sling.in');
    await card.waitFor();
    const fname = await drawnName(card.locator('.fname'));
    assert.deepEqual(fname, { text: 'holiday-photos[U+202E]gpj.exe', isolated: true, odd: ['[U+202E]'] });
  });

  it('shows where a link goes when its text names another address', async () => {
    await send(pb, 'sign in at [https://a.example](https://b.example/login) or [the docs](https://b.example/docs)');
    const body = msgItem(pa, 'sign in at').locator('.body');
    await body.waitFor();
    const links = body.locator('a');
    assert.equal(await links.count(), 2);
    assert.equal(await links.nth(0).textContent(), 'https://a.example');
    assert.equal(await links.nth(0).getAttribute('href'), 'https://b.example/login');
    // Only the link whose text is an address has its real host beside it.
    assert.deepEqual(await body.locator('.link-host').allTextContents(), ['(b.example)']);
    assert.equal(await body.textContent(), 'sign in at https://a.example (b.example) or the docs');
  });

  it('never draws a "<mark>" someone wrote as a search highlight', async () => {
    await send(pb, 'a literal <mark>decoy</mark> beside pumpernickel');
    await msgItem(pa, 'pumpernickel').waitFor();
    await pa.keyboard.press('Control+k');
    await pa.keyboard.type('pumpernickel');
    const hit = pa.locator('#search-results .search-hit');
    await hit.first().waitFor();
    assert.equal(await hit.count(), 1);
    assert.deepEqual(await hit.locator('mark').allTextContents(), ['pumpernickel']);
    assert.equal(await hit.locator('.snippet').textContent(), 'a literal <mark>decoy</mark> beside pumpernickel');
    assert.match(await hit.locator('.where').textContent(), /^from bob · /);
    await pa.keyboard.press('Escape');
  });

  it('keeps axe at no serious or critical violations with such names shown', async () => {
    await openPeer(pa, 'bob');
    await msgItem(pa, 'sign in at').waitFor();
    const found = [];
    for (const theme of ['dark', 'light']) {
      await setTheme(pa, theme);
      for (const g of grave(await axeViolations(pa))) found.push(`${theme}: ${g.id} (${g.impact}) at ${g.nodes.join(', ')}`);
    }
    await setTheme(pa, 'dark');
    await shotBothThemes(pa, 'names-that-lie');
    assert.deepEqual(found, []);
    assert.deepEqual(pa.errors, []);
  });
});
