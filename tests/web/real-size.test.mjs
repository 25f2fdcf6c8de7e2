// The real size: a sparse 3,207,659,520-byte image with random blocks in a number of places
// (some past 2 GiB), a target of the same size with rewrites, and a patch made by the native
// encoder. Decoded through the private file system and its download, and through a picked file:
// all 3,207,659,520 bytes saved and their SHA-256 checked, while the browser's memory stays far
// below the image's size. Then the runs that end early: cancelled, a tab closed mid-run, the wrong
// image found out at the last window, too little room.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  DONE, MiB, NATIVE, TARGET_SIZE, WORK_DIR, copySparse, decode, encode, explained, hashFile,
  largeDir, launch, mib, needPrograms, openPage, random, run, sampleMemory, siteUrl, verdict,
  writeSparse,
} from './harness.mjs';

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

before(async () => {
  needPrograms();
  work = await largeDir(NEED);
  const rng = random('real size');
  image = path.join(work, 'game.iso');
  writeSparse(image, TARGET_SIZE, [0, MiB, 700 * MiB, 2100 * MiB, 3000 * MiB, TARGET_SIZE - BLOCK]
    .map((at) => [at, rng.bytes(BLOCK)]));
  const target = path.join(work, 'target.iso');
  await copySparse(image, target);
  const fd = fs.openSync(target, 'r+');
  for (const [at, length] of [[100, 500], [MiB + 5000, 700], [1500 * MiB, 200_000],
    [2100 * MiB + 30000, 900], [TARGET_SIZE - 1000, 1000]]) {
    fs.writeSync(fd, rng.bytes(length), 0, length, at);
  }
  fs.closeSync(fd);
  patch = path.join(work, 'patch.tvl');
  await encode(NATIVE, [], image, target, patch);
  expected = await hashFile(target);
  await fsp.rm(target);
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
    assert.deepEqual(st.work.map((e) => [e.name, e.size]), [['game_patched.iso', TARGET_SIZE]],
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

test('the real size through a picked file', { timeout: RUN_LIMIT + 600_000 }, async (t) => {
  const memory = sampleMemory();
  const s = await openPage(browser.context, { output: 'picker' });
  s.note(`expected: ${expected.size} bytes, sha256 ${expected.sha256}`);
  await explained(s, async () => {
    await s.choose([image, patch]);
    await started(s);
    const { end, seen } = await watch(s);
    assert.equal(end.state, 'done');
    assertProgress(seen);
    const peakDecode = memory.stop();
    s.note(memoryNote(t, 'picked file', peakDecode));
    const st = await s.storage();
    assert.equal(st.picked, TARGET_SIZE, 'the picked file holds every byte');
    assert.deepEqual(st.work, [], `nothing in ${WORK_DIR} on the picker path`);
    assert.equal(end.download.hidden, true);
    const d = await s.downloadPicked();
    const got = await hashFile(d.file);
    await d.download.delete();
    assert.equal(got.sha256, expected.sha256, 'the picked file is the target');
    assert.ok(peakDecode.pss < MEMORY_LIMIT, `the browser's memory must stay under ${mib(MEMORY_LIMIT)}`);
  });
  await s.clearStorage();
  await s.page.close();
});

for (const output of ['opfs', 'picker']) {
  test(`cancelled mid-run, nothing left (${output === 'opfs' ? 'private file system' : 'picked file'})`,
    { timeout: RUN_LIMIT }, async () => {
      const s = await openPage(browser.context, { output });
      await explained(s, async () => {
        await s.choose([image, patch]);
        await started(s);
        await until(s, 0.15);
        const st = await s.storage();
        assert.ok(output === 'picker' || st.work.length === 1, `the run writes into ${WORK_DIR}`);
        await s.page.click('#cancel');
        const end = await s.waitState(['done', 'failed'], 30_000);
        assert.equal(end.state, 'failed');
        assert.equal(end.reason, 'cancelled');
        assert.equal(end.download.hidden, true);
        await s.assertNothingLeft(assert);
        assert.equal(end.start, true, '#start disabled after the run');
      });
      await s.clearStorage();
      await s.page.close();
    });
}

test('a tab closed mid-run leaves nothing after the next load', { timeout: RUN_LIMIT }, async () => {
  const s = await openPage(browser.context, { output: 'opfs' });
  const look = await browser.context.newPage();
  await explained(s, async () => {
    await s.choose([image, patch]);
    await started(s);
    await until(s, 0.15);
    // Another page of the origin sees the run's file.
    await look.goto(new URL('no-such-page-of-the-tests', siteUrl()).href);
    const during = await look.evaluate(async (name) => {
      const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle(name);
      const names = [];
      for await (const n of dir.keys()) names.push(n);
      return names;
    }, WORK_DIR);
    assert.equal(during.length, 1, `the run's file in ${WORK_DIR}: ${during}`);
    await s.page.close({ runBeforeUnload: false });
  });
  await look.close();
  const next = await openPage(browser.context, { output: 'opfs' });
  await explained(next, async () => {
    const deadline = Date.now() + 30_000;
    let st = await next.storage();
    while (st.work.length > 0 && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 500));
      st = await next.storage();
    }
    assert.deepEqual(st.work, [], `the next load must empty ${WORK_DIR}`);
    assert.equal((await next.status()).state, 'idle');
  });
  await next.clearStorage();
  await next.page.close();
});

test('the wrong image, different only near its end, is refused at the last window, nothing left', { timeout: RUN_LIMIT + 300_000 }, async () => {
  const dir = await fsp.mkdtemp(path.join(work, 'wrong-'));
  const wrong = path.join(dir, 'game.iso');
  await copySparse(image, wrong);
  const fd = fs.openSync(wrong, 'r+');
  fs.writeSync(fd, random('wrong end').bytes(4096), 0, 4096, TARGET_SIZE - 8192);
  fs.closeSync(fd);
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

test('too little room for the real size is refused at once', { timeout: 120_000 }, async () => {
  const s = await openPage(browser.context, { output: 'opfs' });
  const cdp = await browser.context.newCDPSession(s.page);
  const origin = new URL(siteUrl()).origin;
  await cdp.send('Storage.overrideQuotaForOrigin', { origin, quotaSize: 2 * 1024 * MiB });
  try {
    await explained(s, async () => {
      await s.choose([image, patch]);
      const began = Date.now();
      await s.page.click('#start');
      const end = await s.waitState(['done', 'failed'], 30_000);
      assert.ok(Date.now() - began < 10_000, 'refused before any decoding');
      assert.equal(end.state, 'failed');
      assert.equal(end.reason, 'no-room');
      const digits = end.text.replace(/[,\s\u00a0.']/g, '');
      assert.ok(digits.includes(String(TARGET_SIZE)), `the room needed, ${TARGET_SIZE} bytes, named`);
      assert.match(end.text, /GB/);
      await s.assertNothingLeft(assert);
    });
  } finally {
    await cdp.send('Storage.overrideQuotaForOrigin', { origin });
    await cdp.detach();
  }
  await s.page.close();
});
