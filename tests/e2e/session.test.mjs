// The page's session against another local user. Any local user may listen
// on another port of the bridge's address, and the browser sends the
// bridge's cookie to every port of it: a page of hers that the user's
// browser visits collects it. The cookie alone must open nothing but the
// page's own files; the launch address opens the page once; caught files
// are served only with the page's capability.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { before, describe, it } from 'node:test';

import {
  callApp, connectPeers, eventually, makePNG, missingPrerequisite, openPeer, startReady, withTailnet,
} from './harness.mjs';

const missing = missingPrerequisite();

// A server of hers on the given address: answers `page` at "/" and an empty
// image anywhere else, and notes every Cookie header it is sent.
async function listenOn(host, page) {
  const cookies = [];
  const server = http.createServer((req, res) => {
    if (req.headers.cookie) cookies.push(req.headers.cookie);
    if (req.url === '/') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end(page(server));
    } else {
      res.writeHead(204);
      res.end();
    }
  });
  await new Promise((resolve) => server.listen(0, host, resolve));
  return { server, cookies, origin: `http://${host}:${server.address().port}` };
}

// One request from outside any browser, as her own program makes it.
function request(origin, method, target, headers, body = '') {
  return new Promise((resolve, reject) => {
    const u = new URL(target, origin);
    const req = http.request({
      host: u.hostname, port: u.port, method, path: u.pathname + u.search, headers, agent: false,
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (s) => { text += s; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

describe('the page session against another local user', { skip: missing || false }, () => {
  const env = withTailnet();
  let pa;
  let pb;
  let slingId;

  before(async () => {
    [pa, pb] = [await startReady(env, 'alice'), await startReady(env, 'bob')];
    await connectPeers(pa, 'alice', pb, 'bob');
    await openPeer(pa, 'bob');
    await openPeer(pb, 'alice');
    await callApp(pb, 'SendMessage', 'alice', 'our private plans');
    const png = await makePNG(env.net.root, 'private.png', 120, 80);
    slingId = await callApp(pb, 'SendSling', 'alice', png);
    // alice's page shows the caught image: it loads with her page's capability.
    const preview = pa.locator(`#messages li.sling[data-sling="${slingId}"] .sling-preview img`);
    await eventually(async () => assert.equal(await preview.evaluate((i) => i.complete && i.naturalWidth), 120));
  });

  it('gives the cookie to a page on another port, and the cookie opens nothing', async () => {
    const bridge = new URL(pa.url());
    // Her page loads one image from another port of hers on the same address.
    const image = await listenOn(bridge.hostname, () => '');
    const lure = await listenOn(bridge.hostname, () => `<!doctype html><img src="${image.origin}/pixel.png">`);
    try {
      const tab = await pa.context().newPage();
      const pixel = tab.waitForRequest(`${image.origin}/pixel.png`);
      await tab.goto(`${lure.origin}/`);
      await pixel;
      await tab.close();
      const stolen = [...lure.cookies, ...image.cookies].join('; ');
      assert.match(stolen, /tandemoor_\d+=[0-9a-f]{64}/, 'the browser sent her the cookie');
      const cookie = stolen.match(/tandemoor_\d+=[0-9a-f]{64}/)[0];

      const headers = { Cookie: cookie, Origin: bridge.origin, 'Content-Type': 'application/json' };
      const cases = [
        ['the history', 'POST', '/_/call/ListMessages', JSON.stringify(['bob', 50])],
        ['a sling of her choice', 'POST', '/_/call/SendSling', JSON.stringify(['bob', path.join(pa.node.dataDir, 'tandemoor.log')])],
        ['the event stream', 'GET', '/_/events', ''],
        ['an event stream ticket', 'POST', '/_/events/ticket', ''],
        ['an upload', 'POST', '/_/upload?name=x.txt', 'x'],
        ['the caught file', 'GET', `/catch/${slingId}`, ''],
      ];
      for (const [what, method, target, body] of cases) {
        const res = await request(bridge.origin, method, target, headers, body);
        assert.equal(res.status, 403, `${what}: ${res.text}`);
        assert.doesNotMatch(res.text, /our private plans/);
      }
      // The page tree is no secret.
      assert.equal((await request(bridge.origin, 'GET', '/', headers)).status, 200);
    } finally {
      lure.server.close();
      image.server.close();
    }
    // alice's own page goes on as before.
    await pb.fill('#composerInput', 'still here');
    await pb.press('#composerInput', 'Enter');
    await pa.locator('#messages li.msg .body', { hasText: 'still here' }).waitFor();
  });

  it('serves a caught file only with the capability, even to the browser that holds the cookie', async () => {
    const got = await pa.evaluate(async (id) => {
      const cap = JSON.parse(localStorage.getItem('tandemoor-session')).catch;
      const bare = await fetch(`/catch/${encodeURIComponent(id)}`);
      const wrong = await fetch(`/catch/${encodeURIComponent(id)}?cap=${'0'.repeat(64)}`);
      const right = await fetch(`/catch/${encodeURIComponent(id)}?cap=${cap}`);
      return [bare.status, wrong.status, right.status, right.headers.get('Content-Type')];
    }, slingId);
    assert.deepEqual(got, [403, 403, 200, 'image/png']);
  });

  it('opens the page once from its launch address, which leaves no trace in the history', async () => {
    assert.equal(new URL(pa.url()).search, '', 'the token stays out of the address bar');
    // What lies behind the page in its history is where the tab was before,
    // not the launch address.
    await pa.goBack();
    assert.doesNotMatch(pa.url(), /token=/);
    await pa.goForward();
    await pa.waitForFunction(() => document.getElementById('selfName').textContent === 'alice');

    const context = await env.browser.newContext();
    try {
      const page = await context.newPage();
      const res = await page.goto(pa.node.url);
      assert.equal(res.status(), 403);
      assert.equal(await res.text(), 'forbidden\n');
      assert.deepEqual(await context.cookies(), [], 'no cookie for a spent token');
    } finally {
      await context.close();
    }
    // A reload of the page that has the session keeps it.
    await pa.reload();
    await pa.waitForFunction(() => document.getElementById('selfName').textContent === 'alice');
    assert.deepEqual(await callApp(pa, 'ListMessages', 'bob', 50).then((m) => m.map((x) => x.text).includes('our private plans')), true);
  });
});
