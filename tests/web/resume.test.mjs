// A run interrupted on the private way carries on: the page keeps the unfinished copy with a
// record of its own, offers 继续打补丁 for the same image and patch, checks the windows it keeps
// against the patch's checksums and redoes from the first that does not match; another image or
// patch starts afresh and frees the old copy; #discard removes it; it is never offered for
// download. A page frozen mid-run (DevTools' lifecycle state) goes on when it is active again.
// On the real size: the browser's process killed mid-run, started again on the same profile.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { chromium } from 'playwright-core';

import {
  CHROMIUM_ARGS, MiB, NATIVE, STOCK, TARGET_SIZE, WORK_DIR, chromiumPath, copySparse, descendants,
  encode, explained, firstDifference, hashFile, largeDir, launch, needPrograms, openPage, random,
} from './harness.mjs';
import { randomImage, realSizePatch, decoded } from './image_fixtures.mjs';
import { launchFirefox, openFirefoxPage } from './firefox.mjs';

// The page's words that tests read (texts.js).
const RESUME_DONE = /沿用了已完成的 ([\d,]+)\u00a0字节.*新生成了 ([\d,]+)\u00a0字节/;
const FREED = /已删除上次没有完成的副本，释放了 ([\d,]+)\u00a0字节/;
const DISCARDED = /已删除浏览器中的副本，释放了 ([\d,]+)\u00a0字节/;
const number = (text) => Number(text.replace(/,/g, ''));

const WINDOW = MiB;
const MID_TARGET = 640 * MiB;

let work;
let browser;
let mid; // { image, patch, expected (Debian's xdelta3 output), otherPatch, otherTime }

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
  mid = { image, patch, expected: stock.output, otherPatch, otherTime };
  await fsp.rm(target);
  await fsp.rm(path.join(work, 'stock.bin'));
  browser = await launch(work);
});

after(async () => {
  await browser?.close();
  if (work) await fsp.rm(work, { recursive: true, force: true });
});

// The record of the unfinished copy in WORK_DIR ({ id, record } or null), read by the page's
// origin. With `past`, looked for again in the page every 10 ms until it is at or past that
// many bytes, the run no longer working, or `ms` gone by: a fast run of the mid-size patch
// outruns a look from outside the page at each step.
function partRecord(page, past = null, ms = 0) {
  return page.evaluate(async ({ name, past, ms }) => {
    const read = async () => {
      let dir;
      try {
        dir = await (await navigator.storage.getDirectory()).getDirectoryHandle(name);
      } catch {
        return null;
      }
      for await (const [entry, handle] of dir.entries()) {
        if (!entry.endsWith('.part')) continue;
        try {
          return { id: entry.slice(0, -5), record: JSON.parse(await (await handle.getFile()).text()) };
        } catch {
          return null;
        }
      }
      return null;
    };
    const until = Date.now() + ms;
    for (;;) {
      const part = await read();
      if (past === null || (part && part.record.at >= past)) return part;
      const state = document.querySelector('#status')?.getAttribute('data-state');
      if (state !== 'working' || Date.now() >= until) return part;
      await new Promise((r) => setTimeout(r, 10));
    }
  }, { name: WORK_DIR, past, ms });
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

// A run of the mid-size patch, its tab closed once a quarter of it is recorded: the tab's worker
// dies as a killed tab's does. Gives the record.
async function interrupted(files = [mid.image, mid.patch]) {
  const s = await openPage(browser.context, { output: 'opfs' });
  return explained(s, async () => {
    await s.choose(files);
    await s.page.click('#start');
    const part = await recordedPast(s, MID_TARGET / 4);
    await s.page.close({ runBeforeUnload: false });
    return part;
  });
}

// A page loaded after an interruption, once it has taken the unfinished copy (a closed tab's
// worker may hold it a few seconds yet).
async function reopened() {
  const s = await openPage(browser.context, { output: 'opfs' });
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
    await s.page.click('#discard');
    await s.page.waitForFunction(() => document.querySelector('#status').dataset.reason === 'discarded',
      null, { timeout: 30_000, polling: 100 });
    const st = await s.status();
    assert.equal(number(st.text.match(DISCARDED)[1]), old.size);
    assert.equal(st.discard, true, '#discard hidden once there is nothing to remove');
    await s.assertNothingLeft(assert);
    // Nothing is offered again for these files.
    const again = await s.choose([mid.image, mid.patch]);
    assert.equal(again.reason, null);
    assert.equal(await s.page.isVisible('#resume'), false);
  });
});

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
