// Keyboard and screen-reader use of the page: The Floor's rows walked with
// the arrow keys, the overlays as modal dialogs (focus taken, kept, given
// back; Escape closes), named icon buttons, toasts as status messages, and
// axe-core's check of the main views in both themes.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';

import { axeViolations, byImpact, grave } from './axe.mjs';
import {
  callApp, connectPeers, eventually, missingPrerequisite, openPage, send, setTheme, startReady, withTailnet,
} from './harness.mjs';

const missing = missingPrerequisite();

const focusedId = (page) => page.evaluate(() => document.activeElement?.id || '');
const focusInside = (page, sel) => page.evaluate((s) => document.querySelector(s).contains(document.activeElement), sel);
// The Floor row holding the focus, as "peer:name" or "booth:id".
const focusedRow = (page) => page.evaluate(() => {
  const li = document.activeElement?.closest?.('#floor li');
  if (!li || !document.activeElement.classList.contains('floor-row')) return '';
  return li.dataset.peer !== undefined ? `peer:${li.dataset.peer}` : `booth:${li.dataset.booth}`;
});

describe('keyboard and screen readers', { skip: missing || false }, () => {
  const env = withTailnet();
  let pa;
  let pb;
  let boothId;

  before(async () => {
    pa = await startReady(env, 'ada');
    pb = await startReady(env, 'ben');
    await connectPeers(pa, 'ada', pb, 'ben');
    await send(pa, 'hello ben, **bold** news');
    await callApp(pb, 'SendMessage', 'ada', 'hi ada');
    boothId = await callApp(pa, 'CreateBooth', 'crew', ['ben']);
    await pa.locator(`#booths li[data-booth="${boothId}"]`).waitFor();
  });

  it('walks The Floor with the arrow keys as one stop of the Tab order', async () => {
    const rows = pa.locator('#floor .floor-row');
    assert.equal(await rows.count(), 2);
    // Exactly one row is in the Tab order: the selected one.
    const stops = await rows.evaluateAll((bs) => bs.map((b) => b.tabIndex));
    assert.deepEqual(stops.filter((t) => t === 0).length, 1);
    assert.equal(await pa.locator('#peers li[data-peer="ben"] .floor-row').getAttribute('tabindex'), '0');
    assert.equal(await pa.locator('#peers li[data-peer="ben"] .floor-row').getAttribute('aria-current'), 'true');

    // Tab from the top bar's last button reaches the rows' one stop.
    await pa.focus('#backstageBtn');
    await pa.keyboard.press('Tab');
    assert.equal(await focusedRow(pa), 'peer:ben');
    await pa.keyboard.press('ArrowDown');
    assert.equal(await focusedRow(pa), `booth:${boothId}`);
    await pa.keyboard.press('ArrowDown'); // the last row stays
    assert.equal(await focusedRow(pa), `booth:${boothId}`);
    await pa.keyboard.press('Home');
    assert.equal(await focusedRow(pa), 'peer:ben');
    await pa.keyboard.press('End');
    assert.equal(await focusedRow(pa), `booth:${boothId}`);

    // A redraw of The Floor (ben's presence changes) keeps the focus on
    // the row it was on.
    await callApp(pb, 'SetStatus', 'away');
    await pa.locator('#peers li[data-peer="ben"] .dot.away').waitFor();
    assert.equal(await focusedRow(pa), `booth:${boothId}`);

    await pa.keyboard.press('Enter');
    await eventually(async () => assert.equal(await pa.locator('#chat-title').textContent(), 'crew'));
    await pa.keyboard.press('ArrowUp');
    await pa.keyboard.press(' ');
    await eventually(async () => assert.match(await pa.locator('#chat-title').textContent(), /ben/));
    await callApp(pb, 'SetStatus', 'active');
  });

  it('names its icon buttons and makes toasts status messages', async () => {
    for (const name of ['Create booth', 'Cancel reply', 'Connect']) {
      assert.equal(await pa.getByRole('button', { name, exact: true, includeHidden: true }).count(), 1, name);
    }
    assert.equal(await pa.locator('#bs-close').getAttribute('aria-label'), 'Close');
    // The toast of this attempt, not one of an earlier case still showing.
    const toast = pa.locator('#toast[role="status"]', { hasText: 'no one called nobody-here on your tailnet' });
    await pa.fill('#connectInput', 'nobody-here');
    await pa.press('#connectInput', 'Enter');
    await toast.waitFor();
    assert.equal(await pa.locator('#toast').getAttribute('aria-live'), 'polite');
    await pa.fill('#connectInput', '');
  });

  // Each overlay: how it opens, where the focus goes, how it is closed with
  // the keyboard, and where the focus comes back.
  const overlays = [
    {
      name: 'Backstage',
      root: '#backstage',
      from: '#backstageBtn',
      open: (p) => p.keyboard.press('Enter'),
      first: 'bs-close',
    },
    {
      name: 'search',
      root: '#search-overlay',
      from: '#composerInput',
      open: (p) => p.keyboard.press('Control+k'),
      first: 'search-input',
    },
    {
      name: 'tour',
      root: '#tour-overlay',
      from: '#searchBtn',
      open: async (p) => {
        await p.click('#backstageBtn');
        await p.click('#bs-replay-tour');
      },
      first: 'tour-next',
      // The tour is opened from Backstage, which gives the focus back to its
      // own button when it closes.
      back: 'backstageBtn',
    },
  ];
  for (const o of overlays) {
    it(`makes ${o.name} a modal dialog that keeps the focus and closes with Escape`, async () => {
      const root = pa.locator(o.root);
      assert.equal(await root.getAttribute('role'), 'dialog');
      assert.equal(await root.getAttribute('aria-modal'), 'true');
      const label = await root.evaluate((r) => r.getAttribute('aria-label')
        || document.getElementById(r.getAttribute('aria-labelledby') || '')?.textContent || '');
      assert.notEqual(label.trim(), '', 'the dialog has no name');

      await pa.focus(o.from);
      await o.open(pa);
      await root.waitFor({ state: 'visible' });
      await eventually(async () => assert.equal(await focusedId(pa), o.first));
      // Tab and Shift+Tab go round inside; a click on the page behind does
      // not take the focus out.
      for (const key of ['Tab', 'Shift+Tab']) {
        for (let i = 0; i < 25; i++) {
          await pa.keyboard.press(key);
          assert.ok(await focusInside(pa, o.root), `${key} #${i + 1} left the dialog`);
        }
      }
      if (o.name !== 'search') {
        await pa.locator('#chat-title').click({ force: true }).catch(() => {});
        assert.ok(await focusInside(pa, o.root), 'a click behind took the focus');
      }

      await pa.keyboard.press('Escape');
      await root.waitFor({ state: 'hidden' });
      assert.equal(await focusedId(pa), o.back ?? o.from.slice(1));
    });
  }

  it('walks search hits with the arrow keys and opens one with Enter', async () => {
    await pa.focus('#composerInput');
    await pa.keyboard.press('Control+k');
    await pa.keyboard.type('bold');
    const hit = pa.locator('#search-results .search-hit');
    await hit.first().waitFor();
    await pa.keyboard.press('ArrowDown');
    assert.equal(await pa.evaluate(() => document.activeElement.classList.contains('search-hit')), true);
    await pa.keyboard.press('ArrowUp');
    assert.equal(await focusedId(pa), 'search-input');
    await pa.keyboard.press('ArrowDown');
    await pa.keyboard.press('Enter');
    await pa.locator('#search-overlay').waitFor({ state: 'hidden' });
    await eventually(async () => assert.match(await pa.locator('#chat-title').textContent(), /ben/));
  });

  it('passes axe-core without serious or critical violations on the main views', async (t) => {
    const views = [
      ['conversation', async () => {}],
      ['booth', async () => {
        await pa.click(`#booths li[data-booth="${boothId}"] .floor-row`);
        await pa.locator('#notepad-panel').waitFor({ state: 'visible' });
      }],
      ['Backstage', async () => {
        await pa.click('#backstageBtn');
        await pa.locator('#backstage').waitFor({ state: 'visible' });
      }],
      ['search', async () => {
        await pa.keyboard.press('Escape');
        await pa.keyboard.press('Control+k');
        await pa.keyboard.type('news');
        await pa.locator('#search-results .search-hit').first().waitFor();
      }],
      ['tour', async () => {
        await pa.keyboard.press('Escape');
        await pa.click('#backstageBtn');
        await pa.click('#bs-replay-tour');
        await pa.locator('#tour-overlay').waitFor({ state: 'visible' });
      }],
    ];
    const found = [];
    for (const [view, show] of views) {
      await show();
      for (const theme of ['dark', 'light']) {
        await setTheme(pa, theme);
        const v = await axeViolations(pa);
        t.diagnostic(`axe ${view} ${theme}: ${JSON.stringify(byImpact(v))} ${v.map((x) => `${x.id}(${x.impact})`).join(' ')}`);
        for (const g of grave(v)) found.push(`${view}/${theme}: ${g.id} (${g.impact}) at ${g.nodes.join(', ')}`);
      }
    }
    await pa.keyboard.press('Escape');
    await setTheme(pa, 'dark');
    assert.deepEqual(found, []);
  });

  it('passes axe-core on the onboarding screen', async (t) => {
    const node = await env.net.start('newbie', { authKey: false });
    const page = await openPage(env.browser, node, { tour: 'keep' });
    await page.locator('#onboard-overlay').waitFor({ state: 'visible' });
    await eventually(async () => assert.equal(await focusedId(page), 'onboard-key'));
    // The screen the user must answer: Escape leaves it up.
    await page.keyboard.press('Escape');
    assert.equal(await page.locator('#onboard-overlay').isVisible(), true);
    const found = [];
    for (const theme of ['dark', 'light']) {
      await setTheme(page, theme);
      const v = await axeViolations(page);
      t.diagnostic(`axe onboarding ${theme}: ${JSON.stringify(byImpact(v))} ${v.map((x) => `${x.id}(${x.impact})`).join(' ')}`);
      found.push(...grave(v).map((g) => `${theme}: ${g.id} at ${g.nodes.join(', ')}`));
    }
    assert.deepEqual(found, []);
    await page.context().close();
    assert.deepEqual(await node.stop(), { code: 0, signal: null });
  });

  it('keeps the pages free of script errors and failed calls', () => {
    assert.deepEqual(pa.errors, []);
    assert.deepEqual(pb.errors, []);
    // The dial of a host that is not there is the one failed call.
    assert.deepEqual(pa.httpErrors, ['500 /_/call/Connect']);
    assert.deepEqual(pb.httpErrors, []);
  });
});
