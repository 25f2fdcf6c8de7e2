// The decoder's WebAssembly (decode_entry.c) driven step by step, for the two workers that step
// a stream of it: the decoder worker (decoder_worker.js) and the sections workers
// (section_worker.js). Here the module is loaded, a stream opened and closed, the patch fed to
// it piece by piece, and each step it ends with handed to the worker's handler by name; the
// step codes are decode_entry.c's, asked of the module, and named nowhere else.
//
// Single-threaded: each worker has its own module, and one stream of it at a time, from
// withStream()'s open to its close.
import createDecoder from './tarvelion_decoder.js';
import { DecodeError } from './worker_messages.js';

// Starts loading the decoder, with the worker. The function returned resolves, at each run, to
// the module, or throws the DecodeError the run ends with.
export function loadDecoder() {
  const loading = createDecoder();
  loading.catch(() => {}); // told to each run
  return () => loading.catch((err) => {
    throw new DecodeError(`the decoder did not load: ${err}`);
  });
}

// xdelta3's words for why the stream stopped.
export const wordsOf = (m) => m.UTF8ToString(m._tvw_message());

// Opens a stream over a source of `sourceSize` bytes (`kinds`: the section kinds it undoes, one
// bit each; 0 for the decoder's), runs `work()` on it and closes it, whatever the end.
export async function withStream(m, sourceSize, kinds, work) {
  if (m._tvw_open(sourceSize, kinds) !== 0) {
    const text = wordsOf(m);
    m._tvw_close();
    throw new DecodeError(text);
  }
  try {
    return await work();
  } finally {
    m._tvw_close();
  }
}

// The step names the handlers go by, for decode_entry.c's codes.
const stepNames = (m) => new Map([
  [m._tvw_step_output(), 'output'], [m._tvw_step_block(), 'block'],
  [m._tvw_step_failed(), 'failed'], [m._tvw_step_window(), 'window'],
  [m._tvw_step_sections(), 'sections'],
]);

// Gives the stream the patch's file header alone, which xdelta3 reads whole, asking for more
// once it has.
export function giveHeader(m, header) {
  if (header.length >= m._tvw_input_capacity()) throw new DecodeError('patch header too long');
  m.HEAPU8.set(header, m._tvw_input_buffer());
  m._tvw_give_input(header.length, 0);
  const step = m._tvw_step();
  if (step === m._tvw_step_input()) return;
  if (step === m._tvw_step_failed()) throw new DecodeError(wordsOf(m));
  throw new DecodeError(`the header gave step ${step}`);
}

// Feeds the open stream the patch, piece after piece from `patch` (read_ahead.js's PatchAhead,
// in pieces of the stream's input capacity, the last one shorter), and steps it until it asks
// for the next piece: each other step goes to `on[name]` (output, block, failed, window,
// sections), awaited, or to `on.other(step)` where there is no handler of that name. A handler
// that returns false stops the stream there: feed() then resolves to false, and to true once
// the patch is fed whole. `goOn()` throws where the run is cancelled; `clock` (timings.js) times
// the patch's waits and the steps, these under `label`.
export async function feed(m, patch, on, { goOn, clock, label }) {
  const INPUT = m._tvw_step_input();
  const names = stepNames(m);
  const capacity = m._tvw_input_capacity();
  let last = false;
  do {
    let t = clock.now();
    const piece = await patch.next();
    clock.add('wait for the patch', t);
    goOn();
    const given = piece.length;
    last = given < capacity;
    m.HEAPU8.set(piece, m._tvw_input_buffer());
    patch.giveBack(piece);
    if (m._tvw_give_input(given, last ? 1 : 0)) break;
    for (;;) {
      t = clock.now();
      const step = m._tvw_step();
      clock.add(label, t);
      if (step === INPUT) break;
      const handler = on[names.get(step)];
      const went = await (handler ? handler() : on.other(step));
      if (went === false) return false;
    }
  } while (!last);
  return true;
}
