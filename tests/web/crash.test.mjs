// The browser killed mid-run on the folder way, at the real size (a sparse 3,207,659,520-byte
// image, a target of the same size, a patch of the native encoder): the browser's process
// ends by SIGKILL at 30-40 % of the run, and a new browser on the same profile on disk picks the
// folder again. No file may then stand under an output name that is not the whole, checked
// result; the pick removes the page's leftovers (its entry and the browser's swap file beside
// it, about a gigabyte), says how much room that gave back, and the folder holds what it held
// before the run, untouched. Both ways of writing there: renamed at the end, and, where the
// browser cannot rename in the folder (move() taken from the worker), the output name created
// at the start, recorded. The run's entry bears an id of 128 random bits (32 hex digits), which
// no file of anyone else's bears by chance.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

import {
  CHROMIUM_ARGS, MiB, TARGET_SIZE, chromiumPath, descendants, explained, firstDifference, largeDir,
  needPrograms, openPage, random, workerPrefix,
} from './harness.mjs';
import { realSizePatch } from './image_fixtures.mjs';

const BLOCK = 64 << 10;
// The image twice in the profile's storage (the folder's copy, sparse) and the swap file of a
// killed run, with room to spare.
const NEED = 2 * TARGET_SIZE;
const RUN_LIMIT = 900_000;

let work;
let image;
let patch;
let older;

before(async () => {
  needPrograms();
  work = await largeDir(NEED);
  const rng = random('crash');
  let target;
  ({ image, target, patch } = await realSizePatch(rng, work, {
    offsets: [0, MiB, 900 * MiB, 2200 * MiB, TARGET_SIZE - BLOCK],
    block: BLOCK,
    rewrites: [[100, 500], [MiB + 5000, 700], [1500 * MiB, 200_000], [TARGET_SIZE - 1000, 1000]],
  }));
  await fsp.rm(target);
  older = path.join(work, 'older.iso');
  fs.writeFileSync(older, rng.bytes(2 * MiB));
});

after(async () => {
  if (work) await fsp.rm(work, { recursive: true, force: true });
});

// Chromium on the profile `dir` (kept when it ends: the next launch takes it up again).
async function launchOn(dir) {
  return chromium.launchPersistentContext(dir, {
    executablePath: chromiumPath(), headless: true, args: CHROMIUM_ARGS, viewport: { width: 1280, height: 800 },
  });
}

// The browser's own process on the profile `dir` (not one of the processes it starts).
function browserPid(dir) {
  const found = descendants().filter((pid) => {
    try {
      const args = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
      return args.includes(`--user-data-dir=${dir}`) && !args.some((a) => a.startsWith('--type='));
    } catch {
      return false;
    }
  });
  assert.equal(found.length, 1, `one browser process on ${dir}: ${found}`);
  return found[0];
}

const NO_RENAME = 'delete FileSystemHandle.prototype.move; delete FileSystemFileHandle.prototype.move;\n';

for (const { way, prefix, leftover } of [
  { way: 'renamed at the end', prefix: null, leftover: /^game_patched\.iso\.run-\d{13}-[0-9a-f]{32}\.part$/ },
  { way: 'where the browser cannot rename, the output name created at the start', prefix: NO_RENAME,
    leftover: /^game_patched_1\.iso$/ },
]) {
  test(`the browser killed mid-run leaves nothing under an output name after the next pick (${way})`,
    { timeout: 2 * RUN_LIMIT }, async () => {
      const profile = await fsp.mkdtemp(path.join(work, 'profile-'));
      let context = await launchOn(profile);
      if (prefix) await workerPrefix(context, prefix);
      let s = await openPage(context, { output: 'folder' });
      let folder;
      let during;
      let killedAt;
      try {
        await explained(s, async () => {
          await s.putInFolder([['game.iso', image], ['patch.tvl', patch], ['game_patched.iso', older]]);
          folder = (await s.storage()).folder;
          const ready = await s.chooseFolder();
          assert.equal(ready.state, 'ready');
          assert.ok(ready.text.includes('将在这个文件夹中生成: game_patched_1.iso'));
          await s.page.click('#start');
          await s.page.waitForFunction(() => {
            const p = document.querySelector('#progress');
            const state = document.querySelector('#status').getAttribute('data-state');
            return state !== 'working' || p.value >= 0.3 * p.max;
          }, null, { timeout: RUN_LIMIT, polling: 100 });
          const st = await s.status();
          assert.equal(st.state, 'working', 'the run must still be working at 30 %');
          killedAt = st.progress.value / st.progress.max;
          assert.ok(killedAt <= 0.4, `killed at ${(killedAt * 100).toFixed(1)} %, not past 40 %`);
          during = (await s.storage()).folder;
        });
        const closed = new Promise((resolve) => context.on('close', resolve));
        process.kill(browserPid(profile), 'SIGKILL');
        await closed;
      } finally {
        await context.close().catch(() => {});
      }
      const made = during.filter((e) => !folder.some((f) => f.name === e.name));
      const underOutputName = (entries) => entries.filter((e) => /_patched(_1)?\.iso$/.test(e.name));
      // What the rename way guarantees at any moment: nothing under an output name but the older result.
      if (!prefix) assert.deepEqual(underOutputName(made), [], 'nothing under an output name mid-run');
      assert.ok(made.some((e) => leftover.test(e.name)), `the run's entry: ${JSON.stringify(made)}`);
      assert.ok(made.some((e) => e.name.endsWith('.crswap')), `the browser's swap file: ${JSON.stringify(made)}`);

      context = await launchOn(profile);
      try {
        if (prefix) await workerPrefix(context, prefix);
        s = await openPage(context, { output: 'folder' });
        s.note(`killed at ${(killedAt * 100).toFixed(1)} %; the folder then: ${JSON.stringify(during)}`);
        await explained(s, async () => {
          const left = (await s.storage()).folder.filter((e) => !folder.some((f) => f.name === e.name));
          s.note(`left by the run, seen by a new browser: ${JSON.stringify(left)}`);
          const swap = left.find((e) => e.name.endsWith('.crswap'));
          assert.ok(swap && swap.size > 0.2 * TARGET_SIZE, `the browser's swap file outlives the crash: ${JSON.stringify(left)}`);
          if (!prefix) assert.deepEqual(underOutputName(left), [], 'nothing under an output name after the crash');
          const ready = await s.chooseFolder();
          assert.equal(ready.state, 'ready', 'the folder is taken again');
          const freed = left.reduce((sum, e) => sum + e.size, 0);
          assert.ok(ready.text.includes(`释放了 ${freed.toLocaleString('en-US')}\u00a0字节`),
            `the room given back, ${freed} bytes, said`);
          assert.ok(ready.text.includes('将在这个文件夹中生成: game_patched_1.iso'),
            'the second name is free again');
          const after = (await s.storage()).folder;
          assert.deepEqual(after, folder, 'the folder holds what it held before the run, untouched');
          const d = await s.downloadFromFolder('game_patched.iso');
          assert.equal(firstDifference(fs.readFileSync(d.file), fs.readFileSync(older)), -1,
            'the older result, byte for byte');
          await d.download.delete();
        });
        await s.clearStorage();
      } finally {
        await context.close().catch(() => {});
        await fsp.rm(profile, { recursive: true, force: true });
      }
    });
}
