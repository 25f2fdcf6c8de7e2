// The unfinished copy's record (web/resume.js) in node: its shapes as a table against
// parseRecord (every field, its type and range), sameSource as both the page and the run worker
// ask it, the windows' SHA-256 as written (web/window_hashes.js, fed in pieces that straddle the
// windows' ends) and firstToRedo's check of the kept windows: a change that keeps a window's
// Adler-32 found, the last window always redone, a cancel heard while it checks.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { test } from 'node:test';

import { random } from './harness.mjs';
import {
  adler32, firstToRedo, parseRecord, recordText, sameSource, sourceOf,
} from '../../web/resume.js';
import { WindowHashes } from '../../web/window_hashes.js';
import { Cancelled } from '../../web/worker_messages.js';

const WINDOW = 200_000;
const COUNT = 6;

// A copy of COUNT windows of random bytes: the output, where each window ends, the patch's
// headers as resume.js reads them (the Adler-32s) and the SHA-256s node gives of each window.
function copyOf(seed, count = COUNT, size = WINDOW) {
  const bytes = random(seed).bytes(count * size);
  const ends = Array.from({ length: count }, (_, w) => (w + 1) * size);
  const windows = ends.map((end) => bytes.subarray(end - size, end));
  return {
    bytes, ends,
    headers: { checksums: windows.map((w) => adler32(w)) },
    hashes: windows.map((w) => createHash('sha256').update(w).digest('hex')),
  };
}

const IMAGE = { name: 'game.iso', size: 3_207_659_520, lastModified: 1_700_000_000_000 };
const PATCH = { size: 123_456 };
const HEADERS_HASH = 'ab'.repeat(32);
const HOSTED = 'cd'.repeat(32);
const source = (hosted = null) => sourceOf(IMAGE, PATCH, { hash: HEADERS_HASH }, hosted);

// The record resume.js makes of `copy` with `windows` whole, as an object to edit.
function recordOf(copy, windows, hosted = null) {
  const base = { name: 'game_patched.iso', length: copy.ends.at(-1), ...source(hosted) };
  return JSON.parse(recordText(base, windows, windows ? copy.ends[windows - 1] : 0, copy.hashes));
}

test('parseRecord takes what recordText makes and nothing else', () => {
  const copy = copyOf('record shapes');
  const good = recordOf(copy, 3);
  const size = copy.ends[3];
  assert.deepEqual(parseRecord(JSON.stringify(good), size), good);
  assert.deepEqual(parseRecord(JSON.stringify(recordOf(copy, 0)), 0)?.windows, 0, 'an empty copy');
  const edits = [
    ['windows negative', (r) => { r.windows = -3; }],
    ['windows not whole', (r) => { r.windows = 2.5; }],
    ['windows a string', (r) => { r.windows = '3'; }],
    ['windows more than the hashes', (r) => { r.windows = 4; }],
    ['windows 0 with bytes whole', (r) => { r.windows = 0; r.hashes = []; }],
    ['at past the file', (r) => { r.at = size + 1; }],
    ['at past the length', (r) => { r.length = r.at - 1; }],
    ['at negative', (r) => { r.at = -1; }],
    ['at missing', (r) => { delete r.at; }],
    ['at 0 with windows whole', (r) => { r.at = 0; }],
    ['no image', (r) => { delete r.image; }],
    ['no patch', (r) => { delete r.patch; }],
    ['image null', (r) => { r.image = null; }],
    ["image's size a string", (r) => { r.image.size = String(r.image.size); }],
    ["image's time missing", (r) => { delete r.image.lastModified; }],
    ["image's name missing", (r) => { delete r.image.name; }],
    ["patch's size 0", (r) => { r.patch.size = 0; }],
    ["patch's hash not hexadecimal", (r) => { r.patch.hash = 'x'.repeat(64); }],
    ["patch's hash missing", (r) => { delete r.patch.hash; }],
    ["patch's hosted not a hash", (r) => { r.patch.hosted = 'yes'; }],
    ["patch's hosted missing", (r) => { delete r.patch.hosted; }],
    ['name empty', (r) => { r.name = ''; }],
    ['name not a string', (r) => { r.name = 7; }],
    ['length 0', (r) => { r.length = 0; r.at = 0; }],
    ['length a string', (r) => { r.length = String(r.length); }],
    ['hashes missing', (r) => { delete r.hashes; }],
    ['a hash short', (r) => { r.hashes[1] = r.hashes[1].slice(1); }],
    ['a hash upper-case', (r) => { r.hashes[2] = r.hashes[2].toUpperCase(); }],
    ['a hash null', (r) => { r.hashes[0] = null; }],
  ];
  for (const [what, edit] of edits) {
    const r = structuredClone(good);
    edit(r);
    assert.equal(parseRecord(JSON.stringify(r), size), null, what);
  }
  for (const text of ['', 'null', '[]', '3', '{"windows":', '"record"']) {
    assert.equal(parseRecord(text, size), null, `the text ${JSON.stringify(text)}`);
  }
});

test('sameSource: the files, the length and the windows, for the run worker and the page', () => {
  const copy = copyOf('record sources');
  const { ends } = copy;
  const length = ends.at(-1);
  const cases = [
    ['the same files', recordOf(copy, 3), [source(), length, ends], true],
    ['the length one byte off', recordOf(copy, 3), [source(), length + 1, ends], false],
    ['the length one byte short', recordOf(copy, 3), [source(), length - 1, ends], false],
    ['at not at a window end', { ...recordOf(copy, 3), at: ends[2] - 1 }, [source(), length, ends], false],
    ['more windows than the patch has', recordOf(copy, 3), [source(), length, ends.slice(0, 2)], false],
    ['every window kept', recordOf(copy, COUNT), [source(), length, ends], true],
    ['another image time', recordOf(copy, 3),
      [{ ...source(), image: { ...IMAGE, lastModified: 1 } }, length, ends], false],
    ['another image size', recordOf(copy, 3), [{ ...source(), image: { ...IMAGE, size: 1 } }, length, ends], false],
    ["another patch's headers", recordOf(copy, 3),
      [sourceOf(IMAGE, PATCH, { hash: 'ef'.repeat(32) }, null), length, ends], false],
    ['the page\'s own patch, by its manifest', recordOf(copy, 3, HOSTED),
      [sourceOf(IMAGE, PATCH, { hash: null }, HOSTED), null, null], true],
    ['the page\'s own patch, another size', recordOf(copy, 3, HOSTED),
      [sourceOf(IMAGE, { size: 1 }, { hash: null }, HOSTED), null, null], false],
    ['the page\'s own patch for a copy of the player\'s', recordOf(copy, 3),
      [sourceOf(IMAGE, PATCH, { hash: null }, HOSTED), null, null], false],
    ["the player's patch without its headers", recordOf(copy, 3), [sourceOf(IMAGE, PATCH, { hash: null }, null),
      null, null], false],
    ['the page\'s own patch had, the length off', recordOf(copy, 3, HOSTED),
      [source(HOSTED), length + 1, ends], false],
    ['the page\'s own patch had', recordOf(copy, 3, HOSTED), [source(HOSTED), length, ends], true],
  ];
  for (const [what, record, [src, len, e], expected] of cases) {
    assert.equal(sameSource(record, src, len, e), expected, what);
  }
});

// Feeds `bytes` to `hashes` in pieces of random sizes, some across the windows' ends.
async function fed(hashes, bytes, seed) {
  const rng = random(seed);
  for (let at = 0; at < bytes.length;) {
    const n = Math.min(bytes.length - at, 1 + rng.below(3 * WINDOW));
    await hashes.take(bytes.subarray(at, at + n));
    at += n;
  }
  await hashes.settled();
  return hashes;
}

test('the windows\' SHA-256 as written, in pieces, from the start or from a window kept', async () => {
  const copy = copyOf('window hashes');
  const all = await fed(new WindowHashes(copy.ends), copy.bytes, 'pieces');
  assert.deepEqual(all.hashes, copy.hashes);
  assert.equal(all.known(), COUNT);
  const from = await fed(new WindowHashes(copy.ends, 2, copy.hashes.slice(0, 2)), copy.bytes.subarray(copy.ends[1]),
    'pieces from 2');
  assert.deepEqual(from.hashes, copy.hashes);
  const part = await fed(new WindowHashes(copy.ends), copy.bytes.subarray(0, copy.ends[3] - 1), 'part');
  assert.equal(part.known(), 3, 'a window not yet whole has no hash');
});

// The kept windows read from `bytes` as an access handle would.
const reader = (bytes, shortAt = -1) => (view, at) => {
  if (at === shortAt) return 0;
  view.set(bytes.subarray(at, at + view.length));
  return Math.min(view.length, bytes.length - at);
};

test('firstToRedo: the first window whose bytes are not as written, the last always redone', async () => {
  const copy = copyOf('first to redo');
  const { ends, headers } = copy;
  const changed = (edit) => {
    const b = Buffer.from(copy.bytes);
    edit(b);
    return b;
  };
  // A byte one up and the one 65,521 further on one down: the window's Adler-32 stays.
  const sameAdler = changed((b) => {
    const at = ends[1] + 1000;
    b[at] = (b[at] + 1) & 0xff;
    b[at + 65_521] = (b[at + 65_521] - 1) & 0xff;
  });
  assert.equal(adler32(sameAdler.subarray(ends[1], ends[2])), headers.checksums[2],
    'the change keeps the Adler-32 (its bytes did not wrap)');
  const flipped = changed((b) => { b[ends[2] + 77_777] ^= 0x10; });
  const cases = [
    ['every window kept and sound', COUNT, copy.bytes, reader(copy.bytes), COUNT - 1],
    ['four kept, sound', 4, copy.bytes, reader(copy.bytes), 4],
    ['none kept', 0, copy.bytes, reader(copy.bytes), 0],
    ['a change that keeps the Adler-32', COUNT, sameAdler, reader(sameAdler), 2],
    ['a bit flipped', 5, flipped, reader(flipped), 3],
    ['a short read', 5, copy.bytes, reader(copy.bytes, ends[0]), 1],
  ];
  for (const [what, windows, , read, expected] of cases) {
    const checked = [];
    const got = await firstToRedo(headers, ends, recordOf(copy, windows), read,
      { onChecked: (n) => checked.push(n) });
    assert.equal(got, expected, what);
    assert.deepEqual(checked, ends.slice(0, expected), `${what}: each window told as checked`);
  }
  const noAdler = { checksums: headers.checksums.map((c, w) => (w === 1 ? -1 : c)) };
  assert.equal(await firstToRedo(noAdler, ends, recordOf(copy, 5), reader(copy.bytes)), 1,
    'a window without an Adler-32 in the patch');
});

test('firstToRedo hears a cancel while it checks', async () => {
  const copy = copyOf('cancelled check', 400, 256 * 1024);
  const record = recordOf(copy, 400);
  await assert.rejects(firstToRedo(copy.headers, copy.ends, record, reader(copy.bytes), { cancelled: () => true }),
    Cancelled, 'cancelled before it begins');
  // A cancel that comes in as a message would: on a timer, while the check goes on.
  let cancel = false;
  setTimeout(() => { cancel = true; }, 20);
  let checked = 0;
  await assert.rejects(firstToRedo(copy.headers, copy.ends, record, reader(copy.bytes), {
    onChecked: (n) => { checked = n; }, cancelled: () => cancel,
  }), Cancelled);
  assert.ok(checked < copy.ends.at(-2), `stopped part of the way: ${checked} of ${copy.ends.at(-1)} bytes checked`);
});
