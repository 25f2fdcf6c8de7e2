// A run interrupted on the private way carries on: the page keeps the unfinished copy with a
// record of its own, offers 继续打补丁 for the same image and patch, checks the windows it keeps
// against the patch's checksums and redoes from the first that does not match; another image or
// patch starts afresh and frees the old copy; #discard removes it; it is never offered for
// download. A page frozen mid-run (DevTools' lifecycle state) goes on when it is active again.
// The record's checks: a kept window changed without changing its Adler-32 redone from its
// SHA-256, a record edited on disk (its shapes, its length, a ".done" beside it) never believed,
// a resume that fits taken when the room is tight, two killed tabs' copies (the newer kept), a
// read failure and a decoder that breaks down keeping the copy for the next visit, and a cancel
// heard while a long copy's windows are checked.
// On the real size: the browser's process killed mid-run, started again on the same profile.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

import {
  CHROMIUM_ARGS, MiB, NATIVE, STOCK, TARGET_SIZE, WORK_DIR, chromiumPath, copySparse, descendants,
  encode, explained, firstDifference, hashFile, largeDir, launch, needPrograms, openPage, random,
  SITE, siteUrl,
} from './harness.mjs';
import { randomImage, realSizePatch, decoded, repeatedPatch } from './image_fixtures.mjs';
import { launchFirefox, openFirefoxPage } from './firefox.mjs';
import { serveSite } from './site_server.mjs';

// The page's words that tests read (texts.js).
const RESUME_DONE = /沿用了已完成的 ([\d,]+)\u00a0字节.*新生成了 ([\d,]+)\u00a0字节/;
const FREED = /已删除上次没有完成的副本，释放了 ([\d,]+)\u00a0字节/;
const DISCARDED = /已删除浏览器中的副本，释放了 ([\d,]+)\u00a0字节/;
const number = (text) => Number(text.replace(/,/g, ''));

const WINDOW = MiB;
const MID_TARGET = 640 * MiB;

let work;
let browser;
let mid; // { image, patch, expected (Debian's xdelta3 output), otherPatch, otherTime, head (its first 4 MiB) }

// An image whose first MID_TARGET bytes are random, a target that is those bytes with small
// rewrites all over, and a patch of windows of WINDOW bytes: hundreds of windows, a run of some
// seconds.
function rewritten(rng, bytes, rewrites) {
  const out = Buffer.from(bytes);
  for (let i = 0; i < rewrites; i++) rng.bytes(1 + rng.below(64)).copy(out, rng.below(out.length - 64));
  return out;
}

before(async () => {
  needPrograms();
  work = await fsp.mkdtemp(path.join(os.tmpdir(), 'tarvelion-web-resume-'));
  const rng = random('resume');
  const image = path.join(work, 'game.iso');
  const [head] = randomImage(rng, image, [[0, MID_TARGET]]);
  const target = path.join(work, 'target.bin');
  fs.writeFileSync(target, rewritten(rng, head, 20_000));
  const patch = path.join(work, 'patch.tvl');
  await encode(NATIVE, ['-W', String(WINDOW)], image, target, patch);
  const stock = await decoded(STOCK, image, patch, path.join(work, 'stock.bin'));
  // Another patch of the same image: another target.
  fs.mkdirSync(path.join(work, 'other-patch'));
  fs.writeFileSync(target, rewritten(rng, head, 20_000));
  const otherPatch = path.join(work, 'other-patch', 'patch.tvl');
  await encode(NATIVE, ['-W', String(WINDOW)], image, target, otherPatch);
  // The same image under the same name, another time.
  fs.mkdirSync(path.join(work, 'other-time'));
  const otherTime = path.join(work, 'other-time', 'game.iso');
  await copySparse(image, otherTime);
  fs.utimesSync(otherTime, new Date(2020, 1, 1), new Date(2020, 1, 1));
  mid = { image, patch, expected: stock.output, otherPatch, otherTime, head: Buffer.from(head.subarray(0, 4 * MiB)) };
  await fsp.rm(target);
  await fsp.rm(path.join(work, 'stock.bin'));
  browser = await launch(work);
});

after(async () => {
  await browser?.close();
  if (work) await fsp.rm(work, { recursive: true, force: true });
});

// The record of the unfinished copy in WORK_DIR ({ id, record } or null), read by the page's
// origin; with `all`, every such record (a list). With `past`, looked for again in the page
// every 10 ms until it is at or past that many bytes, the run no longer working, or `ms` gone
// by: a fast run of the mid-size patch outruns a look from outside the page at each step.
function partRecord(page, past = null, ms = 0, all = false) {
  return page.evaluate(async ({ name, past, ms, all }) => {
    const read = async () => {
      const found = [];
      let dir;
      try {
        dir = await (await navigator.storage.getDirectory()).getDirectoryHandle(name);
      } catch {
        return all ? found : null;
      }
      for await (const [entry, handle] of dir.entries()) {
        if (!entry.endsWith('.part')) continue;
        try {
          found.push({ id: entry.slice(0, -5), record: JSON.parse(await (await handle.getFile()).text()) });
        } catch { /* being written */ }
      }
      return all ? found : found[0] ?? null;
    };
    const until = Date.now() + ms;
    for (;;) {
      const part = await read();
      if (past === null || (part && part.record.at >= past)) return part;
      const state = document.querySelector('#status')?.getAttribute('data-state');
      if (state !== 'working' || Date.now() >= until) return part;
      await new Promise((r) => setTimeout(r, 10));
    }
  }, { name: WORK_DIR, past, ms, all });
}

// Waits until the run under way has recorded `bytes` of its copy whole; gives the record.
async function recordedPast(s, bytes, timeout = 600_000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    // In steps of 20 s at most, within any driver's time limit for one call.
    const part = await partRecord(s.page, bytes, Math.min(20_000, deadline - Date.now()));
    if (part && part.record.at >= bytes) return part;
    const st = await s.status();
    assert.equal(st.state, 'working', `the run must still be working, recorded ${JSON.stringify(part)}`);
    assert.ok(Date.now() < deadline, `no record past ${bytes} bytes within ${timeout / 1000} s`);
  }
}

// A run of the mid-size patch (or of `files`, on the page at `url`), its tab closed once a
// quarter of it is recorded: the tab's worker dies as a killed tab's does. Gives the record.
async function interrupted(files = [mid.image, mid.patch], url = siteUrl()) {
  const s = await openPage(browser.context, { output: 'opfs', url });
  return explained(s, async () => {
    await s.choose(files);
    await s.page.click('#start');
    const part = await recordedPast(s, MID_TARGET / 4);
    await s.page.close({ runBeforeUnload: false });
    return part;
  });
}

// A page (of `url`) loaded after an interruption, once it has taken the unfinished copy (a closed tab's
// worker may hold it a few seconds yet).
async function reopened(url = siteUrl()) {
  const s = await openPage(browser.context, { output: 'opfs', url });
  await s.page.waitForFunction(() => document.querySelector('#status').dataset.reason === 'unfinished',
    null, { timeout: 90_000, polling: 200 }).catch(() => {});
  return s;
}

// Chooses files on a page that keeps an unfinished copy; waits for its word on that copy.
async function chooseBeside(s, files) {
  await s.choose(files);
  await s.page.waitForFunction(() => ['resumable', 'unfinished-other']
    .includes(document.querySelector('#status').dataset.reason), null, { timeout: 30_000, polling: 100 });
  return s.status();
}

// Runs `body` as explained() does; the page is emptied and closed however it ends, so that a
// failure leaves no lock on a copy for the next test.
async function closing(s, body) {
  try {
    await explained(s, body);
  } finally {
    await s.clearStorage().catch(() => {});
    await s.page.close().catch(() => {});
  }
}

async function downloadedExact(s, expected) {
  const d = await s.downloadResult();
  const got = fs.readFileSync(d.file);
  await d.download.delete();
  assert.equal(got.length, expected.length, 'the download, whole');
  assert.equal(firstDifference(got, expected), -1, 'the download, byte for byte');
}

async function dataFiles(s) {
  return (await s.storage()).work.filter((e) => e.name.endsWith('.data'));
}

test('a byte changed in the kept part is found, and the run redone from its window', { timeout: 600_000 }, async () => {
  const { record } = await interrupted();
  const s = await reopened();
  await closing(s, async () => {
    let st = await s.status();
    assert.equal(st.reason, 'unfinished', 'the page says an unfinished copy is kept');
    assert.equal(st.download.hidden, true, 'nothing unfinished is offered for download');
    assert.equal(st.discard, false, '#discard is offered for it');
    // A byte in a window the record counts whole, changed through the page's own origin.
    const at = Math.floor(record.at / 2) + 12345;
    await s.page.evaluate(async ([name, offset]) => {
      const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle(name);
      for await (const [entry, handle] of dir.entries()) {
        if (!entry.endsWith('.data')) continue;
        const old = new Uint8Array(await (await handle.getFile()).slice(offset, offset + 1).arrayBuffer());
        const w = await handle.createWritable({ keepExistingData: true });
        await w.write({ type: 'write', position: offset, data: new Uint8Array([old[0] ^ 0x5a]) });
        await w.close();
      }
    }, [WORK_DIR, at]);
    st = await chooseBeside(s, [mid.image, mid.patch]);
    assert.equal(st.reason, 'resumable', '继续打补丁 offered for the same files');
    assert.match(st.text, /已完成 \d+\.\d\d\u00a0GB \/ \d+\.\d\d\u00a0GB/, 'says how much is done');
    assert.equal(await s.page.isVisible('#resume'), true);
    assert.equal(await s.page.isEnabled('#resume'), true);
    await s.page.click('#resume');
    const end = await s.waitState(['done', 'failed'], 300_000);
    assert.equal(end.state, 'done');
    const [, kept, wrote] = end.text.match(RESUME_DONE) ?? [];
    assert.ok(kept, 'the result says what it carried on');
    assert.ok(number(kept) <= at && at - number(kept) < WINDOW,
      `redone from the changed byte's window: kept ${kept}, byte changed at ${at}`);
    assert.equal(number(kept) + number(wrote), MID_TARGET);
    await downloadedExact(s, mid.expected);
    assert.equal((await s.storage()).work.some((e) => e.name.endsWith('.part')), false,
      'no record of an unfinished copy once complete');
  });
});

const OTHERS = [
  ['the same image name with another time', () => [mid.otherTime, mid.patch]],
  ['another patch', () => [mid.image, mid.otherPatch]],
];
for (const [what, files] of OTHERS) {
  test(`${what} starts afresh and frees the old copy`, { timeout: 600_000 }, async () => {
    await interrupted();
    const s = await reopened();
    await closing(s, async () => {
      const [old] = await dataFiles(s);
      assert.ok(old, 'the unfinished copy is kept');
      let st = await chooseBeside(s, files());
      assert.equal(st.reason, 'unfinished-other');
      assert.equal(await s.page.isVisible('#resume'), false, 'no 继续打补丁 for other files');
      assert.ok(st.text.includes(`释放 ${old.size.toLocaleString('en-US')}\u00a0字节`), 'says what a start frees');
      await s.page.click('#start');
      await s.page.waitForFunction(() => /已删除上次没有完成的副本/.test(document.querySelector('#status').textContent),
        null, { timeout: 60_000, polling: 100 });
      st = await s.status();
      assert.equal(number(st.text.match(FREED)[1]), old.size, 'the bytes freed');
      const end = await s.waitState(['done', 'failed'], 300_000);
      assert.equal(end.state, 'done');
      assert.doesNotMatch(end.text, RESUME_DONE, 'started afresh');
      assert.equal(number(end.text.match(FREED)?.[1] ?? '-1'), old.size, 'the result says what was freed too');
      const now = (await s.storage()).work;
      assert.deepEqual(now.filter((e) => e.name.startsWith(old.name.slice(0, -5))), [], 'the old copy is gone');
      assert.deepEqual(now.filter((e) => e.name.endsWith('.part')), []);
    });
  });
}

test('#discard removes an unfinished copy and says what it frees', { timeout: 600_000 }, async () => {
  await interrupted();
  const s = await reopened();
  await closing(s, async () => {
    const [old] = await dataFiles(s);
    assert.ok(old, 'the unfinished copy is kept');
    // It sits under the download link: one press only asks, saying what goes and its size.
    await s.page.click('#discard');
    let st = await s.status();
    assert.equal(st.reason, 'asks-discard', st.text);
    assert.match(st.text, /已完成 \d+\.\d\d\u00a0GB \/ \d+\.\d\d\u00a0GB.*占用 \d+\.\d\d\u00a0GB/, 'says what goes');
    assert.ok(st.text.includes(`占用 ${(old.size / 1e9).toFixed(2)}\u00a0GB`), `says its size: ${st.text}`);
    assert.ok(st.text.includes('再点击一次“删除浏览器中的副本”'), 'says how to agree');
    await s.page.waitForTimeout(1000);
    assert.deepEqual(await dataFiles(s), [old], 'one press removes nothing');
    await s.page.click('#discard');
    await s.page.waitForFunction(() => document.querySelector('#status').dataset.reason === 'discarded',
      null, { timeout: 30_000, polling: 100 });
    st = await s.status();
    assert.equal(number(st.text.match(DISCARDED)[1]), old.size);
    assert.equal(st.discard, true, '#discard hidden once there is nothing to remove');
    await s.assertNothingLeft(assert);
    // Nothing is offered again for these files.
    const again = await s.choose([mid.image, mid.patch]);
    assert.equal(again.reason, null);
    assert.equal(await s.page.isVisible('#resume'), false);
  });
});

// On a phone's screen the resume offer is seen whole: how much is done, 继续打补丁 first and in
// the accent, 删除浏览器中的副本, all in view as the page leaves them. 开始打补丁 beside it asks
// once what it throws away, and a second press starts afresh.
const PHONES = [[360, 640], [360, 800]];
for (const [width, height] of PHONES) {
  test(`${width}×${height}: the resume offer in view, 继续打补丁 first, 开始打补丁 asks once`, { timeout: 600_000 }, async () => {
    await interrupted();
    const s = await reopened();
    await s.page.setViewportSize({ width, height });
    await closing(s, async () => {
      const [old] = await dataFiles(s);
      assert.ok(old, 'the unfinished copy is kept');
      let st = await chooseBeside(s, [mid.image, mid.patch]);
      assert.equal(st.reason, 'resumable', st.text);
      // Scrolled on the next frame.
      await s.page.waitForTimeout(700);
      const seen = await s.page.evaluate(() => {
        const vh = window.innerHeight;
        const vw = document.documentElement.clientWidth;
        const at = (sel) => {
          const r = document.querySelector(sel).getBoundingClientRect();
          return { sel, top: r.top, bottom: r.bottom, left: r.left, right: r.right };
        };
        const boxes = ['#status', '#resume', '#start', '#discard'].map(at);
        const out = boxes.filter((b) => b.top < -0.5 || b.bottom > vh + 0.5 || b.left < -0.5 || b.right > vw + 0.5);
        const resume = document.querySelector('#resume');
        const start = document.querySelector('#start');
        const [r, s] = [resume.getBoundingClientRect(), start.getBoundingClientRect()];
        return {
          out, vh, scrolled: window.scrollY,
          domFirst: Boolean(resume.compareDocumentPosition(start) & Node.DOCUMENT_POSITION_FOLLOWING),
          seenFirst: r.top < s.top - 0.5 || (Math.abs(r.top - s.top) <= 0.5 && r.left < s.left),
          backgrounds: [resume, start].map((el) => getComputedStyle(el).backgroundColor),
          secondary: getComputedStyle(document.querySelector('#cancel')).backgroundColor,
        };
      });
      assert.deepEqual(seen.out, [], `out of view at ${width}×${height} (scrolled ${seen.scrolled}): ${st.text}`);
      assert.ok(seen.domFirst && seen.seenFirst, `继续打补丁 before 开始打补丁: ${JSON.stringify(seen)}`);
      const [resumeBg, startBg] = seen.backgrounds;
      assert.equal(resumeBg, 'rgb(26, 95, 180)', '继续打补丁 in the accent');
      assert.equal(startBg, seen.secondary, '开始打补丁 drawn as 取消 is');
      // One press of 开始打补丁 removes nothing and says what would go.
      await s.page.click('#start');
      st = await s.status();
      assert.deepEqual([st.state, st.reason], ['ready', 'replaces-unfinished'], st.text);
      assert.match(st.text, /已完成的 \d+\.\d\d\u00a0GB \/ \d+\.\d\d\u00a0GB.*将全部丢失/, 'says how much is lost');
      assert.ok(st.text.includes('再点击一次“开始打补丁”'), 'says how to agree');
      await s.page.waitForTimeout(1000);
      assert.deepEqual(await dataFiles(s), [old], 'one press removes nothing');
      assert.equal((await s.status()).state, 'ready', 'nor starts');
      // The second starts afresh, freeing the copy.
      await s.page.click('#start');
      const end = await s.waitState(['done', 'failed'], 300_000);
      assert.equal(end.state, 'done', end.text);
      assert.doesNotMatch(end.text, RESUME_DONE, 'started afresh');
      assert.equal(number(end.text.match(FREED)?.[1] ?? '-1'), old.size, 'the old copy freed');
    });
  });
}

// Chromium 156 headless takes the lifecycle state without freezing a visible page (no freeze
// event, its timers run on), and a page there cannot be hidden: the test then says so, skipped,
// once the run has finished byte-exact all the same.
test('a page frozen mid-run and made active again finishes byte-exact', { timeout: 600_000 }, async (t) => {
  const init = () => {
    window.testLifecycle = [];
    for (const event of ['freeze', 'resume']) {
      document.addEventListener(event, () => window.testLifecycle.push(event));
    }
  };
  const s = await openPage(browser.context, { output: 'opfs', init });
  const cdp = await browser.context.newCDPSession(s.page);
  await closing(s, async () => {
    await s.choose([mid.image, mid.patch]);
    await s.page.click('#start');
    await recordedPast(s, MID_TARGET / 4);
    await cdp.send('Page.setWebLifecycleState', { state: 'frozen' });
    await new Promise((r) => setTimeout(r, 5000));
    await cdp.send('Page.setWebLifecycleState', { state: 'active' });
    const end = await s.waitState(['done', 'failed'], 300_000);
    assert.equal(end.state, 'done');
    await downloadedExact(s, mid.expected);
    const lifecycle = await s.page.evaluate(() => window.testLifecycle);
    if (lifecycle.length === 0) {
      t.skip('this browser did not freeze the page (no freeze event): Page.setWebLifecycleState has no effect here');
    } else {
      assert.deepEqual(lifecycle, ['freeze', 'resume'], 'the page was frozen and resumed');
    }
  });
});

// Firefox has synchronous access handles too: the same way, a closed tab's copy carried on.
test('Firefox: a tab closed mid-run, its copy carried on, byte-exact', { timeout: 600_000 }, async () => {
  const firefox = await launchFirefox(work);
  try {
    const first = await openFirefoxPage(firefox);
    await explained(first, async () => {
      await first.choose([mid.image, mid.patch]);
      await first.page.click('#start');
      await recordedPast(first, MID_TARGET / 4);
      await first.page.close({ runBeforeUnload: false });
    });
    const s = await openFirefoxPage(firefox);
    await explained(s, async () => {
      const reason = (wanted) => s.waitInPage(
        (w) => w.includes(document.querySelector('#status').dataset.reason), wanted, 90_000, 200);
      await reason(['unfinished']);
      const part = await partRecord(s.page);
      await s.choose([mid.image, mid.patch]);
      await reason(['resumable', 'unfinished-other']);
      assert.equal((await s.status()).reason, 'resumable');
      await s.page.click('#resume');
      const end = await s.waitState(['done', 'failed'], 300_000);
      assert.equal(end.state, 'done');
      const [, kept, wrote] = end.text.match(RESUME_DONE) ?? [];
      assert.equal(number(kept), part.record.at, 'every window recorded whole is kept');
      assert.equal(number(kept) + number(wrote), MID_TARGET);
      const d = await s.downloadResult();
      const got = await fsp.readFile(d.file);
      await fsp.rm(d.file);
      assert.equal(firstDifference(got, mid.expected), -1, 'the download, byte for byte');
      assert.equal(got.length, MID_TARGET);
    });
    await s.clearStorage();
  } finally {
    await firefox.close();
  }
});

// ------------------------------------------------------------------------------ the record's checks

// Runs `fn(arg)` in a page of the site's origin that is not the page (its stylesheet): the
// private file system edited as a failing disk or another program would, before the page's
// worker looks at what was kept.
async function onOrigin(fn, arg, url = siteUrl()) {
  const page = await browser.context.newPage();
  try {
    await page.goto(new URL('style.css', url).href);
    return await page.evaluate(fn, arg);
  } finally {
    await page.close();
  }
}

// Resolves once no tab holds the locks of the runs `ids` (run_ids.js): their tabs' workers are
// gone, and nothing more of theirs lands in the private file system.
async function locksLetGo(ids, ms = 60_000) {
  const until = Date.now() + ms;
  for (;;) {
    const held = await onOrigin(async () => (await navigator.locks.query()).held.map((l) => l.name));
    const still = ids.filter((id) => held.includes(`${WORK_DIR}/${id}`));
    if (still.length === 0) return;
    assert.ok(Date.now() < until, `the locks of ${still} still held after ${ms / 1000} s`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// On a page (`s`) that keeps a copy recorded `at` bytes whole: 继续打补丁 offered for `files`, the
// run carried on from there, its download the target byte for byte.
async function carriedOnExact(s, files, at) {
  const st = await chooseBeside(s, files);
  assert.equal(st.reason, 'resumable', '继续打补丁 offered for the same files');
  await s.page.click('#resume');
  const end = await s.waitState(['done', 'failed'], 300_000);
  assert.equal(end.state, 'done');
  const [, kept] = end.text.match(RESUME_DONE) ?? [];
  assert.equal(number(kept ?? '-1'), at, 'every window kept is carried on');
  await downloadedExact(s, mid.expected);
}

// Every unfinished copy's record in WORK_DIR, { id, record } each, read by the page's origin.
const partRecords = (page) => partRecord(page, null, 0, true);

// The files of WORK_DIR once `done(entries)` says so, looked at every 200 ms for `ms` at most
// (a closed tab's worker holds its copy a few seconds, and a page's look takes it only then).
async function workOnce(s, done, ms = 75_000) {
  const until = Date.now() + ms;
  for (;;) {
    const { work: entries } = await s.storage();
    if (done(entries) || Date.now() >= until) return entries;
    await new Promise((r) => setTimeout(r, 200));
  }
}

const sha256Of = (bytes) => createHash('sha256').update(bytes).digest('hex');

test('a kept window changed without changing its Adler-32 is redone: the result is the target', { timeout: 600_000 }, async () => {
  const { record } = await interrupted();
  const s = await reopened();
  await closing(s, async () => {
    assert.equal((await s.status()).reason, 'unfinished', 'the page says an unfinished copy is kept');
    // In a window the record counts whole: a byte one up, the one 65,521 bytes on one down, where
    // neither wraps. The window's Adler-32 stays what the patch says.
    const w = Math.floor(record.windows / 2);
    const from = w * WINDOW + 4096;
    const at = await s.page.evaluate(async ([name, offset, span]) => {
      const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle(name);
      for await (const [entry, handle] of dir.entries()) {
        if (!entry.endsWith('.data')) continue;
        const file = await handle.getFile();
        const b = new Uint8Array(await file.slice(offset, offset + 2 * span).arrayBuffer());
        let i = 0;
        while (b[i] === 255 || b[i + 65_521] === 0) i += 1;
        const w = await handle.createWritable({ keepExistingData: true });
        await w.write({ type: 'write', position: offset + i, data: new Uint8Array([b[i] + 1]) });
        await w.write({ type: 'write', position: offset + i + 65_521, data: new Uint8Array([b[i + 65_521] - 1]) });
        await w.close();
        return offset + i;
      }
      return null;
    }, [WORK_DIR, from, 70_000]);
    assert.ok(at !== null && at + 65_521 < (w + 1) * WINDOW, `both bytes in window ${w}: ${at}`);
    const st = await chooseBeside(s, [mid.image, mid.patch]);
    assert.equal(st.reason, 'resumable', '继续打补丁 offered for the same files');
    await s.page.click('#resume');
    const end = await s.waitState(['done', 'failed'], 300_000);
    assert.equal(end.state, 'done');
    const [, kept, wrote] = end.text.match(RESUME_DONE) ?? [];
    assert.ok(kept, 'the result says what it carried on');
    assert.equal(number(kept), w * WINDOW, `redone from the changed window, ${w}`);
    assert.equal(number(kept) + number(wrote), MID_TARGET);
    const d = await s.downloadResult();
    const { sha256, size } = await hashFile(d.file);
    await d.download.delete();
    assert.equal(size, MID_TARGET, 'every byte downloaded');
    assert.equal(sha256, sha256Of(mid.expected), "the download's SHA-256 is the target's");
  });
});

// A copy's record or result edited while no page is open, then a page loaded: what it may
// offer. `edit(record)` gives the record anew (null: left as it is) and `done` the kind of ".done"
// put beside it ('old': { name, size }, 'new': { name, length, checked }; null: none); `kept`: the copy still stands for the page to show (and a
// start to remove, saying so), else it is gone at load.
const RECORDS = [
  ['windows negative', (r) => ({ ...r, windows: -3 }), null, false],
  ['no image', ({ image, ...r }) => r, null, false],
  ['no patch', ({ patch, ...r }) => r, null, false],
  ['at the whole length', (r) => ({ ...r, at: r.length }), null, false],
  ['a hash missing', (r) => ({ ...r, hashes: r.hashes.slice(1) }), null, false],
  ['the length one byte off', (r) => ({ ...r, length: r.length + 1 }), null, true],
  ['at short of its window end', (r) => ({ ...r, at: r.at - 3 * MiB }), null, true],
  ['more windows than the patch has', (r) => ({ ...r, windows: 100_000 }), null, false],
  ['a finished record beside it (the old kind)', null, 'old', false],
  ['a finished record beside it', null, 'new', false],
];
for (const [what, edit, done, kept] of RECORDS) {
  test(`an unfinished copy's record edited (${what}): ${kept ? 'not offered to go on, a start frees it' : 'removed at load'}`,
    { timeout: 600_000 }, async () => {
      const { id, record } = await interrupted();
      await locksLetGo([id]);
      await onOrigin(async ([name, part, text, doneKind]) => {
        const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle(name);
        const put = async (entry, data) => {
          const w = await (await dir.getFileHandle(entry, { create: true })).createWritable();
          await w.write(data);
          await w.close();
        };
        const size = (await (await dir.getFileHandle(`${part}.data`)).getFile()).size;
        if (text !== null) await put(`${part}.part`, text);
        const { name: saveAs } = JSON.parse(await (await (await dir.getFileHandle(`${part}.part`)).getFile()).text());
        if (doneKind === 'old') await put(`${part}.done`, JSON.stringify({ name: saveAs ?? 'game_patched.iso', size }));
        if (doneKind === 'new') {
          await put(`${part}.done`, JSON.stringify({ name: saveAs ?? 'game_patched.iso', length: size, checked: true }));
        }
      }, [WORK_DIR, id, edit ? JSON.stringify(edit(record)) : null, done]);
      const s = await openPage(browser.context, { output: 'opfs' });
      await closing(s, async () => {
        const mine = (entries) => entries.filter((e) => e.name.startsWith(id));
        if (!kept) {
          const left = await workOnce(s, (entries) => mine(entries).length === 0);
          assert.deepEqual(mine(left), [], 'the unusable copy is removed at load');
          const st = await s.status();
          assert.notEqual(st.reason, 'offered', 'nothing offered as a result');
          assert.equal(st.download.hidden, true, 'nothing offered for download');
          const again = await s.choose([mid.image, mid.patch]);
          assert.equal(again.reason, null, 'nothing said of a copy');
          assert.equal(await s.page.isVisible('#resume'), false, 'no 继续打补丁');
          return;
        }
        await s.page.waitForFunction(() => document.querySelector('#status').dataset.reason === 'unfinished',
          null, { timeout: 90_000, polling: 200 });
        const [old] = await dataFiles(s);
        const st = await chooseBeside(s, [mid.image, mid.patch]);
        assert.equal(st.reason, 'unfinished-other', 'not offered to go on');
        assert.equal(await s.page.isVisible('#resume'), false, 'no 继续打补丁');
        const end = await s.start(300_000);
        assert.equal(end.state, 'done');
        assert.doesNotMatch(end.text, RESUME_DONE, 'started afresh');
        assert.equal(number(end.text.match(FREED)?.[1] ?? '-1'), old.size, 'the room the old copy had, said');
        await downloadedExact(s, mid.expected);
      });
    });
}

// The long patch (a target of 2.5 GiB: the image's first 4 MiB again and again, 640 windows),
// made once for the tests that need a run of some seconds.
let long = null;
async function longPatch() {
  long ??= await repeatedPatch(path.join(work, 'long'), mid.image, mid.head, 640);
  return long;
}

// Empties the private file system of the site's origin, whatever a test left there.
const clearWork = (url = siteUrl()) => onOrigin(async () => {
  const root = await navigator.storage.getDirectory();
  for await (const name of root.keys()) await root.removeEntry(name, { recursive: true });
}, null, url).catch(() => {});

// In the run worker: the browser's estimate of the room says `available` bytes are free. (The
// quota DevTools sets for an origin is not what a worker's estimate says.)
const roomLeft = (available) => `navigator.storage.estimate = async () => ({ quota: ${available} + 1000, usage: 1000 });\n`;

test('a resume that fits is taken when the room is tight', { timeout: 600_000 }, async () => {
  const server = await serveSite(SITE);
  const url = server.url();
  try {
    const { id } = await interrupted([mid.image, mid.patch], url);
    await locksLetGo([id]);
    // The record as the closed tab left it, which the next load takes.
    const record = await onOrigin(async ([name, part]) => {
      const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle(name);
      return JSON.parse(await (await (await dir.getFileHandle(`${part}.part`)).getFile()).text());
    }, [WORK_DIR, id], url);
    // Room for what is left to write and for the download, and half of what is kept more:
    // short of a fresh start's by half of what is kept.
    const available = 2 * MID_TARGET + 64 * MiB - record.at / 2;
    const worker = fs.readFileSync(path.join(SITE, 'run_worker.js'));
    server.replace('/run_worker.js', Buffer.concat([Buffer.from(roomLeft(available)), worker]));
    const s = await reopened(url);
    s.note(`the room said free: ${available} bytes; kept ${record.at}`);
    await closing(s, async () => {
      await carriedOnExact(s, [mid.image, mid.patch], record.at);
    });
  } finally {
    await clearWork(url);
    await server.stop();
  }
});

test('two tabs killed mid-run: the next load keeps the newer copy and removes the other', { timeout: 600_000 }, async () => {
  const files = [mid.image, await longPatch()];
  const tabs = [];
  try {
    for (let i = 0; i < 2; i++) {
      const t = await openPage(browser.context, { output: 'opfs' });
      await t.choose(files);
      await t.page.click('#start');
      tabs.push(t);
    }
    const parts = await explained(tabs[0], async () => {
      const until = Date.now() + 120_000;
      for (;;) {
        const found = (await partRecords(tabs[0].page)).filter((p) => p.record.at >= 256 * MiB);
        if (found.length === 2) return found;
        for (const t of tabs) assert.equal((await t.status()).state, 'working', 'both runs still working');
        assert.ok(Date.now() < until, `two records within 120 s: ${JSON.stringify(found.map((p) => p.id))}`);
        await new Promise((r) => setTimeout(r, 10));
      }
    });
    for (const t of tabs) await t.page.close({ runBeforeUnload: false });
    const newer = parts.map((p) => p.id).sort().at(-1);
    // Both tabs' workers gone: the load that follows sees both copies free to take.
    await locksLetGo(parts.map((p) => p.id));
    const s = await reopened();
    await closing(s, async () => {
      const left = await workOnce(s, (entries) => entries.every((e) => e.name.startsWith(newer)));
      assert.deepEqual(left.map((e) => e.name).sort(), [`${newer}.data`, `${newer}.part`],
        'the newer copy kept, the older removed');
      const st = await chooseBeside(s, files);
      assert.equal(st.reason, 'resumable');
    });
  } finally {
    for (const t of tabs) await t.page.close().catch(() => {});
    await clearWork();
  }
});

// The image cut short on disk mid-run, then put back as it was (the same size and time): the
// read fails, the windows written whole are kept, and the next visit carries them on.
test('a read failure keeps the copy whole so far, and the next visit carries it on', { timeout: 600_000 }, async () => {
  const dir = await fsp.mkdtemp(path.join(work, 'cut-'));
  const copy = path.join(dir, 'game.iso');
  const when = new Date(2024, 0, 2, 3, 4, 5);
  await copySparse(mid.image, copy);
  fs.utimesSync(copy, when, when);
  try {
    const first = await openPage(browser.context, { output: 'opfs' });
    await explained(first, async () => {
      await first.choose([copy, mid.patch]);
      await first.page.click('#start');
      // A fast run is far past its last record: the bar says where it is.
      await first.waitInPage((n) => document.querySelector('#progress').value >= n, MID_TARGET / 8, 60_000, 5);
      fs.truncateSync(copy, MID_TARGET / 2);
      const end = await first.waitState(['done', 'failed'], 300_000);
      assert.deepEqual([end.state, end.reason], ['failed', 'read']);
      const entries = await workOnce(first, (e) => e.some((f) => f.name.endsWith('.part')), 10_000);
      assert.deepEqual(entries.map((e) => e.name.replace(/^run-\d+-[0-9a-z]+/, 'ID')).sort(), ['ID.data', 'ID.part'],
        'the unfinished copy kept, with its record');
      const [part] = await partRecords(first.page);
      assert.ok(part.record.windows > 0 && part.record.at === entries.find((e) => e.name.endsWith('.data')).size,
        `cut to the windows whole and hashed: ${JSON.stringify({ ...part.record, hashes: part.record.hashes.length })}`);
      await first.page.close();
    });
    await copySparse(mid.image, copy);
    fs.utimesSync(copy, when, when);
    const s = await reopened();
    await closing(s, async () => {
      const [part] = await partRecords(s.page);
      await carriedOnExact(s, [copy, mid.patch], part.record.at);
    });
  } finally {
    await fsp.rm(dir, { recursive: true, force: true });
  }
});

// In the decoder worker: once it has sent `bytes` of a run from the start (not one carried on),
// an error no code of its catches, as a decoder that breaks down throws.
const breaksDown = (bytes) => `{
  let fromStart = false;
  let sent = 0;
  self.addEventListener('message', ({ data }) => {
    if (data?.type === 'start') { fromStart = !data.skip; sent = 0; }
  });
  const post = self.postMessage.bind(self);
  self.postMessage = (message, transfer) => {
    if (fromStart && message?.type === 'output' && (sent += message.length) > ${bytes}) {
      fromStart = false;
      setTimeout(() => { throw new Error('test: the decoder breaks down'); });
    }
    return post(message, transfer);
  };
}
`;

test('a decoder that breaks down keeps the copy whole so far, and the next visit carries it on', { timeout: 600_000 }, async () => {
  // The site served by the test's own server, its decoder worker with the fault in front.
  const server = await serveSite(SITE);
  const url = server.url();
  const worker = fs.readFileSync(path.join(SITE, 'decoder_worker.js'));
  server.replace('/decoder_worker.js', Buffer.concat([Buffer.from(breaksDown(MID_TARGET / 3)), worker]));
  try {
    let part;
    const first = await openPage(browser.context, { output: 'opfs', url });
    await explained(first, async () => {
      await first.choose([mid.image, mid.patch]);
      const end = await first.start(300_000);
      assert.deepEqual([end.state, end.reason], ['failed', 'stopped']);
      assert.match(end.text, /test: the decoder breaks down/);
      await workOnce(first, (e) => e.some((f) => f.name.endsWith('.part')), 10_000);
      [part] = await partRecords(first.page);
      assert.ok(part && part.record.at >= MID_TARGET / 4, `the copy kept: ${part?.record.at} bytes`);
      await first.page.close();
    });
    server.replace('/decoder_worker.js', null);
    const s = await reopened(url);
    await closing(s, async () => {
      await carriedOnExact(s, [mid.image, mid.patch], part.record.at);
    });
  } finally {
    await clearWork(url);
    await server.stop();
  }
});

// A target of 2.5 GiB, the image's first 4 MiB again and again (640 windows), its tab closed
// once 2 GiB are recorded: the check of what it kept takes seconds, and a cancel must not wait
// for it.
test('a cancel while the kept windows are checked ends the run within a second and removes the copy', { timeout: 900_000 }, async () => {
  const long = await longPatch();
  const first = await openPage(browser.context, { output: 'opfs' });
  await explained(first, async () => {
    await first.choose([mid.image, long]);
    await first.page.click('#start');
    await recordedPast(first, 2048 * MiB);
    await first.page.close({ runBeforeUnload: false });
  });
  const s = await reopened();
  await closing(s, async () => {
    const st = await chooseBeside(s, [mid.image, long]);
    assert.equal(st.reason, 'resumable');
    await s.page.click('#resume');
    // Once the check has begun (the bar counts the bytes checked): the cancel, timed in the page.
    await s.waitInPage(() => document.querySelector('#progress').value > 0, null, 60_000, 5);
    const took = await s.page.evaluate(() => new Promise((resolve) => {
      const status = document.querySelector('#status');
      const checked = document.querySelector('#progress').value;
      const began = performance.now();
      new MutationObserver(() => {
        if (status.dataset.state !== 'working') resolve({ ms: performance.now() - began, checked, state: status.dataset.state });
      }).observe(status, { attributes: true });
      document.querySelector('#cancel').click();
    }));
    s.note(`cancelled ${took.checked} bytes into the check: ${took.ms.toFixed(0)} ms`);
    const end = await s.status();
    assert.deepEqual([end.state, end.reason], ['ready', 'cancelled'], 'cancelled');
    assert.doesNotMatch(end.text, /已核对浏览器中保存的部分/, 'the check had not ended');
    assert.ok(took.ms < 1000, `the run ended ${took.ms.toFixed(0)} ms after the cancel`);
    const left = await workOnce(s, (e) => e.length === 0, 10_000);
    assert.deepEqual(left, [], 'a cancel removes the copy');
  });
});

// ------------------------------------------------------------------------------ the real size

// Chromium on a profile of the test's own, which outlives the browser.
function launchOn(profile, downloads) {
  return chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath(), headless: true, args: CHROMIUM_ARGS, downloadsPath: downloads,
    acceptDownloads: true, viewport: { width: 1280, height: 800 },
  });
}

// Kills the browser this test started on `profile`, every process of it (those running its
// program), as a crash or the system would. Gives how many.
function killBrowser(profile) {
  const read = (pid, what) => {
    try {
      return what === 'exe' ? fs.readlinkSync(`/proc/${pid}/exe`) : fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    } catch {
      return null;
    }
  };
  const all = descendants();
  const main = all.find((pid) => (read(pid, 'cmdline') ?? '').includes(`--user-data-dir=${profile}`));
  assert.ok(main, `the browser's process on ${profile} among ${all.length} below the test`);
  const program = read(main, 'exe');
  const pids = [main, ...all.filter((pid) => pid !== main && read(pid, 'exe') === program)];
  for (const pid of pids) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch { /* gone */ }
  }
  return pids.length;
}

// SHA-256 of Debian's xdelta3 output, piped: nothing written to disk.
async function stockSha256(image, patch) {
  const script = `set -o pipefail; ${STOCK} -d -c -s "$1" "$2" | sha256sum`;
  return new Promise((resolve, reject) => {
    const child = spawn('bash', ['-c', script, 'sha', image, patch], { stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => { out += d; });
    child.stderr.on('data', (d) => { err += d; });
    child.on('error', reject);
    child.on('close', (status) => (status === 0 ? resolve(out.split(' ')[0])
      : reject(new Error(`${STOCK} -d: exit ${status}: ${err}`))));
  });
}

test('the real size: the browser killed mid-run, started again, the run carried on byte-exact',
  { timeout: 2_400_000 }, async (t) => {
    const big = await largeDir(2 * TARGET_SIZE + 1024 * MiB);
    const profile = path.join(big, 'profile');
    const downloads = path.join(big, 'downloads');
    let context = null;
    try {
      const { image, target, patch } = await realSizePatch(random('resume real size'), big, {
        offsets: [0, MiB, 700 * MiB, 2100 * MiB, 3000 * MiB],
        block: 64 << 10,
        rewrites: [[100, 500], [1500 * MiB, 200_000], [2100 * MiB + 30000, 900],
          [TARGET_SIZE - 1000, 1000]],
      });
      await fsp.rm(target);
      const expected = await stockSha256(image, patch);

      context = await launchOn(profile, downloads);
      const first = await openPage(context, { output: 'opfs' });
      const seen = await explained(first, async () => {
        await first.choose([image, patch]);
        await first.page.click('#start');
        return recordedPast(first, 0.45 * TARGET_SIZE, 900_000);
      });
      const killed = killBrowser(profile);
      assert.ok(killed > 0);
      t.diagnostic(`killed ${killed} processes of the browser past ${seen.record.at} bytes recorded`);
      await context.close().catch(() => {});
      context = await launchOn(profile, downloads);
      const s = await openPage(context, { output: 'opfs' });
      await explained(s, async () => {
        await s.page.waitForFunction(() => document.querySelector('#status').dataset.reason === 'unfinished',
          null, { timeout: 90_000, polling: 200 });
        // The record as the kill left it (a later one may have landed since the test read it).
        const part = await partRecord(s.page);
        assert.ok(part.record.at >= seen.record.at, 'the record the kill left');
        const ready = await chooseBeside(s, [image, patch]);
        assert.equal(ready.reason, 'resumable', '继续打补丁 offered after a restart');
        const pct = Math.floor((100 * part.record.at) / TARGET_SIZE);
        assert.ok(ready.text.includes(`（${pct}%）`), `says how much is done: ${pct} %`);
        await s.page.click('#resume');
        const end = await s.waitState(['done', 'failed'], 900_000);
        assert.equal(end.state, 'done');
        const [, kept, wrote] = end.text.match(RESUME_DONE) ?? [];
        assert.ok(kept, 'the result says what it carried on');
        t.diagnostic(`carried on: ${kept} bytes kept, ${wrote} decoded and written`);
        assert.equal(number(kept), part.record.at, 'every window recorded whole is kept');
        assert.equal(number(kept) + number(wrote), TARGET_SIZE);
        assert.ok(number(wrote) < 0.6 * TARGET_SIZE, 'the resumed run decodes clearly less than a whole one');
        const d = await s.downloadResult();
        const { sha256, size } = await hashFile(d.file);
        await d.download.delete();
        assert.equal(size, TARGET_SIZE, 'every byte downloaded');
        assert.equal(sha256, expected, "the download is Debian's xdelta3 output");
      });
      await s.clearStorage();
    } finally {
      await context?.close().catch(() => {});
      await fsp.rm(big, { recursive: true, force: true });
    }
  });
