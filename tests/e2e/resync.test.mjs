// A page that misses events: its event stream is cut and cannot come back
// while the peer writes more than the bridge keeps for a page that returns.
// The page is told of the gap and reloads what it shows, so it still shows
// every message with its latest text.
//
// The stream is cut with `ss -K` (socket destruction; needs root and a
// kernel with INET_DIAG_DESTROY): the test is skipped where that fails.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { before, describe, it } from 'node:test';

import {
  callApp, connectPeers, eventually, missingPrerequisite, openAnotherTab, startReady, withTailnet,
} from './harness.mjs';

const missing = missingPrerequisite();

// Destroys every connection to the address and port of origin (the page's
// side of them); answers false when the system does not allow it.
function cutConnections(origin) {
  const u = new URL(origin);
  try {
    execFileSync('ss', ['-K', 'dst', u.hostname, 'dport', '=', u.port], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

describe('a page that misses events', { skip: missing || false }, () => {
  const env = withTailnet();
  const pages = {};

  before(async () => {
    for (const name of ['alice', 'bob']) pages[name] = await startReady(env, name);
    await connectPeers(pages.alice, 'alice', pages.bob, 'bob');
  });

  it('reloads the open conversation and shows every message', async (t) => {
    const { alice: pa, bob: pb } = pages;
    await pa.click('#peers li[data-peer="bob"]');
    await eventually(async () => assert.equal(await pa.locator('#chat-title').textContent(), 'bob'));
    const cdp = await pa.context().newCDPSession(pa);
    await cdp.send('Network.enable');
    const seen = [];
    cdp.on('Network.eventSourceMessageReceived', (e) => seen.push(e.eventName));

    // The page's stream goes, and cannot come back for now.
    await pa.route('**/_/events*', (route) => route.abort());
    if (!cutConnections(new URL(pa.url()).origin)) {
      t.skip('ss -K cannot destroy sockets here');
      return;
    }

    // 30 messages edited eight times each: 270 events for alice, more than
    // the bridge keeps for a stream that comes back.
    const n = 30;
    const edits = 8;
    await pb.evaluate(async ([count, times]) => {
      const session = JSON.parse(localStorage.getItem('tandemoor-session')).session;
      const call = async (op, ...args) => {
        const res = await fetch(`/_/call/${op}`, {
          method: 'POST', headers: { 'X-Tandemoor-Session': session }, body: JSON.stringify(args),
        });
        if (!res.ok) throw new Error(`${op}: ${await res.text()}`);
        return res.json();
      };
      for (let i = 0; i < count; i++) await call('SendMessage', 'alice', `note ${i} draft`);
      const sent = await call('ListMessages', 'alice', 200);
      await Promise.all(sent.map(async (rec) => {
        const i = rec.text.split(' ')[1];
        for (let k = 1; k < times; k++) await call('EditMessage', rec.uuid, `note ${i} edit ${k}`);
        await call('EditMessage', rec.uuid, `note ${i} final`);
      }));
    }, [n, edits]);

    // alice's application has them all before her page comes back (asked
    // from another tab of hers, which the cut stream's route does not reach).
    const probe = await openAnotherTab(pa);
    await eventually(async () => {
      const got = await callApp(probe, 'ListMessages', 'bob', 200);
      assert.equal(got.filter((m) => m.text.endsWith(' final')).length, n);
    }, { timeout: 60000 });
    await probe.close();

    await pa.unroute('**/_/events*');
    const want = Array.from({ length: n }, (_, i) => `note ${i} final`).sort();
    await eventually(async () => {
      const bodies = await pa.locator('#messages li.msg .body').allTextContents();
      assert.deepEqual(bodies.slice().sort(), want);
    });
    assert.ok(seen.includes('resync'), `no resync among ${seen.length} events`);
    assert.deepEqual(pa.errors.filter((e) => !/_\/events|ERR_FAILED|EventSource/.test(e)), []);
  });
});
