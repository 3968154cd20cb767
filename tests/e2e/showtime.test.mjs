// Showtime led by the member who slung the file: the sender's own player
// plays, a page that reloads rejoins the session (follower and leader
// alike), the panel shows only in its booth, and the session ends for
// everyone when its leader leaves the booth or closes the application.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';

import {
  callApp, connectPeers, eventually, makeWAV, missingPrerequisite, startReady, waitReady, withTailnet,
} from './harness.mjs';

const missing = missingPrerequisite();

async function openConversation(page, rowSelector, title) {
  const row = page.locator(rowSelector);
  await row.waitFor();
  await row.click();
  await page.waitForFunction((n) => document.getElementById('chat-title').textContent === n, title);
}
const openBooth = (page, name) => openConversation(page, `#booths li:has(.name:text-is("${name}"))`, name);
const openPeer = (page, name) => openConversation(page, `#peers li[data-peer="${name}"]`, name);

const label = (page) => page.locator('#showtime-panel .showtime-label');
const panel = (page) => page.locator('#showtime-panel');
const player = (page, fn) => page.locator('#showtime-media').evaluate(fn);
const playerTime = (page) => player(page, (m) => m.currentTime);

// Waits until the page's player has loaded the file far enough to play.
async function playable(page) {
  await eventually(async () => assert.ok(await player(page, (m) => m.readyState >= 1), 'no metadata'));
}

// Waits until follower plays within a second and a half of leader.
async function inStep(leader, follower) {
  await eventually(async () => {
    assert.equal(await player(follower, (m) => m.paused), false, 'follower paused');
    const [lead, follow] = [await playerTime(leader), await playerTime(follower)];
    assert.ok(Math.abs(lead - follow) < 1.5, `leader ${lead}, follower ${follow}`);
  });
}

async function reload(page) {
  await page.reload();
  await waitReady(page, page.node.name);
}

describe('showtime led by the sender', { skip: missing || false }, () => {
  const env = withTailnet();
  let pa;
  let pb;
  let boothId;

  before(async () => {
    [pa, pb] = [await startReady(env, 'alice'), await startReady(env, 'bob')];
    await connectPeers(pa, 'alice', pb, 'bob');
    boothId = await callApp(pa, 'CreateBooth', 'Cinema', ['bob']);
    const files = path.join(env.net.root, 'files');
    fs.mkdirSync(files);
    const wav = makeWAV(files, 'overture.wav', 60);
    await openBooth(pb, 'Cinema');
    await callApp(pa, 'SendBoothSling', boothId, wav);
    await eventually(async () => {
      const got = await callApp(pb, 'ListSlings', 'alice');
      assert.equal(got[0]?.status, 'complete');
    });
  });

  it("plays the sender's own file for the sender leading it, and the member follows", async () => {
    await openBooth(pa, 'Cinema');
    const card = pa.locator('#messages li.sling.out').filter({ has: pa.locator('.fname', { hasText: 'overture.wav' }) });
    await eventually(async () => assert.equal(await card.locator('.status').textContent(), 'sent'));
    await card.locator('.broadcast-btn').click();

    await eventually(async () => assert.equal(await label(pa).textContent(), "SHOWTIME - you're leading"));
    await eventually(async () => assert.equal(await label(pb).textContent(), 'SHOWTIME - following alice'));
    await playable(pa);
    await player(pa, (m) => { m.currentTime = 10; return m.play(); });
    await inStep(pa, pb);
  });

  it('lets a reloaded page rejoin the session, as follower and as leader', async () => {
    await reload(pb);
    await openBooth(pb, 'Cinema');
    await eventually(async () => assert.equal(await label(pb).textContent(), 'SHOWTIME - following alice'));
    await playable(pb);
    await inStep(pa, pb);

    const before = await playerTime(pa);
    await reload(pa);
    await openBooth(pa, 'Cinema');
    await eventually(async () => assert.equal(await label(pa).textContent(), "SHOWTIME - you're leading"));
    await playable(pa);
    // Back where the session is, not at the start, and still playing.
    await eventually(async () => {
      assert.equal(await player(pa, (m) => m.paused), false);
      assert.ok(await playerTime(pa) >= before, `leader back at ${await playerTime(pa)} s, was at ${before} s`);
    });
    await inStep(pa, pb);
  });

  it('shows the panel only in its booth', async () => {
    await openPeer(pb, 'alice');
    await panel(pb).waitFor({ state: 'hidden' });
    assert.equal(await pb.locator('#showtime-media').count(), 0);
    await openBooth(pb, 'Cinema');
    await eventually(async () => assert.equal(await label(pb).textContent(), 'SHOWTIME - following alice'));
    await playable(pb);
    await inStep(pa, pb);
  });

  it('ends for everyone when the leader leaves the booth', async () => {
    await openPeer(pa, 'bob');
    await panel(pb).waitFor({ state: 'hidden' });
    await panel(pa).waitFor({ state: 'hidden' });
    assert.equal(await callApp(pb, 'CurrentShowtime', boothId), null);
    assert.equal(await callApp(pa, 'CurrentShowtime', boothId), null);
  });

  it('ends for everyone when the leader closes the application', async () => {
    await openBooth(pa, 'Cinema');
    await pa.locator('#messages li.sling.out .broadcast-btn').first().click();
    await eventually(async () => assert.equal(await label(pb).textContent(), 'SHOWTIME - following alice'));

    // The page checks end here: the leader's page goes with its application.
    for (const page of [pa, pb]) {
      assert.deepEqual(page.errors, []);
      assert.deepEqual(page.httpErrors, []);
    }
    await pa.node.stop();
    await panel(pb).waitFor({ state: 'hidden' });
    assert.equal(await callApp(pb, 'CurrentShowtime', boothId), null);
    assert.deepEqual(pb.errors, []);
  });
});
