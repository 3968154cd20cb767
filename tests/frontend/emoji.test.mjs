// The reaction picker's emoji and their search by name.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { EMOJI } from '../../frontend/dist/emoji.js';
import { findEmoji } from '../../frontend/dist/rules.js';

test('every emoji is one drawn character sequence with words to find it by', () => {
  assert.ok(EMOJI.length > 1000);
  const seen = new Set();
  for (const [emoji, words] of EMOJI) {
    assert.match(emoji, /^\p{Extended_Pictographic}\uFE0F?$/u, JSON.stringify(emoji));
    assert.match(words, /^[a-z0-9 +\-']+$/, emoji);
    assert.ok(!seen.has(emoji), `${emoji} twice`);
    seen.add(emoji);
  }
  // The quick six are among them.
  for (const quick of ['\u{1F44D}', '\u2764\uFE0F', '\u{1F602}', '\u{1F389}', '\u{1F525}', '\u{1F64F}']) assert.ok(seen.has(quick), quick);
});

test('findEmoji', async (t) => {
  const list = [['👍', 'thumbs up sign like'], ['🍕', 'slice of pizza'], ['😀', 'grinning face'], ['🤦', 'face palm']];
  const cases = [
    ['empty finds all, in order', '', ['👍', '🍕', '😀', '🤦']],
    ['a word start', 'piz', ['🍕']],
    ['inside a word is not a match', 'izza', []],
    ['every word must match', 'thu up', ['👍']],
    ['in any order, any case', 'Face GRIN', ['😀']],
    ['a word shared by two', 'face', ['😀', '🤦']],
    ['the emoji itself', '🍕', ['🍕']],
    ['nothing', 'zebra', []],
  ];
  for (const [name, query, want] of cases) {
    await t.test(name, () => assert.deepEqual(findEmoji(list, query).map(([e]) => e), want));
  }
  assert.equal(findEmoji(EMOJI, 'pizza').length, 1);
});
