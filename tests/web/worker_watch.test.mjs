// The watch a thread keeps on a worker it started (web/worker_watch.js), in node, as a table of
// looks at the clock: a worker silent past its limit is stuck, one that speaks now and then never
// is; a cancel unanswered is stuck after a short grace while the worker is silent, and after a
// longer limit however it is; a worker that never said a word is not taken for silent; and a look
// that comes late (the owner's own timers held back, a page frozen) counts the silence afresh.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  CANCEL_GRACE_MS, CANCEL_LIMIT_MS, HELD_BACK_MS, LOOK_EVERY_MS, stuck,
} from '../../web/worker_watch.js';

const SILENT = 15_000;

// Looks every LOOK_EVERY_MS from 0 to `until`, the worker speaking at the times `words` gives
// (ms) and cancelled at `cancel` (or never); `gaps` ([from, to]) are stretches with no look (the
// owner held back). Gives the first stuck verdict as [why, at], or null.
function watchOver({ until, words = [], cancel = null, gaps = [], heardAtStart = true }) {
  let state = { heard: heardAtStart ? 0 : null, looked: 0, cancelled: null };
  for (let now = LOOK_EVERY_MS; now <= until; now += LOOK_EVERY_MS) {
    if (gaps.some(([from, to]) => now > from && now < to)) continue;
    const spoken = words.filter((t) => t <= now);
    if (spoken.length > 0) state.heard = Math.max(state.heard ?? 0, ...spoken);
    if (cancel !== null && now >= cancel && state.cancelled === null) state.cancelled = cancel;
    const look = stuck(state, now, SILENT);
    state = look.state;
    if (look.why) return [look.why, now];
  }
  return null;
}

const every = (step, until) => Array.from({ length: Math.floor(until / step) }, (_, i) => (i + 1) * step);

const CASES = [
  ['a worker that speaks every second is never stuck', { until: 120_000, words: every(1000, 120_000) }, null],
  ['silent from the start: stuck just past the limit', { until: 60_000 }, ['silent', SILENT + LOOK_EVERY_MS]],
  ['silent after 10 s of words', { until: 60_000, words: every(1000, 10_000) },
    ['silent', 10_000 + SILENT + LOOK_EVERY_MS]],
  ['never said a word: not silent, however long', { until: 120_000, heardAtStart: false }, null],
  ['never said a word, then cancelled: stuck at the cancel\'s grace',
    { until: 120_000, heardAtStart: false, cancel: 5_000 }, ['cancel', 5_000 + CANCEL_GRACE_MS + LOOK_EVERY_MS]],
  ['cancelled, and silent: stuck after the grace, long before the silence limit',
    { until: 60_000, words: every(1000, 10_000), cancel: 10_000 },
    ['cancel', 10_000 + CANCEL_GRACE_MS + LOOK_EVERY_MS]],
  ['cancelled, still speaking: stuck only at the cancel\'s limit',
    { until: 60_000, words: every(1000, 60_000), cancel: 10_000 },
    ['cancel', 10_000 + CANCEL_LIMIT_MS + LOOK_EVERY_MS]],
  ['the owner held back for a minute: the silence counts from its next look',
    { until: 200_000, words: every(1000, 10_000), gaps: [[11_000, 71_000]] },
    ['silent', 71_000 + SILENT + LOOK_EVERY_MS]],
  ['a cancel, then the owner held back: the grace counts from its next look',
    { until: 200_000, words: every(1000, 10_000), cancel: 10_000, gaps: [[10_500, 70_000]] },
    ['cancel', 70_000 + CANCEL_GRACE_MS + LOOK_EVERY_MS]],
];

test('the held-back allowance is well above a look', () => {
  assert.ok(HELD_BACK_MS >= 3 * LOOK_EVERY_MS && HELD_BACK_MS < SILENT);
});

for (const [name, run, expected] of CASES) {
  test(name, () => assert.deepEqual(watchOver(run), expected));
}
