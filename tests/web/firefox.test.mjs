// The page in Debian's Firefox ESR, which has no directory or save picker and so writes into its
// private file system, then offers the result as a download. On an image of the real size with
// random pieces (a patch from its first 32 MiB, in windows of 1 MiB): the right image gives
// Debian's xdelta3's output byte for byte through the download, and again after a reload, until
// #discard frees the copy; a wrong image (it differs only where the last window reads) fails as
// a decode and leaves nothing; the screen's wake lock (stood in for) is taken for a run and let
// go at its end, and where there is none the line asking for the screen to stay on shows; a quota below the target's length, or one for the copy but not
// for its download beside it, is refused before anything is written.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  CAUSES, MiB, NATIVE, chooseAnyway, STOCK, TARGET_SIZE, decode, explained, firstDifference,
  needPrograms, random, siteUrl, verdict, explainedOnce,
} from './harness.mjs';
import {
  decoded, randomImage, repeatedPatch, rewrittenCopy, scattered, smallPatch,
} from './image_fixtures.mjs';
import { launchFirefox, openFirefoxPage } from './firefox.mjs';
import { fakeWakeLock } from './wake_lock_fake.mjs';

const HEAD = 32 * MiB;
const WINDOW = MiB;
// Too little room: Firefox gives an origin a fifth of its whole temporary storage, a pref in
// KiB. (what, the pref, what the origin's quota must then be)
const SMALL_ROOMS = [
  ["below the target's length", 64 * 1024, (quota) => quota < HEAD],
  ['for the copy but not for its download beside it', 240 * 1024,
    (quota) => quota > HEAD + MiB && quota < 2 * HEAD],
];

let work;
let firefox;
let image;
let patch;
let long; // a patch of a 1.5 GiB target, for a run to cancel
let stock;

before(async () => {
  needPrograms();
  work = await fsp.mkdtemp(path.join(os.tmpdir(), 'tarvelion-web-firefox-'));
  const rng = random('firefox');
  image = path.join(work, 'game.iso');
  const [head] = randomImage(rng, image, [[0, HEAD], ...[700 * MiB, 2100 * MiB, TARGET_SIZE - MiB]
    .map((at) => [at, MiB])]);
  const edited = scattered(rng, head, 40);
  ({ patch } = await smallPatch(work, image, edited, ['-W', String(WINDOW)]));
  const once = head.subarray(0, 8 * MiB); // within xdelta3's largest window
  long = await repeatedPatch(path.join(work, 'long'), image, once, 1536 * MiB / once.length);
  stock = await decoded(STOCK, image, patch, path.join(work, 'stock.bin'), edited);
  firefox = await launchFirefox(work);
});

after(async () => {
  await firefox?.close();
  if (work) await fsp.rm(work, { recursive: true, force: true });
});

// Runs `body(session)` on a new tab of `browser`, with the report on failure, and leaves the
// private file system empty for the next test.
async function onPage(browser, notes, body) {
  await explainedOnce(await openFirefoxPage(browser), notes, body);
}

test("the right image: done, the download is Debian's xdelta3's output byte for byte, again " +
  'after a reload; #discard frees the copy', { timeout: 120_000 }, async (t) => {
    await onPage(firefox, [verdict("Debian's decoder", stock)], async (s) => {
      const ready = await s.choose([image, patch]);
      assert.equal(ready.state, 'ready');
      const began = Date.now();
      const end = await s.start();
      t.diagnostic(`decoded in ${((Date.now() - began) / 1000).toFixed(1)} s`);
      assert.equal(end.state, 'done');
      assert.equal(end.download.hidden, false, 'a#download offers the result');
      const kept = await s.storage();
      assert.deepEqual(kept.filter((f) => f.path.endsWith('.data')).map((f) => f.size), [HEAD],
        'the private file system holds the result, whole');
      const downloaded = async (when) => {
        const d = await s.downloadResult();
        assert.equal(d.name, end.download.name, `${when}: saved under the name a#download gives`);
        const got = await fsp.readFile(d.file);
        await fsp.rm(d.file);
        assert.equal(got.length, HEAD, `${when}: every byte downloaded`);
        const at = firstDifference(got, stock.output);
        assert.equal(at, -1,
          `${when}: the download must be Debian's decoder's output, differs from byte ${at}`);
      };
      await downloaded('done');
      await s.page.reload();
      const again = await s.waitState(['done'], 30_000);
      assert.equal(again.reason, 'offered', 'the result kept is offered after a reload');
      assert.equal(again.download.hidden, false);
      await downloaded('offered again');
      await s.press('#discard');
      const gone = await s.waitState(['idle'], 30_000);
      assert.equal(gone.reason, 'discarded');
      assert.equal(gone.download.hidden, true, 'nothing offered once discarded');
      await s.assertNothingLeft(assert);
    });
  });

test('a wrong image: failed as a decode at the last window, nothing left in the private file system',
  { timeout: 120_000 }, async () => {
    const dir = await fsp.mkdtemp(path.join(work, 'wrong-'));
    const wrong = path.join(dir, 'game.iso');
    await rewrittenCopy(random('firefox wrong'), image, wrong, [[HEAD - 100_000, 4096]]);
    const beside = path.join(dir, 'patch.tvl');
    fs.linkSync(patch, beside);
    const native = await decode(NATIVE, wrong, beside, path.join(dir, 'native.bin'));
    assert.notEqual(native.status, 0, verdict('native decoder', native));
    assert.ok(native.output && native.output.length >= HEAD - 2 * WINDOW,
      `only a late window fails: ${verdict('native decoder', native)}`);
    await onPage(firefox, [verdict('native decoder', native)], async (s) => {
      const ready = await s.choose([wrong, beside]);
      assert.equal(ready.state, 'ready');
      const end = await s.start();
      assert.equal(end.state, 'failed');
      assert.equal(end.reason, 'decode');
      // A patch the page has not checked: the image first, then a damaged patch.tvl.
      const lines = end.text.split('\n');
      const causes = lines.indexOf(CAUSES);
      assert.ok(causes > 0, end.text);
      assert.match(lines[causes + 1], /^1\.所选镜像不是原版/);
      assert.match(lines[causes + 2], /^2\.补丁文件 patch\.tvl 已损坏或不完整[^]*请重新下载 patch\.tvl/);
      assert.equal(lines.filter((l) => l.includes('打补丁失败')).length, 1, 'one headline');
      assert.equal(end.download.hidden, true, 'nothing offered for download');
      await s.assertNothingLeft(assert);
    });
    await fsp.rm(dir, { recursive: true, force: true });
  });

// "At once" is before any decoding: a decode begun would end as a failed write (or done), not
// as no-room, and nothing is left. The page refuses within half a second of the click, pinned
// to two loaded CPUs too; the bound on the refusal is for one that never comes.
for (const [what, kib, fits] of SMALL_ROOMS) {
  test(`too little room, ${what}: refused at once, nothing written`, { timeout: 300_000 },
    async (t) => {
      const small = await launchFirefox(work,
        { 'dom.quotaManager.temporaryStorage.fixedLimit': kib });
      try {
        await onPage(small, [verdict("Debian's decoder", stock)], async (s) => {
          const { quota } = await s.page.evaluate(() => navigator.storage.estimate());
          s.note(`the origin's quota: ${quota} bytes, the target's length ${HEAD}`);
          assert.ok(fits(quota), `the quota (${quota} bytes) must be ${what}`);
          await s.choose([image, patch]);
          const began = Date.now();
          const end = await s.start(120_000);
          t.diagnostic(`refused ${Date.now() - began} ms after the click`);
          assert.equal(end.state, 'failed');
          assert.equal(end.reason, 'no-room');
          assert.equal(end.download.hidden, true, 'nothing offered for download');
          await s.assertNothingLeft(assert);
        });
      } finally {
        await small.close();
      }
    });
}

// Where the page cannot work, its controls stay disabled and its message stays, in Firefox too.
// (what, a script run before the page's own, the reason)
const GAPS = [
  ['no storage API', () => Object.defineProperty(Navigator.prototype, 'storage', { get: () => undefined }),
    'unsupported'],
  ['no secure context', () => Object.defineProperty(window, 'isSecureContext', { get: () => false }), 'insecure'],
  ['no WebAssembly SIMD', () => { WebAssembly.validate = () => false; }, 'unsupported'],
];
for (const [what, script, reason] of GAPS) {
  test(`${what}: the controls disabled, the message stays when files are chosen`, { timeout: 60_000 }, async () => {
    const page = await firefox.browser.newPage();
    try {
      await page.evaluateOnNewDocument(script);
      await page.goto(siteUrl());
      await page.waitForFunction((r) => document.querySelector('#status').dataset.reason === r,
        { timeout: 15_000 }, reason);
      const view = () => page.evaluate(() => ({
        state: document.querySelector('#status').dataset.state,
        text: document.querySelector('#status').textContent,
        disabled: ['files', 'start'].map((id) => document.getElementById(id).disabled),
        drop: document.querySelector('#drop').getAttribute('aria-disabled'),
      }));
      const st = await view();
      assert.deepEqual([st.state, st.disabled, st.drop], ['failed', [true, true], 'true'], st.text);
      await page.evaluate(chooseAnyway);
      await new Promise((resolve) => setTimeout(resolve, 1000));
      assert.deepEqual(await view(), st, 'nothing replaces the message or enables a control');
    } finally {
      await page.close();
    }
  });
}

// (the browser's wake lock, the files, how the run ends)
const LOCKS = [
  ['grant', () => [image, patch], 'done'],
  ['grant', () => [image, long], 'cancelled'],
  ['absent', () => [image, long], 'cancelled'],
];

for (const [mode, files, how] of LOCKS) {
  test(`the screen's wake lock (${mode}), a run ${how}`, { timeout: 120_000 }, async () => {
    const s = await openFirefoxPage(firefox, undefined, `(${fakeWakeLock})(${JSON.stringify(mode)})`);
    try {
      await explained(s, async () => {
        await s.choose(files());
        const locks = () => s.page.evaluate(() => ({ ...window.testLocks,
          notice: !document.querySelector('#keep-screen').hidden }));
        if (how === 'cancelled') {
          // Cancelled as soon as the run shows: its lock (or its line) is there by then.
          await s.page.click('#start');
          await s.waitState(['working'], 30_000);
          const during = await locks();
          if (mode === 'grant') {
            assert.equal(during.requests.length, 1, `a lock is asked for: ${JSON.stringify(during)}`);
          } else {
            assert.equal(during.notice, true, 'the line shows during the run');
          }
          await s.page.click('#cancel');
          const end = await s.waitState(['ready', 'failed'], 30_000);
          assert.equal(end.reason, 'cancelled', 'the run ends cancelled');
        } else {
          const end = await s.start();
          assert.equal(end.state, 'done', 'the run ends done');
        }
        await s.page.waitForFunction(() => window.testLocks.held === 0, { timeout: 15_000, polling: 50 });
        const r = await locks();
        assert.equal(r.notice, false, 'no line once the run has ended');
        if (mode === 'grant') {
          assert.ok(r.requests.length >= 1 && r.requests.every((q) => q.state === 'working'),
            `a lock asked for during the run only: ${JSON.stringify(r.requests)}`);
          assert.equal(r.released.length, r.requests.length, 'each lock let go by the page');
        }
      });
    } finally {
      await s.clearStorage().catch(() => {});
      await s.page.close();
    }
  });
}
