import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  previewKind, slingPreviewKind, fileExtension, slingProgress, slingStatusText, isMediaMime, normalizeMime,
  nextRate, formatDuration, transferText, slingErrorText,
} from '../../frontend/dist/format.js';
import { mergeSling, mergeLoadedSlings } from '../../frontend/dist/rules.js';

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
    // The sender announces the type: padding, capitals and parameters do not
    // change what it is.
    ['leading blank', ' image/png', 'a.bin', 'image'],
    ['trailing line break', 'video/mp4\r\n', 'a.bin', 'video'],
    ['tab and capitals', '\tAudio/OGG', 'a.bin', 'audio'],
    ['parameters', 'application/pdf; version=1.7', 'a.bin', 'pdf'],
    ['padded type with parameters', '  Text/HTML ;charset=utf-8', 'a.bin', 'text'],
    ['blanks inside the type are no type', 'image /png', 'a.bin', ''],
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

test('slingPreviewKind previews completed files the page can load', async (t) => {
  const base = { direction: 'in', status: 'complete', catchUrl: '/catch/s1', mime: 'image/png', filename: 'a.png' };
  const cases = [
    ['received and complete', {}, 'image'],
    ['sent and complete: the sender sees its own image', { direction: 'out' }, 'image'],
    ['sent, from a peer that gives no catch address', { direction: 'out', catchUrl: undefined }, ''],
    ['placeholder of a chosen file', { direction: 'out', status: 'preparing', catchUrl: undefined }, ''],
    ['unknown direction', { direction: 'sideways' }, ''],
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
    ['out', 'preparing', 'preparing…'],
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
  // Why it failed, in words, and where a resumed transfer went on.
  const more = [
    ['cut on the receiving side', { direction: 'in', status: 'failed', reason: 'connection closed before the sling ended' },
      'failed: connection closed'],
    ['cut on the sending side', { direction: 'out', status: 'failed', reason: 'send chunk: use of closed network connection' },
      'failed: connection closed'],
    ['other reasons as given', { direction: 'out', status: 'failed', reason: 'rejected: invalid filename' },
      'failed: rejected: invalid filename'],
    ['resumed', { direction: 'in', status: 'started', size: 1000, resumedFrom: 634 }, 'receiving..., resumed at 63%'],
    ['resumed and complete', { direction: 'out', status: 'complete', size: 3, resumedFrom: 1 }, 'sent, resumed at 33%'],
    ['nothing held', { direction: 'in', status: 'complete', size: 10, resumedFrom: 0 }, 'caught'],
    ['no size to count from', { direction: 'in', status: 'complete', size: 0, resumedFrom: 5 }, 'caught'],
  ];
  for (const [name, rec, want] of more) {
    await t.test(name, () => assert.equal(slingStatusText(rec), want));
  }
});

test('isMediaMime', () => {
  assert.deepEqual(
    ['video/webm', 'AUDIO/mpeg', 'image/png', '', undefined, ' video/mp4', '\naudio/wav;rate=8000'].map(isMediaMime),
    [true, true, false, false, false, true, true],
  );
});

test('normalizeMime', async (t) => {
  const cases = [
    [' text/html', 'text/html'],
    ['TEXT/Plain; charset=UTF-8', 'text/plain'],
    ['\u00a0image/png\u2003', 'image/png'],
    ['; x=y', ''],
    [null, ''],
  ];
  for (const [mime, want] of cases) {
    await t.test(JSON.stringify(mime), () => assert.equal(normalizeMime(mime), want));
  }
});

// The "sling" events of completion and failure leave fields empty that the
// started record had.
test('mergeSling keeps what the newer record leaves empty', async (t) => {
  const started = {
    id: 's1', peer: 'bob', direction: 'in', filename: 'clip.mp4', size: 100, mime: 'video/mp4', path: '/c/clip.mp4',
    status: 'started', startedAt: '2024-05-01T10:00:00Z', bytes: 40,
  };
  const cases = [
    ['completion keeps time and type, takes status and catch address',
      started,
      { id: 's1', peer: 'bob', direction: 'in', filename: 'clip.mp4', size: 100, mime: '', path: '/c/clip.mp4', status: 'complete', startedAt: '', completedAt: '2024-05-01T10:00:05Z', catchUrl: '/catch/s1' },
      { mime: 'video/mp4', startedAt: '2024-05-01T10:00:00Z', status: 'complete', completedAt: '2024-05-01T10:00:05Z', catchUrl: '/catch/s1', bytes: 40 }],
    ['failure keeps time, type and progress',
      started,
      { id: 's1', peer: 'bob', direction: 'in', filename: 'clip.mp4', size: 100, mime: '', status: 'failed', startedAt: '' },
      { mime: 'video/mp4', startedAt: '2024-05-01T10:00:00Z', status: 'failed', bytes: 40, catchUrl: undefined }],
    ['a size of 0 is a value, not an empty field',
      started, { id: 's1', size: 0, status: 'started' }, { size: 0 }],
    ['filled fields of the newer record win',
      started, { id: 's1', filename: 'clip (announced).mp4', mime: 'video/webm' }, { filename: 'clip (announced).mp4', mime: 'video/webm' }],
    ['a catch address does not outlive the status it came with',
      { ...started, status: 'complete', catchUrl: '/catch/s1' }, { id: 's1', status: 'failed', startedAt: '' }, { catchUrl: undefined }],
    ['nothing held yet', undefined, { id: 's2', status: 'started', mime: '' }, { id: 's2', status: 'started', mime: undefined }],
  ];
  for (const [name, old, rec, want] of cases) {
    await t.test(name, () => {
      const snapshot = JSON.stringify(old);
      const got = mergeSling(old, rec);
      for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k], v, k);
      assert.equal(JSON.stringify(old), snapshot, 'the held record is not changed');
    });
  }
});

test('mergeLoadedSlings joins the loaded records with those of events', () => {
  const loaded = [
    { id: 'a', status: 'started', startedAt: '2024-05-01T10:00:00Z', mime: 'image/png' },
    { id: 'b', status: 'complete', startedAt: '2024-05-01T09:00:00Z' },
  ];
  const collected = new Map([
    ['a', { id: 'a', status: 'complete', startedAt: '', mime: '', catchUrl: '/catch/a' }],
    ['c', { id: 'c', status: 'started', startedAt: '2024-05-01T10:01:00Z' }],
  ]);
  const got = mergeLoadedSlings(loaded, collected);
  assert.deepEqual([...got.keys()], ['a', 'b', 'c']);
  assert.deepEqual(got.get('a'), { id: 'a', status: 'complete', startedAt: '2024-05-01T10:00:00Z', mime: 'image/png', catchUrl: '/catch/a' });
  assert.equal(got.get('b'), loaded[1]);
  assert.equal(got.get('c').status, 'started');
  assert.deepEqual([...mergeLoadedSlings(null, undefined).keys()], [], 'a failed load and nothing collected');
});

test('nextRate follows the speed of a transfer', async (t) => {
  await t.test('first reading: no speed yet', () => {
    assert.deepEqual(nextRate(null, { at: 1000, bytes: 0 }), { at: 1000, bytes: 0, rate: 0 });
  });
  await t.test('second reading: the speed between the two', () => {
    const r = nextRate({ at: 1000, bytes: 0, rate: 0 }, { at: 3000, bytes: 2_000_000 });
    assert.equal(r.rate, 1_000_000);
  });
  await t.test('later readings move the speed part of the way', () => {
    const r = nextRate({ at: 0, bytes: 0, rate: 1000 }, { at: 1000, bytes: 2000 });
    assert.equal(r.rate, 1300);
  });
  await t.test('same instant: the bytes are kept, the speed is not divided by zero', () => {
    assert.deepEqual(nextRate({ at: 5, bytes: 10, rate: 7 }, { at: 5, bytes: 20 }), { at: 5, bytes: 20, rate: 7 });
  });
  await t.test('fewer bytes than before: the transfer started over', () => {
    assert.deepEqual(nextRate({ at: 5, bytes: 10, rate: 7 }, { at: 9, bytes: 3 }), { at: 9, bytes: 3, rate: 0 });
  });
  await t.test('a reading that is no number changes nothing', () => {
    const prev = { at: 5, bytes: 10, rate: 7 };
    assert.equal(nextRate(prev, { at: 'x', bytes: 1 }), prev);
  });
});

test('formatDuration and transferText', async (t) => {
  const durations = [[0.2, '1 s'], [59, '59 s'], [60, '1 min'], [61, '1 min 1 s'], [3599, '59 min 59 s'],
    [3600, '1 h'], [3660, '1 h 1 min'], [90061, '25 h 1 min']];
  for (const [s, want] of durations) await t.test(`${s} s`, () => assert.equal(formatDuration(s), want));
  const lines = [
    ['no speed yet', 0, 0, 100, ''],
    ['missing speed', undefined, 0, 100, ''],
    ['moving', 1024 * 1024, 0, 10 * 1024 * 1024, '1.0 MB/s · 10 s left'],
    ['nearly done', 2048, 1000, 1024 * 1024, '2.0 KB/s · 8 min 32 s left'],
    ['beyond the size', 100, 500, 400, '100 B/s · 1 s left'],
  ];
  for (const [name, rate, bytes, size, want] of lines) {
    await t.test(name, () => assert.equal(transferText(rate, bytes, size), want));
  }
});

test('slingErrorText names the file, never its staged copy', async (t) => {
  const staged = '/home/u/.local/share/tandemoor/staging/0a1b/holiday photo.png';
  const cases = [
    ['error naming the staged copy', new Error(`open ${staged}: permission denied`), staged,
      'holiday photo.png: open holiday photo.png: permission denied'],
    ['named twice', new Error(`${staged} and ${staged}`), staged, 'holiday photo.png: holiday photo.png and holiday photo.png'],
    ['upload failed before there was a copy', new Error('upload "holiday photo.png": no space left on device'), '',
      'holiday photo.png: upload "holiday photo.png": no space left on device'],
    ['a thrown text', 'no active connection to "bob"', staged, 'holiday photo.png: no active connection to "bob"'],
  ];
  for (const [name, err, path, want] of cases) {
    await t.test(name, () => assert.equal(slingErrorText('holiday photo.png', err, path), want));
  }
});
