// Reads the image and the patch for the decoder worker (decoder_worker.js), in a worker of its own:
// a browser hands a file's bytes over on the thread that asked for them, and the decoder's
// thread is busy decoding. Here nothing else runs, so the reads asked for go on while the
// decoder works.
//
// Each read comes with the buffer to read into (larger than the bytes asked for), which goes
// back with the bytes, transferred both ways: the decoder worker keeps a fixed set of buffers,
// and no read leaves a new one behind for the garbage collector (a worker that is handed
// buffers may let hundreds of MiB of them wait). The bytes are read through the file's byte
// stream into that buffer, or, where the browser has no such stream, read whole and copied.
//
// Messages, on the port the run worker gives it for a run ({ type: 'start', port, image,
// patch }):
//   { type: 'read', id, what: 'image' | 'patch', offset, length, buffer } ->
//   { type: 'read', id, buffer } (its first `length` bytes read) or { type: 'failed', id, ... }
//   (worker_messages.js: a read that failed, slow where the file could not be read within the
//   time a read is given here, rather than not read at all).
// It starts every read as it is asked for: the decoder worker bounds how many are in flight.
// Each run comes with a port of its own: a read answers on the port it was asked on, and the
// port's state ({ stalls }) is this worker's, for that run alone.
import { ReadError, failedMessage, shortRead } from './worker_messages.js';

self.onmessage = ({ data }) => {
  if (data.type !== 'start') return;
  const { port, image, patch } = data;
  const files = { image, patch };
  const run = { stalls: 0 };
  port.onmessage = ({ data: ask }) => read(port, files, run, ask);
};

class ShortRead extends Error {}
class SlowRead extends Error {}

async function read(port, files, run, { id, what, offset, length, buffer }) {
  const blob = files[what];
  let filled;
  try {
    filled = await fill(blob.slice(offset, offset + length), buffer, length, run);
  } catch (err) {
    const message = err instanceof ShortRead
      ? shortRead(err.message, length, offset, blob.name)
      : err instanceof SlowRead
        ? `${blob.name}: ${length} bytes at ${offset} not read within ${err.message}`
        : `${blob.name}: ${err.name}: ${err.message}`;
    port.postMessage({ ...failedMessage(new ReadError(message, what, err instanceof SlowRead)), id });
    return;
  }
  port.postMessage({ type: 'read', id, buffer: filled }, [filled]);
}

// Reads all of `blob` (`length` bytes) into the start of `buffer`, which has room for more, so
// that the stream is read to its end; gives the buffer back (the same memory, though a byte
// stream hands it over as a new ArrayBuffer at each step).
async function fill(blob, buffer, length, run) {
  if (length === 0) return buffer;
  // Taken now: the buffer goes with each read, and a read that stalls keeps it.
  const room = buffer.byteLength;
  if (run.stalls >= STALLS_BEFORE_WHOLE) return readWhole(blob, buffer, length);
  let reader;
  try {
    reader = blob.stream().getReader({ mode: 'byob' });
  } catch {
    return readWhole(blob, buffer, length);
  }
  let at = 0;
  for (;;) {
    if (at >= room) {
      reader.cancel().catch(() => {});
      break;
    }
    const step = await within(STALL_MS, reader.read(new Uint8Array(buffer, at)));
    if (step === STALLED) {
      // The buffer went with the read that stopped.
      reader.cancel().catch(() => {});
      run.stalls += 1;
      return readWhole(blob, new ArrayBuffer(room), length);
    }
    const { value, done } = step;
    if (value) buffer = value.buffer;
    if (done) break;
    at += value.byteLength;
  }
  if (at !== length) throw new ShortRead(String(at));
  return buffer;
}

// Chromium's stream of a file's slice has been seen to stop now and then, a few GB into a run,
// with no error and no end, and more often on a slow or loaded device: a step that brings
// nothing for STALL_MS is given up, and the slice read again whole. Once a run's streams have
// stopped STALLS_BEFORE_WHOLE times, its reads are all whole ones (as where the browser has no
// byte stream). A whole read, the way that is left, is given WHOLE_MS: a device that cannot
// read a chunk (a few MiB) in that time would not finish a run, and the run ends saying so.
const STALL_MS = 3000;
const STALLS_BEFORE_WHOLE = 2;
const WHOLE_MS = 30_000;
const STALLED = Symbol('stalled');

// `promise`'s value, or STALLED once `ms` have gone by without one.
function within(ms, promise) {
  let timer;
  const stall = new Promise((resolve) => {
    timer = setTimeout(() => resolve(STALLED), ms);
  });
  return Promise.race([promise, stall]).finally(() => clearTimeout(timer));
}

async function readWhole(blob, buffer, length) {
  const read = await within(WHOLE_MS, blob.arrayBuffer());
  if (read === STALLED) throw new SlowRead(`${WHOLE_MS / 1000} s`);
  const whole = new Uint8Array(read);
  if (whole.length !== length) throw new ShortRead(String(whole.length));
  new Uint8Array(buffer).set(whole);
  return buffer;
}
