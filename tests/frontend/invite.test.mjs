// The invite key found in what a friend sent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { inviteKeyError, keyFromInvite } from '../../frontend/dist/format.js';

const TEXT = `Hi! Join my Tandemoor tailnet:

1. Download: https://tandemoor.app/dl/tandemoor.exe
2. Run it. The first launch asks you to paste an invite key.
3. Paste this one:

hskey-auth-k3y

We meet through Tailscale on https://hs.example: install Tailscale, then either run
"sudo tailscale up --login-server=https://hs.example --auth-key=hskey-auth-k3y"
or start Tandemoor with TANDEMOOR_CONTROL_URL=https://hs.example and paste the key.

You'll show up on my Floor as soon as you're connected.`;

test('keyFromInvite', async (t) => {
  const cases = [
    ['a bare key', 'hskey-auth-k3y', 'hskey-auth-k3y'],
    ['a key with blanks around it', ' \thskey-auth-k3y\n', 'hskey-auth-k3y'],
    ['the invite link', 'https://tandemoor.app/join#k=hskey-auth-k3y', 'hskey-auth-k3y'],
    ['the link with a coordination server, escaped', 'https://tandemoor.app/join#k=hskey-auth-a%2Bb%20c&c=https%3A%2F%2Fhs.example',
      'hskey-auth-a+b c'],
    ['the link inside a sentence', 'here: <https://tandemoor.app/join#k=hskey-auth-k3y> enjoy', 'hskey-auth-k3y'],
    ['the invite text', TEXT, 'hskey-auth-k3y'],
    ['a key in quotes at the end of a sentence', 'use "hskey-auth-k3y".', 'hskey-auth-k3y'],
    ['a link without a key is no key', 'https://tandemoor.app/dl/tandemoor.exe', 'https://tandemoor.app/dl/tandemoor.exe'],
    ['another family stays as pasted', '  tskey-auth-k3y ', 'tskey-auth-k3y'],
  ];
  for (const [name, pasted, want] of cases) {
    await t.test(name, () => assert.equal(keyFromInvite(pasted), want));
  }
  assert.equal(inviteKeyError(keyFromInvite(TEXT)), '');
  assert.notEqual(inviteKeyError(keyFromInvite('tskey-auth-k3y')), '');
});
