import { test } from 'node:test';
import assert from 'node:assert/strict';
import { peerDotClass, peerMetaText, chatStateLine, parseMembers, inviteKeyError } from '../../frontend/dist/format.js';
import {
  chooseAutoPeer, applyReaction, findMessage, sortTimeline, evaluatePresence, needsSeek, IDLE_AFTER_MS, AWAY_AFTER_MS,
  mergeLoadedMessages, showtimePosition, editorsNow,
} from '../../frontend/dist/rules.js';

const peer = (name, tailnetOnline, connected) => ({ name, tailnetOnline, connected });

test('chooseAutoPeer', async (t) => {
  const cases = [
    ['no peers', [], null],
    ['first connected wins', [peer('a', false, false), peer('b', true, false), peer('c', true, true), peer('d', true, true)], 'c'],
    ['else first online', [peer('a', false, false), peer('b', true, false), peer('c', true, false)], 'b'],
    ['else first listed', [peer('a', false, false), peer('b', false, false)], 'a'],
  ];
  for (const [name, peers, want] of cases) {
    await t.test(name, () => assert.equal(chooseAutoPeer(peers), want));
  }
});

test('peer row and conversation state', async (t) => {
  // presence, dot class, Floor meta, conversation state line
  const cases = [
    ['connected and away', peer('p', true, true), 'away', 'away', 'live', 'live'],
    ['connected and idle', peer('p', true, true), 'idle', 'idle', 'live', 'live'],
    ['connected and active', peer('p', true, true), 'active', 'connected', 'live', 'live'],
    ['connected, no presence yet', peer('p', true, true), undefined, 'connected', 'live', 'live'],
    ['online only: presence ignored', peer('p', true, false), 'away', 'online', 'online', 'online - not yet connected'],
    ['offline: presence ignored', peer('p', false, false), 'idle', 'offline', '', 'offline'],
  ];
  for (const [name, p, presence, dot, meta, line] of cases) {
    await t.test(name, () => {
      assert.equal(peerDotClass(p, presence), dot);
      assert.equal(peerMetaText(p), meta);
      assert.equal(chatStateLine(p), line);
    });
  }
  await t.test('a peer missing from the list reads offline', () => assert.equal(chatStateLine(null), 'offline'));
});

test('applyReaction', async (t) => {
  const cases = [
    ['first reaction starts the map', undefined, ['👍', 'bob', 'add'], [['👍', ['bob']]]],
    ['a reactor is added at the end', { '👍': ['amy'] }, ['👍', 'bob', 'add'], [['👍', ['amy', 'bob']]]],
    ['no reactor twice', { '👍': ['bob'] }, ['👍', 'bob', 'add'], [['👍', ['bob']]]],
    ['any action but remove adds', {}, ['🔥', 'bob', 'toggle'], [['🔥', ['bob']]]],
    ['remove one reactor', { '👍': ['bob', 'amy'] }, ['👍', 'bob', 'remove'], [['👍', ['amy']]]],
    ['last reactor gone drops the emoji', { '👍': ['bob'], '❤️': ['amy'] }, ['👍', 'bob', 'remove'], [['❤️', ['amy']]]],
    ['removing an absent reaction changes nothing', { '👍': ['amy'] }, ['🎉', 'bob', 'remove'], [['👍', ['amy']]]],
    ['new emoji goes last', { '👍': ['a'], '❤️': ['b'] }, ['😂', 'c', 'add'], [['👍', ['a']], ['❤️', ['b']], ['😂', ['c']]]],
  ];
  for (const [name, before, [emoji, who, action], want] of cases) {
    await t.test(name, () => {
      const snapshot = JSON.stringify(before);
      assert.deepEqual(Object.entries(applyReaction(before, emoji, who, action)), want);
      assert.equal(JSON.stringify(before), snapshot, 'the old map is not changed');
    });
  }
  await t.test('an emoji named like an object property is a plain key', () => {
    const got = applyReaction({}, '__proto__', 'bob', 'add');
    assert.deepEqual(Object.keys(got), ['__proto__']);
    assert.deepEqual(got['__proto__'], ['bob']);
    assert.equal(Object.getPrototypeOf(got), null);
    assert.equal({}.bob, undefined);
  });
});

test('findMessage', async (t) => {
  const st = {
    msgsByPeer: new Map([
      ['bob', [{ uuid: 'u1', text: 'bob-1' }]],
      ['amy', [{ uuid: 'u2', text: 'amy-2' }, { uuid: 'u1', text: 'amy-1' }]],
    ]),
    msgsByBooth: new Map([['b1', [{ uuid: 'u3', text: 'booth-3' }]]]),
  };
  const cases = [
    ['direct: first match across peers', 'u1', '', { text: 'bob-1', peer: 'bob' }],
    ['direct: other peer', 'u2', '', { text: 'amy-2', peer: 'amy' }],
    ['booth message', 'u3', 'b1', { text: 'booth-3', boothId: 'b1' }],
    ['booth id limits the search to that booth', 'u1', 'b1', null],
    ['unknown booth', 'u3', 'b9', null],
    ['direct search ignores booths', 'u3', '', null],
    ['no uuid', '', '', null],
  ];
  for (const [name, uuid, boothId, want] of cases) {
    await t.test(name, () => {
      const got = findMessage(st, uuid, boothId);
      if (want === null) return assert.equal(got, null);
      assert.equal(got.rec.text, want.text);
      assert.equal(got.peer, want.peer);
      assert.equal(got.boothId, want.boothId);
    });
  }
});

test('sortTimeline', async (t) => {
  const msg = (id, time) => ({ kind: 'msg', time, rec: { id } });
  const sling = (id, time) => ({ kind: 'sling', time, rec: { id } });
  const ids = (items) => sortTimeline(items).map((i) => i.rec.id);
  const cases = [
    ['earliest first', [msg('b', '2024-01-01T10:00:02Z'), msg('a', '2024-01-01T10:00:01Z')], ['a', 'b']],
    ['messages before slings at the same instant',
      [msg('m2', '2024-01-01T10:00:02Z'), sling('s1', '2024-01-01T10:00:01Z'), msg('m1', '2024-01-01T10:00:01Z')],
      ['m1', 's1', 'm2']],
    ['instants, not text: zones', [msg('z', '2024-01-01T09:00:00Z'), msg('plus2', '2024-01-01T10:00:00+02:00')], ['plus2', 'z']],
    ['instants, not text: fractions', [msg('frac', '2024-01-01T10:00:00.1Z'), msg('whole', '2024-01-01T10:00:00Z')], ['whole', 'frac']],
    ['nanoseconds count', [msg('n2', '2024-01-01T10:00:00.000000002Z'), msg('n1', '2024-01-01T10:00:00.000000001Z')], ['n1', 'n2']],
    ['equal items keep list order', [msg('x', '2024-01-01T10:00:00Z'), msg('y', '2024-01-01T10:00:00.0Z'), msg('w', '2024-01-01T10:00:00Z')], ['x', 'y', 'w']],
    ['items without a time go last in list order',
      [sling('s0', ''), msg('m', '2024-01-01T10:00:00Z'), sling('s1', 'junk'), sling('s2', '2023-01-01T00:00:00Z')],
      ['s2', 'm', 's0', 's1']],
  ];
  for (const [name, items, want] of cases) {
    await t.test(name, () => assert.deepEqual(ids(items), want));
  }
});

test('evaluatePresence', async (t) => {
  const now = 10_000_000;
  const cases = [
    ['hidden page is away at once', true, now, 'away'],
    ['recent activity', false, now - 1000, 'active'],
    ['exactly 5 minutes is still active', false, now - IDLE_AFTER_MS, 'active'],
    ['over 5 minutes is idle', false, now - IDLE_AFTER_MS - 1, 'idle'],
    ['exactly 15 minutes is still idle', false, now - AWAY_AFTER_MS, 'idle'],
    ['over 15 minutes is away', false, now - AWAY_AFTER_MS - 1, 'away'],
  ];
  for (const [name, hidden, last, want] of cases) {
    await t.test(name, () => assert.equal(evaluatePresence(hidden, last, now), want));
  }
});

test('needsSeek', async (t) => {
  const cases = [
    ['0.8 s off is left alone', 10, 9.2, false],
    ['1.5 s off seeks', 10, 8.5, true],
    ['ahead of the leader seeks too', 10, 11.5, true],
    ['exactly the threshold is left alone', 1, 0, false],
    ['position not a number', '10', 0, false],
    ['position NaN', NaN, 0, false],
    ['player without a time counts as 0', 5, NaN, true],
  ];
  for (const [name, position, current, want] of cases) {
    await t.test(name, () => assert.equal(needsSeek(position, current), want));
  }
});

test('parseMembers', async (t) => {
  const cases = [
    ['trimmed, empties dropped', ' amy, bob ,,carl , ', ['amy', 'bob', 'carl']],
    ['empty answer', '', []],
    ['one name', 'amy', ['amy']],
  ];
  for (const [name, answer, want] of cases) {
    await t.test(name, () => assert.deepEqual(parseMembers(answer), want));
  }
});

test('inviteKeyError', async (t) => {
  const refusal = 'Invite keys start with "hskey-". Double-check what you pasted.';
  const cases = [
    ['auth key', 'hskey-auth-abc123', ''],
    ['any key of the family', 'hskey-other', ''],
    ['other family', 'tskey-auth-abc', refusal],
    ['letter case counts', 'HSKEY-auth-abc', refusal],
    ['prefix without hyphen', 'hskeyauth', refusal],
    ['empty', '', refusal],
  ];
  for (const [name, key, want] of cases) {
    await t.test(name, () => assert.equal(inviteKeyError(key), want));
  }
});

// A conversation's first load answers what the store held when it was asked;
// events draw into the page's list meanwhile.
test('mergeLoadedMessages', async (t) => {
  const m = (uuid, text) => ({ uuid, text });
  const cases = [
    ['a message that arrived during the load stays',
      [m('u1', 'old'), m('u2', 'older reply')], [m('u3', 'new')], 0, ['u1:old', 'u2:older reply', 'u3:new']],
    ['one the answer also holds is not doubled; the drawn copy wins',
      [m('u1', 'a'), m('u3', 'new (stored)')], [m('u3', 'new (edited meanwhile)')], 0, ['u1:a', 'u3:new (edited meanwhile)']],
    ['collected before the load: the answer holds it, in its place',
      [m('u1', 'a'), m('u2', 'b (stored)'), m('u3', 'c')], [m('u2', 'b (event)')], 1, ['u1:a', 'u2:b (event)', 'u3:c']],
    ['info lines and uuid-less records drawn during the load stay',
      [m('u1', 'a')], [m('', 'line before'), m('', 'line during')], 1, ['u1:a', ':line during']],
    ['a failed load keeps what events drew during it',
      null, [m('u9', 'x'), m('', 'y')], 0, ['u9:x', ':y']],
    ['a uuid drawn twice is kept once',
      [], [m('u5', 'first'), m('u5', 'again')], 0, ['u5:again']],
    ['nothing collected', [m('u1', 'a')], [], 0, ['u1:a']],
  ];
  for (const [name, loaded, collected, since, want] of cases) {
    await t.test(name, () => {
      const got = mergeLoadedMessages(loaded, collected, since);
      assert.deepEqual(got.map((r) => `${r.uuid}:${r.text}`), want);
    });
  }
});

test('showtimePosition', async (t) => {
  const at = 1_000_000;
  const cases = [
    ['playing: moved on since the state came', { position: 12, playing: true, receivedAt: at }, at + 1500, 13.5],
    ['paused: where it stopped', { position: 12, playing: false, receivedAt: at }, at + 5000, 12],
    ['just arrived', { position: 3, playing: true, receivedAt: at }, at, 3],
    ['a clock that went back does not rewind', { position: 3, playing: true, receivedAt: at }, at - 800, 3],
    ['no arrival time known', { position: 7, playing: true }, at, 7],
    ['no position', { position: undefined, playing: true, receivedAt: at }, at + 1000, undefined],
  ];
  for (const [name, st, now, want] of cases) {
    await t.test(name, () => assert.equal(showtimePosition(st, now), want));
  }
});

test('editorsNow', async (t) => {
  const seen = new Map([['carol', 1000], ['dave', 4000], ['', 4500]]);
  const cases = [
    ['both recent, oldest first', 5000, ['carol', 'dave']],
    ['one gone quiet', 6000, ['dave']],
    ['exactly the window is quiet', 9000, []],
    ['long after', 60000, []],
  ];
  for (const [name, now, want] of cases) {
    await t.test(name, () => assert.deepEqual(editorsNow(seen, now, 5000), want));
  }
  await t.test('nothing seen', () => assert.deepEqual(editorsNow(undefined, 0, 5000), []));
});
