// The conversation's reading aids: day labels, groups of one sender's
// messages, the history cursor and older pages, the "new messages" divider,
// unread titles, and when a message is announced.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dayAndTime, dayKey, dayLabel, fullTime, unreadTitle } from '../../frontend/dist/format.js';
import {
  dividerBefore, groupsWith, notificationText, oldestStoredId, prependOlder, senderKey, shouldAlert,
} from '../../frontend/dist/rules.js';

// Wednesday 18 December 2024, 10:00 in Berlin (UTC+1).
const NOW = Date.parse('2024-12-18T09:00:00Z');
const TZ = 'Europe/Berlin';

test('dayLabel', async (t) => {
  const cases = [
    ['earlier today', '2024-12-18T00:30:00+01:00', 'Today'],
    ['later today', '2024-12-18T23:59:59+01:00', 'Today'],
    ['just before midnight is yesterday', '2024-12-17T22:59:59Z', 'Yesterday'],
    ['the day is the local one, not the UTC one', '2024-12-17T23:30:00Z', 'Today'],
    ['two days ago', '2024-12-16T12:00:00Z', 'Mon 16 Dec'],
    ['earlier this year', '2024-01-01T12:00:00Z', 'Mon 1 Jan'],
    ['last year shows the year', '2023-12-29T12:00:00Z', 'Fri 29 Dec 2023'],
    ['next year shows the year', '2025-01-02T12:00:00Z', 'Thu 2 Jan 2025'],
    ['a leap day', '2024-02-29T12:00:00Z', 'Thu 29 Feb'],
    ['fractions and offsets', '2024-12-17T08:00:00.123456789-05:00', 'Yesterday'],
    ['not a time', 'yesterday', ''],
    ['missing', undefined, ''],
  ];
  for (const [name, at, want] of cases) {
    await t.test(name, () => assert.equal(dayLabel(at, NOW, TZ), want));
  }
});

test('dayLabel around a change to summer time', () => {
  // Berlin skips 02:00-03:00 on 31 March 2024: the day is 23 hours long.
  const now = Date.parse('2024-04-01T10:00:00Z');
  assert.equal(dayLabel('2024-03-30T23:30:00Z', now, TZ), 'Yesterday'); // 00:30 on the 31st
  assert.equal(dayLabel('2024-03-30T22:30:00Z', now, TZ), 'Sat 30 Mar');
});

test('dayKey tells local days apart', () => {
  assert.equal(dayKey('2024-12-17T23:30:00Z', TZ), '2024-12-18');
  assert.equal(dayKey('2024-12-17T22:30:00Z', TZ), '2024-12-17');
  assert.equal(dayKey('nonsense', TZ), '');
});

test('fullTime and dayAndTime name the day and the time', () => {
  const full = fullTime('2024-12-16T12:34:56Z', 'en-GB', TZ);
  assert.match(full, /Monday/);
  assert.match(full, /16 December 2024/);
  assert.match(full, /13:34:56/);
  assert.equal(fullTime('no', 'en-GB', TZ), '');
  assert.match(dayAndTime('2024-12-16T12:34:56Z', NOW, TZ), /^Mon 16 Dec \d\d:\d\d/);
  assert.equal(dayAndTime('', NOW, TZ), '');
});

test('groupsWith', async (t) => {
  const bob = (at) => ({ sender: 'peer:bob', at });
  const cases = [
    ['same sender a minute later', bob('2024-12-18T09:00:00Z'), bob('2024-12-18T09:01:00Z'), true],
    ['exactly five minutes later', bob('2024-12-18T09:00:00Z'), bob('2024-12-18T09:05:00Z'), true],
    ['a moment over five minutes', bob('2024-12-18T09:00:00Z'), bob('2024-12-18T09:05:00.001Z'), false],
    ['another sender', bob('2024-12-18T09:00:00Z'), { sender: 'me', at: '2024-12-18T09:00:10Z' }, false],
    ['an earlier time starts a new group', bob('2024-12-18T09:05:00Z'), bob('2024-12-18T09:04:00Z'), false],
    ['across local midnight', bob('2024-12-17T22:58:00Z'), bob('2024-12-17T23:01:00Z'), false],
    ['info lines never group', { sender: '', at: '2024-12-18T09:00:00Z' }, { sender: '', at: '2024-12-18T09:00:01Z' }, false],
    ['a time that does not parse', bob('soon'), bob('2024-12-18T09:00:00Z'), false],
    ['nothing before', null, bob('2024-12-18T09:00:00Z'), false],
  ];
  for (const [name, prev, cur, want] of cases) {
    await t.test(name, () => assert.equal(groupsWith(prev, cur, TZ), want));
  }
});

test('senderKey keeps booth authors and the own messages apart', () => {
  assert.equal(senderKey({ direction: 'out', peer: 'bob' }), 'me');
  assert.equal(senderKey({ direction: 'in', peer: 'bob' }), 'peer:bob');
  // A peer named "me" is not the user.
  assert.notEqual(senderKey({ direction: 'in', peer: 'me' }), senderKey({ direction: 'out', peer: 'x' }));
  assert.equal(senderKey({ direction: 'info', peer: 'bob' }), '');
});

test('oldestStoredId skips the records of events, which have no store id', () => {
  assert.equal(oldestStoredId([{ id: 0 }, { id: 41 }, { id: 40 }, { id: 57 }, {}]), 40);
  assert.equal(oldestStoredId([{ id: 0 }, { uuid: 'x' }]), 0);
  assert.equal(oldestStoredId([]), 0);
  assert.equal(oldestStoredId(undefined), 0);
});

test('prependOlder puts the older page first and leaves out what is held', () => {
  const held = [{ id: 10, uuid: 'u10' }, { id: 11 }, { id: 0, uuid: 'live' }];
  const page = [{ id: 7, uuid: 'u7' }, { id: 8 }, { id: 9, uuid: 'live' }, { id: 11 }, null];
  assert.deepEqual(prependOlder(held, page).map((m) => m.id), [7, 8, 10, 11, 0]);
  assert.deepEqual(prependOlder(held, []), held);
  assert.deepEqual(prependOlder(held, { not: 'a list' }), held);
});

test('dividerBefore marks the oldest unseen incoming message', async (t) => {
  const dirs = ['in', 'out', 'in', 'in', 'out', 'in'];
  const cases = [
    ['one unseen', 1, 5],
    ['three unseen skip own messages', 3, 2],
    ['all of them', 4, 0],
    ['more than drawn', 9, -1],
    ['none', 0, -1],
  ];
  for (const [name, unseen, want] of cases) {
    await t.test(name, () => assert.equal(dividerBefore(dirs, unseen), want));
  }
});

test('shouldAlert: only what the user cannot see arrive', async (t) => {
  const cases = [
    ['another conversation open', { incoming: true, hidden: false, shown: false }, true],
    ['page hidden, conversation open', { incoming: true, hidden: true, shown: true }, true],
    ['looking at it', { incoming: true, hidden: false, shown: true }, false],
    ['own message elsewhere', { incoming: false, hidden: true, shown: false }, false],
  ];
  for (const [name, arg, want] of cases) {
    await t.test(name, () => assert.equal(shouldAlert(arg), want));
  }
});

test('notificationText names the sender and starts the text', () => {
  assert.deepEqual(notificationText({ peer: 'bob', text: 'hi\n\nthere  you' }), { title: 'bob', body: 'hi there you' });
  assert.deepEqual(notificationText({ peer: 'bob', boothId: 'b1', text: 'x' }, 'Movie night'),
    { title: 'bob in Movie night', body: 'x' });
  const long = notificationText({ peer: 'bob', text: '😀'.repeat(150) }).body;
  assert.equal([...long].length, 100);
  assert.ok(long.endsWith('😀…'));
});

test('unreadTitle', () => {
  assert.equal(unreadTitle(0), 'Tandemoor');
  assert.equal(unreadTitle(3), '(3) Tandemoor');
});
