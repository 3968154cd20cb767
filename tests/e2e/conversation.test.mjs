// Two people on one tailnet: connecting, a conversation with every message
// action seen on both sides, and searching the history.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';

import {
  answerDialogs, callApp, connectPeers, eventually, inTimelineView, makeTextFile, missingPrerequisite, msgItem, openPage,
  peerLive, send, shotBothThemes, startReady, waitReady, withTailnet,
} from './harness.mjs';

const missing = missingPrerequisite();

async function tool(page, item, title) {
  await item.hover();
  await item.locator(`.msg-toolbar button[title="${title}"]`).click();
}

describe('a conversation between two peers', { skip: missing || false }, () => {
  const env = withTailnet();
  let pa;
  let pb;
  let pc = null;

  before(async () => {
    pa = await startReady(env, 'alice');
    pb = await startReady(env, 'bob');
  });

  it('connects from the connect box and greets the new peer', async () => {
    await pa.fill('#connectInput', 'bob');
    await pa.press('#connectInput', 'Enter');
    await eventually(async () => assert.equal(await pa.locator('#toast').textContent(), 'connecting to bob...'));
    assert.equal(await pa.inputValue('#connectInput'), '');
    await peerLive(pa, 'bob');
    await peerLive(pb, 'alice');

    // The page selects bob once its Connect call and the list refresh
    // after it are answered, which may come after bob shows live.
    await eventually(async () => assert.equal(await pa.locator('#chat-title').textContent(), 'bob'));
    await eventually(async () => assert.equal(await pa.locator('#chat-state').textContent(), 'live'));
    assert.equal(await pa.locator('#composerInput').isEnabled(), true);
    assert.equal(await pa.locator('#peers li[data-peer="bob"]').getAttribute('class'), 'peer selected');
    assert.equal(await pa.locator('#peers li[data-peer="bob"] .dot').getAttribute('class'), 'dot connected');
    // Meeting bob for the first time throws confetti.
    await pa.locator('#confetti-layer .confetti-piece').first().waitFor({ state: 'attached' });
  });

  it('shows markdown as formatting and markup as text', async () => {
    await send(pa, 'this is **loud**, _soft_ and `mono`; keep_this_name <b>tag</b> [docs](https://example.com/x) [bad](javascript:alert(1))');
    // The sender draws its own message when the echo arrives.
    await msgItem(pa, 'loud').waitFor();
    assert.equal(await pa.inputValue('#composerInput'), '');

    // bob has not opened the conversation: an unread mark, then the history.
    const row = pb.locator('#peers li[data-peer="alice"]');
    await eventually(async () => assert.match(await row.getAttribute('class'), /\bunread\b/));
    await row.click();
    const item = msgItem(pb, 'loud');
    await item.waitFor();
    assert.doesNotMatch(await row.getAttribute('class'), /\bunread\b/);
    assert.match(await item.getAttribute('class'), /^msg in$/);
    assert.match(await item.locator('.meta').textContent(), /^alice - \d\d:\d\d/);
    const body = item.locator('.body');
    assert.equal(await body.locator('strong').textContent(), 'loud');
    assert.equal(await body.locator('em').textContent(), 'soft');
    assert.equal(await body.locator('code').textContent(), 'mono');
    assert.equal(await body.locator('em').count(), 1, 'keep_this_name became emphasis');
    assert.equal(await body.locator('b').count(), 0, 'a tag from the text became markup');
    assert.match(await body.textContent(), /<b>tag<\/b>/);
    const links = body.locator('a');
    assert.equal(await links.count(), 1);
    assert.equal(await links.textContent(), 'docs');
    assert.equal(await links.getAttribute('href'), 'https://example.com/x');
    assert.equal(await links.getAttribute('target'), '_blank');
    assert.match(await body.textContent(), /\[bad\]\(javascript:alert\(1\)\)/);

    // A code block typed on one line.
    await send(pb, '```const x = 1;```');
    const block = msgItem(pa, 'const x').locator('pre code');
    await block.waitFor();
    assert.equal(await block.textContent(), 'const x = 1;');
  });

  it('replies, reacts, pins, edits and deletes, seen on both sides', async () => {
    await send(pa, 'meet at the lighthouse at nine');
    const onBob = msgItem(pb, 'lighthouse');
    await onBob.waitFor();

    // bob replies to it.
    await tool(pb, onBob, 'reply');
    const banner = pb.locator('#reply-banner');
    assert.match(await banner.getAttribute('class'), /\bactive\b/);
    assert.equal(await pb.locator('#reply-banner-text').textContent(), 'alice: meet at the lighthouse at nine');
    assert.equal(await pb.evaluate(() => document.activeElement.id), 'composerInput');
    await send(pb, 'see you *there*');
    await eventually(async () => assert.doesNotMatch(await banner.getAttribute('class'), /\bactive\b/));
    const reply = msgItem(pa, 'see you');
    await reply.waitFor();
    assert.equal(await reply.locator('.reply-chip').textContent(), '↳ meet at the lighthouse at nine');
    assert.equal(await msgItem(pb, 'see you').locator('.reply-chip').textContent(), '↳ meet at the lighthouse at nine');

    // bob reacts with a party popper from the picker.
    await tool(pb, onBob, 'react');
    const picker = onBob.locator('.reaction-picker');
    await picker.waitFor();
    // The six quick ones, and the "+" that opens every emoji.
    assert.equal(await picker.locator('.picker-btn').count(), 6);
    assert.equal(await picker.locator('.picker-more').count(), 1);
    await picker.locator('button', { hasText: '🎉' }).click();
    await picker.waitFor({ state: 'detached' });
    const onAlice = msgItem(pa, 'lighthouse');
    for (const [page, mine] of [[pb, true], [pa, false]]) {
      const r = (page === pa ? onAlice : onBob).locator('.msg-reaction');
      await eventually(async () => assert.equal(await r.textContent(), '🎉 1'));
      assert.equal(await r.getAttribute('title'), 'bob');
      assert.equal(/\bmine\b/.test(await r.getAttribute('class')), mine);
    }
    // alice adds her own to the same emoji by clicking the reaction.
    await onAlice.locator('.msg-reaction').click();
    await eventually(async () => assert.equal(await onBob.locator('.msg-reaction').textContent(), '🎉 2'));

    // alice pins it: both banners list it.
    await tool(pa, onAlice, 'pin');
    for (const [page, from] of [[pa, 'me'], [pb, 'alice']]) {
      const pin = page.locator('#pinned-banner .pin-row');
      await pin.waitFor();
      assert.equal(await pin.locator('.preview').textContent(), 'meet at the lighthouse at nine');
      assert.equal(await pin.locator('.from').textContent(), from);
    }
    assert.equal(await onAlice.locator('.msg-toolbar button[title="unpin"]').count(), 1);
    await shotBothThemes(pa, 'conversation');
    await shotBothThemes(pb, 'conversation-receiver');

    // alice edits it in its bubble; bob sees the new text and the tag.
    await tool(pa, onAlice, 'edit');
    const box = onAlice.locator('textarea.edit-box');
    assert.equal(await box.inputValue(), 'meet at the lighthouse at nine');
    await box.fill('meet at the old lighthouse at ten');
    await box.press('Enter');
    const edited = msgItem(pb, 'old lighthouse');
    await edited.waitFor();
    assert.equal(await edited.locator('.edited-tag').textContent(), '(edited)');
    await msgItem(pa, 'old lighthouse').locator('.edited-tag').waitFor();

    // alice deletes it.
    const dialogs = answerDialogs(pa, [true]);
    await tool(pa, msgItem(pa, 'old lighthouse'), 'delete');
    const [confirm] = await dialogs;
    assert.equal(confirm.message, 'Delete this message? Other people will see [deleted].');
    for (const page of [pa, pb]) {
      const gone = page.locator('#messages li.msg.deleted');
      await gone.waitFor();
      assert.equal(await gone.locator('.body').textContent(), '[deleted]');
      assert.equal(await gone.locator('.msg-toolbar').count(), 0);
      assert.equal(await gone.locator('.edited-tag').count(), 0);
      assert.equal(await gone.locator('.msg-reaction').textContent(), '🎉 2');
    }
    // bob's own message offers no edit or delete on alice's side.
    await reply.hover();
    assert.equal(await reply.locator('.msg-toolbar button[title="edit"]').count(), 0);
    assert.equal(await reply.locator('.msg-toolbar button[title="delete"]').count(), 0);
  });

  it('keeps what is typed while the previous message is on its way', async () => {
    // Hold the answer of one send until the next words are typed. The send
    // is a reply, so the closing of the reply banner shows when the page
    // has handled the answer.
    let release;
    const held = new Promise((r) => { release = r; });
    await pa.route('**/_/call/SendReply', async (route) => {
      const answer = await route.fetch();
      await held;
      await route.fulfill({ response: answer });
    });
    await send(pa, 'thinking out loud');
    await tool(pa, msgItem(pa, 'thinking out loud'), 'reply');
    await pa.fill('#composerInput', 'first thought');
    await pa.press('#composerInput', 'Enter');
    // The echo comes by event while the answer is still held.
    await msgItem(pa, 'first thought').waitFor();
    await pa.fill('#composerInput', 'second thou');
    release();
    await eventually(async () => assert.doesNotMatch(await pa.locator('#reply-banner').getAttribute('class'), /\bactive\b/));
    await pa.unroute('**/_/call/SendReply');
    assert.equal(await pa.inputValue('#composerInput'), 'second thou');
    await pa.type('#composerInput', 'ght');
    await send(pa, await pa.inputValue('#composerInput'));
    await msgItem(pa, 'second thought').waitFor();
  });

  it('finds messages with highlighted excerpts and jumps to the one chosen', async () => {
    await send(pa, 'the zeppelin lands on <i>tuesday</i>');
    await msgItem(pb, 'zeppelin').waitFor();
    // Enough later messages that the found one scrolls out of view.
    for (let i = 0; i < 25; i++) {
      await send(pa, `filler line ${i}`);
      await msgItem(pa, `filler line ${i}`).waitFor();
    }
    await msgItem(pb, 'filler line 24').waitFor();

    // Open on bob with Ctrl+K: the overlay, the focus in its input.
    await pb.locator('#messages').click({ position: { x: 5, y: 5 } });
    await pb.keyboard.press('Control+k');
    const overlay = pb.locator('#search-overlay');
    await overlay.waitFor({ state: 'visible' });
    assert.equal(await pb.evaluate(() => document.activeElement.id), 'search-input');

    await pb.keyboard.type('z');
    await new Promise((r) => setTimeout(r, 400));
    assert.equal(await pb.locator('#search-results').innerHTML(), '');
    await pb.keyboard.type('eppelin');
    const hit = pb.locator('#search-results .search-hit');
    await hit.waitFor();
    assert.equal(await hit.count(), 1);
    assert.match(await hit.locator('.where').textContent(), /^from alice · Today \d\d:\d\d/);
    assert.equal(await hit.locator('.snippet mark').textContent(), 'zeppelin');
    // The message's own markup is shown as text inside the excerpt.
    assert.equal(await hit.locator('.snippet i').count(), 0);
    assert.match(await hit.locator('.snippet').textContent(), /<i>tuesday<\/i>/);
    await shotBothThemes(pb, 'search');

    await pb.fill('#search-input', 'nosuchwordanywhere');
    await eventually(async () => assert.equal(await pb.locator('#search-results .search-empty').textContent(), 'no matches'));
    await pb.fill('#search-input', 'zeppelin');
    await hit.waitFor();

    await hit.click();
    await overlay.waitFor({ state: 'hidden' });
    assert.equal(await pb.inputValue('#search-input'), '');
    const target = msgItem(pb, 'zeppelin');
    await eventually(async () => assert.match(await target.getAttribute('class'), /\bhighlight\b/));
    await eventually(async () => assert.equal(await inTimelineView(target), true));

    // Escape closes an open search.
    await pb.click('#searchBtn');
    await overlay.waitFor({ state: 'visible' });
    await pb.keyboard.press('Escape');
    await overlay.waitFor({ state: 'hidden' });
  });

  it('keeps what arrives while a conversation first loads', async () => {
    // carol's page opens once she is ready, so that nothing selects a
    // conversation for her: alice's is opened, and loaded, by her click.
    const node = await env.net.start('carol');
    await eventually(() => assert.match(node.log(), /init: ready/));
    pc = await openPage(env.browser, node);
    await waitReady(pc, 'carol');
    await connectPeers(pa, 'alice', pc, 'carol');

    // The answers of carol's first load are taken from the application at
    // once but handed to her page only after a message and a file came.
    let release;
    const held = new Promise((r) => { release = r; });
    const answered = [];
    for (const op of ['ListMessages', 'ListSlings']) {
      await pc.route(`**/_/call/${op}`, async (route) => {
        const answer = await route.fetch();
        answered.push(op);
        await held;
        await route.fulfill({ response: answer });
      });
    }
    await pc.locator('#peers li[data-peer="alice"]').click();
    await eventually(() => assert.deepEqual([...answered].sort(), ['ListMessages', 'ListSlings']));

    await callApp(pa, 'SendMessage', 'carol', 'welcome aboard, carol');
    const file = makeTextFile(env.net.root, 'house-rules.txt', 'be kind\n');
    await callApp(pa, 'SendSling', 'carol', file);
    const card = pc.locator('#messages li.sling').filter({ has: pc.locator('.fname', { hasText: 'house-rules.txt' }) });
    await msgItem(pc, 'welcome aboard').waitFor();
    await eventually(async () => assert.equal(await card.locator('.status').textContent(), 'caught'));

    // The load's answers come; the conversation is drawn again from them.
    await pc.evaluate(() => { for (const li of document.querySelectorAll('#messages > li')) li.dataset.drawnBefore = '1'; });
    release();
    await pc.waitForFunction(() => document.querySelector('#messages > li[data-drawn-before]') === null);
    for (const op of ['ListMessages', 'ListSlings']) await pc.unroute(`**/_/call/${op}`);
    assert.equal(await msgItem(pc, 'welcome aboard').count(), 1);
    assert.equal(await card.count(), 1);
    assert.equal(await card.locator('.status').textContent(), 'caught');
    assert.equal(await card.locator('pre.text-preview').count(), 1);
  });

  it('opens reaction pickers inside the timeline', async () => {
    // carol's first message is the top item: there is no room above it. A
    // short one from alice sits on the left, next to The Floor.
    await callApp(pa, 'SendMessage', 'carol', 'ok');
    await msgItem(pc, 'ok').waitFor();
    for (const [text, emoji] of [['welcome aboard', '👍'], ['ok', '🔥']]) {
      const item = msgItem(pc, text);
      await tool(pc, item, 'react');
      const picker = item.locator('.reaction-picker');
      await picker.waitFor();
      const where = await picker.evaluate((p) => {
        const list = document.getElementById('messages').getBoundingClientRect();
        const r = p.getBoundingClientRect();
        return {
          inside: r.top >= list.top && r.bottom <= list.bottom && r.left >= list.left && r.right <= list.right,
          // Each button is what a click at its middle reaches.
          reachable: [...p.querySelectorAll('button')].map((b) => {
            const br = b.getBoundingClientRect();
            return document.elementFromPoint(br.left + br.width / 2, br.top + br.height / 2) === b;
          }),
        };
      });
      assert.deepEqual(where, { inside: true, reachable: Array(7).fill(true) }, text);
      await picker.locator('button', { hasText: emoji }).click();
      await picker.waitFor({ state: 'detached' });
      await eventually(async () => assert.equal(await item.locator('.msg-reaction').textContent(), `${emoji} 1`));
      await eventually(async () => assert.equal(await msgItem(pa, text).locator('.msg-reaction').textContent(), `${emoji} 1`));
    }
  });

  it('keeps the pages free of script errors and failed calls', () => {
    for (const page of [pa, pb, ...(pc ? [pc] : [])]) {
      assert.deepEqual(page.errors, []);
      assert.deepEqual(page.httpErrors, []);
    }
  });
});
