// Delivery marks on outgoing messages, with real programs stopped and
// started again: what is written to a friend whose program is not running
// waits with a clock, and turns to two ticks on the sender's page, without
// a reload, once the friend is back and has stored it. In a booth the
// tooltip names the members who have a post.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';

import {
  callApp, connectPeers, eventually, missingPrerequisite, msgItem, openBooth, openPage, openPeer, send, startReady,
  waitReady, withTailnet,
} from './harness.mjs';

const missing = missingPrerequisite();

// The delivery mark of the outgoing message whose body contains text, as
// the page draws it: its class, the symbol and what it says to a tooltip
// and to a screen reader.
async function markOf(page, text) {
  const mark = msgItem(page, text).locator('.meta .delivery');
  assert.equal(await mark.count(), 1, `one delivery mark on "${text}"`);
  return {
    cls: await mark.getAttribute('class'),
    symbol: await mark.textContent(),
    title: await mark.getAttribute('title'),
    label: await mark.getAttribute('aria-label'),
  };
}

const mark = (state, symbol, says) => ({ cls: `delivery ${state}`, symbol, title: says, label: says });
const QUEUED = (says = 'waiting to be sent') => mark('queued', '🕓', says);
const DELIVERED = (says = 'delivered') => mark('delivered', '✓✓', says);

describe('delivery marks across a friend who is away', { skip: missing || false }, () => {
  const env = withTailnet();
  const pages = {};
  let boothId = '';

  // Stops a node's program (its page goes with it) and answers its folder.
  async function stopNode(name) {
    const page = pages[name];
    await page.context().close();
    assert.deepEqual(await page.node.stop(), { code: 0, signal: null });
    return page.node.dataDir;
  }

  // Starts the node again on its folder, without a key, and opens a page.
  async function restartNode(name, dataDir) {
    const node = await env.net.start(name, { authKey: false, dataDir });
    const page = await openPage(env.browser, node, { tour: 'keep' });
    await waitReady(page, name);
    page.node = node;
    pages[name] = page;
    return page;
  }

  before(async () => {
    for (const name of ['alice', 'bob', 'carol']) pages[name] = await startReady(env, name);
    await connectPeers(pages.alice, 'alice', pages.bob, 'bob');
    await connectPeers(pages.alice, 'alice', pages.carol, 'carol');
    boothId = await callApp(pages.alice, 'CreateBooth', 'Lantern', ['bob', 'carol']);
    for (const name of ['bob', 'carol']) {
      await eventually(async () => {
        const booths = await callApp(pages[name], 'ListBooths');
        assert.ok(booths.some((b) => b.id === boothId), `${name} has no booth`);
      });
    }
  });

  it('shows a clock while the friend is away and two ticks once they are back, reload or not', async () => {
    const pa = pages.alice;
    const bobDir = await stopNode('bob');
    const carolDir = await stopNode('carol');
    await openPeer(pa, 'bob');
    await eventually(async () => assert.equal(await pa.locator('#chat-state').textContent(), 'offline'));
    // The composer stays open for a friend who is away.
    assert.equal(await pa.locator('#composerInput').isEnabled(), true);
    assert.equal(await pa.getAttribute('#composerInput', 'placeholder'), 'bob is away: your message goes when they are back');

    await send(pa, 'left a lantern by the gate');
    await msgItem(pa, 'left a lantern').waitFor();
    assert.deepEqual(await markOf(pa, 'left a lantern'), QUEUED());

    // A booth post while both members are away.
    await openBooth(pa, 'Lantern');
    await send(pa, 'booth lights at dusk');
    await msgItem(pa, 'booth lights').waitFor();
    assert.deepEqual(await markOf(pa, 'booth lights'), QUEUED());

    // Nothing on the page is reloaded from here on, nor is any history
    // read again: the marks change by event alone.
    await pa.evaluate(() => { window.sameDocument = true; });
    const reads = [];
    const noteRead = (r) => { if (/\/_\/call\/List(Booth)?Messages$/.test(r.url())) reads.push(new URL(r.url()).pathname); };
    pa.on('request', noteRead);

    // bob comes back: the booth post is still waiting for carol, and its
    // tooltip says bob has it.
    const pb = await restartNode('bob', bobDir);
    await eventually(async () => assert.deepEqual(await markOf(pa, 'booth lights'),
      QUEUED('waiting to be sent; has it: bob')));
    await openPeer(pa, 'bob');
    await eventually(async () => assert.deepEqual(await markOf(pa, 'left a lantern'), DELIVERED()));

    // bob has the message once, in his store and on his page.
    const got = (await callApp(pb, 'ListMessages', 'alice', 200)).filter((m) => m.text === 'left a lantern by the gate');
    assert.equal(got.length, 1);
    assert.equal(got[0].direction, 'in');
    await openPeer(pb, 'alice');
    await msgItem(pb, 'left a lantern').waitFor();
    assert.equal(await msgItem(pb, 'left a lantern').count(), 1);

    // carol comes back: every member has the post.
    const pc = await restartNode('carol', carolDir);
    await openBooth(pa, 'Lantern');
    await eventually(async () => assert.deepEqual(await markOf(pa, 'booth lights'),
      DELIVERED('delivered; has it: bob, carol')));
    const posts = (await callApp(pc, 'ListBoothMessages', boothId, 200)).filter((m) => m.text === 'booth lights at dusk');
    assert.equal(posts.length, 1);
    assert.equal(await pa.evaluate(() => window.sameDocument), true, 'the page was reloaded');
    pa.off('request', noteRead);
    assert.deepEqual(reads, [], 'the page read its history again');

    // After a reload the marks come from the store, the same.
    await pa.reload();
    await waitReady(pa, 'alice');
    await openBooth(pa, 'Lantern');
    await msgItem(pa, 'booth lights').waitFor();
    assert.deepEqual(await markOf(pa, 'booth lights'), DELIVERED('delivered; has it: bob, carol'));
    await openPeer(pa, 'bob');
    await msgItem(pa, 'left a lantern').waitFor();
    assert.deepEqual(await markOf(pa, 'left a lantern'), DELIVERED());
    assert.deepEqual(pa.errors, []);
  });
});
