// Searching as people type: punctuation, a half-typed word, a lone quote
// and an exact phrase, and a hit far back in a long history opened at its
// message with the mark on it.
import assert from 'node:assert/strict';
import { before, describe, it } from 'node:test';

import {
  callApp, eventually, missingPrerequisite, msgItem, openPeer, startConnectedPair, withTailnet,
} from './harness.mjs';

const missing = missingPrerequisite();
const TOTAL = 320;
// Written first, so that they are more than 300 messages back.
const OLD = [
  "don't forget the pumpernickel",
  'what? a c++ compiler in the fridge',
  'the forget-me-nots are out',
];
const filler = (i) => `filler line ${i}`;

// Types a query into the open search and waits for its answer: hits, or a
// line saying why there are none. Emptied first, the results are empty
// until this query's answer comes.
async function search(page, text) {
  await page.fill('#search-input', '');
  await page.locator('#search-results > *').first().waitFor({ state: 'detached' });
  await page.fill('#search-input', text);
  await page.locator('#search-results > *').first().waitFor();
  return page.locator('#search-results');
}

// The texts of a query's hits; a query without hits must say "no matches",
// never an error.
async function hitTexts(page, text) {
  const results = await search(page, text);
  const line = results.locator('.search-empty');
  if (await line.count()) assert.equal(await line.textContent(), 'no matches');
  return results.locator('.search-hit .snippet').allTextContents();
}

describe('search that forgives', { skip: missing || false }, () => {
  const env = withTailnet();
  let pa;
  let pb;

  before(async () => {
    [pa, pb] = await startConnectedPair(env);
    for (const text of OLD) await callApp(pa, 'SendMessage', 'bob', text);
    for (let i = OLD.length; i < TOTAL; i++) await callApp(pa, 'SendMessage', 'bob', filler(i));
    await eventually(async () => assert.equal((await callApp(pb, 'ListMessages', 'alice', 0)).length, TOTAL));
    await pb.reload();
    await openPeer(pb, 'alice');
    await msgItem(pb, filler(TOTAL - 1)).waitFor();
    await pb.click('#searchBtn');
  });

  it('takes ordinary text as words, the last one as a prefix', async (t) => {
    const cases = [
      ['the last word half typed', 'pumper', [OLD[0]]],
      ['an apostrophe', "don't", [OLD[0]]],
      ['a question mark', 'what?', [OLD[1]]],
      ['plus signs', 'c++ fridge', [OLD[1]]],
      ['a quote without its partner', '"pumpernickel', [OLD[0]]],
      ['a hyphen', 'forget-me', [OLD[2]]],
      ['operators are words', 'fridge OR pumpernickel', []],
    ];
    for (const [name, query, want] of cases) {
      await t.test(name, async () => {
        const got = await hitTexts(pb, query);
        assert.deepEqual(got.sort(), [...want].sort());
      });
    }
  });

  it('keeps an exact phrase between two quotes', async () => {
    assert.deepEqual(await hitTexts(pb, '"forget the pumpernickel"'), [OLD[0]]);
    assert.deepEqual(await hitTexts(pb, '"pumpernickel the"'), []);
    // Unquoted, the same words find both messages that hold them.
    assert.equal((await hitTexts(pb, 'the forget')).length, 2);
  });

  it('marks the whole word a prefix found', async () => {
    const results = await search(pb, 'pumper');
    assert.deepEqual(await results.locator('.search-hit mark').allTextContents(), ['pumpernickel']);
  });

  it('opens a hit 300 messages back at its message, marked as it comes into view', async () => {
    await search(pb, 'pumper');
    // At every change of the timeline, what the target is at that moment:
    // the first time it carries the mark, it must already be in view.
    await pb.evaluate((text) => {
      window.firstMark = null;
      const look = () => {
        const li = [...document.querySelectorAll('#messages li.msg')]
          .find((x) => x.querySelector('.body')?.textContent === text);
        if (window.firstMark || !li || !li.classList.contains('highlight')) return;
        const list = document.getElementById('messages').getBoundingClientRect();
        const r = li.getBoundingClientRect();
        window.firstMark = { inView: r.top >= list.top && r.bottom <= list.bottom };
      };
      new MutationObserver(look).observe(document.getElementById('messages'),
        { subtree: true, childList: true, attributes: true, attributeFilter: ['class'] });
    }, OLD[0]);
    await pb.locator('#search-results .search-hit').first().click();
    const first = await pb.waitForFunction(() => window.firstMark, null);
    assert.deepEqual(await first.jsonValue(), { inView: true });
    assert.match(await msgItem(pb, OLD[0]).getAttribute('class'), /\bhighlight\b/);
    assert.deepEqual(pb.errors, []);
  });
});
