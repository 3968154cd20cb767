// The delivery mark of an outgoing message, and the refusal of a message
// no frame can carry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MESSAGE_MAX_CHARS, messageTooLong } from '../../frontend/dist/format.js';
import { deliveryShown, tailnetKnows } from '../../frontend/dist/rules.js';

const PEERS = [
  { name: 'bob', ips: ['100.64.0.2'], tailnetOnline: true, connected: true },
  { name: 'carol', ips: ['100.64.0.3'], tailnetOnline: false, connected: false },
  // Known from the store only: the tailnet no longer lists her.
  { name: 'dora', ips: null, tailnetOnline: false, connected: false },
];

test('tailnetKnows', () => {
  assert.equal(tailnetKnows(PEERS, 'bob'), true);
  assert.equal(tailnetKnows(PEERS, 'carol'), true, 'away is not unknown');
  assert.equal(tailnetKnows(PEERS, 'dora'), false);
  assert.equal(tailnetKnows(PEERS, 'zed'), false);
  assert.equal(tailnetKnows([{ name: 'eve', ips: null, connected: true }], 'eve'), true);
  assert.equal(tailnetKnows(null, 'zed'), true, 'before the first list nobody is judged');
  // The tailnet did not answer: the list holds stored peers only.
  assert.equal(tailnetKnows([{ name: 'dora', ips: null }, { name: 'carol', ips: null }], 'dora'), true);
});

test('deliveryShown', async (t) => {
  const booth = (delivery, deliveredTo, members) => [
    { boothId: 'b1', delivery, deliveredTo, peer: 'alice' },
    { members: ['alice', ...members], peers: PEERS, self: 'alice' },
  ];
  const cases = [
    ['queued to a friend who is away', [{ peer: 'carol', delivery: 'queued' }, { peers: PEERS }],
      { state: 'queued', symbol: '🕓', label: 'waiting to be sent' }],
    ['sent', [{ peer: 'bob', delivery: 'sent' }, { peers: PEERS }], { state: 'sent', symbol: '✓', label: 'sent' }],
    ['queued to someone the tailnet does not know', [{ peer: 'zed', delivery: 'queued' }, { peers: PEERS }],
      { state: 'unreachable', symbol: '⚠', label: 'zed is not on your tailnet' }],
    ['a booth post waiting for a member who is away', booth('queued', ['bob'], ['bob', 'carol']),
      { state: 'queued', symbol: '🕓', label: 'waiting to be sent; has it: bob' }],
    ['a booth post waiting for one away and one unknown', booth('queued', [], ['carol', 'dora']),
      { state: 'queued', symbol: '🕓', label: 'waiting to be sent; not on your tailnet: dora' }],
    ['a booth post that waits for unknown members only', booth('queued', ['bob'], ['bob', 'dora', 'zed']),
      { state: 'unreachable', symbol: '✓✓', label: 'delivered to everyone on your tailnet; not on your tailnet: dora, zed' }],
    ['a booth post no member can have', booth('queued', [], ['zed']),
      { state: 'unreachable', symbol: '⚠', label: 'no member is on your tailnet: zed' }],
    ['delivered stays delivered', booth('delivered', ['bob'], ['bob']),
      { state: 'delivered', symbol: '✓✓', label: 'delivered; has it: bob' }],
    ['before the peers are listed nothing is unknown', [{ peer: 'zed', delivery: 'queued' }, { peers: null }],
      { state: 'queued', symbol: '🕓', label: 'waiting to be sent' }],
  ];
  for (const [name, [rec, ctx], want] of cases) {
    await t.test(name, () => assert.deepEqual(deliveryShown(rec, ctx), want));
  }
});

test('messageTooLong counts characters, not UTF-16 units', () => {
  const refusal = `message too long (at most ${MESSAGE_MAX_CHARS} characters)`;
  assert.equal(messageTooLong('a'.repeat(MESSAGE_MAX_CHARS)), '');
  assert.equal(messageTooLong('a'.repeat(MESSAGE_MAX_CHARS + 1)), refusal);
  assert.equal(messageTooLong('😀'.repeat(MESSAGE_MAX_CHARS)), '', 'an emoji is one character');
  assert.equal(messageTooLong('😀'.repeat(MESSAGE_MAX_CHARS + 1)), refusal);
  // Whatever its characters, a message at the limit fits a frame of
  // 256 KiB in the JSON it travels in, with room for its envelope.
  for (const ch of ['\u0001', '"', '😀', '\u2028']) {
    const bytes = Buffer.byteLength(JSON.stringify(ch.repeat(MESSAGE_MAX_CHARS)));
    assert.ok(bytes <= 262144 - 4096, `${JSON.stringify(ch)}: ${bytes} bytes`);
  }
});
