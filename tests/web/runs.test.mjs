// A run's reads and the runs of one page, in Chromium and Firefox: a read of the image whose
// stream stops answering falls back to a whole read and the run is still Debian's xdelta3's
// output byte for byte, and where that read hangs too the run ends saying the device reads too
// slowly (not that the image moved); a run after a cancelled one on the same page finishes; a
// browser's estimate of one byte under the room a run needs is refused at once, on the
// synchronous-handle way and on the stream way; where the estimate says there is room and the
// quota the browser holds the file to has less, the run is refused naming the room there is.
//
// The site is the built one, served by the tests' own server (site_server.mjs), which serves a
// worker's script with a few lines of the test's before it: the faults a browser cannot be made
// to show on demand (a file stream that stops, a low estimate) are put there, in the worker
// that meets them, and nowhere else. The page's own scripts hold nothing for the tests.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  DONE, MiB, SITE, STOCK, TARGET_SIZE, explained, firstDifference, launch, needPrograms,
  openPage, random, randomEdit, verdict,
} from './harness.mjs';
import { decoded, randomImage, repeatedPatch, smallPatch } from './image_fixtures.mjs';
import { launchFirefox, openFirefoxPage } from './firefox.mjs';
import { serveSite } from './site_server.mjs';

const HEAD = 8 * MiB;
// The page's words for a read the device did not finish in time, and for a file that moved.
const READ_SLOW = '读取文件太慢';
const READ_MOVED = '被移动、修改或删除';
const ROOM_MARGIN = 64 * MiB;

let work;
let image;
let patch;
let stock; // Debian's decoder's verdict and output
let long; // a patch of a 1.5 GiB target, for a run to cancel
let server;
let chromium;
let firefox;

before(async () => {
  needPrograms();
  work = await fsp.mkdtemp(path.join(os.tmpdir(), 'tarvelion-web-runs-'));
  const rng = random('runs');
  image = path.join(work, 'game.iso');
  const [head] = randomImage(rng, image, [[0, HEAD], [TARGET_SIZE - MiB, MiB]]);
  const edited = randomEdit(rng, head, 6 * MiB);
  ({ patch } = await smallPatch(work, image, edited, ['-W', String(MiB)]));
  stock = await decoded(STOCK, image, patch, path.join(work, 'stock.bin'), edited);
  long = await repeatedPatch(path.join(work, 'long'), image, head, 1536 * MiB / HEAD);
  server = await serveSite(SITE);
  chromium = await launch(work);
  firefox = await launchFirefox(work);
});

after(async () => {
  await chromium?.close();
  await firefox?.close();
  await server?.stop();
  if (work) await fsp.rm(work, { recursive: true, force: true });
});

// Serves worker `script` (a file of the site, 'decoder_worker.js') with `lines` before it,
// until the next call for it; null serves it as it is.
function prefix(script, lines) {
  const own = fs.readFileSync(path.join(SITE, script));
  server.replace(`/${script}`, lines === null ? null
    : Buffer.concat([Buffer.from(`// The test's own:\n${lines}\n`), own]));
}

// The two browsers, each a page of the test's site whose session (harness.mjs's or firefox.mjs's)
// has what these tests use, and the result of a done run read back through its download.
const BROWSERS = {
  chromium: {
    open: () => openPage(chromium.context, { url: server.url() }),
    result: async (s) => {
      const d = await s.downloadResult();
      const got = fs.readFileSync(d.file);
      await d.download.delete();
      return got;
    },
  },
  firefox: {
    open: () => openFirefoxPage(firefox, server.url()),
    result: async (s) => {
      const d = await s.downloadResult();
      const got = fs.readFileSync(d.file);
      await fsp.rm(d.file);
      return got;
    },
  },
};

// Runs `body(session)` on a new page of `browser`, with the report on failure; the served
// scripts are the site's again, and the private file system empty, for the next test.
async function onPage(browser, body) {
  const s = await BROWSERS[browser].open();
  s.note(verdict("Debian's decoder", stock));
  try {
    await explained(s, body);
  } finally {
    for (const script of [...READERS, 'run_worker.js']) prefix(script, null);
    await s.clearStorage().catch(() => {});
    await s.page.close();
  }
}

async function assertStockOutput(browser, s) {
  const got = await BROWSERS[browser].result(s);
  assert.equal(got.length, stock.output.length, 'the length of Debian\'s output');
  assert.equal(firstDifference(got, stock.output), -1, "Debian's decoder's output, byte for byte");
}

// ------------------------------------------------------------------------- a stalled read

// In the workers that read the chosen files (the decoder worker's reading worker reads the image
// and the patch, the decoder worker itself where it could not start that worker, the sections
// worker the patch): the streams of the first `first` slices of the image (its
// chunks, CHUNK bytes each; the patch is read in smaller pieces), or of every slice (first:
// null), never answer a read, and with `hang`, no whole read answers either. Each logs every
// stream it stops, so that a test can see its fault was met.
const READERS = ['image_reader.js', 'decoder_worker.js', 'section_worker.js'];
const CHUNK = 4 * MiB;
const stallingStreams = (first, hang) => `{
  let left = ${first === null ? 'Infinity' : first};
  const stream = Blob.prototype.stream;
  Blob.prototype.stream = function () {
    if (left === 0 || (${first !== null} && this.size !== ${CHUNK})) return stream.call(this);
    left -= 1;
    console.log('test: a stream of ' + this.size + ' bytes stalls');
    return new ReadableStream({ type: 'bytes', pull: () => new Promise(() => {}) });
  };
  ${hang ? 'Blob.prototype.arrayBuffer = () => new Promise(() => {});' : ''}
}`;

const STALLS = [
  { what: "the image's first reads stall", first: 3, hang: false },
  { what: 'every read stalls', first: null, hang: false },
  { what: 'every read stalls and the whole read hangs too', first: null, hang: true },
];

for (const browser of Object.keys(BROWSERS)) {
  describe(`a stalled read (${browser})`, () => {
    for (const { what, first, hang } of STALLS) {
      const outcome = hang ? 'a read failure that says the device reads too slowly'
        : "Debian's output byte for byte";
      test(`${what}: ${outcome}`, { timeout: 180_000 }, async () => {
        for (const script of READERS) prefix(script, stallingStreams(first, hang));
        await onPage(browser, async (s) => {
          assert.equal((await s.choose([image, patch])).state, 'ready');
          const end = await s.start(150_000);
          assert.ok(s.log.some((line) => line.includes('test: a stream')), 'a stream stalled');
          if (!hang) {
            assert.equal(end.state, 'done');
            assert.ok(end.text.includes(DONE));
            await assertStockOutput(browser, s);
            return;
          }
          assert.deepEqual([end.state, end.reason], ['failed', 'read']);
          assert.ok(end.text.includes(READ_SLOW), 'the device reads too slowly');
          assert.ok(!end.text.includes(READ_MOVED), 'not that the image moved');
          assert.equal(end.start, true, '#start disabled after a failure');
          await s.assertNothingLeft(assert);
        });
      });
    }
  });
}

// ------------------------------------------------------------------------- a run after a cancel

for (const browser of Object.keys(BROWSERS)) {
  test(`a run after a cancelled one on the same page finishes (${browser})`, { timeout: 240_000 },
    async () => {
      await onPage(browser, async (s) => {
        assert.equal((await s.choose([image, long])).state, 'ready');
        await s.page.click('#start');
        await s.waitInPage(() => document.querySelector('#progress').value > 0, null, 60_000, 50);
        await s.page.click('#cancel');
        const cancelled = await s.waitState(['ready', 'done', 'failed'], 30_000);
        assert.deepEqual([cancelled.state, cancelled.reason], ['ready', 'cancelled']);
        assert.equal((await s.choose([image, patch])).state, 'ready');
        const end = await s.start(90_000);
        assert.equal(end.state, 'done');
        await assertStockOutput(browser, s);
      });
    });
}

// ------------------------------------------------------------------------- the room estimate

// In the run worker: the browser's estimate says `available` bytes are free, and with
// `stream`, the private file system has no synchronous access handles (as in WebKitGTK).
const lowEstimate = (available, stream) => `
navigator.storage.estimate = async () => ({ quota: ${available} + 1000, usage: 1000 });
${stream ? 'delete FileSystemFileHandle.prototype.createSyncAccessHandle;' : ''}`;

for (const browser of Object.keys(BROWSERS)) {
  for (const way of ['synchronous handle', 'stream']) {
    test(`an estimate of one byte under the room needed is refused at once (${browser}, ${way} way)`,
      { timeout: 60_000 }, async () => {
        // The copy, the download saved from it, and the margin.
        const needed = 2 * stock.output.length + ROOM_MARGIN;
        prefix('run_worker.js', lowEstimate(needed - 1, way === 'stream'));
        await onPage(browser, async (s) => {
          assert.equal((await s.choose([image, patch])).state, 'ready');
          const began = Date.now();
          const end = await s.start(30_000);
          assert.ok(Date.now() - began < 10_000, 'refused before any decoding');
          assert.deepEqual([end.state, end.reason], ['failed', 'no-room']);
          for (const n of [needed, needed - 1]) {
            assert.ok(end.text.includes(n.toLocaleString('en-US')), `${n} named`);
          }
          await s.assertNothingLeft(assert);
        });
      });
  }
}

// In Chromium, whose quota for the site a test can set (DevTools' Storage domain): the estimate
// says there is room, the quota that the browser holds the copy to is less. The page measures
// the room there is by growing the copy, and names it, to a MiB, never as 0 bytes. Chromium's
// synchronous handle takes its room in steps (a power of two, at this size), so the copy grows
// to more than half the quota and may stop short of all of it.

test('an estimate that says there is room, a quota with less: refused, naming the room there is (chromium)',
  { timeout: 60_000 }, async () => {
    const needed = 2 * stock.output.length + ROOM_MARGIN;
    const quota = 40 * MiB;
    // The estimate: room for a hundred such runs.
    prefix('run_worker.js', lowEstimate(100 * needed, false));
    const s = await BROWSERS.chromium.open();
    const cdp = await chromium.context.newCDPSession(s.page);
    const origin = new URL(server.url()).origin;
    s.note(verdict("Debian's decoder", stock));
    try {
      await cdp.send('Storage.overrideQuotaForOrigin', { origin, quotaSize: quota });
      await explained(s, async () => {
        assert.equal((await s.choose([image, patch])).state, 'ready');
        const end = await s.start(30_000);
        assert.deepEqual([end.state, end.reason], ['failed', 'no-room']);
        assert.ok(end.text.includes(needed.toLocaleString('en-US')), `${needed} named`);
        const said = end.text.match(/可用 ([\d,]+)\u00a0字节/);
        assert.ok(said, 'the room there is named');
        const available = Number(said[1].replace(/,/g, ''));
        assert.ok(available > quota / 2 && available <= quota,
          `the room named, ${available} bytes, must be what the copy could grow to of the quota's ${quota}`);
        await s.assertNothingLeft(assert);
      });
    } finally {
      await cdp.send('Storage.overrideQuotaForOrigin', { origin }).catch(() => {});
      await cdp.detach().catch(() => {});
      prefix('run_worker.js', null);
      await s.clearStorage().catch(() => {});
      await s.page.close();
    }
  });
