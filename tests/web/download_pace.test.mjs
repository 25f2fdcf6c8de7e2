// The hosted patch's pace (web/download_pace.js): downloads told by when their pieces come, each
// judged as hosted_patch.js does it, at every piece and on a timer of a second, until the first
// verdict. A stall is no byte for the window; too slow is bytes, but below the floor's rate over
// it, however short each wait between them, while they still come; a burst followed by a
// trickle is judged once the burst has left the window, a burst followed by nothing as stalled.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { PACE, judgePace, markPace, startPace } from '../../web/download_pace.js';

const KiB = 1024;
const { windowSeconds: W, floorBytesPerSecond: FLOOR } = PACE;

// Pieces of `bytes` every `every` s from `from` s, `count` of them: [[second, bytes]].
const every = (from, everySeconds, count, bytes) =>
  Array.from({ length: count }, (_, i) => [from + i * everySeconds, bytes]);

// The first verdict of a download whose pieces come as `pieces` say, judged until `until` s:
// { at, verdict }, or null; and the most marks the pace held.
function run(pieces, until) {
  const pace = startPace(0);
  let got = 0;
  let most = 0;
  const events = [...pieces.map(([at, bytes]) => ({ at, bytes })),
    ...Array.from({ length: until + 1 }, (_, s) => ({ at: s, bytes: 0 }))]
    .sort((a, b) => a.at - b.at || b.bytes - a.bytes);
  for (const { at, bytes } of events) {
    if (bytes > 0) {
      got += bytes;
      markPace(pace, at, got);
      most = Math.max(most, pace.marks.length);
    }
    const judged = judgePace(pace, at);
    if (judged) return { at, verdict: judged.verdict, most };
  }
  return { at: null, verdict: null, most };
}

const CASES = [
  // what, the pieces, judged until, the first verdict and when
  ['nothing at all', [], 60, 'stalled', W],
  ['nothing for 29 s, then 1 MiB a second', every(29, 1, 60, 1 << 20), 90, null, null],
  ['a byte every 25 s', every(0.5, 25, 10, 1), 240, 'too-slow', W],
  ['a byte every 10 s after a burst of 1 MiB in the first second', [[0.5, 1 << 20],
    ...every(10, 10, 30, 1)], 300, 'too-slow', 31],
  ['5 MiB in two seconds, then nothing', every(0, 0.01, 200, 5 << 20 >> 8), 100, 'stalled', 2 + W],
  ['less than a window\'s floor at once, then nothing', [[0.5, 400 * KiB]], 100, 'stalled', 31],
  ['a byte every 40 s', every(0.5, 40, 10, 1), 240, 'stalled', 31],
  ['20 KiB a second, steady, for ten minutes', every(0.05, 0.1, 6000, 2 * KiB), 600, null, null],
  ['just above the floor: 17 KiB a second', every(0.05, 0.1, 3000, 1.7 * KiB), 300, null, null],
  ['just below the floor: 15 KiB a second', every(0.05, 0.1, 3000, 1.5 * KiB), 300, 'too-slow', W],
  ['a burst of 1 MiB every 29 s, nothing between', every(0.5, 29, 10, 1 << 20), 290, null, null],
];

test('a download is judged by its bytes over the window: stalled, too slow, or sound', () => {
  const faults = [];
  for (const [what, pieces, until, verdict, at] of CASES) {
    const got = run(pieces, until);
    if (got.verdict !== verdict || got.at !== at) {
      faults.push(`${what}: ${got.verdict ?? 'no verdict'} at ${got.at} s, expected ` +
        `${verdict ?? 'no verdict'} at ${at} s`);
    }
  }
  assert.deepEqual(faults, [], `the floor is ${FLOOR} bytes a second over ${W} s`);
});

test('a fast download keeps a few dozen marks, not one a piece', () => {
  // 100 MiB in pieces of 64 KiB over 60 s.
  const { verdict, most } = run(every(0, 60 / 1600, 1600, 64 * KiB), 60);
  assert.equal(verdict, null);
  assert.ok(most <= 40, `at most 40 marks held, held ${most}`);
});
