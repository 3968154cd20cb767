// Honest status: every outgoing message of a group shows its own delivery
// mark; a message too long for a frame is refused where it is written
// rather than left waiting; a booth member the tailnet does not know is
// named as such, and a post that waits only for such members does not
// show a clock for ever.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';

import {
  callApp, connectPeers, eventually, missingPrerequisite, msgItem, openBooth, openPeer, send, startReady, waitReady,
  withTailnet,
} from './harness.mjs';

const missing = missingPrerequisite();
const LIMIT = 40000;

async function markOf(page, text) {
  const mark = msgItem(page, text).locator('.meta .delivery');
  return {
    cls: await mark.getAttribute('class'),
    symbol: await mark.textContent(),
    label: await mark.getAttribute('aria-label'),
    visible: await mark.isVisible(),
  };
}

describe('honest status', { skip: missing || false }, () => {
  const env = withTailnet();
  let pa;
  let pb;
  let boothId = '';

  before(async () => {
    pa = await startReady(env, 'alice');
    pb = await startReady(env, 'bob');
    const pc = await startReady(env, 'carol');
    await connectPeers(pa, 'alice', pb, 'bob');
    await connectPeers(pa, 'alice', pc, 'carol');
    boothId = await callApp(pa, 'CreateBooth', 'Lantern', ['bob', 'carol']);
    for (const p of [pb, pc]) {
      await eventually(async () => assert.ok((await callApp(p, 'ListBooths')).some((b) => b.id === boothId)));
    }
    // carol's program stops: what is for her waits.
    await pc.context().close();
    assert.deepEqual(await pc.node.stop(), { code: 0, signal: null });
  });

  it('shows each message of a group its own mark', async () => {
    await openPeer(pa, 'bob');
    await send(pa, 'first of a group');
    await send(pa, 'second of a group');
    const second = msgItem(pa, 'second of a group');
    await eventually(async () => assert.match(await second.getAttribute('class'), /\bgrouped\b/));
    for (const text of ['first of a group', 'second of a group']) {
      await eventually(async () => assert.deepEqual(await markOf(pa, text),
        { cls: 'delivery delivered', symbol: '✓✓', label: 'delivered', visible: true }));
    }
    // The name and time are still said once for the group.
    assert.equal(await second.locator('.who-time').isVisible(), false);
  });

  it('refuses a message longer than a frame carries, and sends one at the limit', async () => {
    await openPeer(pa, 'bob');
    const long = 'a'.repeat(LIMIT + 1);
    await pa.fill('#composerInput', long);
    await pa.press('#composerInput', 'Enter');
    await eventually(async () => assert.equal(await pa.locator('#toast').textContent(),
      `message too long (at most ${LIMIT} characters)`));
    assert.equal((await pa.inputValue('#composerInput')).length, LIMIT + 1, 'the text stays to be shortened');
    assert.equal((await callApp(pa, 'ListMessages', 'bob', 10)).some((m) => m.text.length > LIMIT), false);

    // At the limit, in the characters that take the most room in a frame,
    // the message reaches bob.
    await pa.fill('#composerInput', '');
    const widest = '\u0001'.repeat(LIMIT);
    await callApp(pa, 'SendMessage', 'bob', widest);
    await eventually(async () => {
      const got = await callApp(pb, 'ListMessages', 'alice', 10);
      assert.ok(got.some((m) => m.text === widest), 'bob has the message at the limit');
    });
    await send(pa, 'x'.repeat(LIMIT));
    await eventually(async () => {
      const got = await callApp(pb, 'ListMessages', 'alice', 10);
      assert.ok(got.some((m) => m.text === 'x'.repeat(LIMIT)));
    });
  });

  it('names a member the tailnet does not know instead of a clock for ever', async () => {
    await openBooth(pa, 'Lantern');
    await send(pa, 'lantern while carol is away');
    // carol is only away: her post waits with a clock.
    await eventually(async () => assert.deepEqual(await markOf(pa, 'lantern while carol'), {
      cls: 'delivery queued', symbol: '🕓', label: 'waiting to be sent; has it: bob', visible: true,
    }));
    assert.equal(await pa.locator('#chat-state .member-unknown').count(), 0);

    // The tailnet forgets carol.
    await pa.route('**/_/call/ListPeers', async (route) => {
      const res = await route.fetch();
      const peers = await res.json();
      await route.fulfill({ response: res, json: peers.filter((p) => p.name !== 'carol') });
    });
    await pa.reload();
    await waitReady(pa, 'alice');
    await openBooth(pa, 'Lantern');
    await eventually(async () => assert.match(await pa.locator('#chat-state').textContent(),
      /, carol \(not on your tailnet\)$/));
    assert.equal(await pa.locator('#chat-state .member-unknown').count(), 1, 'only carol is unknown');
    await msgItem(pa, 'lantern while carol').waitFor();
    assert.deepEqual(await markOf(pa, 'lantern while carol'), {
      cls: 'delivery unreachable',
      symbol: '✓✓',
      label: 'delivered to everyone on your tailnet; not on your tailnet: carol',
      visible: true,
    });
    await pa.unroute('**/_/call/ListPeers');
    assert.deepEqual(pa.errors, []);
  });
});
