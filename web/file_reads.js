// Reads a slice of a chosen file into a buffer the caller keeps, with the rules for a device
// that reads slowly or not at all: the one place those rules are, for every worker that reads
// the image or the patch (image_reader.js for the decoder worker, section_worker.js; the decoder
// worker itself where it cannot start a worker of its own).
//
// A slice is read through the file's byte stream into the buffer given (larger than the bytes
// asked for, so that the stream is read to its end), or, where the browser has no such stream,
// read whole and copied: the worker that reads keeps a fixed set of buffers, and no read leaves
// a new one behind for the garbage collector (a worker that is handed buffers may let hundreds
// of MiB of them wait). The stream's steps come in as the reading worker's event loop turns.
//
// Chromium's stream of a file's slice has been seen to stop now and then, a few GB into a run,
// with no error and no end, and more often on a slow or loaded device: a step that brings
// nothing for STALL_MS is given up, and the slice read again whole. Once a run's streams have
// stopped STALLS_BEFORE_WHOLE times, its reads are all whole ones (as where the browser has no
// byte stream). A whole read, the way that is left, is given WHOLE_MS: a device that cannot
// read a chunk (a few MiB) in that time would not finish a run, and the run ends saying so.
//
// Who has what: a FileReads is one run's, in one worker, and counts that run's stalls there; a
// buffer given to read() is the read's until its promise settles (a stream step detaches it
// and hands the same memory back in a new ArrayBuffer; the one resolved is the one to use).
import { ReadError, shortRead } from './worker_messages.js';

const STALL_MS = 3000;
const STALLS_BEFORE_WHOLE = 2;
const WHOLE_MS = 30_000;
const STALLED = Symbol('stalled');

// The time the limits are measured in, and the timers that end them: the worker's own; the
// tests of these rules give one of theirs, whose time they move on themselves.
const WORKER_CLOCK = {
  now: () => performance.now(),
  after: (ms, fn) => setTimeout(fn, ms),
  cancel: (timer) => clearTimeout(timer),
};

class ShortRead extends Error {}
class SlowRead extends Error {}

export class FileReads {
  // `files`: { image, patch }, the run's two Blobs (or those of them this worker reads).
  constructor(files, clock = WORKER_CLOCK) {
    this.files = files;
    this.clock = clock;
    this.stalls = 0;
  }

  // A promise of `buffer`'s memory (an ArrayBuffer) with the `length` bytes of file `what`
  // ('image' or 'patch') at `offset` at its start, or of a ReadError.
  async read(what, offset, length, buffer) {
    const blob = this.files[what];
    try {
      return await this.fill(blob.slice(offset, offset + length), buffer, length);
    } catch (err) {
      const message = err instanceof ShortRead
        ? shortRead(err.message, length, offset, blob.name)
        : err instanceof SlowRead
          ? `${blob.name}: ${length} bytes at ${offset} not read within ${err.message}`
          : `${blob.name}: ${err.name}: ${err.message}`;
      throw new ReadError(message, what, err instanceof SlowRead);
    }
  }

  // Reads all of `blob` (`length` bytes) into the start of `buffer`, which has room for more, so
  // that the stream is read to its end; gives the buffer back.
  async fill(blob, buffer, length) {
    if (length === 0) return buffer;
    // Taken now: the buffer goes with each step, and a step that stalls keeps it.
    const room = buffer.byteLength;
    if (this.stalls >= STALLS_BEFORE_WHOLE) return readWhole(blob, buffer, length, this.clock);
    let reader;
    try {
      reader = blob.stream().getReader({ mode: 'byob' });
    } catch {
      return readWhole(blob, buffer, length, this.clock);
    }
    let at = 0;
    const watch = watchdog(STALL_MS, this.clock);
    try {
      for (;;) {
        if (at >= room) {
          reader.cancel().catch(() => {});
          break;
        }
        const step = await Promise.race([reader.read(new Uint8Array(buffer, at)), watch.stalled]);
        if (step === STALLED) {
          // The buffer went with the step that stopped.
          reader.cancel().catch(() => {});
          this.stalls += 1;
          return readWhole(blob, new ArrayBuffer(room), length, this.clock);
        }
        watch.stepped();
        const { value, done } = step;
        if (value) buffer = value.buffer;
        if (done) break;
        at += value.byteLength;
      }
    } finally {
      watch.stop();
    }
    if (at !== length) throw new ShortRead(String(at));
    return buffer;
  }
}

// `stalled`, a promise of STALLED once `ms` have gone by on `clock` since the watch began or
// since its last stepped(); stop() ends the watch. One timer for a read of many steps (Firefox
// hands a 4 MiB slice over in some sixty of them), not one for each; a whole read is one step.
function watchdog(ms, clock) {
  let last = clock.now();
  let timer = null;
  const stalled = new Promise((resolve) => {
    const check = () => {
      const idle = clock.now() - last;
      if (idle >= ms) resolve(STALLED);
      else timer = clock.after(ms - idle, check);
    };
    timer = clock.after(ms, check);
  });
  return {
    stalled,
    stepped: () => {
      last = clock.now();
    },
    stop: () => clock.cancel(timer),
  };
}

async function readWhole(blob, buffer, length, clock) {
  const watch = watchdog(WHOLE_MS, clock);
  const read = await Promise.race([blob.arrayBuffer(), watch.stalled]).finally(watch.stop);
  if (read === STALLED) throw new SlowRead(`${WHOLE_MS / 1000} s`);
  const whole = new Uint8Array(read);
  if (whole.length !== length) throw new ShortRead(String(whole.length));
  new Uint8Array(buffer).set(whole);
  return buffer;
}
