// The application's error texts as the user reads them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { infoText, slingStatusText, userErrorText } from '../../frontend/dist/format.js';
import { mergeSling } from '../../frontend/dist/rules.js';

test('userErrorText says what happened and what to do', async (t) => {
  const cases = [
    ['a dial of a name the tailnet does not know', 'connect', 'dial bobb:41642: unknown tailnet node "bobb"',
      'no one called bobb on your tailnet'],
    ['the same without the dial', 'connect', 'unknown tailnet node "bo\\"b"', 'no one called bo"b on your tailnet'],
    ['a message to such a name', 'send', 'not connected to zed', 'no one called zed on your tailnet'],
    ['a hidden character in a name is written out', 'send', 'not connected to \u202Eecila',
      'no one called [U+202E]ecila on your tailnet'],
    ['no connection', 'sling', 'no active connection to "bob"',
      'bob is not connected right now: try again once they show as live on The Floor'],
    ['a refused invite key', '', 'tailnet: auth key is not valid on this tailnet',
      'This invite key is not valid on this tailnet: it may be mistyped, used up or meant for another tailnet. '
      + 'Ask the friend who invited you for a new one (they make it in Backstage → Invite a friend).'],
    ['a message too large for the bridge', 'send', 'request body too large', 'message too long (at most 40000 characters)'],
    ['anything else too large for it', 'notepad', 'request body too large', 'notepad: too much to send at once'],
    ['the search engine cannot read a query', 'search', 'fts5: syntax error near "\'"',
      'search could not read that: type plain words, or put an exact phrase in "double quotes"'],
    ['an unterminated phrase', 'search', 'unterminated string',
      'search could not read that: type plain words, or put an exact phrase in "double quotes"'],
    ['a syntax error elsewhere is not about search', 'pin', 'fts5: syntax error', 'pin: fts5: syntax error'],
    ['other texts as the application said them', 'edit', 'no such message', 'edit: no such message'],
    ['other texts where the place names the action', '', 'tailnet: auth key has already been used',
      'tailnet: auth key has already been used'],
  ];
  for (const [name, action, text, want] of cases) {
    await t.test(name, () => assert.equal(userErrorText(action, text), want));
  }
});

test('infoText says who left', async (t) => {
  const cases = [
    ['BYE: window closed', 'bob closed Tandemoor'],
    ['BYE: (no reason)', 'bob left'],
    ['BYE: shutting down', 'bob left: shutting down'],
    ['connected', 'connected'],
  ];
  for (const [text, want] of cases) await t.test(text, () => assert.equal(infoText('bob', text), want));
});

test('a cancelled sling says who cancelled it', async (t) => {
  const cases = [
    ['cancelled here, sending', { direction: 'out', peer: 'bob', reason: 'cancelled' }, 'cancelled by you'],
    ['cancelled here, receiving', { direction: 'in', peer: 'alice', reason: 'cancelled' }, 'cancelled by you'],
    ['cancelled by the receiver', { direction: 'out', peer: 'bob', reason: 'rejected: cancelled' }, 'cancelled by bob'],
    ['cancelled by the sender', { direction: 'in', peer: 'alice', reason: 'cancelled by alice' }, 'cancelled by alice'],
    ['refused, not cancelled', { direction: 'out', peer: 'bob', reason: 'rejected: invalid filename' },
      'failed: rejected: invalid filename'],
  ];
  for (const [name, rec, want] of cases) {
    await t.test(name, () => assert.equal(slingStatusText({ status: 'failed', ...rec }), want));
  }
  // The sender's transfer says "cancelled" after the receiver's rejection:
  // the card keeps who it was.
  const rejected = mergeSling({ id: 's', direction: 'out', peer: 'bob', status: 'started' },
    { id: 's', status: 'failed', reason: 'rejected: cancelled' });
  const after = mergeSling(rejected, { id: 's', status: 'failed', reason: 'cancelled' });
  assert.equal(slingStatusText(after), 'cancelled by bob');
  // A sling tried again and failing anew says why this time.
  const again = mergeSling(mergeSling(after, { id: 's', status: 'started' }), { id: 's', status: 'failed', reason: 'cancelled' });
  assert.equal(slingStatusText(again), 'cancelled by you');
});
