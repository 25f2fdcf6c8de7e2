// What the decoder worker (decoder_worker.js) and the sections workers (section_worker.js) share:
// their runs, one after another, each cancelled when the run worker is done with it, and the
// waits that let the messages that have come in be taken.
//
// Single-threaded: each worker has its own Runs; a run's state ({ run, wake, ... }) is the
// run's, and `wake` is set only while the run waits in woken().
//
// What holds, whatever the runs do (tests/web/worker_runs.test.mjs):
// - A run starts only once the one before it has ended, resolved or rejected: a run that fails
//   never stops the later ones (then() gives the run's own promise, for whoever wants its end).
// - cancel(n) cancels every run up to n, begun or not, and never un-cancels one; the run under
//   way, if waiting in woken(), is woken to see it.
// - Every nextTask() goes on, in the order asked, however many wait at once.
import { Cancelled } from './worker_messages.js';

export class Runs {
  constructor() {
    // The run under way, or null.
    this.current = null;
    // Runs up to this one are cancelled, whether or not they have begun here.
    this.cancelledUpTo = 0;
    // Runs wait for the one before them.
    this.queue = Promise.resolve();
  }

  // `work` starts once the run before it has ended, however that one ended; gives work's end.
  then(work) {
    const ended = this.queue.then(work);
    this.queue = ended.catch(() => {});
    return ended;
  }

  cancel(run) {
    this.cancelledUpTo = Math.max(this.cancelledUpTo, run);
    this.current?.wake?.();
  }

  // Throws Cancelled once the run `state` is cancelled.
  goOn(state) {
    if (state.run <= this.cancelledUpTo) throw new Cancelled();
  }
}

// Waits until something calls state.wake (a message for the run, a cancel).
export async function woken(state) {
  await new Promise((resolve) => { state.wake = resolve; });
  state.wake = null;
}

// Lets the messages that have come in be taken, then goes on.
// Each message posted wakes the first still waiting.
const tick = new MessageChannel();
const waiting = [];
tick.port1.onmessage = () => waiting.shift()();
tick.port1.unref?.(); // in node (the tests), an open port would keep the process from ending
export function nextTask() {
  return new Promise((resolve) => {
    waiting.push(resolve);
    tick.port2.postMessage(null);
  });
}
