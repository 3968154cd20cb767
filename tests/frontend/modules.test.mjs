import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);
const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'frontend', 'dist');

// Node.js reads a .js file as an ES module only when the nearest package.json
// above it says "type": "module"; otherwise as CommonJS, and importing a named
// export then fails. Node 18 (Debian 12's) goes by that rule alone; newer
// releases guess from the syntax instead, which hides a missing marker. So the
// child loads each script with the guess turned off wherever it can be.
const NO_GUESS = '--no-experimental-detect-module';
const guessFlags = process.allowedNodeEnvironmentFlags.has(NO_GUESS) ? [NO_GUESS] : [];

const LOAD = 'const m = await import(process.argv[1]); console.log(JSON.stringify(Object.keys(m)));';

test('the page\'s scripts load as ES modules without syntax guessing', async (t) => {
  const scripts = fs.readdirSync(dist).filter((f) => f.endsWith('.js'));
  assert.ok(scripts.includes('app.js'), `no app.js in ${dist}`);
  for (const name of scripts) {
    await t.test(name, async () => {
      const url = pathToFileURL(path.join(dist, name)).href;
      const { stdout } = await run(process.execPath, [...guessFlags, '--input-type=module', '-e', LOAD, url]);
      assert.notDeepEqual(JSON.parse(stdout), [], `${name} exported nothing`);
    });
  }
});
