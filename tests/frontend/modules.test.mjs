import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'frontend', 'dist');

// Every script under dist/, as a path relative to it with forward slashes.
function scriptsUnder(dir, prefix = '') {
  const out = [];
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const rel = prefix + entry.name;
    if (entry.isDirectory()) out.push(...scriptsUnder(path.join(dir, entry.name), `${rel}/`));
    else if (entry.name.endsWith('.js')) out.push(rel);
  }
  return out.sort();
}

// The module the page loads, from index.html's one script element.
function entryScript() {
  const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8');
  const tags = [...html.matchAll(/<script\b[^>]*>/g)].map((m) => m[0]);
  assert.equal(tags.length, 1, `index.html has ${tags.length} script elements`);
  assert.match(tags[0], /type="module"/);
  const src = /src="\/([^"]+)"/.exec(tags[0]);
  assert.ok(src, `no src in ${tags[0]}`);
  return src[1];
}

// What a module imports, as paths relative to dist/. Only relative imports of
// files under dist/ are allowed: the browser resolves nothing else.
function importsOf(rel) {
  const text = fs.readFileSync(path.join(dist, rel), 'utf8');
  const imports = [...text.matchAll(/^\s*(?:import|export)\b[^'";]*?\bfrom\s*['"]([^'"]+)['"]/gm)].map((m) => m[1]);
  imports.push(...[...text.matchAll(/^\s*import\s*['"]([^'"]+)['"]/gm)].map((m) => m[1]));
  return imports.map((from) => {
    assert.ok(from.startsWith('./') || from.startsWith('../'), `${rel} imports ${from}: not a relative path`);
    const target = path.posix.normalize(path.posix.join(path.posix.dirname(rel), from));
    assert.ok(!target.startsWith('..'), `${rel} imports ${from}, outside dist/`);
    return target;
  });
}

function importGraph() {
  return new Map(scriptsUnder(dist).map((rel) => [rel, importsOf(rel)]));
}

// Node.js reads a .js file as an ES module only when the nearest package.json
// above it says "type": "module"; otherwise as CommonJS, and importing a named
// export then fails. Node 18 (Debian 12's) goes by that rule alone; newer
// releases guess from the syntax instead, which hides a missing marker. So the
// child loads each script with the guess turned off wherever it can be.
const NO_GUESS = '--no-experimental-detect-module';
const guessFlags = process.allowedNodeEnvironmentFlags.has(NO_GUESS) ? [NO_GUESS] : [];

const LOAD = 'const m = await import(process.argv[1]); console.log(JSON.stringify(Object.keys(m)));';

test('the page\'s scripts load as ES modules without syntax guessing', async (t) => {
  const entry = entryScript();
  const scripts = scriptsUnder(dist);
  assert.ok(scripts.includes(entry), `index.html loads /${entry}, which is not in ${dist}`);
  for (const name of scripts) {
    await t.test(name, async () => {
      const url = pathToFileURL(path.join(dist, name)).href;
      const { stdout } = await run(process.execPath, [...guessFlags, '--input-type=module', '-e', LOAD, url]);
      // The entry runs; every other module is there for what it exports.
      if (name !== entry) assert.notDeepEqual(JSON.parse(stdout), [], `${name} exported nothing`);
    });
  }
});

test('the page\'s import graph', async (t) => {
  const graph = importGraph();
  const entry = entryScript();

  await t.test('every import names a script under dist/', () => {
    for (const [from, targets] of graph) {
      for (const to of targets) assert.ok(graph.has(to), `${from} imports ${to}, which does not exist`);
    }
  });

  await t.test('every script is reached from the entry', () => {
    const seen = new Set([entry]);
    const todo = [entry];
    while (todo.length) {
      for (const to of graph.get(todo.pop()) || []) {
        if (seen.has(to)) continue;
        seen.add(to);
        todo.push(to);
      }
    }
    assert.deepEqual([...graph.keys()].filter((rel) => !seen.has(rel)), [], 'scripts the page never loads');
  });

  await t.test('no cycles', () => {
    const done = new Set();
    const walk = (rel, trail) => {
      if (trail.includes(rel)) assert.fail(`import cycle: ${[...trail, rel].join(' -> ')}`);
      if (done.has(rel)) return;
      for (const to of graph.get(rel) || []) walk(to, [...trail, rel]);
      done.add(rel);
    };
    for (const rel of graph.keys()) walk(rel, []);
  });

  await t.test('no view imports another view, nothing imports the entry', () => {
    for (const [from, targets] of graph) {
      for (const to of targets) {
        assert.notEqual(to, entry, `${from} imports the entry ${entry}`);
        if (from.startsWith('views/')) assert.ok(!to.startsWith('views/'), `view ${from} imports view ${to}`);
        else assert.ok(from === entry || !to.startsWith('views/'), `${from} imports view ${to}`);
      }
    }
  });

  // The pure helpers are what node's tests import: they must stay free of the
  // document, the window and the network.
  await t.test('the pure helpers use no DOM, bridge or state', () => {
    const pure = ['format.js', 'rules.js'];
    for (const rel of pure) {
      assert.ok(graph.has(rel), `no ${rel}`);
      for (const to of graph.get(rel)) assert.ok(pure.includes(to), `${rel} imports ${to}`);
      // Comments and quoted texts aside: a message may well say "window".
      const text = fs.readFileSync(path.join(dist, rel), 'utf8').replace(/\/\/[^\n]*/g, '').replace(/'[^'\n]*'/g, "''");
      assert.doesNotMatch(text, /\b(document|window|fetch|EventSource|localStorage)\b/, rel);
    }
  });
});

// One view asks another through `views` in state.js; the entry fills it in
// when it is imported. A name left unwired fails only when that path is taken
// in the page, so each is checked here against the view that exports it.
test('the entry wires every view function to the view that defines it', async () => {
  await import(pathToFileURL(path.join(dist, entryScript())).href);
  const { views } = await import(pathToFileURL(path.join(dist, 'state.js')).href);
  const exported = new Map();
  for (const rel of scriptsUnder(path.join(dist, 'views'))) {
    const mod = await import(pathToFileURL(path.join(dist, 'views', rel)).href);
    for (const [name, value] of Object.entries(mod)) if (typeof value === 'function') exported.set(name, value);
  }
  assert.ok(Object.keys(views).length > 0);
  for (const [name, fn] of Object.entries(views)) {
    assert.ok(exported.has(name), `no view exports ${name}`);
    assert.equal(fn, exported.get(name), `views.${name} is not the view's ${name}`);
  }
});
