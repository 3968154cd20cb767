// A sling cut half way leaves the receiver a partial file to go on from when
// the sender comes back. Its failed card says how much is kept and lets the
// user drop it instead of waiting.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';

import {
  callApp, eventually, missingPrerequisite, openPeer, startConnectedPair, withTailnet,
} from './harness.mjs';

const missing = missingPrerequisite();

describe('a kept partial on its failed card', { skip: missing || false }, () => {
  const env = withTailnet();
  let pa;
  let pb;

  before(async () => {
    [pa, pb] = await startConnectedPair(env);
  });

  it('says what is kept and drops it on request', async () => {
    // Zero bytes that take no room: still moving when the sender goes.
    const file = path.join(env.net.root, 'big.bin');
    fs.closeSync(fs.openSync(file, 'w'));
    fs.truncateSync(file, 4 * 1024 ** 3);
    await openPeer(pb, 'alice');
    const id = await callApp(pa, 'SendSling', 'bob', file);
    const card = pb.locator(`#messages li.sling[data-sling="${id}"]`);
    // Some of it has arrived: the receiver's card shows it moving.
    await eventually(async () => {
      const width = await card.locator('.progress .fill').evaluate((f) => parseFloat(f.style.width));
      assert.ok(width > 0, 'some of it has arrived');
    });
    // The sender's program ends at once: nothing says goodbye.
    await pa.node.kill();

    const drop = card.locator('.drop-partial-btn');
    await drop.waitFor();
    assert.match(await card.getAttribute('class'), /\bfailed\b/);
    assert.match(await card.locator('.partial').textContent(), /^\d[\d.]* [KMG]?B kept to go on from when alice is back$/);
    const [kept] = (await callApp(pb, 'ListSlings', 'alice')).filter((s) => s.id === id);
    assert.ok(kept.partialBytes > 0, 'the record says how much is kept');

    await drop.click();
    await drop.waitFor({ state: 'detached' });
    assert.equal(await card.locator('.partial').count(), 0);
    const [dropped] = (await callApp(pb, 'ListSlings', 'alice')).filter((s) => s.id === id);
    assert.equal(dropped.partialBytes, 0);
    assert.deepEqual(pb.errors, []);
  });
});
