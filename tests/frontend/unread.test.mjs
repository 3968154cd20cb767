// Read marks: how many messages of a conversation are new after a reload,
// going by the mark of its newest message seen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { parseReadMark, readMarkOf, unseenAfterMark } from '../../frontend/dist/rules.js';

const msg = (uuid, direction, at) => ({ uuid, direction, at, text: uuid });
const LIST = [
  msg('a', 'in', '2027-01-04T10:00:00Z'),
  msg('b', 'out', '2027-01-04T10:01:00Z'),
  msg('c', 'in', '2027-01-04T10:02:00Z'),
  msg('d', 'in', '2027-01-04T10:03:00Z'),
];

test('unseenAfterMark counts the incoming messages after the mark', async (t) => {
  const cases = [
    ['no mark: every incoming message', null, 3],
    ['marked at the newest', { uuid: 'd', at: '2027-01-04T10:03:00Z' }, 0],
    ['marked at an outgoing one', { uuid: 'b', at: '2027-01-04T10:01:00Z' }, 2],
    ['marked at the oldest', { uuid: 'a', at: '' }, 2],
    // A mark older than the list's page: its time decides.
    ['marked message not held, by its time', { uuid: 'zz', at: '2027-01-04T10:02:30Z' }, 1],
    ['marked message not held, time in another zone', { uuid: 'zz', at: '2027-01-04T11:01:30+01:00' }, 2],
    ['marked after everything', { uuid: 'zz', at: '2027-01-05T00:00:00Z' }, 0],
    ['a mark whose time does not parse counts all', { uuid: 'zz', at: 'yesterday' }, 3],
  ];
  for (const [name, mark, want] of cases) {
    await t.test(name, () => assert.equal(unseenAfterMark(LIST, mark), want));
  }
  assert.equal(unseenAfterMark(null, null), 0);
  assert.equal(unseenAfterMark([null, 7, msg('x', 'in', '')], null), 1);
});

test('readMarkOf marks the newest message, not an info line', () => {
  assert.deepEqual(readMarkOf(LIST), { uuid: 'd', at: '2027-01-04T10:03:00Z' });
  assert.deepEqual(readMarkOf([...LIST, { direction: 'info', text: 'bob left', at: '2027-01-04T11:00:00Z' }]),
    { uuid: 'd', at: '2027-01-04T10:03:00Z' });
  // A twin's copy has no uuid: its time marks it.
  assert.deepEqual(readMarkOf([msg('', 'in', '2027-01-04T12:00:00Z')]), { uuid: '', at: '2027-01-04T12:00:00Z' });
  assert.equal(readMarkOf([]), null);
  assert.equal(readMarkOf(undefined), null);
});

test('parseReadMark takes what markRead saved and nothing else', async (t) => {
  const mark = { uuid: 'd', at: '2027-01-04T10:03:00Z' };
  assert.deepEqual(parseReadMark(JSON.stringify(mark)), mark);
  for (const bad of ['', 'null', '7', '"d"', '{}', '{"uuid":3}', 'not json', undefined]) {
    await t.test(`no mark from ${JSON.stringify(bad)}`, () => assert.equal(parseReadMark(bad), null));
  }
  // What a mark must be for unseenAfterMark, whatever the store held.
  assert.deepEqual(parseReadMark('{"uuid":"x","at":5,"extra":true}'), { uuid: 'x', at: '' });
});
