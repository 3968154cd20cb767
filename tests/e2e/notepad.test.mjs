// Two people editing one booth's notepad at once: an update that meets the
// other's unsaved typing is not lost but offered ("take theirs" or "keep
// mine"), and each sees who else is editing.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';

import {
  callApp, connectPeers, eventually, missingPrerequisite, openBooth, shotBothThemes, startReady, withTailnet,
} from './harness.mjs';

const missing = missingPrerequisite();

// Types into the page's notepad a letter at a time, each well within the
// save delay of the one before, until until() holds: the page's save never
// goes out meanwhile, however long the other side takes.
async function typeUntil(page, letters, until) {
  await page.locator('#notepad-text').focus();
  for (let i = 0; ; i++) {
    await page.keyboard.type(letters[i % letters.length]);
    if (await until()) return;
    assert.ok(i < 200, 'typed for long and the condition never held');
    await page.waitForTimeout(100);
  }
}

const notes = (page) => page.inputValue('#notepad-text');
const bar = (page) => page.locator('#notepad-conflict');

describe('two people in one notepad', { skip: missing || false }, () => {
  const env = withTailnet();
  let pa;
  let pb;
  let boothId;

  // typist starts typing at the end of the notepad; other's edit travels
  // while typist keeps typing, until the choice shows.
  async function typeAcrossUpdate(typist, letters, other, text) {
    await typist.locator('#notepad-text').focus();
    await typist.keyboard.press('End');
    await typist.keyboard.type(letters);
    const sent = callApp(other, 'UpdateNotepad', boothId, text);
    await typeUntil(typist, letters, () => bar(typist).isVisible());
    await sent;
  }

  before(async () => {
    [pa, pb] = [await startReady(env, 'alice'), await startReady(env, 'bob')];
    await connectPeers(pa, 'alice', pb, 'bob');
    boothId = await callApp(pa, 'CreateBooth', 'Plans', ['bob']);
    await openBooth(pa, 'Plans');
    await openBooth(pb, 'Plans');
    await callApp(pa, 'UpdateNotepad', boothId, 'groceries');
    for (const page of [pa, pb]) await eventually(async () => assert.equal(await notes(page), 'groceries'));
  });

  it("offers the other's update that came while typing, and keeping one's own saves it over theirs", async () => {
    await typeAcrossUpdate(pa, ' milk', pb, 'groceries\n- bread (bob)');
    assert.equal(await pa.locator('#notepad-conflict-text').textContent(), 'bob changed the notes');
    assert.equal(await pa.locator('#notepad-editing').textContent(), 'bob is editing…');
    const mine = await notes(pa);
    assert.match(mine, /^groceries milk/);

    // Nothing of alice's is saved while the choice waits, however she types.
    await pa.keyboard.type(' and eggs');
    await pa.waitForTimeout(1200);
    assert.equal(await notes(pb), 'groceries\n- bread (bob)');
    assert.equal((await callApp(pb, 'GetNotepad', boothId)).text, 'groceries\n- bread (bob)');
    await shotBothThemes(pa, 'notepad-conflict');

    await pa.click('#notepad-keep');
    await bar(pa).waitFor({ state: 'hidden' });
    const kept = `${mine} and eggs`;
    await eventually(async () => assert.equal(await notes(pb), kept));
    assert.equal(await notes(pa), kept);
    await eventually(async () => assert.match(await pb.locator('#notepad-meta').textContent(), /^v\d+ by alice/));
    assert.equal((await callApp(pa, 'GetNotepad', boothId)).text, kept);

    // The word that bob is editing goes once his updates stop.
    await eventually(async () => assert.equal(await pa.locator('#notepad-editing').textContent(), ''));
    await pa.locator('#composerInput').focus();
  });

  it("takes the other's text in place of one's own when asked", async () => {
    const before = await notes(pb);
    await typeAcrossUpdate(pb, 'x', pa, 'alice rewrote it all');
    assert.equal(await pb.locator('#notepad-conflict-text').textContent(), 'alice changed the notes');
    assert.notEqual(await notes(pb), before);

    await pb.click('#notepad-take');
    await bar(pb).waitFor({ state: 'hidden' });
    assert.equal(await notes(pb), 'alice rewrote it all');
    assert.match(await pb.locator('#notepad-meta').textContent(), /^v\d+ by alice/);
    // bob's typing is dropped, not saved later.
    await pb.waitForTimeout(1200);
    assert.equal((await callApp(pb, 'GetNotepad', boothId)).text, 'alice rewrote it all');
    assert.equal(await notes(pa), 'alice rewrote it all');
    await pb.locator('#composerInput').focus();
  });

  it("takes the other's update at once when the user typed nothing, even in the focused notepad", async () => {
    await pa.locator('#notepad-text').focus();
    await callApp(pb, 'UpdateNotepad', boothId, 'bob tidied up');
    await eventually(async () => assert.equal(await notes(pa), 'bob tidied up'));
    assert.equal(await bar(pa).isVisible(), false);
    assert.equal(await pa.locator('#notepad-editing').textContent(), 'bob is editing…');
    await pa.locator('#composerInput').focus();
  });

  it("offers the other's save that crossed the user's own, and taking theirs saves it for both", async () => {
    const linked = async (page, peer) => (await callApp(page, 'ListPeers')).find((p) => p.name === peer)?.connected;
    // alice and bob both save from the same version while apart; each save
    // waits for the other and goes when they are back together: they cross.
    await callApp(pa, 'Disconnect', 'bob');
    await eventually(async () => assert.equal(await linked(pb, 'alice'), false));
    await pa.fill('#notepad-text', 'alice, offline');
    await eventually(async () => assert.equal((await callApp(pa, 'GetNotepad', boothId)).text, 'alice, offline'));
    await pa.locator('#composerInput').focus();
    const crossed = await callApp(pb, 'UpdateNotepad', boothId, 'bob, offline');
    assert.equal(crossed.version, (await callApp(pa, 'GetNotepad', boothId)).version);
    await callApp(pa, 'Connect', 'bob');
    await eventually(async () => assert.equal(await linked(pb, 'alice'), true));

    await bar(pa).waitFor();
    assert.equal(await pa.locator('#notepad-conflict-text').textContent(), 'bob changed the notes');
    assert.equal(await notes(pa), 'alice, offline');
    await pa.click('#notepad-take');
    await bar(pa).waitFor({ state: 'hidden' });
    assert.equal(await notes(pa), 'bob, offline');
    for (const page of [pa, pb]) {
      await eventually(async () => {
        const np = await callApp(page, 'GetNotepad', boothId);
        assert.equal(np.text, 'bob, offline');
        assert.equal(np.version, crossed.version + 1);
      });
    }
  });

  it('keeps the pages free of script errors and failed calls', () => {
    for (const page of [pa, pb]) {
      assert.deepEqual(page.errors, []);
      assert.deepEqual(page.httpErrors, []);
    }
  });
});
