import { test } from 'node:test';
import assert from 'node:assert/strict';
import { snippetSegments, hitWhere, hitSnippetText, hitSegments } from '../../frontend/dist/format.js';

const plain = (text) => ({ text, mark: false });
const marked = (text) => ({ text, mark: true });

test('snippetSegments', async (t) => {
  const cases = [
    ['one match', 'a <mark>b</mark> c', [plain('a '), marked('b'), plain(' c')]],
    ['whole snippet marked', '<mark>x</mark>', [marked('x')]],
    ['two matches', '<mark>a</mark> and <mark>b</mark>', [marked('a'), plain(' and '), marked('b')]],
    ['message markup stays text', '&lt;b&gt;bold&lt;/b&gt; <mark>hit</mark>', [plain('<b>bold</b> '), marked('hit')]],
    ['markup inside a match stays text', '<mark>&lt;img src=x&gt;</mark>', [marked('<img src=x>')]],
    ['a mark someone wrote is text, not a highlight', '&lt;mark&gt;fake&lt;/mark&gt; <mark>real</mark>',
      [plain('<mark>fake</mark> '), marked('real')]],
    ['escaped entities come back as written', 'fish &amp;amp; chips &amp; &lt;3 <mark>x</mark>',
      [plain('fish &amp; chips & <3 '), marked('x')]],
    ['no matches', 'no marks here', [plain('no marks here')]],
    ['unclosed marker is text', '<mark>open', [plain('<mark>open')]],
    ['empty match dropped', 'a<mark></mark>b', [plain('a'), plain('b')]],
    ['empty snippet', '', []],
  ];
  for (const [name, snippet, want] of cases) {
    await t.test(name, () => assert.deepEqual(snippetSegments(snippet), want));
  }
});

test('hitWhere', async (t) => {
  const booths = [{ id: 'b-1111', name: 'Movie night' }];
  const at = () => '12:00';
  const cases = [
    ['known booth', { boothId: 'b-1111', peer: 'amy', direction: 'in' }, 'Booth · Movie night · 12:00'],
    ['unknown booth shows 8 characters of its id',
      { boothId: '0123456789abcdef', peer: 'amy', direction: 'in' }, 'Booth · 01234567 · 12:00'],
    ['outgoing direct', { peer: 'bob', direction: 'out' }, 'to bob · 12:00'],
    ['incoming direct', { peer: 'bob', direction: 'in' }, 'from bob · 12:00'],
  ];
  for (const [name, hit, want] of cases) {
    await t.test(name, () => assert.equal(hitWhere(hit, booths, at), want));
  }
});

test('hitSnippetText falls back to the start of the text', () => {
  assert.equal(hitSnippetText({ snippet: 'x <mark>y</mark>', text: 'whole' }), 'x <mark>y</mark>');
  assert.equal(hitSnippetText({ snippet: '', text: 'q'.repeat(200) }), 'q'.repeat(120));
});

// The store's excerpt is the only text with highlight markers in it.
test('hitSegments', async (t) => {
  const cases = [
    ['snippet: its marks highlight', { snippet: 'x <mark>y</mark>', text: 'x y' }, [plain('x '), marked('y')]],
    ['no snippet: the text is plain, markers and all',
      { snippet: '', text: 'see <mark>this</mark> & <b>that</b>' }, [plain('see <mark>this</mark> & <b>that</b>')]],
    ['no snippet: the text cut to 120 characters', { snippet: '', text: '<mark>' + 'q'.repeat(200) }, [plain('<mark>' + 'q'.repeat(114))]],
    ['no snippet and no text', { snippet: '', text: '' }, []],
  ];
  for (const [name, hit, want] of cases) {
    await t.test(name, () => assert.deepEqual(hitSegments(hit), want));
  }
});
