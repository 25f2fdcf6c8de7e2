// The decoder's own worker: xdelta3 in WebAssembly (decode_entry.c) driven step by step
// (decoder_steps.js), for the run worker (run_worker.js), which starts it with the page and
// gives it one run after another. It starts workers of its own with itself, and talks to each
// through the worker's own messages, with no port between (Firefox copies a buffer transferred
// through a MessageChannel's port, not one a worker and the worker it started transfer to each
// other):
// - the reading worker (image_reader.js, through file_reads.js), which reads the image and the
//   patch ahead into buffers this worker keeps (read_ahead.js), each read one message there and
//   back with its buffer transferred: a browser hands a file's bytes over step by step as the
//   reading thread's event loop turns, which the decoder's seldom does;
// - the sections workers (section_worker.js), which undo the patch's secondary compression and
//   send each window's sections made plain, ahead of the decoder.
// Their answers, too, come in only as this worker's event loop turns, so the decoder lets it
// turn (a task, not a microtask) at each block it is given while reads are under way, at most
// every TURN_MS, as well as at each output buffer sent. What the decoder gives is gathered into
// output buffers of BATCH_SIZE bytes, each transferred to the run worker, which writes it and
// gives the buffer back. Only BUFFERS of them exist: when all are with the run worker, the
// decoder waits. Image data held here: the decoder's block cache (32 MiB), one xdelta3 window,
// the chunks read ahead (at most 64 MiB), a copy from far off (a block, 1 MiB), the output
// buffers (64 MiB) and the sections sent ahead (section_worker.js: at most 8 MiB from each
// sections worker beyond the next window's).
//
// Who has what: this worker owns the decoder, its own workers and the read-ahead state, one run
// at a time (a run starts once the one before it has closed the decoder); an output buffer is
// the run worker's from the moment it is transferred until it comes back in a 'free' message of
// the same run; the sections are this worker's once they have come, until their buffers are
// given back.
//
// Messages from the run worker:
//   { type: 'start', run, image, patch, segments, timings, skip } (image, patch: the chosen
//   files; timings, where the run is timed: timings.js; skip: null, or { window, patchAt,
//   header } for a run that goes on at window `window`: xdelta3 is given the patch's file
//   header, then the patch from that window's header at `patchAt` on, and counts that window as
//   its first; segments then start at that window); { type: 'free', run, buffer };
//   { type: 'cancel', run } (the sections workers stop a run with this worker).
// To it, once the decoder's WebAssembly is loaded and its own workers are up: { type: 'up' };
// each with the run:
// { type: 'output', buffer, length } (the buffer transferred), then { type: 'end', produced,
// timings } (timings, where asked for: { decoder, sections }, this worker's and each sections
// worker's, null for one whose timings did not come) or { type: 'failed', ... }
// (worker_messages.js: a read, or a decode with the cause xdelta3's words give). A cancelled
// run ends without a word.
import { feed, giveHeader, loadDecoder, withStream, wordsOf } from './decoder_steps.js';
import { FileReads } from './file_reads.js';
import { ImageAhead, PatchAhead, SLACK } from './read_ahead.js';
import { Timings } from './timings.js';
import {
  CANCEL, END, FAILED, FREE, OUTPUT, READ, START, TIMINGS, TOOK, UP, WINDOW, WINDOW_FAILED,
  Cancelled, DecodeError, ReadError, errorOf, failedMessage, upFrom,
} from './worker_messages.js';
import { Runs, nextTask, woken } from './worker_runs.js';
import { beat } from './worker_watch.js';

// The run worker watches this worker, which says it is alive for as long as its thread runs.
beat();

const BATCH_SIZE = 4 * 1024 * 1024;
const BUFFERS = 16;
const TURN_MS = 2;

const loaded = loadDecoder();
// The run under way (runs.current): { run, free (its output buffers back here), wake (the
// decoder waiting for one, or null) }.
const runs = new Runs();

self.onmessage = ({ data }) => {
  if (data.type === START) {
    runs.then(() => run(data));
  } else if (runs.current && data.run === runs.current.run) {
    if (data.type === FREE) runs.current.free.push(data.buffer);
    runs.current.wake?.();
  }
  if (data.type === CANCEL) runs.cancel(data.run);
};

async function takeBuffer(state) {
  for (;;) {
    runs.goOn(state);
    if (state.free.length) return new Uint8Array(state.free.pop());
    await woken(state);
  }
}

async function run({ run, image, patch, segments, timings, skip }) {
  const clock = new Timings(timings);
  const state = { run, free: [], wake: null };
  runs.current = state;
  for (let i = 0; i < BUFFERS; i++) state.free.push(new ArrayBuffer(BATCH_SIZE));
  const tell = (message, transfer = []) => self.postMessage({ run, ...message }, transfer);
  let plain = [];
  try {
    runs.goOn(state);
    plain = sectionsFor(run, patch, image.size, skip?.window ?? 0, timings, () => state.wake?.());
    const m = await loaded();
    const produced = await decode(m, state, tell, { imageSize: image.size, patchSize: patch.size,
      segments, skip }, readsFor(run, image, patch), plain, clock);
    const spent = clock.on ? {
      decoder: clock.report(),
      sections: await Promise.all(plain.map((stream) => stream.timingsWithin(TIMINGS_WAIT_MS))),
    } : null;
    tell({ type: END, produced, timings: spent });
  } catch (err) {
    // A cancelled run: nobody waits for it any more.
    if (!(err instanceof Cancelled)) tell(failedMessage(refusal(err)));
  } finally {
    // The sections workers stop this run too, if it has not ended there by itself.
    for (const stream of plain) stream.end();
    if (sectionWorkers) sectionWorkers.streams = null;
    runs.current = null;
  }
}

// The sections workers, each with the kinds it undoes, 1 << kind for each (data 0, instructions
// 1, addresses 2). Each kind's compressor runs on from window to window, so a kind is undone in
// order, by one worker; the addresses are the longest of them by far (nearly random bytes,
// three quarters of the LZMA's time on the benchmark's patch), so they have a worker of their
// own, and the data and the instructions share the other.
const SECTION_KINDS = [1 << 2, (1 << 0) | (1 << 1)];
// How long a timed run waits for the sections workers' timings, which each sends as its run
// ends.
const TIMINGS_WAIT_MS = 5_000;
// The sections workers, started with this one and again for the next run where one has failed:
// { workers, streams (the run under way's, one a worker, or null) }.
let sectionWorkers = null;

function startSections() {
  const started = { workers: null, streams: null };
  started.workers = SECTION_KINDS.map(() => {
    const w = new Worker(new URL('./section_worker.js', import.meta.url), { type: 'module' });
    w.onerror = (event) => {
      event.preventDefault();
      for (const each of started.workers) each.terminate();
      if (sectionWorkers === started) sectionWorkers = null;
      const why = `a sections worker stopped: ${event.message || 'worker error'}`;
      for (const stream of started.streams ?? []) stream.failed(why);
    };
    return w;
  });
  sectionWorkers = started;
}
startSections();

// Gives run `run` to the sections workers, from window `from` on; the streams of their windows,
// one a worker. `wake` wakes the decoder waiting for them.
function sectionsFor(run, patch, imageSize, from, timings, wake) {
  if (!sectionWorkers) startSections();
  const used = sectionWorkers;
  used.streams = used.workers.map((w, i) => {
    w.postMessage({ type: START, run, patch, imageSize, kinds: SECTION_KINDS[i], timings, from });
    return new SectionStream(w, run, wake);
  });
  return used.streams;
}

// The reads ahead, in the worker of this one's own (image_reader.js), started with it; where a
// worker cannot start one, or it has stopped, in this worker (file_reads.js), whose steps then
// come in as the decoder lets its event loop turn. `waiting`: each read asked of it, by id, until
// it answers; a read of a run that has ended resolves nobody who still waits.
let reader = typeof Worker === 'undefined'
  ? null : new Worker(new URL('./image_reader.js', import.meta.url), { type: 'module' });
const waiting = new Map();
let nextRead = 0;
if (reader) {
  reader.onmessage = ({ data }) => {
    const w = waiting.get(data.id);
    if (!w) return;
    waiting.delete(data.id);
    if (data.type === READ) w.resolve(data.buffer);
    else w.reject(errorOf(data));
  };
  reader.onerror = (event) => {
    event.preventDefault();
    reader.terminate();
    reader = null;
    const failed = new ReadError(`the reading worker stopped: ${event.message || 'worker error'}`, 'image');
    for (const w of waiting.values()) w.reject(failed);
    waiting.clear();
  };
}

// `ask(what, offset, length, buffer)` for run `run`: a promise of the buffer back, its first
// `length` bytes those of file `what` at `offset`, or of a ReadError.
function readsFor(run, image, patch) {
  if (!reader) {
    const reads = new FileReads({ image, patch });
    return (...ask) => reads.read(...ask);
  }
  reader.postMessage({ type: START, run, image, patch });
  return (what, offset, length, buffer) => new Promise((resolve, reject) => {
    if (!reader) {
      reject(new ReadError('the reading worker stopped', what));
      return;
    }
    const id = nextRead++;
    waiting.set(id, { resolve, reject });
    reader.postMessage({ type: READ, run, id, what, offset, length, buffer }, [buffer]);
  });
}

// A copy from far off, read at once through `ask` (the decoder waits for these bytes and for
// nothing else) into one buffer kept for it: the decoder asks for one at a time. (A new buffer
// for each, as FileReaderSync gives, left a MiB for the collector at every such copy, some
// 80 MiB of Firefox's memory growth on the benchmark's patch.)
function readAlone(ask) {
  let spare = null;
  return async (offset, length) => {
    const given = spare?.byteLength >= length + SLACK ? spare : new ArrayBuffer(length + SLACK);
    spare = null;
    const back = await ask('image', offset, length, given);
    spare = back;
    return new Uint8Array(back, 0, length);
  };
}

// The windows' sections of run `run` as one sections worker sends them, in window order, and
// its timings at the run's end.
class SectionStream {
  constructor(worker, run, wake) {
    this.worker = worker;
    this.run = run;
    this.wake = wake;
    this.entries = [];
    this.timings = null;
    this.timed = null;
    worker.onmessage = ({ data }) => {
      if (data.run !== run) return;
      if (data.type === TIMINGS) {
        this.timings = data.timings;
        this.timed?.();
        return;
      }
      this.entries.push(data);
      wake();
    };
  }

  // The worker has stopped: the stream fails where the decoder waits for it next.
  failed(why) {
    this.entries.push(failedMessage(new DecodeError(why)));
    this.wake();
  }

  // The run is over here: the worker stops it too, if it has not ended there by itself.
  end() {
    this.worker.postMessage({ type: CANCEL, run: this.run });
  }

  // The worker's timings of the run, once they have come; null where they have not within `ms`.
  timingsWithin(ms) {
    if (this.timings) return Promise.resolve(this.timings);
    return new Promise((resolve) => {
      const timer = setTimeout(() => resolve(null), ms);
      this.timed = () => {
        clearTimeout(timer);
        resolve(this.timings);
      };
    });
  }

  // Window `window`'s entry, 'window' or 'window-failed', once it is here; null where this
  // stream ended before it.
  async entryFor(window, state) {
    for (;;) {
      runs.goOn(state);
      while (this.entries.length > 0) {
        const entry = this.entries[0];
        if (entry.type === FAILED) throw errorOf(entry);
        if (entry.type === WINDOW && entry.window < window) {
          this.entries.shift();
          continue;
        }
        // The stream's end, or its failure at another window.
        if (entry.window !== window) return null;
        if (entry.type === WINDOW) this.entries.shift();
        return entry;
      }
      await woken(state);
    }
  }

  // The bytes of a window's sections taken, their buffers given back.
  took(bytes, buffers) {
    this.worker.postMessage({ type: TOOK, run: this.run, bytes, buffers }, buffers);
  }
}

// Gives the decoder window `window`'s sections from every sections worker, once they are
// here: plain, or failed at the first kind a stream failed at. Where a stream ended before this
// window, it gives nothing: the decoder then fails by itself, as that stream did.
async function giveSections(m, streams, window, state) {
  let failed = null;
  for (const stream of streams) {
    const entry = await stream.entryFor(window, state);
    if (entry?.type === WINDOW_FAILED) {
      if (entry.kind >= 0 && (failed === null || entry.kind < failed.kind)) failed = entry;
    } else if (entry) {
      let bytes = 0;
      const buffers = [];
      entry.sections.forEach((section, kind) => {
        if (section === null) return;
        const at = m._tvw_section_room(kind, section.length);
        if (at === 0) throw new DecodeError('out of memory for the sections');
        m.HEAPU8.set(new Uint8Array(section.buffer, 0, section.length), at);
        bytes += section.length;
        buffers.push(section.buffer);
      });
      stream.took(bytes, buffers);
    }
  }
  if (failed) {
    const words = new TextEncoder().encode(failed.text).subarray(0, 255);
    const at = m._tvw_failed_words();
    m.HEAPU8.set(words, at);
    m.HEAPU8[at + words.length] = 0;
    m._tvw_section_failed(failed.kind, failed.code);
  }
}

// The cause a player is told for the decoder's refusal: the image is not the one the patch was
// made for, or the patch is damaged.
const imageFaults = ['target window checksum mismatch', 'source file too short'];
const causeOf = (message) => (imageFaults.some((m) => message.includes(m)) ? 'image' : 'patch');

// What the run worker is told for `err`: a read as it failed, anything else as the decoder's
// refusal, with its cause.
function refusal(err) {
  if (err instanceof ReadError) return err;
  const message = err instanceof DecodeError ? err.message : `${err.name}: ${err.message}`;
  return new DecodeError(message, causeOf(message));
}

async function decode(m, state, tell, { imageSize, patchSize, segments, skip }, ask, sections, clock) {
  return withStream(m, imageSize, 0, async () => {
    const alone = readAlone(ask);
    const image = new ImageAhead(imageSize, segments, ask, async (offset, length) => {
      const t = clock.now();
      const bytes = await alone(offset, length);
      clock.add('read a copy from far off', t);
      return bytes;
    });
    image.begin();
    // The reads under way go on only as this worker's event loop turns.
    let turned = performance.now();
    const turn = async () => {
      if (image.inFlight === 0 || performance.now() - turned < TURN_MS) return;
      await nextTask();
      turned = performance.now();
    };
    const patch = new PatchAhead(patchSize, m._tvw_input_capacity(), ask, skip?.patchAt ?? 0);
    // The patch's windows as the sections workers count them.
    const first = skip?.window ?? 0;
    let out = await takeBuffer(state);
    let fill = 0;
    const send = async () => {
      tell({ type: OUTPUT, buffer: out.buffer, length: fill }, [out.buffer]);
      fill = 0;
      out = null;
      await nextTask();
      turned = performance.now();
      const t = clock.now();
      out = await takeBuffer(state);
      clock.add('wait for output buffers', t);
    };
    if (skip) giveHeader(m, skip.header);
    await feed(m, patch, {
      window: async () => {
        const t = clock.now();
        await giveSections(m, sections, first + m._tvw_window(), state);
        clock.add('wait for sections', t);
      },
      output: async () => {
        let t = clock.now();
        const at = m._tvw_output_data();
        const size = m._tvw_output_size();
        for (let done = 0; done < size;) {
          const n = Math.min(size - done, BATCH_SIZE - fill);
          // The heap may have grown since `at` was taken: read it afresh for each copy.
          out.set(m.HEAPU8.subarray(at + done, at + done + n), fill);
          fill += n;
          done += n;
          if (fill === BATCH_SIZE) {
            clock.add('copy out', t);
            await send();
            t = clock.now();
          }
        }
        m._tvw_output_done();
        clock.add('copy out', t);
      },
      block: async () => {
        const t = clock.now();
        const length = m._tvw_block_length();
        await image.copyBlock(m._tvw_block_offset(), length, m._tvw_window(),
          () => m.HEAPU8.subarray(m._tvw_block_buffer(), m._tvw_block_buffer() + length));
        clock.add('wait for the image', t);
        runs.goOn(state);
        m._tvw_block_ready();
        const u = clock.now();
        await turn();
        clock.add('let the reads go on', u);
      },
      other: () => {
        throw new DecodeError(wordsOf(m));
      },
    }, { goOn: () => runs.goOn(state), clock, label: 'decode' });
    if (m._tvw_finish() !== 0) throw new DecodeError(wordsOf(m));
    if (fill > 0) await send();
    return m._tvw_output_total();
  });
}

// Up once the decoder's WebAssembly is loaded and each worker of this one's own has said it is
// up (or has failed), so that a page that says it is ready can run without the network.
Promise.all([
  loaded().catch(() => {}), ...(reader ? [upFrom(reader)] : []), ...sectionWorkers.workers.map(upFrom),
]).then(() => self.postMessage({ type: UP }));
