// Backstage: the theme that survives a reload, twin pairing with a real
// mirrored message, invites with their QR image, and replaying the tour.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';

import {
  callApp, connectPeers, eventually, missingPrerequisite, peerLive, send, shot, shotBothThemes, startReady,
  waitReady, withTailnet,
} from './harness.mjs';

const missing = missingPrerequisite();

// Opens the drawer; done when its last reading (the twin) has come back.
// The fields are filled right after, so checks of them retry.
async function openBackstage(page) {
  const twinRead = page.waitForResponse('**/_/call/GetTwin');
  await page.click('#backstageBtn');
  await page.locator('#backstage').waitFor({ state: 'visible' });
  await twinRead;
}

async function valueIs(page, selector, value) {
  await eventually(async () => assert.equal(await page.inputValue(selector), value));
}

async function textIs(page, selector, text) {
  await eventually(async () => assert.equal(await page.locator(selector).textContent(), text));
}

async function closeBackstage(page) {
  await page.click('#bs-close');
  await page.locator('#backstage').waitFor({ state: 'hidden' });
}

async function toastSays(page, text) {
  await eventually(async () => assert.equal(await page.locator('#toast').textContent(), text));
  assert.equal(await page.locator('#toast').isVisible(), true);
}

describe('Backstage', { skip: missing || false }, () => {
  const env = withTailnet();
  let pa;

  before(async () => {
    pa = await startReady(env, 'ann', { permissions: ['clipboard-read', 'clipboard-write'] });
  });

  it('shows who this device is', async () => {
    await openBackstage(pa);
    assert.match(await pa.locator('#bs-self').textContent(), /^ann — 127\.100\.\d+\.\d+$/);
    // Alone on this tailnet.
    assert.equal(await pa.locator('#floor-empty').textContent(), 'no peers visible yet');
    assert.equal(await pa.locator('#floor-empty').isVisible(), true);
    assert.equal(await pa.locator('#bs-self b').textContent(), 'ann');
    await shotBothThemes(pa, 'backstage');
    await closeBackstage(pa);
  });

  it('switches to the light theme and keeps it across a reload', async () => {
    await openBackstage(pa);
    await eventually(async () => assert.equal(await pa.locator('input[name="theme"][value="dark"]').isChecked(), true));
    await pa.locator('input[name="theme"][value="light"]').check();
    assert.equal(await pa.evaluate(() => document.documentElement.dataset.theme), 'light');
    const lightBg = await pa.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(lightBg, 'rgb(245, 245, 248)');

    // The page's own operation calls are asynchronous: wait for the store.
    await eventually(async () => assert.equal(await callApp(pa, 'GetPref', 'theme'), 'light'));
    await pa.reload();
    await waitReady(pa, 'ann');
    assert.equal(await pa.evaluate(() => document.documentElement.dataset.theme), 'light');
    await openBackstage(pa);
    await eventually(async () => assert.equal(await pa.locator('input[name="theme"][value="light"]').isChecked(), true));
    await shot(pa, 'backstage-after-reload-light');

    await pa.locator('input[name="theme"][value="dark"]').check();
    assert.equal(await pa.evaluate(() => document.documentElement.hasAttribute('data-theme')), false);
    assert.equal(await pa.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgb(19, 19, 24)');
    await eventually(async () => assert.equal(await callApp(pa, 'GetPref', 'theme'), 'dark'));
    await closeBackstage(pa);
  });

  it('makes an invite with a QR image, a link and a text to copy', async () => {
    await openBackstage(pa);
    await pa.click('#bs-invite-go');
    await toastSays(pa, 'paste a pre-auth key first');
    assert.equal(await pa.locator('#bs-invite-out').isVisible(), false);

    const key = await env.net.createKey();
    await pa.fill('#bs-invite-key', `  ${key}  `);
    await pa.click('#bs-invite-go');
    const img = pa.locator('#bs-invite-qr img');
    await img.waitFor();
    assert.equal(await img.getAttribute('alt'), 'invite QR');
    assert.match(await img.getAttribute('src'), /^data:image\/png;base64,/);
    await eventually(async () => assert.deepEqual(
      await img.evaluate((i) => [i.complete, i.naturalWidth, i.naturalHeight]), [true, 256, 256]));
    const box = await img.boundingBox();
    assert.equal(Math.round(box.width), 220);
    assert.equal(Math.round(box.height), 220);

    const text = await pa.locator('#bs-invite-text').textContent();
    assert.match(text, /^Hi! Join my Tandemoor tailnet:\n/);
    assert.ok(text.includes(`\n${key}\n`), 'the key is not a line of the invite text');
    await pa.locator('#bs-invite-out summary').click();
    await shotBothThemes(pa, 'backstage-invite');

    const copyLink = pa.locator('#bs-invite-copy-link');
    await copyLink.click();
    await eventually(async () => assert.equal(await copyLink.textContent(), 'Link copied'));
    assert.match(await copyLink.getAttribute('class'), /\bcopied\b/);
    const link = await pa.evaluate(() => navigator.clipboard.readText());
    assert.match(link, /\/join#k=/);
    assert.ok(link.endsWith(`/join#k=${encodeURIComponent(key)}`), link);
    await eventually(async () => assert.equal(await copyLink.textContent(), 'Copy link'));

    const copyText = pa.locator('#bs-invite-copy-text');
    await copyText.click();
    await eventually(async () => assert.equal(await copyText.textContent(), 'Text copied'));
    assert.equal(await pa.evaluate(() => navigator.clipboard.readText()), text);
    await closeBackstage(pa);
  });

  it('replays the first-launch tour until it is finished', async () => {
    await openBackstage(pa);
    await pa.click('#bs-replay-tour');
    await pa.locator('#backstage').waitFor({ state: 'hidden' });
    const tour = pa.locator('#tour-overlay');
    await tour.waitFor({ state: 'visible' });
    assert.equal(await pa.locator('#tour-title').textContent(), 'Welcome to Tandemoor');
    assert.equal(await pa.locator('.tour-dot.active').getAttribute('data-step'), '0');
    await shotBothThemes(pa, 'tour');

    // Not finished: a reload shows it again.
    await pa.reload();
    await tour.waitFor({ state: 'visible' });
    const titles = [];
    for (let i = 0; i < 4; i++) {
      titles.push(await pa.locator('#tour-title').textContent());
      assert.equal(await pa.locator('.tour-dot.active').getAttribute('data-step'), String(i));
      assert.equal(await pa.locator('#tour-next').textContent(), i === 3 ? 'got it' : 'next');
      await pa.click('#tour-next');
    }
    assert.deepEqual(titles, ['Welcome to Tandemoor', 'Sling a file', 'Catch', 'Booths']);
    await tour.waitFor({ state: 'hidden' });
    await eventually(async () => assert.equal(await callApp(pa, 'GetPref', 'tour_done'), '1'));
  });
});

describe('twin pairing', { skip: missing || false }, () => {
  const env = withTailnet();

  it('pairs two devices of one person so the twin sees the conversation', async () => {
    const [pd, pl, pz] = [await startReady(env, 'kim-desk'), await startReady(env, 'kim-laptop'), await startReady(env, 'zoe')];

    await openBackstage(pd);
    await textIs(pd, '#bs-twin-current', 'not paired');
    // Pairing with oneself is refused.
    await pd.fill('#bs-twin-input', 'kim-desk');
    await pd.click('#bs-twin-save');
    await toastSays(pd, 'twin: cannot pair with yourself');
    assert.equal(await pd.locator('#bs-twin-current').textContent(), 'not paired');

    for (const [page, twin] of [[pd, 'kim-laptop'], [pl, 'kim-desk']]) {
      if (page === pl) {
        await openBackstage(pl);
        await textIs(pl, '#bs-twin-current', 'not paired');
      }
      await page.fill('#bs-twin-input', ` ${twin} `);
      await page.click('#bs-twin-save');
      await toastSays(page, `paired with ${twin}`);
      await textIs(page, '#bs-twin-current', `currently paired with ${twin}`);
      await closeBackstage(page);
    }
    // Reopening reads the pairing back.
    await openBackstage(pd);
    await valueIs(pd, '#bs-twin-input', 'kim-laptop');
    await textIs(pd, '#bs-twin-current', 'currently paired with kim-laptop');
    await closeBackstage(pd);

    await connectPeers(pd, 'kim-desk', pl, 'kim-laptop');
    await connectPeers(pd, 'kim-desk', pz, 'zoe');

    // zoe writes to the desk; the laptop gets the mirror as zoe's message.
    await pz.locator('#peers li[data-peer="kim-desk"]').click();
    await send(pz, 'lunch at *noon*?');
    const row = pl.locator('#peers li[data-peer="zoe"]');
    await eventually(async () => assert.match(await row.getAttribute('class') ?? '', /\bunread\b/));
    // The laptop itself has never talked to zoe.
    assert.equal(await row.locator('.meta').textContent(), 'online');
    await row.click();
    const mirrored = pl.locator('#messages li.msg', { hasText: 'lunch at' });
    await mirrored.waitFor();
    assert.match(await mirrored.getAttribute('class'), /^msg in$/);
    assert.equal(await mirrored.locator('em').textContent(), 'noon');
    // A mirror has no uuid, so no actions.
    assert.equal(await mirrored.locator('.msg-toolbar').count(), 0);

    // The desk's answer is mirrored as its own.
    await pd.locator('#peers li[data-peer="zoe"]').click();
    await send(pd, 'yes, see you');
    const own = pl.locator('#messages li.msg.out', { hasText: 'yes, see you' });
    await own.waitFor();
    assert.match(await own.locator('.meta').textContent(), /^me - /);

    await openBackstage(pd);
    await pd.click('#bs-twin-clear');
    await toastSays(pd, 'unpaired');
    await valueIs(pd, '#bs-twin-input', '');
    await textIs(pd, '#bs-twin-current', 'not paired');
    await closeBackstage(pd);
    await peerLive(pl, 'kim-desk');

    for (const page of [pd, pl, pz]) assert.deepEqual(page.errors, []);
  });
});
