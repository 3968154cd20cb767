// A first launch asks for an invite key, and asks again, with the reason,
// when the tailnet refuses one; an error state stays in a banner that can try
// again; Backstage makes a key on the local tailnet; a saved identity skips
// the question next time; burning wipes the device and ends the program.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, it } from 'node:test';

import { axeViolations, grave } from './axe.mjs';
import {
  answerDialogs, callApp, connectPeers, eventually, missingPrerequisite, openPage, shotBothThemes,
  startReady, waitReady, withTailnet,
} from './harness.mjs';

const missing = missingPrerequisite();
// What the page says of a key the tailnet refuses: what to do about it.
const KEY_NOT_VALID = 'This invite key is not valid on this tailnet: it may be mistyped, used up or meant for another '
  + 'tailnet. Ask the friend who invited you for a new one (they make it in Backstage → Invite a friend).';

describe('onboarding', { skip: missing || false }, () => {
  const env = withTailnet();

  it('refuses a key of another family, joins with a real key, and remembers itself', async () => {
    const node = await env.net.start('dora', { authKey: false });
    const page = await openPage(env.browser, node, { tour: 'keep' });

    await page.locator('#onboard-overlay').waitFor({ state: 'visible' });
    await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement?.id), 'onboard-key'));
    assert.equal(await page.locator('#onboard-key').getAttribute('placeholder'), 'hskey-auth-…');
    // The onboarding screen covers the first-launch tour.
    await page.locator('#tour-overlay').waitFor({ state: 'visible' });
    await shotBothThemes(page, 'onboarding');

    // A Tailscale-style key is refused in the page, after trimming.
    await page.fill('#onboard-key', '  tskey-auth-k3y  ');
    await page.press('#onboard-key', 'Enter');
    const error = page.locator('#onboard-error');
    await error.waitFor({ state: 'visible' });
    assert.equal(await error.textContent(), 'Invite keys start with "hskey-". Double-check what you pasted.');
    assert.equal(await page.locator('#onboard-go').isEnabled(), true);
    assert.equal((await callApp(page, 'Status')).state, 'needs-auth-key');

    // A real key from the tailnet, pasted with blanks around it.
    const key = await env.net.createKey();
    await page.fill('#onboard-key', `  ${key}\t`);
    await page.click('#onboard-go');
    await waitReady(page, 'dora');
    assert.equal(await error.isVisible(), false);
    assert.equal(await page.locator('#selfDot').getAttribute('class'), 'dot connected');
    assert.match(await page.locator('#selfIp').textContent(), /^- 127\.100\.\d+\.\d+$/);
    // The key itself never reaches the log.
    assert.ok(!node.log().includes(key), 'the invite key is in the log');

    assert.deepEqual(await node.stop(), { code: 0, signal: null });

    // The same folder starts again without a key and without asking.
    const again = await env.net.start('dora', { authKey: false, dataDir: node.dataDir });
    const page2 = await openPage(env.browser, again, { tour: 'keep' });
    await waitReady(page2, 'dora');
    assert.equal(await page2.locator('#onboard-overlay').isVisible(), false);
    assert.deepEqual(await again.stop(), { code: 0, signal: null });
  });

  it('brings a refused key back to the key screen with the reason under the field', async () => {
    const key = await env.net.createKey();
    const first = await env.net.start('erin', { authKey: key });
    const node = await env.net.start('finn', { authKey: false });
    const page = await openPage(env.browser, node, { tour: 'keep' });
    await page.locator('#onboard-overlay').waitFor({ state: 'visible' });

    const error = page.locator('#onboard-error');
    for (const [refused, says] of [
      ['hskey-auth-madeup', KEY_NOT_VALID],
      [key, 'tailnet: auth key has already been used (it is single-use)'],
    ]) {
      await page.fill('#onboard-key', refused);
      await page.click('#onboard-go');
      await eventually(async () => assert.equal(await error.textContent(), says));
      // The screen never closed: the field is there, usable and focused again.
      assert.equal(await page.locator('#onboard-overlay').isVisible(), true);
      assert.equal(await page.locator('#onboard-go').isEnabled(), true);
      assert.equal(await page.locator('#onboard-go').textContent(), 'Join the tailnet');
      assert.equal(await page.locator('#onboard-key').getAttribute('aria-invalid'), 'true');
      await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement?.id), 'onboard-key'));
      assert.equal(await page.locator('#state-banner').isVisible(), false);
      assert.equal((await callApp(page, 'Status')).state, 'needs-auth-key');
    }
    await shotBothThemes(page, 'onboarding-refused');

    await page.fill('#onboard-key', await env.net.createKey());
    await page.click('#onboard-go');
    await waitReady(page, 'finn');
    assert.equal(await error.isVisible(), false);
    assert.deepEqual(page.errors, []);

    assert.deepEqual(await node.stop(), { code: 0, signal: null });
    assert.deepEqual(await first.stop(), { code: 0, signal: null });
  });

  it('shows an error state in a lasting banner with a way to try again', async () => {
    const node = await env.net.start('gwen', { authKey: 'hskey-auth-nosuchkey' });
    // The store opens before the tailnet fails, so skipping the tour holds.
    const page = await openPage(env.browser, node);
    const banner = page.locator('#state-banner');
    await banner.waitFor({ state: 'visible' });
    assert.equal(await banner.getAttribute('role'), 'alert');
    assert.equal(await page.locator('#state-banner-text').textContent(), KEY_NOT_VALID);
    assert.equal((await callApp(page, 'Status')).state, 'error');
    await shotBothThemes(page, 'error-banner');
    assert.deepEqual(grave(await axeViolations(page)), []);
    // Still there once a toast would have gone, and after a reload.
    await new Promise((r) => setTimeout(r, 4500));
    assert.equal(await banner.isVisible(), true);
    await page.reload();
    await banner.waitFor({ state: 'visible' });

    // Trying again asks for a key in place of the refused one.
    await page.click('#state-banner-retry');
    await page.locator('#onboard-overlay').waitFor({ state: 'visible' });
    assert.equal(await banner.isVisible(), false);
    await page.fill('#onboard-key', await env.net.createKey());
    await page.click('#onboard-go');
    await waitReady(page, 'gwen');
    assert.equal(await banner.isVisible(), false);
    assert.deepEqual(await node.stop(), { code: 0, signal: null });
  });

  it('makes an invite key in Backstage with which a new device joins', async () => {
    const page = await startReady(env, 'hope');
    await page.click('#backstageBtn');
    await page.locator('#backstage').waitFor({ state: 'visible' });
    assert.match(await page.locator('#backstage').textContent(), /headscale preauthkeys create/);
    const make = page.locator('#bs-invite-make');
    await make.waitFor({ state: 'visible' });
    await make.click();
    await page.locator('#bs-invite-qr img').waitFor();
    const key = await page.inputValue('#bs-invite-key');
    assert.match(key, /^hskey-auth-[0-9a-f]+$/);
    assert.ok((await page.locator('#bs-invite-text').textContent()).includes(key));

    // What to send, and what the friend does with it, in their words.
    assert.deepEqual(await page.locator('#backstage .bs-steps li').allTextContents(), [
      'Make a key (or paste one) and press Generate.',
      'Send your friend the invite text, or the link, or let them scan the code.',
      'Your friend installs Tandemoor, starts it, and pastes what you sent into its first screen.',
      'They show up on your Floor: click their name to say hello.',
    ]);

    // A friend pastes the whole invite text, as it came.
    const friend = await env.net.start('ivy', { authKey: false });
    const fp = await openPage(env.browser, friend, { tour: 'keep' });
    await fp.locator('#onboard-overlay').waitFor({ state: 'visible' });
    await fp.fill('#onboard-key', await page.locator('#bs-invite-text').textContent());
    await fp.click('#onboard-go');
    await waitReady(fp, 'ivy');

    // Another pastes the invite link.
    await make.click();
    await eventually(async () => assert.notEqual(await page.inputValue('#bs-invite-key'), key));
    const link = await callApp(page, 'GenerateInviteURL', await page.inputValue('#bs-invite-key'));
    const other = await env.net.start('jay', { authKey: false });
    const op = await openPage(env.browser, other, { tour: 'keep' });
    await op.locator('#onboard-overlay').waitFor({ state: 'visible' });
    await op.fill('#onboard-key', link);
    await op.press('#onboard-key', 'Enter');
    await waitReady(op, 'jay');
    assert.deepEqual([...fp.errors, ...op.errors], []);
  });
});

describe('burning everything', { skip: missing || false }, () => {
  const env = withTailnet();

  it('takes the exact phrase and a confirmation, then wipes the folder and exits', async () => {
    const page = await startReady(env, 'gale');
    const friendPage = await startReady(env, 'hank');
    const burner = page.node;
    await connectPeers(page, 'gale', friendPage, 'hank');

    await page.click('#backstageBtn');
    await page.locator('#backstage').waitFor({ state: 'visible' });
    const input = page.locator('#bs-burn-confirm');
    const burn = page.locator('#bs-burn-go');
    assert.equal(await burn.isDisabled(), true);
    for (const almost of ['burn everything ', 'Burn everything', 'burn  everything']) {
      await input.fill(almost);
      assert.equal(await burn.isDisabled(), true, `enabled for ${JSON.stringify(almost)}`);
    }
    await input.fill('burn everything');
    assert.equal(await burn.isEnabled(), true);

    // Cancelling the confirmation keeps everything.
    let dialogs = answerDialogs(page, [false]);
    await burn.click();
    const [asked] = await dialogs;
    assert.equal(asked.type, 'confirm');
    assert.equal(asked.message, "This will permanently wipe ALL of this device's Tandemoor data.\n\nLast chance to cancel. Proceed?");
    assert.equal(burner.exit, null);
    assert.equal((await callApp(page, 'Status')).state, 'ready');

    dialogs = answerDialogs(page, [true]);
    await burn.click();
    await dialogs;
    const exit = await eventually(() => {
      assert.ok(burner.exit, 'still running');
      return burner.exit;
    });
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(fs.existsSync(burner.dataDir), false, 'the data folder is still there');

    // The friend sees the burner leave.
    await eventually(async () => {
      const meta = await friendPage.locator('#peers li[data-peer="gale"] .meta').textContent();
      assert.notEqual(meta, 'live');
    });
  });
});
