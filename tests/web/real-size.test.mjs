// The real size: a sparse 3,207,659,520-byte image with random blocks in a number of places
// (some past 2 GiB), a target of the same size with rewrites, and a patch made by the native
// encoder. Decoded through the private file system and its download, and into a chosen folder
// beside the image and an older result: all 3,207,659,520 bytes saved and their SHA-256 checked,
// while the browser's memory stays far below the image's size. Then the runs that end early:
// cancelled (within seconds of the click), a tab closed mid-run (its unfinished copy kept for a
// run to carry on: resume.test.mjs), the wrong image found out at the last window, the image
// cut short on disk mid-run (the copy kept as far as it is whole), too little room for the copy
// and its download.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  DONE, MiB, NATIVE, TARGET_SIZE, WORK_DIR, copySparse, decode, explained, hashFile, largeDir,
  launch, mib, needPrograms, openPage, random, run, sampleMemory, siteUrl, verdict,
} from './harness.mjs';
import { rewrittenCopy, realSizePatch } from './image_fixtures.mjs';
import { parseRecord } from '../../web/resume.js';

const BLOCK = 64 << 10;
// The browser's memory, all its processes' proportional resident sets summed, must stay under
// this (bench/README.md gives the figure measured); a page holding the image would pass 3 GB.
const MEMORY_LIMIT = 1024 * MiB;
// Room: the private file system's copy and the saved download, and some for the rest.
const NEED = 2 * TARGET_SIZE + 1024 * MiB;
const RUN_LIMIT = 900_000;

let work;
let browser;
let image;
let patch;
let expected;
let older;

before(async () => {
  needPrograms();
  work = await largeDir(NEED);
  const rng = random('real size');
  let target;
  ({ image, target, patch } = await realSizePatch(rng, work, {
    offsets: [0, MiB, 700 * MiB, 2100 * MiB, 3000 * MiB, TARGET_SIZE - BLOCK],
    block: BLOCK,
    rewrites: [[100, 500], [MiB + 5000, 700], [1500 * MiB, 200_000], [2100 * MiB + 30000, 900],
      [TARGET_SIZE - 1000, 1000]],
  }));
  expected = await hashFile(target);
  await fsp.rm(target);
  older = path.join(work, 'older.iso');
  fs.writeFileSync(older, rng.bytes(2 * MiB));
  browser = await launch(work);
});

after(async () => {
  await browser?.close();
  if (work) await fsp.rm(work, { recursive: true, force: true });
});

// Polls the page while it works until it ends; gives the end and what was seen on the way.
async function watch(s, timeout = RUN_LIMIT) {
  const seen = [];
  const deadline = Date.now() + timeout;
  for (;;) {
    const st = await s.status();
    seen.push(st);
    if (st.state === 'done' || st.state === 'failed') return { end: st, seen };
    if (Date.now() > deadline) throw new Error(`no end of the run within ${timeout / 1000} s`);
    await new Promise((r) => setTimeout(r, 1000));
  }
}

function assertProgress(seen) {
  const working = seen.filter((st) => st.state === 'working');
  assert.ok(working.length > 0, 'the run was seen working');
  for (const st of working) {
    assert.equal(st.start, true, '#start disabled while working');
    assert.equal(st.cancel, false, '#cancel enabled while working');
  }
  const values = working.map((st) => st.progress.value / st.progress.max);
  for (let i = 1; i < values.length; i++) assert.ok(values[i] >= values[i - 1], 'the bar never goes back');
  assert.ok(working.some((st) => st.progress.value > 0 && st.progress.value < st.progress.max),
    'the bar moved between empty and full');
  assert.ok(working.some((st) => (st.eta || '').trim() !== ''), 'a time left was shown');
}

async function started(s) {
  await s.page.click('#start');
  return s.waitState(['working', 'done', 'failed'], 60_000);
}

// Waits until the run has written `share` of the target.
async function until(s, share) {
  await s.page.waitForFunction((x) => {
    const p = document.querySelector('#progress');
    const state = document.querySelector('#status').getAttribute('data-state');
    return state !== 'working' || p.value >= x * p.max;
  }, share, { timeout: RUN_LIMIT, polling: 200 });
  const st = await s.status();
  assert.equal(st.state, 'working', `the run must still be working at ${share * 100} %`);
  return st;
}

function memoryNote(t, what, peak) {
  const text = `${what}: browser memory at its peak, ${peak.processes} processes, ` +
    `${peak.samples} samples: Pss ${mib(peak.pss)}, RssAnon ${mib(peak.anon)}, ` +
    `RssShmem ${mib(peak.shmem)}, VmRSS summed ${mib(peak.rss)}`;
  t.diagnostic(text);
  return text;
}

test('the real size through the private file system and its download', { timeout: RUN_LIMIT + 600_000 }, async (t) => {
  const memory = sampleMemory();
  const s = await openPage(browser.context, { output: 'opfs' });
  s.note(`expected: ${expected.size} bytes, sha256 ${expected.sha256}`);
  await explained(s, async () => {
    const ready = await s.choose([image, patch]);
    assert.equal(ready.state, 'ready');
    const began = Date.now();
    await started(s);
    const { end, seen } = await watch(s);
    t.diagnostic(`decoded in ${((Date.now() - began) / 1000).toFixed(1)} s`);
    assert.equal(end.state, 'done');
    assert.ok(end.text.includes(DONE));
    assert.equal(end.progress.value, end.progress.max);
    assertProgress(seen);
    const st = await s.storage();
    assert.deepEqual(st.work.filter((e) => e.name.endsWith('.data')).map((e) => e.size), [TARGET_SIZE],
      `${WORK_DIR} holds the result, whole`);
    assert.equal(end.download.name, 'game_patched.iso');
    const d = await s.downloadResult();
    const got = await hashFile(d.file);
    await d.download.delete();
    const peak = memory.stop();
    s.note(memoryNote(t, 'private file system and download', peak));
    assert.equal(got.size, TARGET_SIZE, 'every byte downloaded');
    assert.equal(got.sha256, expected.sha256, 'the output is the target');
    assert.ok(peak.pss < MEMORY_LIMIT, `the browser's memory must stay under ${mib(MEMORY_LIMIT)}`);
  });
  await s.clearStorage();
  await s.page.close();
});

// The test's folder as a player's would be: the image, patch.tvl and an older result.
async function fillFolder(s, imageFile = image) {
  await s.putInFolder([['game.iso', imageFile], ['patch.tvl', patch], ['game_patched.iso', older]]);
  return (await s.storage()).folder;
}

async function chooseBy(s, output) {
  if (output === 'opfs') return { ready: await s.choose([image, patch]), folder: [] };
  const folder = await fillFolder(s);
  return { ready: await s.chooseFolder(), folder };
}

test('the real size into a chosen folder, beside the image and an older result', { timeout: RUN_LIMIT + 600_000 }, async (t) => {
  const memory = sampleMemory();
  const s = await openPage(browser.context, { output: 'folder' });
  s.note(`expected: ${expected.size} bytes, sha256 ${expected.sha256}`);
  await explained(s, async () => {
    const { ready, folder } = await chooseBy(s, 'folder');
    assert.equal(ready.state, 'ready');
    assert.match(ready.text, /game_patched_1\.iso/, 'the name the result will take, said before the run');
    await started(s);
    const { end, seen } = await watch(s);
    assert.equal(end.state, 'done');
    assert.match(end.text, /文件名: game_patched_1\.iso/);
    assertProgress(seen);
    const peakDecode = memory.stop();
    s.note(memoryNote(t, 'chosen folder', peakDecode));
    const st = await s.storage();
    assert.deepEqual(st.folder.filter((e) => e.name !== 'game_patched_1.iso'), folder,
      'the image, the patch and the older result untouched');
    assert.equal(st.folder.find((e) => e.name === 'game_patched_1.iso')?.size, TARGET_SIZE,
      'the result holds every byte');
    assert.deepEqual(st.work, [], `nothing in ${WORK_DIR} on the folder way`);
    assert.equal(end.download.hidden, true);
    const d = await s.downloadFromFolder('game_patched_1.iso');
    const got = await hashFile(d.file);
    await d.download.delete();
    assert.equal(got.sha256, expected.sha256, 'the result is the target');
    const o = await s.downloadFromFolder('game_patched.iso');
    assert.ok(fs.readFileSync(o.file).equals(fs.readFileSync(older)), 'the older result, byte for byte');
    await o.download.delete();
    assert.ok(peakDecode.pss < MEMORY_LIMIT, `the browser's memory must stay under ${mib(MEMORY_LIMIT)}`);
  });
  await s.clearStorage();
  await s.page.close();
});

// A cancel is no failure: the run ends within seconds, nothing is left, the selection stays and
// the bar is empty again.
const CANCEL_WITHIN_MS = 5_000;
for (const output of ['opfs', 'folder']) {
  test(`cancelled mid-run, ended within seconds, nothing left (${output === 'opfs' ? 'private file system' : 'chosen folder'})`,
    { timeout: RUN_LIMIT }, async () => {
      const s = await openPage(browser.context, { output });
      await explained(s, async () => {
        const { folder } = await chooseBy(s, output);
        await started(s);
        await until(s, 0.15);
        const st = await s.storage();
        if (output === 'opfs') {
          assert.equal(st.work.filter((e) => e.name.endsWith('.data')).length, 1, `the run writes into ${WORK_DIR}`);
        }
        const clicked = Date.now();
        await s.page.click('#cancel');
        const end = await s.waitState(['ready', 'done', 'failed'], 60_000);
        const took = Date.now() - clicked;
        assert.ok(took < CANCEL_WITHIN_MS, `the run must end within ${CANCEL_WITHIN_MS} ms of the click, took ${took}`);
        assert.equal(end.state, 'ready', 'a cancel is not a failure');
        assert.equal(end.reason, 'cancelled');
        assert.equal(end.progress.value, 0, 'the bar empty again');
        assert.equal(end.download.hidden, true);
        assert.equal(end.start, false, '#start enabled again: the selection stays');
        await s.assertNothingLeft(assert, folder);
      });
      await s.clearStorage();
      await s.page.close();
    });
}

test('a tab closed mid-run leaves only its unfinished copy after the next load, never offered for download', { timeout: RUN_LIMIT }, async () => {
  const s = await openPage(browser.context, { output: 'opfs' });
  const look = await browser.context.newPage();
  await explained(s, async () => {
    await s.choose([image, patch]);
    await started(s);
    await until(s, 0.15);
    // Once the run has recorded its copy: what a next load keeps for a run to carry on.
    await s.page.waitForFunction(async (name) => {
      const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle(name);
      for await (const n of dir.keys()) if (n.endsWith('.part')) return true;
      return false;
    }, WORK_DIR, { timeout: RUN_LIMIT, polling: 200 });
    // Another page of the origin sees the run's file.
    await look.goto(new URL('no-such-page-of-the-tests', siteUrl()).href);
    const during = await look.evaluate(async (name) => {
      const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle(name);
      const names = [];
      for await (const n of dir.keys()) names.push(n);
      return names;
    }, WORK_DIR);
    assert.equal(during.filter((n) => n.endsWith('.data')).length, 1, `the run's file in ${WORK_DIR}: ${during}`);
    await s.page.close({ runBeforeUnload: false });
  });
  await look.close();
  const next = await openPage(browser.context, { output: 'opfs' });
  await explained(next, async () => {
    await next.page.waitForFunction(() => document.querySelector('#status').dataset.reason === 'unfinished',
      null, { timeout: 90_000, polling: 200 });
    const st = await next.storage();
    // The copy and its record, of one run (and the browser's write-ahead file of the record,
    // where the tab closed while it was written).
    const names = st.work.map((e) => e.name).filter((n) => !n.endsWith('.crswap'));
    const id = names[0]?.split('.')[0];
    assert.deepEqual(names, [`${id}.data`, `${id}.part`], `${WORK_DIR} keeps the copy and its record alone`);
    const status = await next.status();
    assert.equal(status.state, 'idle');
    assert.equal(status.download.hidden, true, 'nothing unfinished is offered for download');
  });
  await next.clearStorage();
  await next.page.close();
});

test('the wrong image, different only near its end, is refused at the last window, nothing left', { timeout: RUN_LIMIT + 300_000 }, async () => {
  const dir = await fsp.mkdtemp(path.join(work, 'wrong-'));
  const wrong = path.join(dir, 'game.iso');
  await rewrittenCopy(random('wrong end'), image, wrong, [[TARGET_SIZE - 8192, 4096]]);
  const out = path.join(dir, 'native.iso');
  const native = await run(NATIVE, ['-d', '-s', wrong, patch, out]);
  const written = fs.existsSync(out) ? fs.statSync(out).size : 0;
  await fsp.rm(out, { force: true });
  const nativeVerdict = verdict('native decoder', { ...native, output: { length: written } });
  assert.notEqual(native.status, 0, nativeVerdict);
  assert.ok(written > TARGET_SIZE - 64 * MiB, `only a late window fails: ${nativeVerdict}`);

  const s = await openPage(browser.context, { output: 'opfs' });
  s.note(nativeVerdict);
  await explained(s, async () => {
    await s.choose([wrong, patch]);
    await started(s);
    const { end } = await watch(s);
    assert.equal(end.state, 'failed');
    assert.equal(end.reason, 'decode');
    assert.equal(end.download.hidden, true);
    await s.assertNothingLeft(assert);
  });
  await s.clearStorage();
  await s.page.close();
  await fsp.rm(dir, { recursive: true, force: true });
});

test('the image cut short on disk mid-run is a read failure, the copy kept as far as it is whole', { timeout: RUN_LIMIT }, async () => {
  const dir = await fsp.mkdtemp(path.join(work, 'cut-'));
  const copy = path.join(dir, 'game.iso');
  await copySparse(image, copy);
  const s = await openPage(browser.context, { output: 'opfs' });
  await explained(s, async () => {
    await s.choose([copy, patch]);
    await started(s);
    await until(s, 0.1);
    fs.truncateSync(copy, 1024 * MiB);
    const { end } = await watch(s);
    assert.equal(end.state, 'failed');
    assert.equal(end.reason, 'read');
    assert.match(end.text, /读取镜像失败/);
    assert.ok(!end.text.includes('写入输出文件失败'), 'not told as a write failure');
    // What it read before the cut is sound: the unfinished copy is kept to that window's end,
    // recorded so, for the next run to carry on (resume.test.mjs), and nothing else.
    const entries = (await s.storage()).work;
    const names = entries.map((e) => e.name.replace(/^run-\d+-[0-9a-z]+\./, '.')).sort();
    assert.deepEqual(names, ['.data', '.part'], `the copy and its record: ${JSON.stringify(entries)}`);
    const data = entries.find((e) => e.name.endsWith('.data'));
    const text = await s.page.evaluate(async ([dir, name]) => {
      const work = await (await navigator.storage.getDirectory()).getDirectoryHandle(dir);
      return (await (await work.getFileHandle(name)).getFile()).text();
    }, [WORK_DIR, data.name.replace(/\.data$/, '.part')]);
    const record = parseRecord(text, data.size);
    assert.ok(record && record.windows > 0 && record.at === data.size && record.at <= 1024 * MiB,
      `a record of the windows whole before the cut, the copy cut to them: ${text.slice(0, 300)}`);
  });
  await s.clearStorage();
  await s.page.close();
  await fsp.rm(dir, { recursive: true, force: true });
});

test('room for the copy but not for its download too is refused at once', { timeout: 120_000 }, async () => {
  const s = await openPage(browser.context, { output: 'opfs' });
  const cdp = await browser.context.newCDPSession(s.page);
  const origin = new URL(siteUrl()).origin;
  // Between one and two target lengths.
  await cdp.send('Storage.overrideQuotaForOrigin', { origin, quotaSize: Math.floor(1.5 * TARGET_SIZE) });
  try {
    await explained(s, async () => {
      await s.choose([image, patch]);
      const began = Date.now();
      await s.page.click('#start');
      const end = await s.waitState(['done', 'failed'], 30_000);
      assert.ok(Date.now() - began < 10_000, 'refused before any decoding');
      assert.equal(end.state, 'failed');
      assert.equal(end.reason, 'no-room');
      const needed = 2 * TARGET_SIZE + 64 * MiB;
      const digits = end.text.replace(/[,\s\u00a0.']/g, '');
      assert.ok(digits.includes(String(needed)), `the room needed, ${needed} bytes, named`);
      assert.match(end.text, /GB/);
      await s.assertNothingLeft(assert);
    });
  } finally {
    await cdp.send('Storage.overrideQuotaForOrigin', { origin });
    await cdp.detach();
  }
  await s.page.close();
});
