import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  previewKind, slingPreviewKind, fileExtension, slingProgress, slingStatusText, isMediaMime,
} from '../../frontend/dist/app.js';

test('previewKind', async (t) => {
  const cases = [
    ['image', 'image/png', 'a.png', 'image'],
    ['media type letter case ignored', 'IMAGE/JPEG', 'a.jpg', 'image'],
    ['video', 'video/mp4', 'clip.mp4', 'video'],
    ['audio', 'audio/ogg', 'song.ogg', 'audio'],
    ['pdf', 'application/pdf', 'doc.pdf', 'pdf'],
    ['textual media type', 'text/plain', 'notes', 'text'],
    ['text extension with another media type', 'application/octet-stream', 'notes.md', 'text'],
    ['text extension letter case ignored', '', 'BUILD.LOG', 'text'],
    ['only the last extension counts', 'application/gzip', 'logs.txt.gz', ''],
    ['no dot and not a text name', 'application/octet-stream', 'README', ''],
    ['no dot: the whole name is the extension', 'application/octet-stream', 'md', 'text'],
    ['empty name never counts', '', '', ''],
    ['unknown binary', 'application/zip', 'a.zip', ''],
    ['media type wins over extension', 'image/png', 'picture.txt', 'image'],
    ['missing media type', undefined, 'x.bin', ''],
  ];
  for (const [name, mime, filename, want] of cases) {
    await t.test(name, () => assert.equal(previewKind(mime, filename), want));
  }
});

test('fileExtension', async (t) => {
  const cases = [['a.b.C', 'c'], ['noext', 'noext'], ['.bashrc', 'bashrc'], ['trailing.', ''], ['', '']];
  for (const [name, want] of cases) {
    await t.test(JSON.stringify(name), () => assert.equal(fileExtension(name), want));
  }
});

test('slingPreviewKind previews only received, completed files', async (t) => {
  const base = { direction: 'in', status: 'complete', catchUrl: '/catch/s1', mime: 'image/png', filename: 'a.png' };
  const cases = [
    ['received and complete', {}, 'image'],
    ['outgoing', { direction: 'out', catchUrl: undefined }, ''],
    ['still receiving', { status: 'started', catchUrl: undefined }, ''],
    ['failed', { status: 'failed', catchUrl: undefined }, ''],
    ['no catch address', { catchUrl: undefined }, ''],
  ];
  for (const [name, change, want] of cases) {
    await t.test(name, () => assert.equal(slingPreviewKind({ ...base, ...change }), want));
  }
});

test('slingProgress', async (t) => {
  const cases = [
    ['started without progress: empty bar', { status: 'started', size: 100 }, 0],
    ['started with progress', { status: 'started', size: 100, bytes: 50 }, 50],
    ['rounded to whole percent', { status: 'started', size: 3, bytes: 2 }, 67],
    ['beyond the size: full bar', { status: 'started', size: 100, bytes: 150 }, 100],
    ['zero size', { status: 'started', size: 0, bytes: 10 }, 0],
    ['failed from history: no bar', { status: 'failed', size: 100 }, null],
    ['failed after progress: last value', { status: 'failed', size: 100, bytes: 30 }, 30],
    ['complete: no bar', { status: 'complete', size: 100, bytes: 100 }, null],
    ['complete from history: no bar', { status: 'complete', size: 100 }, null],
  ];
  for (const [name, rec, want] of cases) {
    await t.test(name, () => assert.equal(slingProgress(rec), want));
  }
});

test('slingStatusText', async (t) => {
  const cases = [
    ['out', 'started', 'sending...'],
    ['in', 'started', 'receiving...'],
    ['out', 'complete', 'sent'],
    ['in', 'complete', 'caught'],
    ['out', 'failed', 'failed'],
    ['in', 'failed', 'failed'],
  ];
  for (const [direction, status, want] of cases) {
    await t.test(`${direction} ${status}`, () => assert.equal(slingStatusText({ direction, status }), want));
  }
});

test('isMediaMime', () => {
  assert.deepEqual(
    ['video/webm', 'AUDIO/mpeg', 'image/png', '', undefined].map(isMediaMime),
    [true, true, false, false, false],
  );
});
