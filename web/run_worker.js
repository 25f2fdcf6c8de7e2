// The run, in a dedicated worker: the page's (page.js) one worker, which owns the output from
// start to finish (output_file.js): it opens it, writes it, checks it, removes what a run that did
// not complete leaves, keeps or removes the result in the private file system, and hands the
// finished file to the page.
//
// It starts a worker of its own, which each run uses: the decoder (decoder_worker.js, xdelta3 in
// WebAssembly, which has the image and the patch read ahead of itself, and the patch's secondary
// compression undone ahead of itself, by workers of its own). The decoder transfers its output
// here, a buffer at a time; this worker writes each and gives the buffer back, so that decoding
// and writing go on at once, each on a thread of its own, with a few buffers between them. On
// the folder way several writes are under way at once.
//
// Who has what: a run's state (its writes, what it has written) is this worker's, in decode()'s
// `decoding`, which fromDecoder() updates; the decoder's state, its reads and its sections are
// the decoder worker's and its own workers'. They share nothing but
// messages, each marked with its run, so that a late one of a run that has ended is dropped.
//
// Messages from the page:
//   { type: 'look' }: what the private file system holds from earlier visits; answered, once
//     this worker's own workers are up, with { type: 'offered', name, file } (file null when
//     there is no result to offer again; sent again, with kept: true, after a run that failed
//     before it removed the result it was to replace) and { type: 'unfinished', copy } (resume.js: the
//     record of the unfinished copy kept, with its file's size, or null), which also follows
//     every run and every discard;
//   { type: 'run', target, image, patch, headers, timings }: target { way: 'private', name,
//     hosted, resume } (hosted: the manifest's SHA-256 where the patch is the page's own;
//     resume: carry on the unfinished copy where it was made from these files) or { way:
//     'folder', folder, imageName }; headers what patch_headers.js found; timings true where
//     the run is timed (timings.js: the benchmark's, given back in 'finished');
//   { type: 'cancel' }; { type: 'discard' }: answered with { type: 'discarded', freed };
//   { type: 'clear', folder, id }: what runs that never ended left in a folder picked, removed;
//     answered with { type: 'cleared', id, freed, left } (clearFolder in folder_output.js).
// To the page, for a run: { type: 'freed', bytes } where an unfinished copy was removed to
// start afresh; { type: 'resumed', at } where the run carries one on from byte `at` (its kept
// windows checked: the progress meanwhile counts the bytes checked); { type: 'progress', done }
// (bytes of the output whole, those kept included), then { type: 'finished', name, file, where,
// kept, wrote, timings } (kept: the bytes carried on; wrote: those this run decoded and wrote;
// timings: this worker's, the decoder's and each sections worker's, or null) or
// { type: 'failed', reason, ... }: reason 'cancelled', 'decode' or 'read' (worker_messages.js),
// 'write' (with message), 'no-room' (needed, available) or 'taken' (names); `written` when an
// output had been opened (and was then removed), `left` when it could not be removed.
import { clearFolder } from './folder_output.js';
import {
  discardOffered, discardUnfinished, lookThroughWork, offeredResult, unfinishedCopy,
} from './kept_results.js';
import { NamesTaken, NoOutput, NoRoom, openOutput } from './output_file.js';
import { MAX_TARGET } from './patch_headers.js';
import { sourceOf } from './resume.js';
import { Timings } from './timings.js';
import {
  CANCEL, CLEAR, CLEARED, DISCARD, DISCARDED, END, FAILED, FINISHED, FREE, FREED, LOOK, OFFERED,
  OUTPUT, PROGRESS, RESUMED, RUN, START, UNFINISHED, Cancelled, DecodeError, ReadError,
  WorkerStopped, errorOf, failedMessage, upFrom,
} from './worker_messages.js';
import { beat, watch } from './worker_watch.js';

const PROGRESS_EVERY_MS = 200;
// A tab closed mid-run may hold its file for a while yet: what the first look left is tried
// again until it is gone, for a minute at most, and never once a run has begun.
const SWEEP_FOR_MS = 60_000;
const SWEEP_EVERY_MS = 1_000;
// The decoder worker says it is alive every second; this long without a word from it, it is
// stopped. Its reads have a limit of their own, within this (file_reads.js).
const DECODER_SILENT_MS = 45_000;

// The page watches this worker (worker_watch.js), which says it is alive for as long as its
// thread runs.
beat();

let cancelRequested = false;
// Ends the decode under way as cancelled; null when none is.
let cancelDecode = null;
let running = false;
let runBegun = false;
// The first look through what earlier visits left, which a run waits for.
let firstLook = Promise.resolve();

self.onmessage = (event) => {
  const message = event.data;
  if (message.type === CANCEL) {
    cancelRequested = true;
    cancelDecode?.();
  } else if (message.type === LOOK) {
    firstLook = look();
  } else if (message.type === DISCARD && !running) {
    Promise.all([discardOffered(), discardUnfinished()]).then(
      ([result, copy]) => self.postMessage({ type: DISCARDED, freed: result + copy }),
      (err) => self.postMessage({ type: DISCARDED, freed: 0, message: err.message }))
      .finally(tellUnfinished);
  } else if (message.type === CLEAR) {
    const { id } = message;
    clearFolder(message.folder).then(
      ({ freed, left }) => self.postMessage({ type: CLEARED, id, freed, left }),
      (err) => self.postMessage({
        type: CLEARED, id, freed: 0, left: [], message: `${err.name}: ${err.message}`,
      }));
  } else if (message.type === RUN && !running) {
    running = true;
    runBegun = true;
    cancelRequested = false;
    firstLook.then(() => run(message)).then((finished) => {
      // A run that failed before it wrote leaves the result it would have replaced.
      const kept = finished ? null : offeredResult();
      if (kept) self.postMessage({ type: OFFERED, ...kept, kept: true });
    }).finally(() => {
      running = false;
      tellUnfinished();
    });
  }
};

const tellUnfinished = () => self.postMessage({ type: UNFINISHED, copy: unfinishedCopy() });

// Resolves once the first look is done; the sweep after it goes on alone. It is answered once the
// decoder worker and its own are up too, so that a page told what was kept is one that can run.
async function look() {
  const [seen] = await Promise.all([
    lookThroughWork().catch(() => ({ result: null, unfinished: null, left: 0 })),
    decoderWorker?.up,
  ]);
  self.postMessage({ type: OFFERED, name: seen.result?.name ?? null, file: seen.result?.file ?? null });
  tellUnfinished();
  sweep(seen.left, seen.result);
}

// A result another tab lets go of meanwhile is taken and offered as at load.
async function sweep(left, result) {
  let seen = { left, result };
  const until = performance.now() + SWEEP_FOR_MS;
  while (seen.left > 0 && !runBegun && performance.now() < until) {
    await new Promise((resolve) => setTimeout(resolve, SWEEP_EVERY_MS));
    if (runBegun) break;
    const [had, hadCopy] = [seen.result, seen.unfinished];
    seen = await lookThroughWork().catch(() => ({ left: 0, result: had, unfinished: hadCopy }));
    if (seen.result && !had) self.postMessage({ type: OFFERED, ...seen.result });
    if (seen.unfinished && !hadCopy && !runBegun) tellUnfinished();
  }
}

async function run({ target, image, patch, headers, timings }) {
  const clock = new Timings(timings);
  // The decoder worker's timings and its workers', given by decode() where the run is timed.
  clock.helpers = null;
  let output = null;
  try {
    if (!headers.ok) {
      // A patch whose headers no decoder would take: nothing is opened, and the decoder's own
      // verdict is the one given, or the header pass's where the decoder took it after all.
      await decode(image, patch, headers, new NoOutput());
      throw new DecodeError(headers.message, 'patch');
    }
    const length = headers.targetLength;
    if (length > MAX_TARGET) throw new DecodeError(`target of ${length} bytes`, 'too-large');
    const onChecked = (done) => self.postMessage({ type: PROGRESS, done });
    let t = clock.now();
    output = await openOutput(target, length, {
      source: sourceOf(image, patch, headers, target.hosted), headers, resume: target.resume, onChecked,
      cancelled: () => cancelRequested,
    });
    clock.add('open the output', t);
    if (output.freed) self.postMessage({ type: FREED, bytes: output.freed });
    if (output.resumed) self.postMessage({ type: RESUMED, at: output.resumed.at });
    if (cancelRequested) throw new Cancelled();
    const kept = output.kept ?? 0;
    const produced = await decode(image, patch, headers, output, output.resumed, clock);
    if (kept + produced !== length) {
      throw new DecodeError(`decoded ${kept + produced} bytes, the patch's windows say ${length}`, 'patch');
    }
    t = clock.now();
    const file = await output.finish(length);
    clock.add('finish the output', t);
    const { where, name } = output;
    output = null;
    const spent = clock.on ? { worker: clock.report(), ...clock.helpers } : null;
    self.postMessage({ type: FINISHED, name, file, where, kept, wrote: produced, timings: spent });
    return true;
  } catch (err) {
    // What was written is removed, but where the failure leaves it sound (a read that failed or
    // took too long, a worker of the run stopped: not the decoder's refusal of the image or the
    // patch, not a cancel) and the way out can keep it: the private way keeps the unfinished copy, its
    // windows whole and hashed, for the next run to carry on ('unfinished' follows the run).
    // `left` names a file that could not be removed.
    let left = null;
    let kept = false;
    if (output) {
      const sound = err instanceof ReadError || err instanceof WorkerStopped;
      try {
        if (sound && output.keep) kept = await output.keep();
        else await output.discard();
      } catch (e) {
        left = `${output.name}: ${e.name}: ${e.message}`;
      }
    }
    self.postMessage({ ...failure(err), written: output !== null && !kept, left });
    return false;
  }
}

// The page's 'failed' message for `err` (worker_messages.js for a read, a decode, a cancel).
function failure(err) {
  if (err instanceof NoRoom) {
    return { type: FAILED, reason: 'no-room', needed: err.needed, available: err.available };
  }
  if (err instanceof NamesTaken) return { type: FAILED, reason: 'taken', names: err.names };
  if (err instanceof DecodeError || err instanceof ReadError || err instanceof Cancelled ||
      err instanceof WorkerStopped) {
    return failedMessage(err);
  }
  return { type: FAILED, reason: 'write', message: `${err.name}: ${err.message}` };
}

// The decoder worker, started with this worker, so that its scripts, its own workers' and the
// decoder's WebAssembly are loaded with the page (a page loaded can then run without the
// network), and used by one run after another. Started again where it has failed. `up`
// resolves once it has said so (once its decoder is loaded and its own workers are up) or failed.
let decoderWorker = null;
let runs = 0;

function startDecoder() {
  const decoder = new Worker(new URL('./decoder_worker.js', import.meta.url), { type: 'module' });
  const started = { decoder, broken: null, up: upFrom(decoder), watch: null };
  decoderWorker = started;
  // Stopped by the browser (out of memory, a WebAssembly trap) or by its watch: the run under way
  // ends, and the next one starts a new decoder.
  const stop = (why) => {
    started.watch.stop();
    decoder.terminate();
    if (decoderWorker === started) decoderWorker = null;
    started.broken?.(why);
  };
  started.watch = watch(decoder, DECODER_SILENT_MS, () => stop('it stopped answering'));
  decoder.onerror = (event) => {
    event.preventDefault();
    stop(event.message || 'worker error');
  };
}
startDecoder();

// Decodes into `output`, from the start or from `resumed` ({ window, at }: the window to decode
// first and the byte it starts at); resolves to the number of bytes written. `clock`
// (timings.js) times the writes, and takes the decoder worker's timings where it is on.
function decode(image, patch, headers, output, resumed = null, clock = new Timings(false)) {
  if (!decoderWorker) startDecoder();
  const used = decoderWorker;
  const id = ++runs;
  return new Promise((resolve, reject) => {
    // This run's writes under way and the bytes written, from byte `from` of the output.
    const decoding = {
      id, output, clock, from: resumed?.at ?? 0, writes: new Set(), written: 0, lastProgress: 0,
      over: false, end: null,
    };
    decoding.end = (err, produced) => {
      if (decoding.over) return;
      decoding.over = true;
      cancelDecode = null;
      used.decoder.onmessage = null;
      // The decoder and its workers stop this run, if it has not ended by itself.
      used.decoder.postMessage({ type: CANCEL, run: id });
      used.broken = null;
      // What is still being written is done with before the output is closed or removed.
      Promise.allSettled([...decoding.writes]).then(() => (err ? reject(err) : resolve(produced)));
    };
    cancelDecode = () => decoding.end(new Cancelled());
    if (cancelRequested) {
      decoding.end(new Cancelled());
      return;
    }
    used.broken = (why) => decoding.end(new WorkerStopped(`the decoder stopped: ${why}`));
    used.decoder.onmessage = ({ data }) => {
      if (!decoding.over && data.run === id) fromDecoder(decoding, used.decoder, data);
    };
    wire(used, id, image, patch, headers, resumed?.window ?? 0, clock.on);
  });
}

// A message of the decoder's for the run under way (decode()'s `decoding`): an output buffer
// written and given back, the run's end once every write is done, or its failure.
function fromDecoder(decoding, decoder, data) {
  const { id, output, clock, writes, end } = decoding;
  if (data.type === OUTPUT) {
    const t = clock.now();
    const write = output.write(new Uint8Array(data.buffer, 0, data.length)).then(() => {
      writes.delete(write);
      clock.add('write', t);
      decoding.written += data.length;
      if (decoding.over) return;
      decoder.postMessage({ type: FREE, run: id, buffer: data.buffer }, [data.buffer]);
      const now = performance.now();
      if (now - decoding.lastProgress >= PROGRESS_EVERY_MS) {
        decoding.lastProgress = now;
        self.postMessage({ type: PROGRESS, done: decoding.from + decoding.written });
      }
    }, (err) => {
      writes.delete(write);
      end(err);
    });
    writes.add(write);
  } else if (data.type === END) {
    if (clock.on) clock.helpers = data.timings;
    Promise.all([...writes]).then(() => {
      if (decoding.over) return;
      const { written } = decoding;
      self.postMessage({ type: PROGRESS, done: decoding.from + written });
      if (written !== data.produced) {
        end(new Error(`wrote ${written} of the decoder's ${data.produced} bytes`));
      } else {
        end(null, written);
      }
    }, end);
  } else if (data.type === FAILED) {
    end(errorOf(data));
  }
}

// Gives run `id` to the decoder, from window `first` on, with the chosen files.
function wire({ decoder }, id, image, patch, headers, first, timings) {
  // A run carried on: the decoder is given the patch's file header, then the patch from the
  // first window to decode on (resume.js).
  const skip = first > 0 ? { window: first, patchAt: headers.starts[first], header: headers.header } : null;
  decoder.postMessage({
    type: START, run: id, image, patch, segments: headers.segments?.slice(3 * first) ?? null,
    skip, timings,
  });
}
