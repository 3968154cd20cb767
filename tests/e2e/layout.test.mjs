// The page in a narrow, short window: at 720 x 480 the composer stays in
// view with a booth's notepad and showtime panels open, the timeline keeps
// its height, The Floor is a drawer, and the reaction picker stays in the
// chat column. Screenshots of the main views at 1100 x 750 and 720 x 480 in
// both themes go to the build folder's e2e-shots.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';

import { axeViolations, grave } from './axe.mjs';
import {
  callApp, connectPeers, eventually, makeWAV, missingPrerequisite, msgItem, send, shotBothThemes, startReady,
  withTailnet,
} from './harness.mjs';

const missing = missingPrerequisite();

const WIDE = { width: 1100, height: 750 };
const NARROW = { width: 720, height: 480 };
const TIMELINE_MIN_PX = 120;

// Boxes of the named elements in the viewport (null when not shown).
function boxes(page, ids) {
  return page.evaluate((list) => Object.fromEntries(list.map((id) => {
    const node = document.getElementById(id);
    const r = node && node.getClientRects().length ? node.getBoundingClientRect() : null;
    return [id, r && { top: r.top, bottom: r.bottom, left: r.left, right: r.right, height: r.height }];
  })), ids);
}

describe('a narrow window', { skip: missing || false }, () => {
  const env = withTailnet();
  let pa;
  let pb;
  let boothId;

  before(async () => {
    pa = await startReady(env, 'nell');
    pb = await startReady(env, 'otto');
    await connectPeers(pa, 'nell', pb, 'otto');
    for (let i = 0; i < 12; i++) {
      const text = `message number ${i} about the plan`;
      if (i % 2) await callApp(pb, 'SendMessage', 'nell', text);
      else await send(pa, text);
    }
    await callApp(pb, 'SendMessage', 'nell', 'ok');
    await msgItem(pa, 'ok').waitFor();
    boothId = await callApp(pa, 'CreateBooth', 'film club', ['otto']);
    // otto slings a song to the booth; nell, who caught it, leads a showtime.
    const dir = fs.mkdtempSync(path.join(env.net.root, 'files-'));
    await callApp(pb, 'SendBoothSling', boothId, makeWAV(dir, 'song.wav', 10));
    await pa.click(`#booths li[data-booth="${boothId}"] .floor-row`);
    await pa.locator('#notepad-panel').waitFor({ state: 'visible' });
  });

  it('keeps the composer and the timeline in view with both booth panels open', async () => {
    const broadcast = pa.locator('.sling .broadcast-btn');
    await eventually(async () => {
      await pa.click(`#booths li[data-booth="${boothId}"]`);
      assert.equal(await broadcast.count(), 1);
    }, { interval: 500 });
    await broadcast.click();
    await pa.locator('#showtime-panel #showtime-media').waitFor();
    await pa.locator('#notepad-text').fill('snacks\n'.repeat(12));

    for (const size of [WIDE, NARROW]) {
      await pa.setViewportSize(size);
      const b = await boxes(pa, ['composer', 'messages', 'notepad-panel', 'showtime-panel', 'chat']);
      const where = `${size.width}x${size.height}`;
      assert.ok(b.composer.bottom <= size.height && b.composer.top >= 0, `${where}: composer out of view ${JSON.stringify(b.composer)}`);
      assert.ok(b.messages.height >= TIMELINE_MIN_PX - 1, `${where}: timeline ${b.messages.height}px high`);
      for (const panel of ['notepad-panel', 'showtime-panel']) {
        assert.ok(b[panel] && b[panel].bottom <= b.messages.top + 1, `${where}: ${panel} is not above the timeline`);
      }
      await shotBothThemes(pa, `layout-booth-${where}`);
    }
    // The composer takes typing at the small size.
    await pa.fill('#composerInput', 'still here');
    await pa.press('#composerInput', 'Enter');
    await msgItem(pa, 'still here').waitFor();
  });

  it('makes The Floor a drawer below 900 px, opened from the top bar', async () => {
    await pa.setViewportSize(WIDE);
    assert.equal(await pa.locator('#floorBtn').isVisible(), false);
    assert.equal(await pa.locator('#floor').isVisible(), true);

    await pa.setViewportSize(NARROW);
    const floorBtn = pa.locator('#floorBtn');
    await floorBtn.waitFor();
    // Closed, The Floor takes no room and no focus.
    const chat = (await boxes(pa, ['chat'])).chat;
    assert.ok(chat.left <= 1 && chat.right >= NARROW.width - 1, `chat column ${JSON.stringify(chat)}`);
    await eventually(async () => assert.equal(await pa.locator('#connectInput').isVisible(), false));
    assert.equal(await floorBtn.getAttribute('aria-expanded'), 'false');

    await floorBtn.focus();
    await pa.keyboard.press('Enter');
    await pa.locator('#floor').waitFor({ state: 'visible' });
    assert.equal(await floorBtn.getAttribute('aria-expanded'), 'true');
    await eventually(async () => assert.equal(await pa.evaluate(() => document.activeElement.classList.contains('floor-row')), true));
    // Once it has slid in.
    await eventually(async () => assert.equal(await pa.locator('#floor').evaluate((f) => getComputedStyle(f).transform), 'none'));
    await shotBothThemes(pa, 'layout-drawer-720x480');
    assert.deepEqual(grave(await axeViolations(pa)), []);
    await pa.keyboard.press('Escape');
    await eventually(async () => assert.equal(await pa.locator('#connectInput').isVisible(), false));
    assert.equal(await pa.evaluate(() => document.activeElement.id), 'floorBtn');

    // Choosing a row closes the drawer and opens the conversation.
    await floorBtn.click();
    await pa.click('#peers li[data-peer="otto"] .floor-row');
    await eventually(async () => assert.match(await pa.locator('#chat-title').textContent(), /otto/));
    await eventually(async () => assert.equal(await pa.locator('#connectInput').isVisible(), false));
    await shotBothThemes(pa, 'layout-chat-720x480');
  });

  it('opens the reaction picker of a short incoming message inside the chat column', async () => {
    await pa.setViewportSize(WIDE);
    await pa.click('#peers li[data-peer="otto"] .floor-row');
    await pa.setViewportSize(NARROW);
    for (const text of ['ok', 'message number 11 about the plan', 'message number 10 about the plan']) {
      const item = msgItem(pa, text);
      await item.scrollIntoViewIfNeeded();
      await item.hover();
      await item.locator('.msg-toolbar button[title="react" i]').click();
      const picker = item.locator('.reaction-picker');
      await picker.waitFor();
      const inside = await picker.evaluate((p) => {
        const c = document.getElementById('chat').getBoundingClientRect();
        const r = p.getBoundingClientRect();
        return r.left >= c.left && r.right <= c.right && r.top >= c.top && r.bottom <= c.bottom;
      });
      assert.equal(inside, true, text);
      await pa.keyboard.press('Escape');
      await pa.mouse.click(5, NARROW.height - 5);
      await picker.waitFor({ state: 'detached' });
    }
  });

  it('takes screenshots of the main views at both sizes', async () => {
    for (const size of [WIDE, NARROW]) {
      const where = `${size.width}x${size.height}`;
      await pa.setViewportSize(size);
      await pa.click('#backstageBtn');
      await pa.locator('#backstage').waitFor({ state: 'visible' });
      await shotBothThemes(pa, `layout-backstage-${where}`);
      await pa.keyboard.press('Escape');
      await pa.keyboard.press('Control+k');
      await pa.keyboard.type('plan');
      await pa.locator('#search-results .search-hit').first().waitFor();
      await shotBothThemes(pa, `layout-search-${where}`);
      await pa.keyboard.press('Escape');
    }
    await pa.setViewportSize(WIDE);
    await shotBothThemes(pa, 'layout-chat-1100x750');
  });

  it('keeps the pages free of script errors', () => {
    assert.deepEqual(pa.errors, []);
    assert.deepEqual(pb.errors, []);
  });
});
