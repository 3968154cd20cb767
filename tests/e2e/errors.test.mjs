// Errors in the user's words: a name no one on the tailnet has, and a
// friend whose program closes, as the page says them; the console keeps
// what the application said.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';

import { connectPeers, eventually, missingPrerequisite, openPeer, startReady, withTailnet } from './harness.mjs';

const missing = missingPrerequisite();

describe('errors that say what to do', { skip: missing || false }, () => {
  const env = withTailnet();
  let pa;
  let pb;
  const logged = [];

  before(async () => {
    pa = await startReady(env, 'alice');
    pb = await startReady(env, 'bob');
    pa.on('console', (m) => { if (m.type() === 'info') logged.push(m.text()); });
    await connectPeers(pa, 'alice', pb, 'bob');
  });

  it('says that no one has a name the tailnet does not know', async () => {
    await pa.fill('#connectInput', 'bobb');
    await pa.click('#connectBtn');
    await eventually(async () => assert.equal(await pa.locator('#toast').textContent(), 'no one called bobb on your tailnet'));
    assert.ok(logged.some((t) => /^connect: .*unknown tailnet node/.test(t)), `logged: ${logged.join(' | ')}`);
    assert.equal(await pa.inputValue('#connectInput'), 'bobb', 'the name stays to be corrected');
  });

  it('says that a friend closed Tandemoor', async () => {
    await openPeer(pa, 'bob');
    await pb.context().close();
    assert.deepEqual(await pb.node.stop(), { code: 0, signal: null });
    const line = pa.locator('#messages li.msg.info .body', { hasText: 'bob closed Tandemoor' });
    await line.waitFor();
    assert.equal(await pa.locator('#messages li.msg.info', { hasText: 'BYE' }).count(), 0);
    assert.ok(logged.includes('info from bob: BYE: window closed'), `logged: ${logged.join(' | ')}`);
    assert.deepEqual(pa.errors, []);
  });
});
