// The watch a thread keeps on a worker it started: a worker's thread can block for ever (after
// the site's storage is cleared, closing a synchronous access handle may never return), and then
// its own timers never fire and no message of its comes; the thread that owns it must not wait
// with it. The worker says it is alive every ALIVE_EVERY_MS (beat()); its owner looks at the
// clock every LOOK_EVERY_MS (watch()) and takes it for stuck when it has said nothing for
// `silentFor` ms, or when a cancel it was given goes unanswered for CANCEL_GRACE_MS while it is
// silent, or for CANCEL_LIMIT_MS however it is. The owner then terminates it.
//
// Used by the page for its run worker (page.js) and by the run worker for its decoder worker
// (run_worker.js). The rule itself, stuck(), is pure (tests/web/worker_watch.test.mjs).
//
// Who has what: a watch's state ({ heard, looked, cancelled }) is the owner's, on its own thread:
// heard() and cancelled() set it as the worker's messages and the owner's cancel come, the
// owner's look reads it; nothing of it is shared with the worker.
import { ALIVE } from './worker_messages.js';

export const ALIVE_EVERY_MS = 1_000;
export const LOOK_EVERY_MS = 1_000;
// A cancel gets this long to be answered by a worker that has gone silent meanwhile, and this
// long however it is doing.
export const CANCEL_GRACE_MS = 3_000;
export const CANCEL_LIMIT_MS = 20_000;
// A look this long after the one before means the owner's own timers were held back (a page
// frozen, hidden or suspended): the worker's silence is counted from then on, not before.
export const HELD_BACK_MS = 5_000;

// In the worker: says it is alive to its owner, for as long as the worker lives.
export function beat(post = (message) => self.postMessage(message)) {
  post({ type: ALIVE });
  return setInterval(() => post({ type: ALIVE }), ALIVE_EVERY_MS);
}

// Why the worker of `state` counts as stuck at `now` ('silent' or 'cancel'), or null; and the
// state the look leaves.
// A worker that has not said a word yet (heard null: its scripts still loading, or never loaded)
// is not taken for silent: only a cancel it leaves unanswered counts.
export function stuck(state, now, silentFor) {
  const looked = now;
  let { heard, cancelled } = state;
  if (now - state.looked > HELD_BACK_MS) {
    if (heard !== null) heard = now;
    if (cancelled !== null) cancelled = now;
  }
  const next = { heard, looked, cancelled };
  const quiet = heard === null ? 0 : now - heard;
  if (quiet > silentFor) return { why: 'silent', state: next };
  if (cancelled !== null) {
    const waited = now - cancelled;
    const silent = heard === null || quiet > CANCEL_GRACE_MS;
    if (waited > CANCEL_LIMIT_MS || (waited > CANCEL_GRACE_MS && silent)) {
      return { why: 'cancel', state: next };
    }
  }
  return { why: null, state: next };
}

// Watches `worker` from its owner's thread: `onStuck(why)` is called once, where it is taken for
// stuck (stuck() above), after the watch has ended. Any message of the worker's counts as a word.
// Gives { cancelled() (a cancel was given to it), answered() (it answered that cancel), stop() }.
export function watch(worker, silentFor, onStuck) {
  let state = { heard: null, looked: performance.now(), cancelled: null };
  const heard = () => { state.heard = performance.now(); };
  worker.addEventListener('message', heard);
  const stop = () => {
    clearInterval(timer);
    worker.removeEventListener('message', heard);
  };
  const timer = setInterval(() => {
    const look = stuck(state, performance.now(), silentFor);
    state = look.state;
    if (!look.why) return;
    stop();
    onStuck(look.why);
  }, LOOK_EVERY_MS);
  return {
    cancelled() { if (state.cancelled === null) state.cancelled = performance.now(); },
    answered() { state.cancelled = null; },
    stop,
  };
}
