// The decode, in a dedicated worker: xdelta3 in WebAssembly (web/decode_entry.c) driven step by
// step. The source image is read by random access, a block at a time, into the decoder's
// bounded block cache; the patch in pieces; the output is written in pieces, each write done
// before the decoder goes on. Image data held here at any time: the block cache (32 MiB), one
// xdelta3 window, and one output batch (4 MiB).
//
// Messages from the page: { type: 'run', image, patch, targetLength, headerMessage, target }
// (targetLength null when the header pass refused the patch; target as output_file.js takes
// it) and { type: 'cancel' }. To the page: { type: 'progress', done }, then { type: 'finished' }
// or { type: 'failed', reason, message, cleanup } (for 'no-room': needed, available instead of
// a message; nothing was written).
import createDecoder from './tarvelion_decoder.js';
import { Batcher, NoRoom, WriteError, openOutput } from './output_file.js';

const STEP_INPUT = 1;
const STEP_OUTPUT = 2;
const STEP_BLOCK = 3;
const BATCH_SIZE = 4 * 1024 * 1024;
const PROGRESS_EVERY_MS = 200;
const YIELD_EVERY_MS = 100;

class DecodeError extends Error {}
class ReadError extends Error {}
class Cancelled extends Error {}

const decoder = createDecoder();
let cancelRequested = false;
let running = false;

self.onmessage = (event) => {
  const message = event.data;
  if (message.type === 'cancel') {
    cancelRequested = true;
  } else if (message.type === 'run' && !running) {
    running = true;
    cancelRequested = false;
    run(message).finally(() => {
      running = false;
    });
  }
};

async function readExactly(blob, offset, length) {
  const buffer = await blob.slice(offset, offset + length).arrayBuffer();
  if (buffer.byteLength !== length) {
    throw new ReadError(`read ${buffer.byteLength} of ${length} bytes at ${offset} of ${blob.name}`);
  }
  return new Uint8Array(buffer);
}

// Lets the cancel message in during long stretches without a wait.
function breathe() {
  return new Promise((resolve) => setTimeout(resolve, 0));
}

async function run({ image, patch, targetLength, headerMessage, target }) {
  let output = null;
  try {
    const m = await decoder.catch((err) => {
      throw new DecodeError(`the decoder did not load: ${err}`);
    });
    output = await openOutput(target, targetLength ?? 0);
    const produced = await decode(m, image, patch, output);
    // The header pass refused a patch that the decoder took: the patch is not sound.
    if (targetLength === null) throw new DecodeError(headerMessage);
    if (produced !== targetLength) {
      throw new WriteError(`decoded ${produced} bytes, the patch's windows say ${targetLength}`);
    }
    await output.finish(targetLength);
    output = null;
    self.postMessage({ type: 'finished' });
  } catch (err) {
    if (err instanceof NoRoom) {
      const { needed, available } = err;
      self.postMessage({ type: 'failed', reason: 'no-room', needed, available, cleanup: null });
      return;
    }
    let cleanup = null;
    if (output) {
      try {
        cleanup = await output.discard();
      } catch (e) {
        cleanup = `failed: ${e.message}`;
      }
    }
    self.postMessage({ type: 'failed', reason: reasonOf(err), message: err.message, cleanup });
  }
}

function reasonOf(err) {
  if (err instanceof Cancelled) return 'cancelled';
  if (err instanceof DecodeError) return 'decode';
  return 'write';
}

function decoderMessage(m) {
  return m.UTF8ToString(m._tvw_message());
}

// Decodes into `output`; returns the number of bytes written.
async function decode(m, image, patch, output) {
  if (m._tvw_open(image.size) !== 0) {
    const text = decoderMessage(m);
    m._tvw_close();
    throw new DecodeError(text);
  }
  const batch = new Batcher(output, BATCH_SIZE);
  let lastProgress = 0;
  let lastBreath = performance.now();
  try {
    const capacity = m._tvw_input_capacity();
    let position = 0;
    let last = false;
    do {
      const piece = await readExactly(patch, position, Math.min(capacity, patch.size - position));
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
          const bytes = await readExactly(image, m._tvw_block_offset(), m._tvw_block_length());
          m.HEAPU8.set(bytes, m._tvw_block_buffer());
          m._tvw_block_ready();
        } else {
          throw new DecodeError(decoderMessage(m));
        }
      }
    } while (!last);
    if (cancelRequested) throw new Cancelled('cancelled');
    if (m._tvw_finish() !== 0) throw new DecodeError(decoderMessage(m));
    await batch.flush();
    const produced = m._tvw_output_total();
    self.postMessage({ type: 'progress', done: produced });
    return produced;
  } finally {
    m._tvw_close();
  }
}
