// The decoder worker's reading ahead (web/read_ahead.js), against a reader of the test's own
// that answers each read after a random delay, out of order, and hands the buffer back as
// a transfer does (the one sent is detached, the bytes come back in another ArrayBuffer over the
// same memory). Every block the decoder is given must be the image's own bytes, whatever the
// order it asks in, with the buffers used again and again.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { random } from './harness.mjs';
import {
  CHUNK, HELD, IN_FLIGHT, ImageAhead, PatchAhead, SLACK,
} from '../../web/read_ahead.js';
import { ReadError } from '../../web/worker_messages.js';

const MiB = 1024 * 1024;
const BLOCK = MiB;

// A reader over `data`: ask(what, offset, length, buffer) as file_reads.js answers it.
// `fails(offset)` makes a read fail. Records what is in flight at most, and every read. A read
// of bytes the file does not have fails the test where it is asked for (the real one would fail
// the run, or, read ahead and never used, go unseen).
function readWorker(rng, data, { fails = () => false } = {}) {
  const w = { inFlight: 0, most: 0, reads: [] };
  w.ask = (what, offset, length, buffer) => {
    assert.ok(Number.isInteger(offset) && Number.isInteger(length) && offset >= 0 && length >= 0 &&
      offset + length <= data.length,
    `a read of ${length} bytes at ${offset} of a file of ${data.length} bytes`);
    assert.ok(buffer.byteLength >= length + SLACK, 'a buffer with room beyond the read');
    const moved = structuredClone(buffer, { transfer: [buffer] });
    w.inFlight += 1;
    w.most = Math.max(w.most, w.inFlight);
    w.reads.push({ what, offset, length });
    return new Promise((resolve, reject) => {
      setTimeout(() => {
        w.inFlight -= 1;
        if (fails(offset)) {
          reject(new ReadError(`cannot read at ${offset}`, what));
          return;
        }
        new Uint8Array(moved).set(data.subarray(offset, offset + length));
        resolve(moved);
      }, rng.below(3));
    });
  };
  w.readAlone = async (offset, length) => {
    assert.ok(offset >= 0 && length >= 0 && offset + length <= data.length,
      `a block of ${length} bytes at ${offset} of a file of ${data.length} bytes`);
    return data.slice(offset, offset + length);
  };
  return w;
}

// Asks for `blocks` ([window, block number] each) as the decoder does, one at a time, and checks
// each block's bytes.
async function decodeLike(image, data, blocks) {
  for (const [window, n] of blocks) {
    const offset = n * BLOCK;
    const length = Math.min(BLOCK, data.length - offset);
    const into = new Uint8Array(length);
    await image.copyBlock(offset, length, window, () => into);
    if (Buffer.compare(into, data.subarray(offset, offset + length)) !== 0) {
      assert.fail(`block ${n} (window ${window}) is not the image's`);
    }
  }
}

// An image of 40 chunks and a bit, and a patch's windows of 8 blocks each copying on from where
// the one before left off, with a few copies from far off, a window that starts elsewhere
// (a segment hardly longer than its target) and one whose segment spans the image.
function workItem(rng) {
  const size = 40 * CHUNK + 300_000;
  const data = rng.bytes(size);
  const blocks = Math.ceil(size / BLOCK);
  const segments = [];
  const asked = [];
  let next = 0;
  for (let window = 0; next < blocks; window++) {
    const elsewhere = window === 5;
    if (elsewhere) next = 120;
    const start = next;
    const run = [];
    for (let i = 0; i < 8 && next < blocks; i++) run.push(next++);
    if (window % 3 === 1) run.splice(rng.below(run.length), 0, rng.below(blocks));
    if (window === 7) run.push(run[0], run[0]); // asked again
    const wide = window % 4 === 2;
    segments.push(start * BLOCK, wide ? size - start * BLOCK : 8 * BLOCK, 8 * BLOCK);
    for (const n of run) asked.push([window, n]);
    if (elsewhere) next = start + 8 > blocks ? blocks : 40;
  }
  return { size, data, segments, asked };
}

test('every block is the image\'s own bytes, whatever the order it is asked for in', async (t) => {
  for (const [name, withSegments] of [['with the windows\' segments', true], ['without', false]]) {
    await t.test(name, async () => {
      const rng = random(`read ahead ${name}`);
      const { size, data, segments, asked } = workItem(rng);
      const w = readWorker(rng, data);
      const image = new ImageAhead(size, withSegments ? segments : null, w.ask, w.readAlone);
      image.begin();
      await decodeLike(image, data, asked);
      assert.ok(w.most <= IN_FLIGHT + 1, `at most ${IN_FLIGHT} reads ahead in flight, not ${w.most}`);
      assert.ok(image.made <= HELD + 1, `at most ${HELD} chunk buffers, not ${image.made}`);
    });
  }
});

test('an image read in order is read once, a chunk at a time', async () => {
  const rng = random('read in order');
  const size = 24 * CHUNK + 12345;
  const data = rng.bytes(size);
  const w = readWorker(rng, data);
  const image = new ImageAhead(size, null, w.ask, w.readAlone);
  image.begin();
  const blocks = [];
  for (let n = 0; n * BLOCK < size; n++) blocks.push([0, n]);
  await decodeLike(image, data, blocks);
  const offsets = w.reads.map((r) => r.offset / CHUNK);
  assert.deepEqual(offsets, [...new Set(offsets)], 'no chunk read twice');
  assert.equal(offsets.length, Math.ceil(size / CHUNK), 'every chunk read, none past the end');
});

test('a chunk that cannot be read fails the block asked for in it, not one read ahead', async () => {
  const rng = random('read fails');
  const size = 16 * CHUNK;
  const data = rng.bytes(size);
  // The chunk at 12 fails; the decoder stops asking at block 4 * 10.
  const w = readWorker(rng, data, { fails: (offset) => offset === 12 * CHUNK });
  const image = new ImageAhead(size, null, w.ask, w.readAlone);
  image.begin();
  const blocks = [];
  for (let n = 0; n < 40; n++) blocks.push([0, n]);
  await decodeLike(image, data, blocks);
  assert.ok(w.reads.some((r) => r.offset === 12 * CHUNK), 'the failing chunk was read ahead');
  await assert.rejects(decodeLike(image, data, [[0, 48]]),
    (err) => err instanceof ReadError && err.what === 'image');
});

test('the patch comes in pieces, in order, a few read ahead', async (t) => {
  const piece = 64 * 1024;
  for (const length of [0, 1, piece - 1, piece, 3 * piece, 5 * piece + 77]) {
    await t.test(`${length} bytes`, async () => {
      const rng = random(`patch ${length}`);
      const data = rng.bytes(length);
      const w = readWorker(rng, data);
      const patch = new PatchAhead(length, piece, w.ask);
      const got = [];
      for (;;) {
        const bytes = await patch.next();
        const last = bytes.length < piece;
        got.push(Buffer.from(bytes));
        patch.giveBack(bytes);
        if (last) break;
      }
      assert.equal(Buffer.compare(Buffer.concat(got), data), 0, 'the patch, byte for byte');
      assert.ok(w.most <= PatchAhead.AHEAD + 1, `at most ${PatchAhead.AHEAD + 1} pieces in flight`);
    });
  }
});
