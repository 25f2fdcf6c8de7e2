// Two tabs of the page share the private file system: a tab opened, or a run started in
// another tab, while one tab offers its result for download leaves that result alone; once the
// player moves on from it (a new selection), the next load removes it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  MiB, NATIVE, TARGET_SIZE, decode, encode, explained, firstDifference, launch, needPrograms,
  openPage, random, randomEdit, verdict, writeSparse,
} from './harness.mjs';

let work;
let browser;
let files;
let other;
let expected;

before(async () => {
  needPrograms();
  work = await fsp.mkdtemp(path.join(os.tmpdir(), 'tarvelion-web-tabs-'));
  const rng = random('tabs');
  const head = rng.bytes(4 * MiB);
  const image = path.join(work, 'game.iso');
  writeSparse(image, TARGET_SIZE, [[0, head]]);
  const target = path.join(work, 'target.bin');
  fs.writeFileSync(target, randomEdit(rng, head, 5 * MiB));
  const patch = path.join(work, 'patch.tvl');
  await encode(NATIVE, [], image, target, patch);
  const native = await decode(NATIVE, image, patch, path.join(work, 'native.bin'));
  assert.equal(native.status, 0, verdict('native decoder', native));
  expected = native.output;
  files = [image, patch];
  // The same patch beside an image of another name, for a run of another tab.
  fs.mkdirSync(path.join(work, 'other'));
  other = [path.join(work, 'other', 'other.iso'), path.join(work, 'other', 'patch.tvl')];
  fs.linkSync(image, other[0]);
  fs.linkSync(patch, other[1]);
  browser = await launch(work);
});

after(async () => {
  await browser?.close();
  if (work) await fsp.rm(work, { recursive: true, force: true });
});

// A loading page removes what no tab holds: once at load, then once a second while something
// is left. Three seconds see several of those passes.
const PASSES_MS = 3000;

// `probe()` every 200 ms until `done` holds for what it gives, or `limit` ms have passed; gives
// what it gave last.
async function poll(probe, done, limit) {
  const until = Date.now() + limit;
  for (;;) {
    const value = await probe();
    if (done(value) || Date.now() >= until) return value;
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

const onOffer = async (s) => (await s.storage()).work.map((e) => `${e.name}:${e.size}`).sort();

test("another tab leaves a result on offer alone; the next load after the player moves on removes it",
  { timeout: 180_000 }, async () => {
    const first = await openPage(browser.context, { output: 'opfs' });
    await explained(first, async () => {
      await first.choose(files);
      const end = await first.start();
      assert.equal(end.state, 'done');

      // A second tab: loaded, and then patching an image of another name to its own end.
      const second = await openPage(browser.context, { output: 'opfs' });
      const ours = `game_patched.iso:${expected.length}`;
      await explained(second, async () => {
        // Watched through the second tab's removal passes: the first tab's result stays.
        const seen = await poll(() => onOffer(second), (names) => !names.includes(ours), PASSES_MS);
        assert.deepEqual(seen, [ours], 'the first tab\'s result while the second tab loads');
        await second.choose(other);
        const theirs = await second.start();
        assert.equal(theirs.state, 'done');
        assert.deepEqual(await onOffer(second), [ours, `other_patched.iso:${expected.length}`],
          'both tabs\' results on offer');
      });
      await second.page.close();

      const d = await first.downloadResult();
      const got = fs.readFileSync(d.file);
      await d.download.delete();
      assert.equal(got.length, expected.length, 'the first tab\'s download, whole');
      assert.equal(firstDifference(got, expected), -1, 'the first tab\'s download, byte for byte');

      // The player moves on: a new selection lets the result go.
      await first.choose([files[1]]);
      const third = await openPage(browser.context, { output: 'opfs' });
      await explained(third, async () => {
        const left = await poll(() => onOffer(third), (names) => names.length === 0, 30_000);
        assert.deepEqual(left, [], 'what no tab holds is removed on load');
      });
      await third.page.close();
    });
    await first.page.close();
  });
