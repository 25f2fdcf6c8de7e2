// The messages between the page and its workers: their names, and how a run's workers tell each
// other that it failed: the errors a run ends with, each defined once here with the message it
// becomes and the error a message is made back into, so that a failure keeps its kind and its
// words from the worker it happened in to the page.
//
// Each message's `type` is one of the names below, each a constant, so that a name mistyped is
// an import that fails as the script loads, not a message nobody takes; what each message holds
// is told at the top of the file that takes it.
//
// A failure is one message, { type: 'failed', reason, message, ... }, from a sections worker
// (section_worker.js) to the decoder worker (decoder_worker.js), from the decoder worker to the
// run worker (run_worker.js), and from the run worker to the page:
//   reason 'read': what ('image' or 'patch'), slow (not read within the time file_reads.js
//     gives a read, rather than not read at all);
//   reason 'decode': cause ('image', 'patch' or 'too-large', where it is known: the decoder
//     worker gives it from xdelta3's words, the run worker for its own refusals; null from a
//     sections worker);
//   reason 'stopped': a worker of the run that the browser stopped (most often for lack of
//     memory) or that stopped answering and was stopped by the worker that started it
//     (worker_watch.js);
//   reason 'cancelled' (to the page only: a cancelled run ends between workers without a word).
// The page's other reasons (the output's) are the run worker's own.
//
// Stateless: what this module holds is constant.

// Between the page (page.js) and the run worker (run_worker.js).
export const LOOK = 'look';
export const OFFERED = 'offered';
export const UNFINISHED = 'unfinished';
export const RUN = 'run';
export const DISCARD = 'discard';
export const DISCARDED = 'discarded';
export const CLEAR = 'clear';
export const CLEARED = 'cleared';
export const FREED = 'freed';
export const RESUMED = 'resumed';
export const PROGRESS = 'progress';
export const FINISHED = 'finished';
// Between the run worker and the decoder worker (decoder_worker.js).
export const FREE = 'free';
export const OUTPUT = 'output';
// Between the decoder worker and its own: the reading worker (image_reader.js) and the sections
// workers (section_worker.js).
export const READ = 'read';
export const WINDOW = 'window';
export const WINDOW_FAILED = 'window-failed';
export const TOOK = 'took';
export const TIMINGS = 'timings';
// Between any worker and the one that started it, and the page and the run worker.
export const UP = 'up';
export const START = 'start';
export const END = 'end';
export const CANCEL = 'cancel';
export const FAILED = 'failed';
// From a worker to the one that started it, every so often, for as long as it lives
// (worker_watch.js).
export const ALIVE = 'alive';

export class ReadError extends Error {
  constructor(message, what, slow = false) {
    super(message);
    this.what = what;
    this.slow = slow;
  }
}

export class DecodeError extends Error {
  constructor(message, cause = null) {
    super(message);
    this.cause = cause;
  }
}

// A worker of the run stopped: by the browser (a crash), or by its owner once it stopped
// answering.
export class WorkerStopped extends Error {}

export class Cancelled extends Error {
  constructor() {
    super('cancelled');
  }
}

// The 'failed' message for `err`, a ReadError, DecodeError, WorkerStopped or Cancelled.
export function failedMessage(err) {
  if (err instanceof ReadError) {
    return { type: FAILED, reason: 'read', what: err.what, message: err.message, slow: err.slow };
  }
  if (err instanceof DecodeError) {
    return { type: FAILED, reason: 'decode', cause: err.cause, message: err.message };
  }
  if (err instanceof WorkerStopped) return { type: FAILED, reason: 'stopped', message: err.message };
  if (err instanceof Cancelled) return { type: FAILED, reason: 'cancelled' };
  throw new Error(`no failed message for ${err}`);
}

// The error a 'failed' message stands for.
export function errorOf(data) {
  if (data.reason === 'read') return new ReadError(data.message, data.what, data.slow);
  if (data.reason === 'cancelled') return new Cancelled();
  if (data.reason === 'stopped') return new WorkerStopped(data.message);
  return new DecodeError(data.message, data.cause ?? null);
}

// The words for a read that gave `got` of the `length` bytes asked for at `offset` of `name`.
export const shortRead = (got, length, offset, name) =>
  `read ${got} of ${length} bytes at ${offset} of ${name}`;

// Resolves once `worker` has said it is up (UP) or has failed.
export function upFrom(worker) {
  return new Promise((resolve) => {
    const said = ({ data }) => {
      if (data.type !== UP) return;
      worker.removeEventListener('message', said);
      resolve();
    };
    worker.addEventListener('message', said);
    worker.addEventListener('error', () => resolve());
  });
}
