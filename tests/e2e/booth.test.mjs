// Three people: a booth founded and posted to, files slung by the chooser
// and by dropping, previews on the receiver, the shared notepad, and
// showtime with the follower's player in step with the leader's.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';

import {
  answerDialogs, connectPeers, dropFiles, eventually, makeBlob, makePNG, makeTextFile, makeWAV, missingPrerequisite,
  msgItem, openBooth, openPeer, send, shotBothThemes, startReady, withTailnet,
} from './harness.mjs';

const missing = missingPrerequisite();

function slingCard(page, filename) {
  return page.locator('#messages li.sling').filter({ has: page.locator('.fname', { hasText: filename }) });
}

// Keeps, in the page, each "showtime-state" event with the time it came,
// from an event stream of the test's own beside the page's (opened as the
// page opens its own); answers once the stream is open.
async function recordShowtimeStates(page) {
  await page.evaluate(async () => {
    window.showtimeStates = [];
    const { createBridge, createEvents } = await import('/bridge.js');
    const events = createEvents('/_/events', 2000, createBridge().eventTicket);
    await new Promise((open) => {
      events.onOpen(open);
      events.onEvent('showtime-state', (st) => window.showtimeStates.push({ came: performance.now(), ...st }));
    });
  });
}

// Waits until the last showtime state heard is over 1.5 s old while the
// leader plays (they come every 2 s), then draws the booth whole by a click
// on its row. Answers the player's time just before and just after, and
// where the leader is by that state.
async function redrawWithStaleState(page) {
  return eventually(async () => {
    await page.waitForFunction(() => {
      const last = window.showtimeStates.at(-1);
      return last && last.playing && performance.now() - last.came > 1500;
    }, null, { timeout: 5000 });
    const r = await page.evaluate(() => {
      const last = window.showtimeStates.at(-1);
      const age = (performance.now() - last.came) / 1000;
      if (age <= 1.5) return null; // a newer state came in between
      const before = document.getElementById('showtime-media')?.currentTime ?? null;
      // Only one booth here: its row.
      document.querySelector('#booths li[data-booth]').click();
      return { age, before, at: document.getElementById('showtime-media').currentTime, leaderNow: last.position + age };
    });
    assert.ok(r, 'a newer state came in between');
    return r;
  });
}

// Records, in the page, every progress fill width drawn on the card of
// filename, so a quick transfer's bar is seen even after it is gone.
async function watchProgress(page, filename) {
  await page.evaluate((name) => {
    window.progressSeen = [];
    const look = () => {
      for (const li of document.querySelectorAll('#messages li.sling')) {
        if (li.querySelector('.fname')?.textContent !== name) continue;
        const fill = li.querySelector('.progress .fill');
        if (fill) window.progressSeen.push(fill.style.width);
      }
    };
    new MutationObserver(look).observe(document.getElementById('messages'), { childList: true, subtree: true, attributes: true });
  }, filename);
}

describe('a booth of three', { skip: missing || false }, () => {
  const env = withTailnet();
  let files;
  let pa;
  let pb;
  let pc;

  before(async () => {
    files = path.join(env.net.root, 'files');
    fs.mkdirSync(files);
    [pa, pb, pc] = [await startReady(env, 'alice'), await startReady(env, 'bob'), await startReady(env, 'carol')];
    await connectPeers(pa, 'alice', pb, 'bob');
    await connectPeers(pa, 'alice', pc, 'carol');
    await connectPeers(pb, 'bob', pc, 'carol');
  });

  it('founds a booth with the online peers and posts to it', async () => {
    const dialogs = answerDialogs(pa, ['Movie night', 'bob, carol']);
    await pa.click('#createBoothBtn');
    const [name, members] = await dialogs;
    assert.equal(name.message, 'Booth name?');
    assert.match(members.message, /^Members \(comma-separated peer names\)\.\nOnline peers: /);
    assert.deepEqual(members.defaultValue.split(', ').sort(), ['bob', 'carol']);

    await pa.waitForFunction(() => document.getElementById('chat-title').textContent === 'Movie night');
    assert.equal(await pa.locator('#chat-state').textContent(), 'members: alice, bob, carol');
    assert.equal(await pa.locator('#composerInput').getAttribute('placeholder'), 'post to Movie night ...');
    assert.equal(await pa.locator('#booths-empty').isVisible(), false);
    assert.equal(await pa.locator('#booths li .meta').textContent(), '3m');
    await pa.locator('#notepad-panel').waitFor({ state: 'visible' });

    await send(pa, 'popcorn **ready**?');
    await msgItem(pa, 'popcorn').waitFor();
    for (const page of [pb, pc]) {
      const row = page.locator('#booths li', { has: page.locator('.name', { hasText: 'Movie night' }) });
      await eventually(async () => assert.match(await row.getAttribute('class'), /\bunread\b/));
      await openBooth(page, 'Movie night');
      const item = msgItem(page, 'popcorn');
      await item.waitFor();
      assert.equal(await item.locator('strong').textContent(), 'ready');
      assert.match(await item.locator('.meta').textContent(), /^alice - /);
      assert.doesNotMatch(await row.getAttribute('class'), /\bunread\b/);
    }
    await send(pc, 'on my way');
    await msgItem(pa, 'on my way').waitFor();
    await msgItem(pb, 'on my way').waitFor();
  });

  it('shares the notepad across the booth', async () => {
    await pa.click('#notepad-text');
    await pa.keyboard.type('snacks: popcorn, lemonade');
    for (const page of [pb, pc]) {
      await eventually(async () => assert.equal(await page.inputValue('#notepad-text'), 'snacks: popcorn, lemonade'));
      assert.match(await page.locator('#notepad-meta').textContent(), /^v\d+ by alice - \d\d:\d\d/);
    }
    await eventually(async () => assert.match(await pa.locator('#notepad-meta').textContent(), /^v\d+ by alice/));

    // bob's edit comes back to alice once she is no longer typing there.
    await pa.locator('#composerInput').focus();
    await pb.click('#notepad-text');
    await pb.keyboard.press('End');
    await pb.keyboard.type('\nbring blankets');
    await eventually(async () => assert.equal(await pa.inputValue('#notepad-text'), 'snacks: popcorn, lemonade\nbring blankets'));
    assert.match(await pa.locator('#notepad-meta').textContent(), /^v\d+ by bob/);
    await pb.locator('#composerInput').focus();

    // alice types, leaves the notepad and opens the booth again before her
    // text is saved: the text stays hers, and hers is what is saved.
    const typed = 'snacks: popcorn, lemonade\nbring blankets\nand cushions';
    const shown = await pa.evaluate((text) => {
      const area = document.getElementById('notepad-text');
      area.focus();
      area.value = text;
      area.dispatchEvent(new Event('input', { bubbles: true }));
      area.blur();
      document.querySelector('#booths li.selected').click();
      return area.value;
    }, typed);
    assert.equal(shown, typed);
    for (const page of [pb, pc]) {
      await eventually(async () => assert.equal(await page.inputValue('#notepad-text'), typed));
    }
    assert.equal(await pa.inputValue('#notepad-text'), typed);
    await eventually(async () => assert.match(await pa.locator('#notepad-meta').textContent(), /^v\d+ by alice/));
  });

  it('slings files by the chooser with progress, and previews them on the receiver', async () => {
    const png = await makePNG(files, 'poster.png', 120, 80);
    const md = makeTextFile(files, 'plan.md', '# Plan\n\n<b>not markup</b>\n1. popcorn\n');
    const big = makeBlob(files, 'archive.bin', 12 * 1024 * 1024);

    await openPeer(pa, 'bob');
    await openPeer(pb, 'alice');
    await watchProgress(pb, 'archive.bin');
    const chooser = pa.waitForEvent('filechooser');
    await pa.click('#attachBtn');
    await (await chooser).setFiles([png, md, big]);

    const bigCard = slingCard(pb, 'archive.bin');
    await eventually(async () => assert.match(await bigCard.getAttribute('class'), /\bcomplete\b/));
    assert.equal(await bigCard.locator('.status').textContent(), 'caught');
    assert.equal(await bigCard.locator('.size').textContent(), '12.0 MB');
    assert.equal(await bigCard.locator('.sling-preview').count(), 0);
    const seen = await pb.evaluate(() => window.progressSeen);
    assert.ok(seen.length > 0, 'no progress bar was drawn');
    assert.ok(seen.some((w) => w !== '0%' && w !== '100%'), `no partial progress among ${seen.join(' ')}`);

    const img = slingCard(pb, 'poster.png').locator('.sling-preview img');
    await img.waitFor();
    assert.equal(await img.getAttribute('alt'), 'poster.png');
    await eventually(async () => assert.equal(await img.evaluate((i) => i.complete && i.naturalWidth), 120));

    const text = slingCard(pb, 'plan.md').locator('pre.text-preview');
    await eventually(async () => assert.equal(await text.textContent(), '# Plan\n\n<b>not markup</b>\n1. popcorn\n'));
    assert.equal(await text.locator('b').count(), 0);
    assert.equal(await slingCard(pb, 'plan.md').locator('.actions button', { hasText: /^open$/ }).count(), 1);

    // The sender's cards: sent, previewed from its own copy like the
    // receiver's, and no "open" (the file is the sender's own).
    for (const name of ['poster.png', 'plan.md', 'archive.bin']) {
      const card = slingCard(pa, name);
      await eventually(async () => assert.equal(await card.locator('.status').textContent(), 'sent'));
      assert.equal(await card.locator('.actions').count(), 0);
    }
    const ownImg = slingCard(pa, 'poster.png').locator('.sling-preview img');
    await eventually(async () => assert.equal(await ownImg.evaluate((i) => i.complete && i.naturalWidth), 120));
    assert.equal(await slingCard(pa, 'archive.bin').locator('.sling-preview').count(), 0);
    // Completed cards, drawn from the completion events, keep their time.
    for (const name of ['poster.png', 'plan.md', 'archive.bin']) {
      assert.match(await slingCard(pa, name).locator('.meta').textContent(), /^me - \d\d:\d\d/);
      assert.match(await slingCard(pb, name).locator('.meta').textContent(), /^alice - \d\d:\d\d/);
    }
    await shotBothThemes(pb, 'slings-receiver');
  });

  it('slings a dropped file to the booth and plays it in step with the leader', async () => {
    const wav = makeWAV(files, 'theme-song.wav', 30);
    await openBooth(pa, 'Movie night');
    await openBooth(pb, 'Movie night');
    await openBooth(pc, 'Movie night');

    // carol drops the file on the booth; the drop hint shows while dragging.
    await dropFiles(pc, [{ path: wav, type: 'audio/wav' }], async () => {
      assert.equal(await pc.locator('#drop-overlay').isVisible(), true);
      assert.equal(await pc.locator('#drop-overlay .drop-msg').textContent(), 'drop to sling');
    });
    await pc.locator('#drop-overlay').waitFor({ state: 'hidden' });

    // alice and bob catch it; the booth shows it at its next full draw. bob
    // stays in carol's conversation for now.
    for (const page of [pa, pb]) {
      await eventually(async () => {
        await openPeer(page, 'carol');
        assert.equal(await slingCard(page, 'theme-song.wav').locator('.status').textContent(), 'caught');
      }, { interval: 300 });
      const player = slingCard(page, 'theme-song.wav').locator('.sling-preview audio');
      assert.equal(await player.getAttribute('preload'), 'metadata');
      // A peer conversation offers no broadcast.
      assert.equal(await slingCard(page, 'theme-song.wav').locator('.broadcast-btn').count(), 0);
    }
    await openBooth(pa, 'Movie night');
    await recordShowtimeStates(pb);

    // carol sent it to each member under one id: every transfer has its
    // own card, in that member's conversation and in the booth.
    for (const peer of ['alice', 'bob']) {
      await openPeer(pc, peer);
      await eventually(async () => {
        const card = slingCard(pc, 'theme-song.wav');
        assert.equal(await card.count(), 1, `card in the conversation with ${peer}`);
        assert.equal(await card.locator('.status').textContent(), 'sent');
      });
    }
    await openBooth(pc, 'Movie night');
    await eventually(async () => assert.equal(await slingCard(pc, 'theme-song.wav').count(), 2));

    const broadcast = slingCard(pa, 'theme-song.wav').locator('.broadcast-btn');
    await broadcast.waitFor();
    assert.equal(await broadcast.textContent(), '▶ broadcast');
    await broadcast.click();

    const label = (page) => page.locator('#showtime-panel .showtime-label');
    await eventually(async () => assert.equal(await label(pa).textContent(), "SHOWTIME - you're leading"));
    await eventually(async () => assert.equal(await label(pc).textContent(), 'SHOWTIME - following alice'));
    await eventually(async () => assert.equal(await pb.locator('#toast').textContent(), 'Showtime in Movie night - theme-song.wav'));

    const media = (page) => page.locator('#showtime-media');
    await eventually(async () => assert.ok(await media(pa).evaluate((m) => m.readyState >= 1)));

    // The leader plays and jumps ahead, while bob is elsewhere.
    await media(pa).evaluate((m) => m.play());
    await media(pa).evaluate((m) => { m.currentTime = 12; });
    await pb.waitForFunction(() => window.showtimeStates.some((st) => st.playing && st.position >= 12));

    // bob opens the booth well after the last state came: his new player
    // starts where the leader is now, not where it was then.
    const opened = await redrawWithStaleState(pb);
    assert.ok(Math.abs(opened.at - opened.leaderNow) < 0.35,
      `player set to ${opened.at} s, leader at about ${opened.leaderNow} s (state ${opened.age} s old)`);
    assert.equal(await label(pb).textContent(), 'SHOWTIME - following alice');
    assert.equal(await pb.locator('#showtime-panel .showtime-title').textContent(), 'theme-song.wav');
    await eventually(async () => assert.ok(await media(pb).evaluate((m) => m.readyState >= 1)));
    await eventually(async () => assert.equal(await media(pb).evaluate((m) => m.paused), false));

    // A full draw of the booth keeps his player where it plays: no jump
    // back to the last state's position.
    const { before, at } = await redrawWithStaleState(pb);
    assert.ok(at >= before - 0.1, `the player jumped back from ${before} s to ${at} s`);
    await eventually(async () => {
      const [lead, follow] = [await media(pa).evaluate((m) => m.currentTime), await media(pb).evaluate((m) => m.currentTime)];
      assert.ok(follow >= 11, `follower at ${follow}`);
      assert.ok(Math.abs(lead - follow) < 1.5, `leader ${lead}, follower ${follow}`);
    });
    await shotBothThemes(pb, 'booth-showtime');

    await media(pa).evaluate((m) => m.pause());
    await eventually(async () => assert.equal(await media(pb).evaluate((m) => m.paused), true));

    // Anyone may end it; every panel closes.
    await pb.locator('#showtime-panel .showtime-end').click();
    for (const page of [pa, pb, pc]) await page.locator('#showtime-panel').waitFor({ state: 'hidden' });
  });

  it('keeps the pages free of script errors and failed calls', () => {
    for (const page of [pa, pb, pc]) assert.deepEqual(page.errors, []);
    // Browser mode has no native dialog: the sling button falls back to the
    // page's own chooser after that one refusal.
    assert.deepEqual(pa.httpErrors, ['500 /_/call/PickAndSendSling']);
    assert.deepEqual(pb.httpErrors, []);
    // carol sent the song and never caught it: her follower's player has no
    // copy to play (the catch address serves received files only).
    assert.deepEqual(pc.httpErrors.filter((e) => !e.startsWith('404 /catch/')), []);
  });
});
