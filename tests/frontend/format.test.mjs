import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  formatBytes, shortTime, parseTimestamp, countChars, cutChars, collapseSpace, textPreview,
  replyChipText, notepadMetaText, notepadEditingText, TEXT_PREVIEW_LIMIT,
} from '../../frontend/dist/format.js';

test('formatBytes', async (t) => {
  const cases = [
    [0, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10000, '9.8 KB'],
    [1024 ** 2 - 1, '1024.0 KB'],
    [1024 ** 2, '1.0 MB'],
    [5.25 * 1024 ** 2, '5.3 MB'],
    [1024 ** 3, '1.00 GB'],
    [3.456 * 1024 ** 3, '3.46 GB'],
    [2 * 1024 ** 4, '2048.00 GB'],
    [undefined, '0 B'],
  ];
  for (const [n, want] of cases) {
    await t.test(`${n}`, () => assert.equal(formatBytes(n), want));
  }
});

test('parseTimestamp', async (t) => {
  const cases = [
    ['UTC', '2024-05-01T13:07:00Z', { sec: 1714568820, nsec: 0 }],
    ['fraction padded to nanoseconds', '2024-05-01T13:07:00.5Z', { sec: 1714568820, nsec: 500000000 }],
    ['nine fraction digits', '2024-05-01T13:07:00.000000001Z', { sec: 1714568820, nsec: 1 }],
    ['positive offset', '2024-05-01T15:07:00+02:00', { sec: 1714568820, nsec: 0 }],
    ['negative offset', '2024-05-01T08:37:00-04:30', { sec: 1714568820, nsec: 0 }],
    ['zero time', '0001-01-01T00:00:00Z', { sec: -62135596800, nsec: 0 }],
    ['leap day', '2024-02-29T00:00:00Z', { sec: 1709164800, nsec: 0 }],
    ['no day 30 in February', '2024-02-30T00:00:00Z', null],
    ['no leap day in 2023', '2023-02-29T00:00:00Z', null],
    ['hour 24', '2024-05-01T24:00:00Z', null],
    ['second 60', '2024-05-01T13:07:60Z', null],
    ['no zone', '2024-05-01T13:07:00', null],
    ['ten fraction digits', '2024-05-01T13:07:00.0000000001Z', null],
    ['date only', '2024-05-01', null],
    ['empty', '', null],
    ['not text', 42, null],
  ];
  for (const [name, text, want] of cases) {
    await t.test(name, () => assert.deepEqual(parseTimestamp(text), want));
  }
});

test('shortTime', async (t) => {
  const cases = [
    ['UTC in a 24-hour locale', '2024-05-01T13:07:00Z', 'en-GB', 'UTC', /^13:07$/],
    ['fraction does not round up', '2024-05-01T13:07:59.999999999Z', 'en-GB', 'UTC', /^13:07$/],
    ['offset is converted', '2024-05-01T13:07:00+02:00', 'en-GB', 'UTC', /^11:07$/],
    ['shown in the given zone', '2024-05-01T13:07:00Z', 'en-GB', 'Asia/Tokyo', /^22:07$/],
    ['12-hour locale keeps two digits', '2024-05-01T13:07:00Z', 'en-US', 'UTC', /^01:07\sPM$/u],
    ['unparsable text', 'yesterday', 'en-GB', 'UTC', /^$/],
    ['empty text', '', 'en-GB', 'UTC', /^$/],
  ];
  for (const [name, text, locale, zone, want] of cases) {
    await t.test(name, () => assert.match(shortTime(text, locale, zone), want));
  }
});

test('countChars and cutChars count code points', async (t) => {
  const cases = [
    ['ascii', 'hello', 3, 5, 'hel'],
    ['emoji are one character each', '😀😀😀', 2, 3, '😀😀'],
    ['cut longer than text', 'ab', 10, 2, 'ab'],
    ['cut to nothing', 'ab', 0, 2, ''],
    ['mixed', 'a😀b', 2, 3, 'a😀'],
  ];
  for (const [name, s, n, count, cut] of cases) {
    await t.test(name, () => {
      assert.equal(countChars(s), count);
      assert.equal(cutChars(s, n), cut);
    });
  }
});

test('collapseSpace makes each run of white space one blank', () => {
  assert.equal(collapseSpace('a \n\t b\n\nc '), 'a b c ');
});

test('textPreview', async (t) => {
  await t.test('short text is shown whole', () => {
    assert.deepEqual(textPreview('hello'), { shown: 'hello', note: '' });
  });
  await t.test('text at the limit is shown whole', () => {
    const text = 'x'.repeat(TEXT_PREVIEW_LIMIT);
    assert.deepEqual(textPreview(text), { shown: text, note: '' });
  });
  await t.test('10000 characters are cut to 8192 with a note', () => {
    const text = 'y'.repeat(10000);
    const got = textPreview(text);
    assert.equal(got.shown.length, 8192);
    assert.equal(got.note, '(truncated; 9.8 KB total - click "open" for full file)');
  });
  await t.test('a cut never splits a character', () => {
    const got = textPreview('😀'.repeat(TEXT_PREVIEW_LIMIT + 1));
    assert.equal(countChars(got.shown), TEXT_PREVIEW_LIMIT);
    assert.equal(got.shown.length, 2 * TEXT_PREVIEW_LIMIT);
    assert.equal(got.note, '(truncated; 8.0 KB total - click "open" for full file)');
  });
});

test('replyChipText', async (t) => {
  const cases = [
    ['parent not loaded', null, '↳ (message)'],
    ['white space collapsed', { text: 'a\n\n  b\tc' }, '↳ a b c'],
    ['cut to 80 characters', { text: 'z'.repeat(100) }, `↳ ${'z'.repeat(80)}`],
  ];
  for (const [name, parent, want] of cases) {
    await t.test(name, () => assert.equal(replyChipText(parent), want));
  }
});

test('notepadEditingText', async (t) => {
  const cases = [
    ['nobody', [], ''],
    ['one', ['carol'], 'carol is editing…'],
    ['two', ['carol', 'dave'], 'carol and dave are editing…'],
    ['three', ['carol', 'dave', 'erin'], 'carol, dave and erin are editing…'],
  ];
  for (const [name, names, want] of cases) {
    await t.test(name, () => assert.equal(notepadEditingText(names), want));
  }
});

test('notepadMetaText', async (t) => {
  const at = () => '12:34';
  const cases = [
    ['no notepad', null, '(empty)'],
    ['never edited', { text: '', version: 0, lastEditor: '' }, '(empty)'],
    ['edited with a time', { version: 3, lastEditor: 'amy', lastModified: '2024-05-01T13:07:00Z' }, 'v3 by amy - 12:34'],
    ['edited without a time', { version: 7, lastEditor: 'bob' }, 'v7 by bob'],
  ];
  for (const [name, np, want] of cases) {
    await t.test(name, () => assert.equal(notepadMetaText(np, at), want));
  }
});
