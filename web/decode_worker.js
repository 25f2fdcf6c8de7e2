// The decode, in a dedicated worker: xdelta3 in WebAssembly (web/decode_entry.c) driven step by
// step. The source image is read by random access, a block at a time, into the decoder's
// bounded block cache; the patch in pieces; the output is written in pieces, each write done
// before the decoder goes on. Image data held here at any time: the block cache (32 MiB), one
// xdelta3 window, and one output batch (4 MiB).
//
// The worker owns the output from start to finish (output_file.js): it opens it, writes it,
// checks it, removes what a run that did not complete leaves, keeps or removes the result in the
// private file system, and hands the finished file to the page.
//
// Messages from the page:
//   { type: 'look' }: what the private file system holds from earlier visits; answered with
//     { type: 'offered', name, file } (file null when there is no result to offer again);
//   { type: 'run', target, image, patch, headers }: target { way: 'private', name } or
//     { way: 'folder', folder, imageName }; headers what patch_headers.js found;
//   { type: 'cancel' }; { type: 'discard' }: answered with { type: 'discarded', freed }.
// To the page, for a run: { type: 'progress', done }, then { type: 'finished', name, file,
// where } or { type: 'failed', reason, ... }: reason 'cancelled', 'decode' (with message and
// cause: 'image', 'patch' or 'too-large'), 'read' (with message and what: 'image' or 'patch'),
// 'write' (with message), 'no-room' (needed, available) or 'taken' (names); `written` when
// an output had been opened (and was then removed), `left` when it could not be removed.
import createDecoder from './tarvelion_decoder.js';
import {
  Batcher, MAX_TARGET, NamesTaken, NoOutput, NoRoom, discardOffered, lookThroughWork, openOutput,
} from './output_file.js';

const STEP_INPUT = 1;
const STEP_OUTPUT = 2;
const STEP_BLOCK = 3;
const BATCH_SIZE = 4 * 1024 * 1024;
const PROGRESS_EVERY_MS = 200;
const YIELD_EVERY_MS = 100;
// A tab closed mid-run may hold its file for a while yet: what the first look left is tried
// again until it is gone, for a minute at most, and never once a run has begun.
const SWEEP_FOR_MS = 60_000;
const SWEEP_EVERY_MS = 1_000;

class DecodeError extends Error {
  constructor(message, cause) {
    super(message);
    this.cause = cause;
  }
}
class ReadError extends Error {
  constructor(message, what) {
    super(message);
    this.what = what;
  }
}
class Cancelled extends Error {}

const decoder = createDecoder();
let cancelRequested = false;
let running = false;
let runBegun = false;
// The first look through what earlier visits left, which a run waits for.
let firstLook = Promise.resolve();

self.onmessage = (event) => {
  const message = event.data;
  if (message.type === 'cancel') {
    cancelRequested = true;
  } else if (message.type === 'look') {
    firstLook = look();
  } else if (message.type === 'discard' && !running) {
    discardOffered().then(
      (freed) => self.postMessage({ type: 'discarded', freed }),
      (err) => self.postMessage({ type: 'discarded', freed: 0, message: err.message }));
  } else if (message.type === 'run' && !running) {
    running = true;
    runBegun = true;
    cancelRequested = false;
    firstLook.then(() => run(message)).finally(() => {
      running = false;
    });
  }
};

// Resolves once the first look is done; the sweep after it goes on alone.
async function look() {
  let seen;
  try {
    seen = await lookThroughWork();
  } catch {
    seen = { result: null, left: 0 };
  }
  self.postMessage({ type: 'offered', name: seen.result?.name ?? null, file: seen.result?.file ?? null });
  sweep(seen.left, seen.result);
}

// A result another tab lets go of meanwhile is taken and offered as at load.
async function sweep(left, result) {
  let seen = { left, result };
  const until = performance.now() + SWEEP_FOR_MS;
  while (seen.left > 0 && !runBegun && performance.now() < until) {
    await new Promise((resolve) => setTimeout(resolve, SWEEP_EVERY_MS));
    if (runBegun) break;
    const had = seen.result;
    seen = await lookThroughWork().catch(() => ({ left: 0, result: had }));
    if (seen.result && !had) self.postMessage({ type: 'offered', ...seen.result });
  }
}

async function readExactly(blob, offset, length, what) {
  let buffer;
  try {
    buffer = await blob.slice(offset, offset + length).arrayBuffer();
  } catch (err) {
    throw new ReadError(`${blob.name}: ${err.name}: ${err.message}`, what);
  }
  if (buffer.byteLength !== length) {
    throw new ReadError(`read ${buffer.byteLength} of ${length} bytes at ${offset} of ${blob.name}`, what);
  }
  return new Uint8Array(buffer);
}

// Lets the cancel message in during long stretches without a wait.
function breathe() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

// The cause a player is told for the decoder's refusal: the image is not the one the patch was
// made for, or the patch is damaged.
const imageFaults = ['target window checksum mismatch', 'source file too short'];
const causeOf = (message) => (imageFaults.some((m) => message.includes(m)) ? 'image' : 'patch');

async function run({ target, image, patch, headers }) {
  let output = null;
  try {
    const m = await decoder.catch((err) => {
      throw new DecodeError(`the decoder did not load: ${err}`, 'patch');
    });
    if (!headers.ok) {
      // A patch whose headers no decoder would take: nothing is opened, and the decoder's own
      // verdict is the one given, or the header pass's where the decoder took it after all.
      await decode(m, image, patch, new NoOutput());
      throw new DecodeError(headers.message, 'patch');
    }
    const length = headers.targetLength;
    if (length > MAX_TARGET) throw new DecodeError(`target of ${length} bytes`, 'too-large');
    output = await openOutput(target, length);
    const produced = await decode(m, image, patch, output);
    if (produced !== length) {
      throw new DecodeError(`decoded ${produced} bytes, the patch's windows say ${length}`, 'patch');
    }
    const file = await output.finish(length);
    const { where, name } = output;
    output = null;
    self.postMessage({ type: 'finished', name, file, where });
  } catch (err) {
    // What was written is removed; `left` names a file that could not be.
    let left = null;
    if (output) {
      try {
        await output.discard();
      } catch (e) {
        left = `${output.name}: ${e.name}: ${e.message}`;
      }
    }
    self.postMessage({ ...failure(err), written: output !== null, left });
  }
}

function failure(err) {
  if (err instanceof Cancelled) return { type: 'failed', reason: 'cancelled' };
  if (err instanceof NoRoom) {
    return { type: 'failed', reason: 'no-room', needed: err.needed, available: err.available };
  }
  if (err instanceof NamesTaken) return { type: 'failed', reason: 'taken', names: err.names };
  if (err instanceof DecodeError) {
    return { type: 'failed', reason: 'decode', cause: err.cause, message: err.message };
  }
  if (err instanceof ReadError) return { type: 'failed', reason: 'read', what: err.what, message: err.message };
  return { type: 'failed', reason: 'write', message: `${err.name}: ${err.message}` };
}

function decoderMessage(m) {
  return m.UTF8ToString(m._tvw_message());
}

// Decodes into `output`; returns the number of bytes written.
async function decode(m, image, patch, output) {
  if (m._tvw_open(image.size) !== 0) {
    const text = decoderMessage(m);
    m._tvw_close();
    throw new DecodeError(text, causeOf(text));
  }
  const batch = new Batcher(output, BATCH_SIZE);
  let lastProgress = 0;
  let lastBreath = performance.now();
  try {
    const capacity = m._tvw_input_capacity();
    let position = 0;
    let last = false;
    do {
      const piece = await readExactly(patch, position, Math.min(capacity, patch.size - position), 'patch');
      position += piece.length;
      last = piece.length < capacity;
      m.HEAPU8.set(piece, m._tvw_input_buffer());
      if (m._tvw_give_input(piece.length, last ? 1 : 0)) break;
      for (;;) {
        if (cancelRequested) throw new Cancelled('cancelled');
        const step = m._tvw_step();
        if (step === STEP_INPUT) break;
        if (step === STEP_OUTPUT) {
          const at = m._tvw_output_data();
          await batch.push(m.HEAPU8.subarray(at, at + m._tvw_output_size()));
          m._tvw_output_done();
          const now = performance.now();
          if (now - lastProgress >= PROGRESS_EVERY_MS) {
            lastProgress = now;
            self.postMessage({ type: 'progress', done: m._tvw_output_total() });
          }
          if (now - lastBreath >= YIELD_EVERY_MS) {
            lastBreath = now;
            await breathe();
          }
        } else if (step === STEP_BLOCK) {
          const bytes = await readExactly(image, m._tvw_block_offset(), m._tvw_block_length(), 'image');
          m.HEAPU8.set(bytes, m._tvw_block_buffer());
          m._tvw_block_ready();
        } else {
          throw new DecodeError(decoderMessage(m), causeOf(decoderMessage(m)));
        }
      }
    } while (!last);
    if (cancelRequested) throw new Cancelled('cancelled');
    if (m._tvw_finish() !== 0) throw new DecodeError(decoderMessage(m), causeOf(decoderMessage(m)));
    await batch.flush();
    const produced = m._tvw_output_total();
    self.postMessage({ type: 'progress', done: produced });
    return produced;
  } finally {
    m._tvw_close();
  }
}
