// The reading workers' rules for a device that reads slowly or not at all (web/file_reads.js), in
// node, on a time of the test's own: a stream that stops is given up after 3 s and the slice read
// whole, and after two such stops a run reads whole at once; a stream that goes on bringing bytes,
// however slowly, is read to its end; a whole read has 30 s (the time the page's words name); a
// file that comes out shorter than asked is a failed read on every way, never a buffer of old
// bytes. The device is the test's: a file whose byte stream (a real one, node's) and whole read
// answer after the times each case sets, or never; no browser can be made to stall on demand,
// and none waits 30 s to show a limit. Time moves only when nothing else is left to happen.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { random } from './harness.mjs';
import { FileReads } from '../../web/file_reads.js';
import { ReadError } from '../../web/worker_messages.js';

const MiB = 1024 * 1024;
const CHUNK = 4 * MiB;
// Room beyond the bytes asked for, as the reading workers' buffers have.
const SLACK = 64 * 1024;
const NEVER = Infinity;

// A clock whose time moves on only when run() finds nothing else to happen: then to the first
// timer due, which it runs.
function testClock() {
  let now = 0;
  let ids = 0;
  const timers = new Map();
  const clock = {
    now: () => now,
    after: (ms, fn) => {
      ids += 1;
      timers.set(ids, { at: now + Math.max(0, ms), fn, order: ids });
      return ids;
    },
    cancel: (id) => timers.delete(id),
    // Lets `promise` and all it waits on go as far as they can, moving time on where they wait
    // for it; its outcome, { value } or { error }, and the time it took. Time does not pass
    // `limit`: a read still waiting then is a fault of the test's device.
    async run(promise, limit = 600_000) {
      const began = now;
      let outcome = null;
      promise.then((value) => { outcome = { value }; }, (error) => { outcome = { error }; });
      for (;;) {
        // Node's streams answer in promise jobs and, here and there, in a task of their own.
        for (let i = 0; i < 3; i++) await new Promise((resolve) => setImmediate(resolve));
        if (outcome) return { ...outcome, took: now - began };
        const [due] = [...timers.entries()]
          .sort(([, a], [, b]) => a.at - b.at || a.order - b.order);
        assert.ok(due, `the read waits for nothing: it never ends (at ${now - began} ms)`);
        assert.ok(due[1].at - began <= limit, `the read still waits after ${limit} ms`);
        timers.delete(due[0]);
        now = due[1].at;
        due[1].fn();
      }
    },
  };
  return clock;
}

// A file of `data` on a device of the test's: `stream` says how its slices' byte streams answer
// ({ every, piece }: `piece` bytes each `every` ms; { after, then: 'stall' }: nothing for ever
// after `after` bytes; 'none': the browser has no byte stream); `whole` how a whole read of a
// slice answers ({ after }: in `after` ms, or NEVER). `shrunk`: the file has lost its last bytes
// since it was chosen, and every read of it comes out that much shorter. Counts what is opened.
function device(clock, data, { stream, whole, shrunk = 0 }) {
  const seen = { streams: 0, wholes: 0 };
  const wait = (ms) => new Promise((resolve) => {
    if (ms !== NEVER) clock.after(ms, resolve);
  });
  const sliceOf = (start, end) => {
    const bytes = data.subarray(start, Math.min(end, data.length - shrunk));
    return {
      size: end - start,
      arrayBuffer: async () => {
        seen.wholes += 1;
        await wait(whole.after);
        return new Uint8Array(bytes).buffer;
      },
      stream: () => {
        if (stream === 'none') throw new TypeError('no byte stream here');
        seen.streams += 1;
        let at = 0;
        return new ReadableStream({
          type: 'bytes',
          async pull(controller) {
            const request = controller.byobRequest;
            if (stream.then === 'stall' && at >= stream.after) return wait(NEVER);
            await wait(stream.every ?? 0);
            if (at >= bytes.length) {
              controller.close();
              request.respond(0);
              return undefined;
            }
            const n = Math.min(stream.piece ?? bytes.length, request.view.byteLength,
              bytes.length - at, stream.then === 'stall' ? stream.after - at : Infinity);
            request.view.set(bytes.subarray(at, at + n));
            at += n;
            request.respond(n);
            return undefined;
          },
        });
      },
    };
  };
  const file = { name: 'game.iso', size: data.length, slice: sliceOf };
  return { file, seen };
}

// Reads the chunks at `offsets` one after another through one run's FileReads; for each, its
// outcome ({ value: the bytes read } or { error }) and the time it took.
async function readChunks(clock, reads, data, offsets) {
  const out = [];
  for (const offset of offsets) {
    const length = Math.min(CHUNK, data.length - offset);
    const r = await clock.run(reads.read('image', offset, length, new ArrayBuffer(length + SLACK)));
    if (r.value) r.value = new Uint8Array(r.value, 0, length);
    out.push({ ...r, offset, length });
  }
  return out;
}

function assertBytes(data, reads) {
  for (const { value, error, offset, length } of reads) {
    assert.ok(value, `the chunk at ${offset} read: ${error?.message}`);
    assert.ok(Buffer.from(value).equals(data.subarray(offset, offset + length)),
      `the chunk at ${offset}: the file's own bytes`);
  }
}

const data = random('file reads').bytes(6 * CHUNK);
const offsets = [0, 1, 2, 3, 4, 5].map((k) => k * CHUNK);

test('a device whose streams all stop: two reads given up at 3 s, the rest read whole at once',
  async () => {
    const clock = testClock();
    const { file, seen } = device(clock, data,
      { stream: { after: 0, then: 'stall' }, whole: { after: 10 } });
    const reads = await readChunks(clock, new FileReads({ image: file }, clock), data, offsets);
    assertBytes(data, reads);
    assert.deepEqual(reads.map((r) => r.took), [3010, 3010, 10, 10, 10, 10],
      'the time each read took (ms): a stall costs its 3 s twice, and no more');
    assert.deepEqual(seen, { streams: 2, wholes: 6 }, 'streams opened, whole reads made');
  });

test('a stream that stops midway is given up 3 s after its last step; the slice is read whole',
  async () => {
    const clock = testClock();
    const { file, seen } = device(clock, data,
      { stream: { every: 500, piece: MiB, after: 2 * MiB, then: 'stall' }, whole: { after: 10 } });
    const reads = await readChunks(clock, new FileReads({ image: file }, clock), data, [CHUNK]);
    assertBytes(data, reads);
    assert.equal(reads[0].took, 2 * 500 + 3000 + 10, 'two steps, 3 s of nothing, a whole read');
    assert.deepEqual(seen, { streams: 1, wholes: 1 });
  });

// (what, the stream's step: every ms, bytes each)
const SLOW = [
  ['a step each 2.9 s, of a 16th of the chunk (over 46 s)', 2900, CHUNK / 16],
  ['a step each 1 s, of 64 KiB (over 64 s)', 1000, 64 * 1024],
];

for (const [what, every, piece] of SLOW) {
  test(`a slow read still moving is read through its stream: ${what}`, async () => {
    const clock = testClock();
    // Its whole reads never answer: a stream given up here is a failed run.
    const { file, seen } = device(clock, data,
      { stream: { every, piece }, whole: { after: NEVER } });
    const reads = await readChunks(clock, new FileReads({ image: file }, clock), data, [0, CHUNK]);
    assertBytes(data, reads);
    const steps = CHUNK / piece;
    // And the last step, which brings the stream's end.
    assert.deepEqual(reads.map((r) => r.took), [(steps + 1) * every, (steps + 1) * every]);
    assert.deepEqual(seen, { streams: 2, wholes: 0 }, 'streams opened, whole reads made');
  });
}

// (what, the whole read's time, whether it is read)
const WHOLE = [
  ['a whole read of 29.9 s is read', 29_900, true],
  ['a whole read of 30.1 s fails at 30 s, as too slow', 30_100, false],
  ['a whole read that never answers fails at 30 s, as too slow', NEVER, false],
];

for (const [what, after, read] of WHOLE) {
  test(`where the browser has no byte stream, ${what}`, async () => {
    const clock = testClock();
    const { file } = device(clock, data, { stream: 'none', whole: { after } });
    const [r] = await readChunks(clock, new FileReads({ image: file }, clock), data, [CHUNK]);
    if (read) {
      assertBytes(data, [r]);
      assert.equal(r.took, after);
      return;
    }
    assert.ok(r.error instanceof ReadError, `a ReadError: ${r.error}`);
    assert.deepEqual([r.error.what, r.error.slow, r.took], ['image', true, 30_000],
      `what, too slow, when (ms): ${r.error.message}`);
    assert.equal(r.error.message, `game.iso: ${CHUNK} bytes at ${CHUNK} not read within 30 s`);
  });
}

// (what, the device): each reads the file's last chunk after the file lost 1000 bytes.
const SHRUNK = [
  ['through its stream', { stream: { every: 1, piece: MiB }, whole: { after: NEVER } }],
  ['whole, where the browser has no byte stream', { stream: 'none', whole: { after: 10 } }],
  ['whole, after its stream stopped', { stream: { after: 0, then: 'stall' }, whole: { after: 10 } }],
];

for (const [what, how] of SHRUNK) {
  test(`a file shorter than when it was chosen is a failed read, not slow, read ${what}`, async () => {
    const clock = testClock();
    const { file } = device(clock, data, { ...how, shrunk: 1000 });
    const last = data.length - CHUNK;
    const [r] = await readChunks(clock, new FileReads({ image: file }, clock), data, [last]);
    assert.ok(r.error instanceof ReadError, `a ReadError, not the buffer: ${r.error ?? 'read'}`);
    assert.deepEqual([r.error.what, r.error.slow], ['image', false], r.error.message);
    assert.equal(r.error.message, `read ${CHUNK - 1000} of ${CHUNK} bytes at ${last} of game.iso`);
  });
}
