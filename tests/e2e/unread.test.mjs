// Unread marks kept by the application: what arrived while the page was
// away (closed, or the program stopped) counts as unread on the Floor and
// gets its "new messages" divider after the page comes back; the
// conversation that was open last opens again; what the user has seen
// stays seen.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';

import {
  callApp, eventually, missingPrerequisite, msgItem, openBooth, openPage, openPeer, peerLive, send,
  startConnectedPair, waitReady, withTailnet,
} from './harness.mjs';

const missing = missingPrerequisite();

// The count on a Floor row ("" when it shows none).
async function floorCount(page, kind, key) {
  const count = page.locator(`#${kind === 'booth' ? 'booths' : 'peers'} li[data-${kind}="${key}"] .unread-count`);
  return (await count.count()) ? count.textContent() : '';
}

// The body text of the message right after the divider ("" without one).
function afterDivider(page) {
  return page.evaluate(() => {
    const d = document.querySelector('#messages li.unread-divider');
    const next = d && d.nextElementSibling;
    return next ? next.querySelector('.body')?.textContent ?? '' : '';
  });
}

// Leaves the page and, once away runs, comes back to it: the page starts
// afresh, knowing only what the application kept. The launch address
// opens the session once; coming back is the bridge's own address.
async function awayAndBack(page, name, away) {
  await page.goto('about:blank');
  await away();
  await page.goto(new URL('/', page.node.url).href);
  await page.waitForFunction(() => document.getElementById('selfName')?.textContent !== '…');
  await waitReady(page, name);
}

const titleIs = (page, text) => page.waitForFunction((t) => document.getElementById('chat-title').textContent === t, text);

describe('unread marks across reloads and restarts', { skip: missing || false }, () => {
  const env = withTailnet();
  let pa;
  let pb;
  let boothId = '';

  before(async () => {
    [pa, pb] = await startConnectedPair(env);
    boothId = await callApp(pa, 'CreateBooth', 'Den', ['bob']);
    await eventually(async () => {
      assert.ok((await callApp(pb, 'ListBooths')).some((b) => b.id === boothId));
    });
  });

  it('counts what came while the page was away, from where the user left off', async () => {
    await openPeer(pb, 'alice');
    await openPeer(pa, 'bob');
    await send(pb, 'seen before');
    await msgItem(pa, 'seen before').waitFor();

    await awayAndBack(pa, 'alice', async () => {
      for (const text of ['away one', 'away two', 'away three']) await send(pb, text);
      await openBooth(pb, 'Den');
      for (const text of ['den one', 'den two']) await send(pb, text);
      await eventually(async () => {
        const posts = await callApp(pb, 'ListBoothMessages', boothId, 10);
        assert.equal(posts.filter((m) => m.delivery === 'delivered').length, 2);
      });
      await eventually(async () => {
        const got = await callApp(pb, 'ListMessages', 'alice', 10);
        assert.equal(got.filter((m) => m.direction === 'out' && m.delivery === 'delivered').length, 4);
      });
    });

    // bob's conversation, open last, opens again at the first unseen message.
    await titleIs(pa, 'bob');
    await msgItem(pa, 'away three').waitFor();
    await eventually(async () => assert.equal(await afterDivider(pa), 'away one'));
    assert.equal(await floorCount(pa, 'booth', boothId), '2');
    assert.equal(await floorCount(pa, 'peer', 'bob'), '');
    assert.equal(await pa.title(), '(2) Tandemoor');

    await openBooth(pa, 'Den');
    await eventually(async () => assert.equal(await afterDivider(pa), 'den one'));
    assert.equal(await floorCount(pa, 'booth', boothId), '');

    // Seen is seen: after a reload neither shows anything new, and the
    // booth, open last, opens again.
    await pa.reload();
    await waitReady(pa, 'alice');
    await titleIs(pa, 'Den');
    await msgItem(pa, 'den two').waitFor();
    assert.equal(await afterDivider(pa), '');
    assert.equal(await floorCount(pa, 'peer', 'bob'), '');
    assert.equal(await pa.title(), 'Tandemoor');
    assert.deepEqual(pa.errors, []);
  });

  it('keeps the marks across a restart of the program', async () => {
    await pa.context().close();
    const dir = pa.node.dataDir;
    assert.deepEqual(await pa.node.stop(), { code: 0, signal: null });
    await openPeer(pb, 'alice');
    await send(pb, 'while you were out');
    const node = await env.net.start('alice', { authKey: false, dataDir: dir });
    pa = await openPage(env.browser, node, { tour: 'keep' });
    pa.node = node;
    await waitReady(pa, 'alice');
    await titleIs(pa, 'Den');
    await peerLive(pa, 'bob');
    await eventually(async () => {
      await pa.locator('#peers li[data-peer="bob"]').waitFor();
      // bob's message comes when he is back in touch: by event, or from the
      // store at the boot.
      assert.equal(await floorCount(pa, 'peer', 'bob'), '1');
    });
    await openPeer(pa, 'bob');
    await eventually(async () => assert.equal(await afterDivider(pa), 'while you were out'));
    assert.deepEqual(pa.errors, []);
  });
});
