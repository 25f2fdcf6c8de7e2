// How fast the hosted patch comes in, judged by the bytes of the last window of time rather
// than by the wait for one byte: a download with no byte for a whole window has stalled, and one
// with some, but fewer than the floor's rate over the window, is too slow to end in any time a
// player waits (a byte every 25 s would take six days for 20 KB, yet never waits 30 s for one).
// Pure: the caller gives the clock, in seconds.
//
// A pace belongs to the one download that started it (hosted_patch.js), which alone marks it
// with its count of bytes as they come and judges it, at each mark and on a timer.

// The window, and the least rate over it that the page waits for.
export const PACE = { windowSeconds: 30, floorBytesPerSecond: 16 * 1024 };

// marks: [seconds, bytes had by then], in time order, each taken as a piece came (the start's
// too); the first at or before the window's start once a window has passed since the start.
export function startPace(now) {
  return { marks: [[now, 0]] };
}

// `got` bytes had at `now`. Marks closer together than a 32nd of the window are kept as one (the
// later), so that a fast download keeps a few dozen marks, not one a piece.
export function markPace(pace, now, got, { windowSeconds } = PACE) {
  const { marks } = pace;
  const n = marks.length;
  if (n > 1 && now - marks[n - 2][0] < windowSeconds / 32) {
    marks[n - 1] = [now, got];
  } else {
    marks.push([now, got]);
  }
  while (marks.length > 1 && marks[1][0] <= now - windowSeconds) marks.shift();
}

// null while the download keeps the pace (and before a window has passed since its start);
// else { verdict, bytes, seconds }: what came over the stretch judged, from the last mark at or
// before the window's start until `now`. The verdict is 'stalled' where no byte came over the
// window, 'too-slow' where fewer than the floor's rate did and they still come (the last within
// half a window: a download gone silent after a burst is told stalled, a window after its last
// byte, not too slow a moment before).
export function judgePace(pace, now, { windowSeconds, floorBytesPerSecond } = PACE) {
  const { marks } = pace;
  const start = now - windowSeconds;
  if (marks[0][0] > start) return null;
  let base = 0;
  while (base + 1 < marks.length && marks[base + 1][0] <= start) base += 1;
  const bytes = marks[marks.length - 1][1] - marks[base][1];
  const seconds = now - marks[base][0];
  if (bytes === 0) return { verdict: 'stalled', bytes, seconds };
  const coming = now - marks[marks.length - 1][0] < windowSeconds / 2;
  if (coming && bytes < floorBytesPerSecond * seconds) return { verdict: 'too-slow', bytes, seconds };
  return null;
}
