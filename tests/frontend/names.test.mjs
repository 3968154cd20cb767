import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  hitWhere, nameParts, nameText, notepadEditingText, notepadMetaText, shownName, slingErrorText,
} from '../../frontend/dist/format.js';
import { notificationText } from '../../frontend/dist/rules.js';

const FSI = '\u2068';
const PDI = '\u2069';

// Names that pass for others: each is shown so that it reads as what it is.
test('shownName writes out what would hide or disguise a name', async (t) => {
  const cases = [
    ['a plain name', 'bob', 'bob'],
    ['right-to-left override before a reversed name', '\u202Eecila', '[U+202E]ecila'],
    ['override inside a file name', 'holiday-photos\u202Egpj.exe', 'holiday-photos[U+202E]gpj.exe'],
    ['isolate controls, a pop among them', '\u2067bob\u2069\u2066', '[U+2067]bob[U+2069][U+2066]'],
    ['marks of direction', 'a\u200Eb\u200Fc\u061C', 'a[U+200E]b[U+200F]c[U+061C]'],
    ['zero-width space, joiners and the word joiner', 'b\u200Bo\u200Cb\u2060', 'b[U+200B]o[U+200C]b[U+2060]'],
    ['byte order mark and soft hyphen', '\uFEFFbo\u00ADb', '[U+FEFF]bo[U+00AD]b'],
    ['line breaks and other controls', 'bob\nalice\t\u0007', 'bob[U+000A]alice[U+0009][U+0007]'],
    ['line and paragraph separators', 'a\u2028b\u2029', 'a[U+2028]b[U+2029]'],
    ['Hangul fillers, which draw nothing', '\u3164\u115F', '[U+3164][U+115F]'],
    ['tag characters beyond the first plane', 'bob\u{E0062}', 'bob[U+E0062]'],
    ['Cyrillic o in a Latin name', 'b\u043Eb', 'b[U+043E]b'],
    ['Greek omicron in a Latin name', 'b\u03BFb', 'b[U+03BF]b'],
    ['a mostly Cyrillic name with one Latin letter', '\u0440\u0430\u0443\u0440\u0430l',
      '[U+0440][U+0430][U+0443][U+0440][U+0430]l'],
    ['a name wholly in Cyrillic stays', 'Борис', 'Борис'],
    ['a name wholly in Greek stays', 'Νίκος', 'Νίκος'],
    ['Hebrew and Arabic names stay', 'דנה سلمى', 'דנה سلمى'],
    ['accented Latin stays', 'José-Müller', 'José-Müller'],
    ['an emoji sequence keeps its joiners', 'dad \u{1F468}\u200D\u{1F469}\u200D\u{1F467}',
      'dad \u{1F468}\u200D\u{1F469}\u200D\u{1F467}'],
    ['a joiner between letters does not', 'bo\u200Db', 'bo[U+200D]b'],
    ['an emoji with its presentation selector stays', 'love \u2764\uFE0F', 'love \u2764\uFE0F'],
    ['missing', undefined, ''],
  ];
  for (const [name, input, want] of cases) {
    await t.test(name, () => assert.equal(shownName(input), want));
  }
});

test('nameParts tells the written-out characters apart', () => {
  assert.deepEqual(nameParts('\u202Eb\u043Eb'), [
    { text: '[U+202E]', odd: 'invisible' },
    { text: 'b', odd: '' },
    { text: '[U+043E]', odd: 'lookalike' },
    { text: 'b', odd: '' },
  ]);
  assert.deepEqual(nameParts(''), []);
});

// In a line of text a name must keep to its place: a right-to-left name
// would otherwise carry the words after it along.
test('nameText isolates every name but a plain ASCII one', async (t) => {
  const cases = [
    ['ASCII as it is', 'bob-2', 'bob-2'],
    ['right-to-left letters isolated', 'דנה', `${FSI}דנה${PDI}`],
    ['a written-out override is ASCII', '\u202Eecila', '[U+202E]ecila'],
    ['accented Latin isolated', 'José', `${FSI}José${PDI}`],
  ];
  for (const [name, input, want] of cases) {
    await t.test(name, () => assert.equal(nameText(input), want));
  }
});

// Every line that names someone goes through the same writing out.
test('the lines that name people show their names as such', async (t) => {
  const at = () => '12:00';
  const cases = [
    ['a search hit from a peer', hitWhere({ peer: '\u202Eecila', direction: 'in' }, [], at), 'from [U+202E]ecila · 12:00'],
    ['a search hit in a booth', hitWhere({ boothId: 'b1', peer: 'x' }, [{ id: 'b1', name: 'b\u043Eb club' }], at),
      'Booth · b[U+043E]b club · 12:00'],
    ['the notepad\'s last editor', notepadMetaText({ lastEditor: 'b\u200Bob', version: 2 }, at), 'v2 by b[U+200B]ob'],
    ['who is editing', notepadEditingText(['\u202Eecila', 'bob']), '[U+202E]ecila and bob are editing…'],
    ['a notification\'s sender', notificationText({ peer: '\u202Eecila', text: 'hi' }).title, '[U+202E]ecila'],
    ['a notification from a booth', notificationText({ peer: 'bob', boothId: 'b', text: 'hi' }, 'team\u202E').title,
      'bob in team[U+202E]'],
    ['a file that could not be slung', slingErrorText('photo\u202Egpj.exe', new Error('too big')),
      'photo[U+202E]gpj.exe: too big'],
  ];
  for (const [name, got, want] of cases) {
    await t.test(name, () => assert.equal(got, want));
  }
});
