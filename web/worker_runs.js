// What the decoder worker (decoder_worker.js) and the sections workers (section_worker.js) share:
// their runs, one after another, each cancelled when the run worker is done with it, and the
// waits that let the messages that have come in be taken.
//
// Single-threaded: each worker has its own Runs; a run's state ({ run, wake, ... }) is the
// run's, and `wake` is set only while the run waits in woken().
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

  // `work` starts once the run before it has ended.
  then(work) {
    this.queue = this.queue.then(work);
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
const tick = new MessageChannel();
let wakeFromTick = null;
tick.port1.onmessage = () => wakeFromTick();
export function nextTask() {
  return new Promise((resolve) => {
    wakeFromTick = resolve;
    tick.port2.postMessage(null);
  });
}
