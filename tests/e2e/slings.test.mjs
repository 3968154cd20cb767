// Slings as file tools do them: a card the moment a file is chosen, the
// sender's own image shown, speed and time left while moving, cancel from
// either side, "show in folder", and a booth that shows only the files
// slung to it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { before, describe, it } from 'node:test';

import {
  callApp, connectPeers, eventually, makePNG, missingPrerequisite, openPeer, shotBothThemes, startReady, waitReady,
  withTailnet,
} from './harness.mjs';

const missing = missingPrerequisite();

function slingCard(page, filename) {
  return page.locator('#messages li.sling').filter({ has: page.locator('.fname', { hasText: filename }) });
}

async function openBooth(page, id, name) {
  const row = page.locator(`#booths li[data-booth="${id}"]`);
  await row.waitFor();
  await row.click();
  await page.waitForFunction((n) => document.getElementById('chat-title').textContent === n, name);
}

// A file of `size` zero bytes that takes no room on disk: big enough that a
// transfer is still moving when the test acts on it.
function makeSparse(dir, name, size) {
  const p = path.join(dir, name);
  fs.closeSync(fs.openSync(p, 'w'));
  fs.truncateSync(p, size);
  return p;
}

// The desktop's opener, for these nodes: a program first on PATH that writes
// down what it was asked to open. The nodes inherit PATH when they start.
function fakeOpener(dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const log = path.join(dir, 'opened.txt');
  fs.writeFileSync(path.join(bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$#" "$1" >> '${log}'\n`, { mode: 0o755 });
  process.env.PATH = `${bin}:${process.env.PATH}`;
  return log;
}

describe('slings as file tools do them', { skip: missing || false }, () => {
  const env = withTailnet();
  let files;
  let opened;
  let pa;
  let pb;
  let pc;
  let boothId;

  before(async () => {
    files = path.join(env.net.root, 'files');
    fs.mkdirSync(files);
    opened = fakeOpener(env.net.root);
    [pa, pb, pc] = [await startReady(env, 'alice'), await startReady(env, 'bob'), await startReady(env, 'carol')];
    await connectPeers(pa, 'alice', pb, 'bob');
    await connectPeers(pa, 'alice', pc, 'carol');
    await connectPeers(pb, 'bob', pc, 'carol');
    boothId = await callApp(pa, 'CreateBooth', 'Darkroom', ['bob', 'carol']);
    for (const page of [pb, pc]) await page.locator(`#booths li[data-booth="${boothId}"]`).waitFor();
  });

  it('shows a card the moment a file is chosen, and the sender its own image', async () => {
    const png = await makePNG(files, 'sunset.png', 120, 80);
    await openPeer(pa, 'bob');
    await openPeer(pb, 'alice');
    // The upload is held back until the card has been seen.
    let release;
    const held = new Promise((r) => { release = r; });
    await pa.route('**/_/upload*', async (route) => {
      await held;
      await route.continue();
    });
    const chooser = pa.waitForEvent('filechooser');
    await pa.click('#attachBtn');
    await (await chooser).setFiles([png]);

    const card = slingCard(pa, 'sunset.png');
    await card.waitFor();
    assert.equal(await card.locator('.status').textContent(), 'preparing…');
    assert.equal(await card.locator('.size').textContent(), `${fs.statSync(png).size} B`);
    release();

    // One card, now the sling's own: sent, and showing its picture.
    await eventually(async () => assert.equal(await card.locator('.status').textContent(), 'sent'));
    await pa.unroute('**/_/upload*');
    assert.equal(await card.count(), 1);
    const own = card.locator('.sling-preview img');
    await eventually(async () => assert.equal(await own.evaluate((i) => i.complete && i.naturalWidth), 120));
    const theirs = slingCard(pb, 'sunset.png').locator('.sling-preview img');
    await eventually(async () => assert.equal(await theirs.evaluate((i) => i.complete && i.naturalWidth), 120));
    // After a reload the sent image is still there, from the stored record.
    await pa.reload();
    await waitReady(pa, 'alice');
    await openPeer(pa, 'bob');
    const again = slingCard(pa, 'sunset.png').locator('.sling-preview img');
    await eventually(async () => assert.equal(await again.evaluate((i) => i.complete && i.naturalWidth), 120));
  });

  it('names the file, not its staged copy, when a chosen file cannot be slung', async () => {
    await openPeer(pa, 'bob');
    // The application refuses the staged copy with an error naming it.
    await pa.route('**/_/call/SendSling', async (route) => {
      const [, staged] = JSON.parse(route.request().postData());
      await route.fulfill({ status: 500, contentType: 'application/json', body: JSON.stringify({ error: `open ${staged}: permission denied` }) });
    });
    const chooser = pa.waitForEvent('filechooser');
    await pa.click('#attachBtn');
    await (await chooser).setFiles([await makePNG(files, 'refused.png')]);
    const card = slingCard(pa, 'refused.png');
    await eventually(async () => assert.equal(await card.locator('.status').textContent(), 'failed'));
    assert.equal(await card.locator('.error').textContent(), 'refused.png: open refused.png: permission denied');
    await eventually(async () => assert.equal(await pa.locator('#toast').textContent(),
      'sling refused.png: open refused.png: permission denied'));
    await pa.unroute('**/_/call/SendSling');
  });

  it('shows speed and time left, and either side cancels a transfer in flight', async () => {
    await openPeer(pa, 'bob');
    await openPeer(pb, 'alice');
    for (const [who, page, other] of [['receiver', pb, pa], ['sender', pa, pb]]) {
      const name = `${who}-cancels.bin`;
      await callApp(pa, 'SendSling', 'bob', makeSparse(files, name, 8 * 1024 ** 3));
      const card = slingCard(page, name);
      await eventually(async () => assert.match(await card.locator('.rate').textContent(), /^[\d.]+ [KMG]?B\/s · .+ left$/),
        );
      await shotBothThemes(page, `sling-moving-${who}`);
      // Progress moves the bar and the speed, never the button: a click
      // that spans an update must still land.
      const btn = await card.locator('.cancel-btn').elementHandle();
      const bytesNow = await card.locator('.rate').textContent();
      await eventually(async () => assert.notEqual(await card.locator('.rate').textContent(), bytesNow));
      assert.equal(await btn.evaluate((b) => b.isConnected), true, 'the cancel button was drawn anew by progress');
      await card.locator('.cancel-btn').click();
      const canceller = page === pa ? 'alice' : 'bob';
      for (const [p, says] of [[page, 'cancelled by you'], [other, `cancelled by ${canceller}`]]) {
        // The card says who cancelled.
        await eventually(async () => assert.equal(await slingCard(p, name).locator('.status').textContent(), says));
        assert.equal(await slingCard(p, name).locator('.cancel-btn').count(), 0);
      }
      // The receiver keeps no partial file.
      await eventually(() => assert.deepEqual(
        fs.readdirSync(path.join(pb.node.dataDir, 'catch', 'alice')).filter((f) => f.startsWith(who)), []));
    }
  });

  it('opens the folder of a received file', async () => {
    await openPeer(pb, 'alice');
    const card = slingCard(pb, 'sunset.png');
    const calls = [];
    pb.on('request', (r) => { if (r.url().includes('/_/call/ShowSlingInFolder')) calls.push(JSON.parse(r.postData())); });
    await card.locator('.folder-btn').click();
    await eventually(() => assert.equal(fs.existsSync(opened), true));
    assert.equal(calls.length, 1);
    assert.equal(calls[0].length, 1); // the sling id, nothing else
    const [argc, folder] = fs.readFileSync(opened, 'utf8').trim().split('\n');
    assert.equal(argc, '1');
    assert.equal(fs.realpathSync(folder), fs.realpathSync(path.join(pb.node.dataDir, 'catch', 'alice')));
    // A sent file has no such button.
    await openPeer(pa, 'bob');
    assert.equal(await slingCard(pa, 'sunset.png').locator('.folder-btn').count(), 0);
  });

  it("shows in a booth only the files slung to it, never those between two members", async () => {
    const shared = await makePNG(files, 'contact-sheet.png');
    const secret = await makePNG(files, 'just-for-bob.png');
    await callApp(pa, 'SendBoothSling', boothId, shared);
    await callApp(pa, 'SendSling', 'bob', secret);
    for (const page of [pa, pb, pc]) await openBooth(page, boothId, 'Darkroom');
    for (const page of [pb, pc]) {
      await eventually(async () => assert.equal(await slingCard(page, 'contact-sheet.png').locator('.status').textContent(), 'caught'),
        );
    }
    await openPeer(pb, 'alice');
    await eventually(async () => assert.equal(await slingCard(pb, 'just-for-bob.png').locator('.status').textContent(), 'caught'));
    await openBooth(pb, boothId, 'Darkroom');
    // Nothing between two members shows in the booth, however it is drawn:
    // live, and after a reload from the stored records.
    for (const page of [pa, pb, pc]) {
      assert.equal(await slingCard(page, 'just-for-bob.png').count(), 0);
      assert.equal(await slingCard(page, 'sunset.png').count(), 0);
    }
    await pb.reload();
    await waitReady(pb, 'bob');
    await openBooth(pb, boothId, 'Darkroom');
    await slingCard(pb, 'contact-sheet.png').waitFor();
    assert.equal(await pb.locator('#messages li.sling').count(), 1);
    // The private file is where it belongs: the conversation with alice.
    await openPeer(pb, 'alice');
    await slingCard(pb, 'just-for-bob.png').waitFor();
    await shotBothThemes(pb, 'sling-cards-peer');
  });

  it('keeps the pages free of script errors', () => {
    for (const page of [pa, pb, pc]) assert.deepEqual(page.errors, []);
    // The refused sling was answered 500 on purpose; the other failed
    // calls are a second cancel racing the end, at most.
    assert.deepEqual(pa.httpErrors.filter((e) => !e.includes('SendSling') && !e.includes('CancelSling')
      && !e.includes('PickAndSendSling')), []);
    assert.deepEqual(pc.httpErrors, []);
  });
});
