// Two tabs of the page share the private file system: a tab opened, or a run started in
// another tab, while one tab offers its result for download leaves that result alone. Once no
// tab holds a result, the next load offers the newest again (a reload before the download loses
// nothing) and removes the others; #discard removes it and says how much it frees.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  MiB, NATIVE, explained, firstDifference, launch, needPrograms, openPage, random, randomEdit,
} from './harness.mjs';
import { randomImage, smallPatch, decoded } from './image_fixtures.mjs';

let work;
let browser;
let files;
let other;
let expected;

before(async () => {
  needPrograms();
  work = await fsp.mkdtemp(path.join(os.tmpdir(), 'tarvelion-web-tabs-'));
  const rng = random('tabs');
  const image = path.join(work, 'game.iso');
  const [head] = randomImage(rng, image, [[0, 4 * MiB]]);
  const { patch } = await smallPatch(work, image, randomEdit(rng, head, 5 * MiB));
  expected = (await decoded(NATIVE, image, patch, path.join(work, 'native.bin'))).output;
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

// The private file system's results: the sizes of the images that WORK_DIR holds, sorted.
async function results(s) {
  return (await s.storage()).work.filter((e) => e.name.endsWith('.data')).map((e) => e.size).sort();
}

// Polls until `check()` holds, for `timeout` ms; the last value otherwise.
async function eventually(check, timeout = 30_000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value.ok || Date.now() > deadline) return value;
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}

async function downloaded(s, want) {
  const d = await s.downloadResult();
  const got = fs.readFileSync(d.file);
  await d.download.delete();
  assert.equal(d.name, want);
  assert.equal(got.length, expected.length, `${want}: the download, whole`);
  assert.equal(firstDifference(got, expected), -1, `${want}: the download, byte for byte`);
}

test('a result on offer is its own tab\'s; once no tab holds it, the next load offers it again',
  { timeout: 180_000 }, async () => {
    const first = await openPage(browser.context, { output: 'opfs' });
    await explained(first, async () => {
      await first.choose(files);
      const end = await first.start();
      assert.equal(end.state, 'done');
      assert.match(end.text, /删除浏览器中的副本/, 'the done message says how to free the copy');
      assert.equal(end.discard, false, '#discard shown');

      // A second tab: loaded while the first offers its result, and patching to its own end.
      const second = await openPage(browser.context, { output: 'opfs' });
      await explained(second, async () => {
        await second.choose(other);
        const theirs = await second.start();
        assert.equal(theirs.state, 'done');
        assert.match(theirs.text, /文件名: other_patched\.iso/);
        assert.deepEqual(await results(second), [expected.length, expected.length], 'both tabs\' results on offer');
      });
      await second.page.close();
      await downloaded(first, 'game_patched.iso');
    });
    await first.page.close();

    // No tab holds either: a load offers the newest (the second tab's) and removes the other.
    const third = await openPage(browser.context, { output: 'opfs' });
    await explained(third, async () => {
      const st = await eventually(async () => {
        const status = await third.status();
        const left = await results(third);
        return { ok: status.state === 'done' && left.length === 1, status, left };
      });
      assert.equal(st.status.state, 'done', 'the result kept is offered again at load');
      assert.equal(st.status.reason, 'offered');
      assert.deepEqual(st.left, [expected.length], 'one result kept, the other removed');
      await downloaded(third, 'other_patched.iso');
      await third.press('#discard');
      const gone = await third.waitState(['idle'], 30_000);
      assert.equal(gone.reason, 'discarded');
      assert.ok(gone.text.replace(/,/g, '').includes(String(expected.length)), 'says how much it freed');
      assert.equal(gone.download.hidden, true);
      assert.equal(gone.discard, true);
      assert.deepEqual((await third.storage()).work, [], '#discard leaves nothing');
    });
    await third.page.close();
  });
