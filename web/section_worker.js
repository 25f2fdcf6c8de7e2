// A sections worker: a stream of its own over the patch (decode_entry.c, sections only, stepped
// by decoder_steps.js), which undoes the secondary compression of the sections of some kinds
// (data, instructions, addresses), window after window, ahead of the decoder worker
// (decoder_worker.js), so that the decoder only decodes. The decoder worker starts them with
// itself and gives each one run after another, with the kinds it undoes and the patch; they talk
// through the worker's own messages, with no port between (Firefox copies a buffer transferred
// through a MessageChannel's port, not one a worker and the worker it started transfer to each
// other). It reads the patch itself, into buffers it keeps (read_ahead.js's PatchAhead through
// file_reads.js); the reads go on as its event loop turns, which it lets it do after each window
// it posts.
//
// Who has what: this worker owns its stream, one run at a time (a run starts once the one
// before it has closed its stream); a window's plain sections are the decoder worker's once
// posted (transferred), until it gives their buffers back. At most AHEAD bytes of them are
// posted and not yet taken, and always the next window's. Buffers given back are used again,
// so that no buffer of a run waits for the collector.
//
// Messages from the decoder worker: { type: 'start', run, patch, imageSize, kinds, timings, from }
// (kinds: 1 << kind for each kind this worker undoes; timings, where the run is timed:
// timings.js, answered at the run's end with { type: 'timings', run, timings }; from: the first
// window the decoder decodes, in a run that carries an unfinished copy on: the secondary
// compressor's state runs on from window to window, so the windows before it are undone all the
// same, and not posted); { type: 'took', run, bytes, buffers } (the buffers transferred back);
// { type: 'cancel', run }.
// To it, once its WebAssembly is loaded (or has failed to load: each run then says so):
// { type: 'up' }; then, each with its run, in window order:
// { type: 'window', window, sections } (sections: for data, instructions and addresses,
// { buffer, length } with the plain bytes, its buffer transferred, or null for a section that
// was not compressed or is another worker's); then one of
// { type: 'window-failed', window, kind, code, text } (where this stream failed, in xdelta3's
// code and words; kind -1 outside the sections, where the decoder fails alike by itself),
// { type: 'end' } (the patch is done) or { type: 'failed', ... } (worker_messages.js: this
// worker could not go on, a read of the patch or a decode). A cancelled run ends without a word.
import { feed, loadDecoder, withStream } from './decoder_steps.js';
import { FileReads } from './file_reads.js';
import { PatchAhead } from './read_ahead.js';
import { Timings } from './timings.js';
import {
  CANCEL, END, START, TIMINGS, TOOK, UP, WINDOW, WINDOW_FAILED, Cancelled, DecodeError, ReadError,
  failedMessage,
} from './worker_messages.js';
import { Runs, nextTask, woken } from './worker_runs.js';

const KINDS = 3;
const AHEAD = 8 * 1024 * 1024;
const BUFFER_STEP = 1024 * 1024; // buffers are made in whole MiB, so that they fit again
const POOL_BYTES = 8 * 1024 * 1024; // buffers kept for use again, at most

const loaded = loadDecoder();
const runs = new Runs();
// Buffers given back, for the sections still to come, smallest first.
const pool = [];

// The smallest buffer kept that holds `size` bytes, or a new one.
function bufferFor(size) {
  const i = pool.findIndex((b) => b.byteLength >= size);
  if (i >= 0) return pool.splice(i, 1)[0];
  return new ArrayBuffer(Math.max(1, Math.ceil(size / BUFFER_STEP)) * BUFFER_STEP);
}

function keep(buffers) {
  pool.push(...buffers);
  pool.sort((a, b) => a.byteLength - b.byteLength);
  let kept = 0;
  const fits = pool.findIndex((b) => (kept += b.byteLength) > POOL_BYTES);
  if (fits >= 0) pool.length = fits;
}

self.onmessage = ({ data }) => {
  if (data.type === START) {
    runs.then(() => run(data));
  } else if (data.type === CANCEL) {
    runs.cancel(data.run);
  } else if (data.type === TOOK) {
    keep(data.buffers);
    const state = runs.current;
    if (state?.run !== data.run) return;
    state.taken += data.bytes;
    state.wake?.();
  }
};

async function run({ run, patch, imageSize, kinds, timings, from = 0 }) {
  const clock = new Timings(timings);
  const state = { run, posted: 0, taken: 0, wake: null };
  runs.current = state;
  const tell = (message, transfer = []) => self.postMessage({ run, ...message }, transfer);
  try {
    runs.goOn(state);
    const m = await loaded();
    runs.goOn(state);
    const reads = new FileReads({ patch });
    await undo(m, state, tell, new PatchAhead(patch.size, m._tvw_input_capacity(),
      (...ask) => reads.read(...ask)), imageSize, kinds, clock, from);
  } catch (err) {
    if (err instanceof Cancelled) {
      // Nobody waits for this run any more.
    } else {
      tell(failedMessage(err instanceof ReadError ? err : new DecodeError(err.message)));
    }
  } finally {
    runs.current = null;
    if (clock.on) tell({ type: TIMINGS, timings: clock.report() });
  }
}

async function undo(m, state, tell, patch, imageSize, kinds, clock, from) {
  await withStream(m, imageSize, kinds, async () => {
    const whole = await feed(m, patch, {
      sections: async () => {
        const window = m._tvw_window();
        if (window < from) {
          m._tvw_output_done();
          return;
        }
        const sections = [];
        let bytes = 0;
        for (let kind = 0; kind < KINDS; kind++) {
          const size = m._tvw_section_size(kind);
          if (size < 0) {
            sections.push(null);
            continue;
          }
          const at = m._tvw_section_data(kind);
          const buffer = bufferFor(size);
          new Uint8Array(buffer, 0, size).set(m.HEAPU8.subarray(at, at + size));
          sections.push({ buffer, length: size });
          bytes += size;
        }
        m._tvw_output_done();
        tell({ type: WINDOW, window, sections },
          sections.filter((s) => s !== null).map((s) => s.buffer));
        state.posted += bytes;
        const t = clock.now();
        await nextTask();
        while (state.posted - state.taken > AHEAD) {
          runs.goOn(state);
          await woken(state);
        }
        clock.add('wait for the decoder', t);
        runs.goOn(state);
      },
      failed: () => {
        tell({
          type: WINDOW_FAILED, window: m._tvw_window(), kind: m._tvw_failed_kind(),
          code: m._tvw_failed_code(), text: m.UTF8ToString(m._tvw_failed_text()),
        });
        return false;
      },
      other: (step) => {
        throw new DecodeError(`the sections stream stopped at step ${step}`);
      },
    }, { goOn: () => runs.goOn(state), clock, label: 'undo the secondary compression' });
    if (whole) tell({ type: END });
  });
}

const up = () => self.postMessage({ type: UP });
loaded().then(up, up);
