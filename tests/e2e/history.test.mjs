// A long conversation as people read it: the whole history by scrolling up,
// a search hit far back, days and groups, unread counts and notifications,
// the multi-line composer, links, editing in the bubble, and the message
// actions by keyboard.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';

import {
  callApp, connectPeers, eventually, inTimelineView, missingPrerequisite, msgItem, openPeer, send, shotBothThemes,
  startConnectedPair, startReady, waitReady, withTailnet,
} from './harness.mjs';

const missing = missingPrerequisite();
const TOTAL = 331;
const label = (i) => `entry n${String(i).padStart(4, '0')}`;

// Records every notification the page shows, and still shows it.
const RECORD_NOTIFICATIONS = () => {
  window.shownNotifications = [];
  const Real = window.Notification;
  if (!Real) return;
  class Recorded extends Real {
    constructor(title, opts) {
      super(title, opts);
      window.shownNotifications.push({ title, body: opts && opts.body });
    }
  }
  window.Notification = Recorded;
};

// Makes the page believe it is hidden (another window in front).
async function setHidden(page, hidden) {
  await page.evaluate((h) => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

async function reopen(page, name) {
  await page.reload();
  await waitReady(page, name);
}

const msgCount = (page) => page.locator('#messages li.msg').count();

describe('a long history', { skip: missing || false }, () => {
  const env = withTailnet();
  let pa;
  let pb;

  before(async () => {
    pa = await startReady(env, 'alice');
    pb = await startReady(env, 'bob', { permissions: ['notifications'] });
    await pb.context().addInitScript(RECORD_NOTIFICATIONS);
    await connectPeers(pa, 'alice', pb, 'bob');
    // A history made through the operations, as if typed over weeks.
    for (let i = 0; i < TOTAL; i++) await callApp(pa, 'SendMessage', 'bob', label(i));
    await eventually(async () => {
      const n = await callApp(pb, 'ListMessages', 'alice', 0);
      assert.equal(n.length, TOTAL);
    });
  });

  it('loads older pages as the user scrolls to the top, keeping the view', async () => {
    await reopen(pb, 'bob');
    await pb.click('#peers li[data-peer="alice"]');
    await msgItem(pb, label(TOTAL - 1)).waitFor();
    assert.equal(await msgCount(pb), 200);
    const oldestShown = label(TOTAL - 200);
    assert.equal(await pb.locator('#messages li.msg .body').first().textContent(), oldestShown);

    await pb.locator('#messages').evaluate((l) => { l.scrollTop = 0; });
    await eventually(async () => assert.equal(await msgCount(pb), TOTAL));
    const texts = await pb.locator('#messages li.msg .body').allTextContents();
    assert.deepEqual(texts, Array.from({ length: TOTAL }, (_, i) => label(i)));
    // The message that was on top is still where the user saw it.
    const where = await msgItem(pb, oldestShown).evaluate((li) => {
      const list = document.getElementById('messages');
      return { top: li.getBoundingClientRect().top - list.getBoundingClientRect().top, scrollTop: list.scrollTop };
    });
    assert.ok(where.scrollTop > 0, `view jumped to the top (${JSON.stringify(where)})`);
    assert.ok(where.top >= 0 && where.top < 120, `the former top message moved to ${where.top}px`);
    // Nothing older is asked for again at the top.
    await pb.locator('#messages').evaluate((l) => { l.scrollTop = 0; });
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(await msgCount(pb), TOTAL);
  });

  it('opens a search hit on an old message at that message, highlighted', async () => {
    await reopen(pb, 'bob');
    await pb.click('#peers li[data-peer="alice"]');
    await msgItem(pb, label(TOTAL - 1)).waitFor();
    await pb.click('#searchBtn');
    await pb.fill('#search-input', 'n0007');
    const hit = pb.locator('#search-results .search-hit');
    await hit.waitFor();
    assert.equal(await hit.count(), 1);
    // The hit says on which day.
    assert.match(await hit.locator('.where').textContent(), /^from alice · Today \d\d:\d\d/);
    await hit.click();
    const target = msgItem(pb, label(7));
    await eventually(async () => assert.match(await target.getAttribute('class'), /\bhighlight\b/));
    await eventually(async () => assert.equal(await inTimelineView(target), true));
  });

  it('heads each day and groups one sender\'s close messages', async () => {
    const seps = pb.locator('#messages li.day-sep');
    assert.deepEqual(await seps.allTextContents(), ['Today']);
    // Every message of alice's run after the first joins its group.
    const grouped = await pb.locator('#messages li.msg.grouped').count();
    assert.equal(grouped, (await msgCount(pb)) - 1);
    const first = pb.locator('#messages li.msg').first();
    assert.match(await first.locator('.meta').textContent(), /^alice - \d\d:\d\d/);
    // The full date and time is in the time's tooltip.
    const year = String(new Date().getFullYear());
    assert.ok((await first.locator('.meta time').getAttribute('title')).includes(year));
    assert.ok((await pb.locator('#messages li.msg.grouped').last().getAttribute('title')).includes(year));

    // Another sender breaks the group; alice's next message starts a new one.
    await send(pb, 'bob breaks in');
    await send(pa, 'alice again');
    const again = msgItem(pb, 'alice again');
    await again.waitFor();
    assert.doesNotMatch(await msgItem(pb, 'bob breaks in').getAttribute('class'), /\bgrouped\b/);
    assert.doesNotMatch(await again.getAttribute('class'), /\bgrouped\b/);
    assert.equal(await again.locator('.meta .who-time').isVisible(), true);
    await shotBothThemes(pb, 'history-groups');
  });

  it('counts unread messages, titles the window and notifies while elsewhere', async () => {
    // bob looks at a booth of his own: alice's messages arrive elsewhere.
    const booth = await callApp(pb, 'CreateBooth', 'den', []);
    await pb.locator(`#booths li[data-booth="${booth}"]`).click();
    await eventually(async () => assert.equal(await pb.locator('#chat-title').textContent(), 'den'));
    await pb.evaluate(() => { window.shownNotifications = []; });
    // Each notification follows a look at the user's settings, whose answers
    // may come back in any order (on a busy machine they do): the first such
    // look is held until all three messages are counted.
    let release;
    const held = new Promise((r) => { release = r; });
    let first = true;
    await pb.route('**/_/call/GetPref', async (route) => {
      if (first && route.request().postDataJSON()[0] === 'notifications_on') {
        first = false;
        await held;
      }
      await route.continue();
    });
    for (const t of ['unread one', 'unread two', 'unread three']) await callApp(pa, 'SendMessage', 'bob', t);

    const row = pb.locator('#peers li[data-peer="alice"]');
    await eventually(async () => assert.equal(await row.locator('.unread-count').textContent(), '3'));
    assert.equal(await pb.title(), '(3) Tandemoor');
    release();
    // They may come after the count, and come in the order the messages did.
    await eventually(async () => assert.deepEqual(await pb.evaluate(() => window.shownNotifications), [
      { title: 'alice', body: 'unread one' }, { title: 'alice', body: 'unread two' }, { title: 'alice', body: 'unread three' },
    ]));
    await pb.unroute('**/_/call/GetPref');
    // An invitation to a booth is announced too; a booth of one's own is not.
    await pb.evaluate(() => { window.shownNotifications = []; });
    await callApp(pa, 'CreateBooth', 'club', ['bob']);
    await eventually(async () => assert.deepEqual(
      await pb.evaluate(() => window.shownNotifications), [{ title: 'alice invited you', body: 'to the booth club' }],
    ));
    await callApp(pb, 'CreateBooth', 'own', []);
    await pb.locator('#booths li', { hasText: 'own' }).waitFor();
    assert.equal(await pb.evaluate(() => window.shownNotifications.length), 1);

    await row.click();
    await eventually(async () => assert.equal(await pb.title(), 'Tandemoor'));
    assert.equal(await row.locator('.unread-count').count(), 0);
    // The divider stands before the first of the three.
    const divider = pb.locator('#messages li.unread-divider');
    assert.equal(await divider.textContent(), 'new messages');
    assert.equal(await divider.evaluate((d) => d.nextElementSibling.querySelector('.body').textContent), 'unread one');

    // Looking at the conversation: no notification, no count.
    await pb.evaluate(() => { window.shownNotifications = []; });
    await callApp(pa, 'SendMessage', 'bob', 'seen at once');
    await msgItem(pb, 'seen at once').waitFor();
    assert.equal(await pb.title(), 'Tandemoor');

    // The page hidden, the same conversation open: counted and announced,
    // until the user comes back.
    await setHidden(pb, true);
    await callApp(pa, 'SendMessage', 'bob', 'while away');
    await eventually(async () => assert.equal(await pb.title(), '(1) Tandemoor'));
    await eventually(async () => assert.deepEqual(
      await pb.evaluate(() => window.shownNotifications.map((n) => n.body)), ['while away'],
    ));
    await setHidden(pb, false);
    await eventually(async () => assert.equal(await pb.title(), 'Tandemoor'));

    // Backstage turns notifications off.
    await pb.click('#backstageBtn');
    const toggle = pb.locator('#bs-notify');
    await eventually(async () => assert.equal(await toggle.isChecked(), true));
    await toggle.uncheck();
    await eventually(async () => assert.equal(await callApp(pb, 'GetPref', 'notifications_on'), '0'));
    await pb.click('#bs-close');
    await pb.evaluate(() => { window.shownNotifications = []; });
    await pb.locator(`#booths li[data-booth="${booth}"]`).click();
    await callApp(pa, 'SendMessage', 'bob', 'quietly');
    await eventually(async () => assert.equal(await pb.title(), '(1) Tandemoor'));
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await pb.evaluate(() => window.shownNotifications), []);
    await callApp(pb, 'SetPref', 'notifications_on', '1');
    await pb.click('#peers li[data-peer="alice"]');
  });

  it('keeps the view still when the user reads older messages', async () => {
    // In alice's conversation, wherever the case before left bob.
    await openPeer(pb, 'alice');
    const list = pb.locator('#messages');
    await list.evaluate((l) => { l.scrollTop = l.scrollHeight / 2; });
    const before = await list.evaluate((l) => l.scrollTop);
    await callApp(pa, 'SendMessage', 'bob', 'while reading back');
    await msgItem(pb, 'while reading back').waitFor();
    assert.equal(await list.evaluate((l) => l.scrollTop), before);
    const btn = pb.locator('.new-messages-btn');
    await btn.waitFor({ state: 'visible' });
    await btn.click();
    await btn.waitFor({ state: 'hidden' });
    assert.equal(await list.evaluate((l) => l.scrollHeight - l.scrollTop - l.clientHeight <= 48), true);

    // At the end, a new message moves the view and no button shows.
    await callApp(pa, 'SendMessage', 'bob', 'at the end');
    await msgItem(pb, 'at the end').waitFor();
    await eventually(async () => assert.equal(
      await list.evaluate((l) => l.scrollHeight - l.scrollTop - l.clientHeight <= 48), true,
    ));
    assert.equal(await btn.isVisible(), false);
  });

  it('leaves no script errors or failed calls', () => {
    for (const page of [pa, pb]) {
      assert.deepEqual(page.errors, []);
      assert.deepEqual(page.httpErrors, []);
    }
  });
});

describe('the composer', { skip: missing || false }, () => {
  const env = withTailnet();
  let pa;
  let pb;

  before(async () => {
    [pa, pb] = await startConnectedPair(env);
    await eventually(async () => assert.equal(await pa.locator('#chat-title').textContent(), 'bob'));
    await pb.click('#peers li[data-peer="alice"]');
  });

  it('sends with Enter and breaks lines with Shift+Enter, growing as it goes', async () => {
    const input = pa.locator('#composerInput');
    const oneLine = await input.evaluate((i) => i.offsetHeight);
    await input.click();
    await pa.keyboard.type('first line');
    await pa.keyboard.press('Shift+Enter');
    await pa.keyboard.type('second line');
    await pa.keyboard.press('Shift+Enter');
    await pa.keyboard.type('third line');
    assert.equal(await input.inputValue(), 'first line\nsecond line\nthird line');
    assert.ok((await input.evaluate((i) => i.offsetHeight)) > oneLine, 'the composer did not grow');
    await pa.keyboard.press('Enter');
    const item = msgItem(pb, 'first line');
    await item.waitFor();
    assert.equal(await item.locator('.body').innerHTML(), 'first line<br>second line<br>third line');
    await eventually(async () => assert.equal(await input.inputValue(), ''));
    assert.equal(await input.evaluate((i) => i.offsetHeight), oneLine);
  });

  it('makes bare web addresses links and nothing else', async () => {
    await send(pa, 'docs at https://example.com/a?b=1&c=2. or javascript:alert(1) or <a href="x">x</a>');
    const body = msgItem(pb, 'docs at').locator('.body');
    await body.waitFor();
    const links = body.locator('a');
    assert.equal(await links.count(), 1);
    assert.equal(await links.getAttribute('href'), 'https://example.com/a?b=1&c=2');
    assert.equal(await links.getAttribute('target'), '_blank');
    assert.match(await links.getAttribute('rel'), /noopener/);
    assert.match(await body.textContent(), /javascript:alert\(1\) or <a href="x">x<\/a>/);
  });

  it('edits in the bubble: Enter saves, Escape cancels, Up edits the last', async () => {
    await send(pa, 'a first draft');
    const mine = msgItem(pa, 'a first draft');
    await mine.waitFor();

    // Up in the empty composer edits the last own message.
    await pa.locator('#composerInput').focus();
    await pa.keyboard.press('ArrowUp');
    const box = mine.locator('textarea.edit-box');
    await box.waitFor();
    assert.equal(await pa.evaluate(() => document.activeElement.classList.contains('edit-box')), true);
    assert.equal(await box.inputValue(), 'a first draft');

    // Escape leaves it as it was and sends nothing.
    await pa.keyboard.type(' that goes nowhere');
    await pa.keyboard.press('Escape');
    await box.waitFor({ state: 'detached' });
    assert.equal(await mine.locator('.body').textContent(), 'a first draft');
    assert.equal(await pa.evaluate(() => document.activeElement.id), 'composerInput');

    // Enter saves; both sides see the new text.
    await pa.keyboard.press('ArrowUp');
    await box.waitFor();
    await box.fill('a better draft');
    await box.press('Enter');
    for (const page of [pa, pb]) {
      const edited = msgItem(page, 'a better draft');
      await edited.waitFor();
      assert.equal(await edited.locator('.edited-tag').textContent(), '(edited)');
    }
    await shotBothThemes(pa, 'composer-edited');
    // Up with text in the composer moves in the text, edits nothing.
    await pa.fill('#composerInput', 'typed');
    await pa.press('#composerInput', 'ArrowUp');
    assert.equal(await pa.locator('textarea.edit-box').count(), 0);
    await pa.fill('#composerInput', '');
  });

  it('reaches a message\'s actions and the reaction picker by keyboard', async () => {
    const list = pb.locator('#messages');
    // A live list: its items stay list items, and new ones are read out.
    assert.equal(await list.getAttribute('role'), null);
    assert.equal(await list.evaluate((l) => l.tagName), 'OL');
    assert.equal(await list.getAttribute('aria-live'), 'polite');

    await send(pa, 'react to me by keyboard');
    const item = msgItem(pb, 'react to me by keyboard');
    await item.waitFor();
    const names = await item.locator('.msg-toolbar button').evaluateAll((bs) => bs.map((b) => b.getAttribute('aria-label')));
    assert.deepEqual(names, ['React', 'Reply', 'Pin']);

    // From the composer backwards: the newest message's actions come first.
    await pb.locator('#composerInput').focus();
    const focused = () => pb.evaluate(() => document.activeElement.getAttribute('aria-label'));
    for (let i = 0; i < 6 && (await focused()) !== 'React'; i++) await pb.keyboard.press('Shift+Tab');
    assert.equal(await focused(), 'React');
    const toolbar = item.locator('.msg-toolbar');
    assert.equal(await toolbar.evaluate((t) => getComputedStyle(t).opacity), '1');

    await pb.keyboard.press('Enter');
    const picker = item.locator('.reaction-picker[role="dialog"]');
    await picker.waitFor();
    assert.equal(await pb.evaluate(() => document.activeElement.textContent), '👍');
    await pb.keyboard.press('ArrowRight');
    assert.equal(await pb.evaluate(() => document.activeElement.textContent), '❤️');
    // Tab stays inside the picker.
    for (let i = 0; i < 5; i++) await pb.keyboard.press('Tab');
    assert.equal(await pb.evaluate(() => !!document.activeElement.closest('.reaction-picker')), true);
    await pb.keyboard.press('Escape');
    await picker.waitFor({ state: 'detached' });
    assert.equal(await focused(), 'React');

    await pb.keyboard.press('Enter');
    await picker.waitFor();
    await pb.keyboard.press('End');
    await pb.keyboard.press('Enter');
    await eventually(async () => assert.equal(await msgItem(pa, 'react to me by keyboard').locator('.msg-reaction').textContent(), '🙏 1'));
    await eventually(async () => assert.equal(await focused(), 'React'));
  });

  it('leaves no script errors or failed calls', () => {
    for (const page of [pa, pb]) {
      assert.deepEqual(page.errors, []);
      assert.deepEqual(page.httpErrors, []);
    }
  });
});
