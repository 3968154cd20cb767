// Smaller things people expect: the markdown they type (strikethrough,
// quotes, lists, arithmetic left alone), every emoji for a reaction with a
// search by name, and a clear screen once everything is burnt.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { before, describe, it } from 'node:test';

import { axeViolations, grave } from './axe.mjs';
import {
  answerDialogs, callApp, eventually, missingPrerequisite, msgItem, openPeer, setTheme, shotBothThemes,
  startConnectedPair, startReady, withTailnet,
} from './harness.mjs';

const missing = missingPrerequisite();

describe('smaller things people expect', { skip: missing || false }, () => {
  const env = withTailnet();
  let pa;
  let pb;

  before(async () => {
    [pa, pb] = await startConnectedPair(env);
    await openPeer(pb, 'alice');
  });

  it('draws strikethrough, quotes and lists, and leaves 2*3*4 as typed', async () => {
    await callApp(pa, 'SendMessage', 'bob', 'plan: ~~tuesday~~ wednesday\n> you said noon\n- bread\n- cheese\n2*3*4 = 24');
    const body = msgItem(pb, 'wednesday').locator('.body');
    await body.waitFor();
    assert.equal(await body.locator('del').textContent(), 'tuesday');
    assert.equal(await body.locator('blockquote').textContent(), 'you said noon');
    assert.deepEqual(await body.locator('ul > li').allTextContents(), ['bread', 'cheese']);
    assert.match(await body.textContent(), /2\*3\*4 = 24$/);
    assert.equal(await body.locator('em').count(), 0);
  });

  it('finds any emoji by name for a reaction', async () => {
    await callApp(pa, 'SendMessage', 'bob', 'dinner at eight?');
    const item = msgItem(pb, 'dinner at eight');
    await item.waitFor();
    await item.hover();
    await item.locator('.msg-toolbar button[title="react"]').click();
    const picker = pb.locator('.reaction-picker');
    await picker.waitFor();
    await picker.locator('.picker-more').click();
    const search = picker.locator('.picker-search');
    await search.waitFor();
    assert.equal(await pb.evaluate(() => document.activeElement.className), 'picker-search');
    // Every emoji, the six quick ones first.
    const first = await picker.locator('.picker-grid .picker-btn').evaluateAll((bs) => bs.slice(0, 7).map((b) => b.textContent));
    assert.deepEqual(first.slice(0, 6), ['👍', '❤️', '😂', '🎉', '🔥', '🙏']);
    assert.ok(await picker.locator('.picker-grid .picker-btn').count() > 1000);
    // The panel stays in the window, and is sound in both themes.
    const inWindow = await picker.evaluate((p) => {
      const r = p.getBoundingClientRect();
      return r.top >= 0 && r.left >= 0 && r.bottom <= window.innerHeight && r.right <= window.innerWidth;
    });
    assert.equal(inWindow, true);
    for (const theme of ['dark', 'light']) {
      await setTheme(pb, theme);
      assert.deepEqual(grave(await axeViolations(pb)), [], theme);
    }
    await shotBothThemes(pb, 'reaction-picker-all');

    await search.fill('nothing is called this');
    await picker.locator('.picker-none').waitFor();
    await search.fill('piz');
    assert.deepEqual(await picker.locator('.picker-grid .picker-btn:visible').allTextContents(), ['🍕']);
    await pb.keyboard.press('Enter');
    await picker.waitFor({ state: 'detached' });
    for (const p of [pb, pa]) {
      await eventually(async () => assert.equal(await msgItem(p, 'dinner at eight').locator('.msg-reaction').textContent(), '🍕 1'));
    }
    // Escape closes the panel and gives the focus back to the message.
    await item.hover();
    await item.locator('.msg-toolbar button[title="react"]').click();
    await picker.locator('.picker-more').click();
    await search.waitFor();
    await pb.keyboard.press('Escape');
    await picker.waitFor({ state: 'detached' });
    assert.equal(await pb.evaluate(() => document.activeElement.getAttribute('aria-label')), 'React');
    assert.deepEqual(pb.errors, []);
  });

  it('says that the data is gone and the program has quit after a burn', async () => {
    const page = await startReady(env, 'ash');
    const { node } = page;
    await page.click('#backstageBtn');
    await page.fill('#bs-burn-confirm', 'burn everything');
    const dialogs = answerDialogs(page, [true]);
    await page.click('#bs-burn-go');
    await dialogs;
    const screen = page.locator('#burn-screen');
    await screen.waitFor();
    assert.equal(await page.locator('#burn-title').textContent(), "Tandemoor's data on this device is gone");
    assert.match(await screen.textContent(), /Tandemoor has quit/);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'burn-title');
    // Nothing behind it can be reached.
    assert.equal(await page.locator('#composerInput').evaluate((i) => !!i.closest('[inert]')), true);
    assert.deepEqual(await node.exited, { code: 0, signal: null });
    assert.equal(fs.existsSync(node.dataDir), false);
    for (const theme of ['dark', 'light']) {
      await setTheme(page, theme);
      assert.deepEqual(grave(await axeViolations(page)), [], theme);
    }
    await shotBothThemes(page, 'burnt');
  });
});
