// The workers' timings of a run (web/timings.js), which bench/phone.mjs reads: off in a
// player's run, the page leaving nothing of them; on where a script run before the page's own
// set window.tarvelionBench, every worker's figures then given back at the run's end.
import assert from 'node:assert/strict';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  MiB, explained, launch, needPrograms, openPage, random,
} from './harness.mjs';
import { randomImage, overwritten, smallPatch } from './image_fixtures.mjs';

let work;
let browser;
let files;

before(async () => {
  needPrograms();
  work = await fsp.mkdtemp(path.join(os.tmpdir(), 'tarvelion-web-timings-'));
  const rng = random('timings');
  const image = path.join(work, 'game.iso');
  const [head] = randomImage(rng, image, [[0, 4 * MiB]]);
  const { patch } = await smallPatch(work, image, overwritten(rng, head, [[100_000, 50_000]]),
    ['-W', String(1 << 20)]);
  files = [image, patch];
  browser = await launch(work);
});

after(async () => {
  await browser?.close();
  if (work) await fsp.rm(work, { recursive: true, force: true });
});

const NAMES = {
  worker: ['wall', 'open the output', 'write', 'finish the output'],
  decoder: ['wall', 'decode', 'copy out', 'wait for the image', 'wait for sections',
    'wait for the patch'],
  section: ['wall', 'undo the secondary compression', 'wait for the patch'],
};

for (const asked of [false, true]) {
  test(`a run ${asked ? 'the benchmark times' : 'of a player'}: ${asked ? 'every worker\'s timings' : 'no timings'}`,
    { timeout: 120_000 }, async () => {
      const s = await openPage(browser.context, { init: asked ? 'window.tarvelionBench = true;' : null });
      await explained(s, async () => {
        await s.clearStorage();
        await s.choose(files);
        const end = await s.start();
        assert.equal(end.state, 'done', 'the run must end done');
        const got = await s.page.evaluate(() => window.tarvelionBenchTimings ?? null);
        if (!asked) {
          assert.equal(got, null, 'a run not timed leaves no timings');
          return;
        }
        assert.ok(got, 'a timed run gives its timings back');
        const check = (what, figures) => {
          for (const name of NAMES[what.replace(/ \d+$/, '')]) {
            assert.ok(Number.isFinite(figures?.[name]) && figures[name] >= 0,
              `${what}: "${name}" in ${JSON.stringify(figures)}`);
          }
          assert.ok(figures.wall > 0, `${what}: its run's own time`);
        };
        check('worker', got.worker);
        check('decoder', got.decoder);
        assert.equal(got.sections.length, 2, 'two sections workers: the addresses, the data and instructions');
        got.sections.forEach((f, i) => check(`section ${i}`, f));
      });
      await s.clearStorage();
      await s.page.close();
    });
}
