// The workers' runs (web/worker_runs.js) in node, as a table: runs one after another, a run that
// fails leaving the later ones to start, cancels that reach the runs up to a number whether or
// not they have begun, a cancel waking the run that waits, and nextTask() letting every waiter go,
// however many wait at once. A case that never ends is a fault, bounded by the test's time limit.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Cancelled } from '../../web/worker_messages.js';
import { Runs, nextTask, woken } from '../../web/worker_runs.js';

const LIMIT = { timeout: 10_000 };

// Resolves to `true` if `promise` resolves within a few turns of the event loop, else `false`
// (rejected, or still waiting).
async function settles(promise) {
  let done = false;
  promise.then(() => { done = true; }, () => {});
  for (let i = 0; i < 20 && !done; i++) await new Promise((r) => setTimeout(r, 5));
  return done;
}

const CASES = [
  ['runs start one after another, in the order given', async () => {
    const runs = new Runs();
    const log = [];
    let endFirst;
    runs.then(async () => {
      log.push('1 starts');
      await new Promise((r) => { endFirst = r; });
      log.push('1 ends');
    });
    const second = runs.then(() => { log.push('2 starts'); });
    await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(log, ['1 starts'], 'the second run waits for the first');
    endFirst();
    await second;
    assert.deepEqual(log, ['1 starts', '1 ends', '2 starts']);
  }],
  ['a run that fails leaves the later runs to start, and its caller sees the failure', async () => {
    const runs = new Runs();
    const failing = runs.then(async () => { throw new Error('the run broke'); });
    const later = runs.then(() => 'later ran');
    await assert.rejects(failing, /the run broke/);
    assert.ok(await settles(later), 'the run after a failed one never started');
    assert.equal(await later, 'later ran');
  }],
  ['a run that throws at once leaves the later runs to start', async () => {
    const runs = new Runs();
    const failing = runs.then(() => { throw new TypeError('thrown'); });
    failing.catch(() => {});
    const later = runs.then(() => 'later ran');
    assert.ok(await settles(later), 'the run after a thrown one never started');
  }],
  ['a cancel reaches every run up to its number, begun or not, and no later one', async () => {
    const runs = new Runs();
    runs.cancel(3);
    for (const run of [1, 2, 3]) assert.throws(() => runs.goOn({ run }), Cancelled, `run ${run}`);
    runs.goOn({ run: 4 });
    runs.cancel(2); // an older cancel, come late, un-cancels nothing
    assert.throws(() => runs.goOn({ run: 3 }), Cancelled);
    runs.goOn({ run: 4 });
  }],
  ['a cancel wakes the run waiting in woken(), which then stops', async () => {
    const runs = new Runs();
    const state = { run: 1, wake: null };
    runs.current = state;
    const waiting = woken(state);
    assert.equal(typeof state.wake, 'function', 'wake is set while the run waits');
    runs.cancel(1);
    assert.ok(await settles(waiting), 'the cancel did not wake the run');
    assert.equal(state.wake, null, 'wake is cleared once woken');
    assert.throws(() => runs.goOn(state), Cancelled);
  }],
  ['a cancel with no run under way, or none waiting, is harmless', async () => {
    const runs = new Runs();
    runs.cancel(1);
    runs.current = { run: 2, wake: null };
    runs.cancel(2);
    assert.throws(() => runs.goOn(runs.current), Cancelled);
  }],
  ['two nextTask() at once both go on, in the order asked', async () => {
    const order = [];
    const first = nextTask().then(() => order.push('first'));
    const second = nextTask().then(() => order.push('second'));
    assert.ok(await settles(first), 'the first nextTask() was left waiting for ever');
    assert.ok(await settles(second), 'the second nextTask() was left waiting for ever');
    assert.deepEqual(order, ['first', 'second']);
  }],
  ['many nextTask() at once all go on', async () => {
    const all = Promise.all(Array.from({ length: 50 }, () => nextTask()));
    assert.ok(await settles(all), 'some nextTask() was left waiting for ever');
  }],
];

for (const [name, body] of CASES) test(name, LIMIT, body);
