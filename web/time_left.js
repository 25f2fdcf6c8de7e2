// The time a run has left, estimated from its recent rate: the bytes still to write over the
// rate of the last WINDOW_S seconds, once the first SETTLE_S seconds of the run (the decoder
// finding its pace, the first reads) are past and the window spans STEADY_S; until then there
// is no estimate (NaN, which the page shows as 正在估算...). A run that speeds up or slows down
// is measured at its present pace, not at its average since the start. From one estimate to
// the next the number may fall freely but rises only slowly (at most RISE_S seconds plus
// RISE_SHARE of itself per second between the two), so that an uneven step does not make the
// time left jump up; a stall (no progress at all for a while) is left out of the rate once the
// run goes on. A run carried on (resumed) is measured from the byte it resumes at, at its own
// rate, and nothing before that counts: the check of the kept copy runs at another pace than
// the decode.
//
// One estimate per run. page.js makes it with the run (newEstimate) and keeps it in `running`;
// only the worker's PROGRESS and RESUMED messages change it (progressed, resumedAt), and nothing
// else reads its fields. Times are in seconds, on any one clock that only goes forward.

const SETTLE_S = 1.5;
const STEADY_S = 3;
const WINDOW_S = 6;
const RISE_S = 1.5;
const RISE_SHARE = 0.1;
// A stretch without progress this long, and this many times the window's mean step between
// two progresses, is a stall.
const STALL_S = 1;
const STALL_STEPS = 3;
// The longest stretch between two estimates that earns a rise: after a gap (a stall, a page
// held back) the number may rise no more than after one usual look.
const RISE_GAP_S = 0.5;

// A run's estimate. `resume`: the run carries on a kept copy where the worker says so (its
// RESUMED message); the progress it tells before that is the check of the copy, not counted.
// Its fields: `waiting` until the resumed part begins; `from`, the byte this part began at;
// `first`, the time of its first progress; `samples`, [{ now, done }] in the window; `shown`,
// the last estimate given (NaN: none yet), at time `shownAt`.
export function newEstimate(resume = false) {
  return { waiting: resume, from: 0, first: null, samples: [], shown: NaN, shownAt: null };
}

// The run resumes at byte `at`: the estimate starts afresh from there.
export function resumedAt(estimate, at) {
  Object.assign(estimate, newEstimate(false), { from: at });
}

// `done` of `length` bytes are written at time `now`: gives the seconds left, or NaN while
// there is no estimate yet.
export function progressed(estimate, now, done, length) {
  if (estimate.waiting || !(length > 0) || done < estimate.from) return NaN;
  if (estimate.first === null) estimate.first = now;
  // The first seconds do not count: the window starts after them.
  if (now - estimate.first < SETTLE_S) return estimate.shown;
  const { samples } = estimate;
  // After a stall (no progress for far longer than the window's usual step) the window starts
  // again after it: the stall is over, and the rate from here on is the run's. The estimate said
  // before it stays until the new window spans STEADY_S.
  const last = samples[samples.length - 1];
  if (last && now - last.now > Math.max(STALL_S, STALL_STEPS * stepOf(samples))) samples.length = 0;
  samples.push({ now, done });
  while (samples.length > 2 && now - samples[1].now >= WINDOW_S) samples.shift();
  const from = samples[0];
  const span = now - from.now;
  const rate = (done - from.done) / span;
  if (span < STEADY_S || !(rate > 0)) return estimate.shown;
  let seconds = Math.max(0, length - done) / rate;
  if (Number.isFinite(estimate.shown)) {
    const gap = Math.min(RISE_GAP_S, now - estimate.shownAt);
    seconds = Math.min(seconds, estimate.shown + gap * (RISE_S + RISE_SHARE * estimate.shown));
  }
  estimate.shown = seconds;
  estimate.shownAt = now;
  return seconds;
}

// The mean time between two progresses in `samples`, or 0 for fewer than two.
function stepOf(samples) {
  const n = samples.length;
  return n < 2 ? 0 : (samples[n - 1].now - samples[0].now) / (n - 1);
}
