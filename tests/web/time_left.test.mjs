// The time left (web/time_left.js), in node: runs of a table of rate profiles (steady, speeding
// up, slowing down, a stall, a resume) are played out as the run worker tells them (a PROGRESS
// at a written buffer at most every 200 ms, and at the end), each also as on a loaded device at
// half a processor (the rate uneven from second to second, the page's thread taking the
// messages late and in bursts). The page is looked at every half second, as a player would:
// past a tenth of the run's own part, each time left said is within half and twice the true
// time left (the run's actual end), said as a number from a quarter of it on, and from one look
// to the next it never rises by more than 3 s and 15 %.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { random } from './harness.mjs';
import { newEstimate, progressed, resumedAt } from '../../web/time_left.js';

const LENGTH = 3_207_659_520;
const BUFFER = 4 * 1024 * 1024; // the decoder's output buffers, each written at once
const PROGRESS_EVERY = 0.2;
const STEP = 0.005;
const LOOK_EVERY = 0.5;
// What a bound allows beyond its ratio, near the end: the number said to the second, the
// progress told a buffer at a time at most every 200 ms, and taken late.
const ROUNDING = 1.5;

// Bytes per second at time t (seconds from the run's start), for a run of LENGTH bytes that
// starts its decode after `startup` seconds of nothing.
const MB = 1e6;
const PROFILES = [
  { what: 'steady', rate: (t) => (t < 1 ? 0 : 80 * MB) },
  // Slow at first (the decoder's first windows, the first reads), then ever faster.
  { what: 'speeding up', rate: (t) => (t < 2 ? 0 : t < 5 ? 20 * MB : Math.min(130, 40 + 3 * t) * MB) },
  { what: 'slowing down', rate: (t) => (t < 1 ? 0 : Math.max(45, 130 - 2.5 * t) * MB) },
  // Nothing at all for four seconds halfway.
  { what: 'a stall', rate: (t, done) => (t < 1 ? 0 : done > LENGTH / 2 && t < 25 ? 0 : 80 * MB) },
  // Windows that go fast (copies) and slow (new data) by turns, a few seconds each.
  { what: 'uneven', rate: (t) => (t < 1 ? 0 : Math.floor(t / 2.5) % 2 ? 25 * MB : 160 * MB) },
  // Now and then a burst (a long copy of the image), slower between.
  { what: 'in bursts', rate: (t) => (t < 1 ? 0 : t % 5 < 1 ? 300 * MB : 30 * MB) },
  // A kept copy checked (fast) up to 40 %, then the decode from there at its own pace.
  { what: 'a resume', resumeAt: 0.4 * LENGTH, check: 600 * MB, rate: (t) => (t < 1 ? 0 : 70 * MB) },
  { what: 'a resume that speeds up', resumeAt: 0.25 * LENGTH, check: 400 * MB,
    rate: (t) => (t < 1.5 ? 0 : t < 4 ? 25 * MB : Math.min(120, 50 + 4 * t) * MB) },
];

// Plays out `profile`, `loaded` as on a device at half a processor. Gives the looks:
// [{ at, seconds (NaN: no estimate), truth, part (the share of the run's own part done) }].
function play({ rate, resumeAt = null, check = 0 }, loaded, rng) {
  const messages = []; // [{ at, type, done }] as the worker sends them
  let t = 0;
  let done = 0;
  if (resumeAt !== null) {
    // The check of the kept copy, window by window (16 MiB), then RESUMED.
    for (let at = 16 * BUFFER; at < resumeAt; at += 16 * BUFFER) {
      t += (16 * BUFFER) / check;
      messages.push({ at: t, type: 'progress', done: at });
    }
    t += 0.05;
    done = resumeAt;
    messages.push({ at: t, type: 'resumed', done });
  }
  const began = t;
  let lastProgress = -Infinity;
  let written = done;
  let wobble = 1;
  while (written < LENGTH) {
    const own = t - began;
    if (loaded && Math.abs(own % 1) < STEP) wobble = 0.7 + 0.6 * rng.fraction();
    done += rate(own, done) * (loaded ? wobble : 1) * STEP;
    t += STEP;
    while (written + BUFFER <= Math.min(done, LENGTH) || (done >= LENGTH && written < LENGTH)) {
      written = Math.min(written + BUFFER, LENGTH);
      if (t - lastProgress >= PROGRESS_EVERY || written === LENGTH) {
        lastProgress = t;
        messages.push({ at: t, type: 'progress', done: written });
      }
    }
  }
  const end = t;
  const from = resumeAt ?? 0;
  // The page takes each message late (up to 150 ms when loaded, a burst now and then held 600 ms).
  let held = 0;
  const taken = messages.map((m) => {
    if (!loaded) return { ...m, taken: m.at };
    if (rng.fraction() < 0.02) held = m.at + 0.6;
    return { ...m, taken: Math.max(m.at + 0.15 * rng.fraction(), held) };
  });
  for (let i = 1; i < taken.length; i++) taken[i].taken = Math.max(taken[i].taken, taken[i - 1].taken);
  const estimate = newEstimate(resumeAt !== null);
  const looks = [];
  let said = NaN;
  let saidDone = 0;
  let next = 0;
  for (let at = LOOK_EVERY; at < end; at += LOOK_EVERY) {
    for (; next < taken.length && taken[next].taken <= at; next++) {
      const m = taken[next];
      if (m.type === 'resumed') {
        resumedAt(estimate, m.done);
      } else {
        said = progressed(estimate, m.taken, m.done, LENGTH);
        saidDone = m.done;
      }
    }
    looks.push({ at, seconds: said, truth: end - at, part: (saidDone - from) / (LENGTH - from) });
  }
  return looks;
}

const rounded = (s) => Math.max(0, Math.round(s));

for (const profile of PROFILES) {
  for (const loaded of [false, true]) {
    test(`the time left, ${profile.what}${loaded ? ', at half a processor' : ''}: within half and twice the truth past a tenth, never rising by more than 3 s and 15 %`, () => {
      const looks = play(profile, loaded, random(`time left ${profile.what}`));
      const said = (l) => `at ${l.at.toFixed(1)} s (${(100 * l.part).toFixed(1)} % of the part): ` +
        `said ${Number.isFinite(l.seconds) ? rounded(l.seconds) : '正在估算'}, truly ${l.truth.toFixed(1)} s`;
      for (const l of looks) {
        if (l.part >= 0.25) assert.ok(Number.isFinite(l.seconds), `a number ${said(l)}`);
        if (l.part < 0.1 || !Number.isFinite(l.seconds)) continue;
        const s = rounded(l.seconds);
        assert.ok(s >= l.truth / 2 - ROUNDING && s <= 2 * l.truth + ROUNDING,
          `within half and twice the truth ${said(l)}`);
      }
      for (let i = 1; i < looks.length; i++) {
        const [a, b] = [looks[i - 1], looks[i]];
        if (!Number.isFinite(a.seconds) || !Number.isFinite(b.seconds)) continue;
        assert.ok(rounded(b.seconds) <= rounded(a.seconds) + 3 + 0.15 * rounded(a.seconds),
          `a rise of at most 3 s and 15 %: ${said(a)}, then ${said(b)}`);
      }
    });
  }
}

test('the time left is no number before the run has gone a while, nor before a resumed run says where it resumes', () => {
  const estimate = newEstimate(true);
  // The check of a kept copy, however long it goes on, says nothing of the decode's pace.
  for (let t = 0; t < 10; t += 0.2) {
    assert.ok(Number.isNaN(progressed(estimate, t, t * 100 * MB, LENGTH)), `the check at ${t} s`);
  }
  resumedAt(estimate, 1000 * MB);
  const part = [];
  for (let t = 10; t < 20; t += 0.2) part.push([t, progressed(estimate, t, 1000 * MB + (t - 10) * 50 * MB, LENGTH)]);
  const first = part.find(([, s]) => Number.isFinite(s));
  assert.ok(first && first[0] - 10 >= 3 && first[0] - 10 <= 6, `a number 3 to 6 s into the part: ${first}`);
  const truth = (LENGTH - 1000 * MB) / (50 * MB) - (first[0] - 10);
  assert.ok(Math.abs(first[1] - truth) < 1, `from the part's own rate: ${first[1]} s against ${truth} s`);
});
