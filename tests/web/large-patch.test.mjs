// A patch of many reads, in Chromium and Firefox: some 35 MiB of patch, read by the decoder and
// by each sections worker in dozens of 1 MiB pieces, with LZMA on every section and data
// sections of several MiB each (made plain in buffers of more than one MiB), applied to a sparse
// image of the real size: the page's output is Debian's xdelta3's, byte for byte (through the
// files chosen, and in Chromium through a folder chosen too). Then the same
// run with the output slow (the run worker's buffers held before they go back to the decoder,
// as a disk that does not keep up holds them): the sections workers stop some 8 MiB of plain
// sections ahead of the decoder and wait there, and go on once the output does; a cancel in that
// wait ends the run within seconds, in every worker, leaves nothing, and the next run is whole.
//
// The target: 64 MiB of the image's random bytes with pieces of new ones over them (copies, which
// fill the decoder's output buffers, 64 MiB, from little patch), then 32 MiB of new random bytes
// of seven bits each (which LZMA makes smaller and xdelta3's matching cannot, so that the data
// sections are those bytes) among short copies from the image (so that no section's length is
// a whole number of MiB).
//
// The held runs are on the built site served by the tests' own server (site_server.mjs), with
// the test's lines before two workers' scripts: in the run worker, the hold of the output's
// buffers; in the sections worker, a count of the plain bytes it has sent and those the decoder
// has taken, from its own messages, told to the page. The page's own scripts hold nothing for
// the tests.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  DONE, MiB, SITE, STOCK, explained, firstDifference, launch, needPrograms, openPage, random,
  siteUrl, verdict,
} from './harness.mjs';
import { decoded, randomImage, scattered, smallPatch } from './image_fixtures.mjs';
import { launchFirefox, openFirefoxPage } from './firefox.mjs';
import { serveSite } from './site_server.mjs';

const COPIED = 64 * MiB;
const NEW = 32 * MiB;
// The default window of xdelta3's encoder.
const WINDOW = 8 * MiB;
const WINDOWS = (COPIED + NEW) / WINDOW;
// The sections a sections worker may have sent ahead of the decoder (section_worker.js), beyond
// which it waits.
const AHEAD = 8 * MiB;
// A cancel ends the run in the page, and in each sections worker, within this.
const CANCEL_MS = 10_000;

let work;
let image;
let patch;
let target;
let stock; // Debian's decoder's verdict and output
let server;
let chromium;
let firefox;

// The target's new part: random bytes of seven bits, and short copies of the image's `head`.
function newPart(rng, head) {
  const parts = [];
  let length = 0;
  while (length < NEW) {
    let piece;
    if (rng.fraction() < 0.15) {
      const at = rng.below(head.length - (64 << 10));
      piece = head.subarray(at, at + rng.range(4 << 10, 64 << 10));
    } else {
      piece = rng.bytes(rng.range(64 << 10, MiB));
      for (let i = 0; i < piece.length; i++) piece[i] &= 0x7f;
    }
    parts.push(piece);
    length += piece.length;
  }
  return Buffer.concat(parts).subarray(0, NEW);
}

before(async () => {
  needPrograms();
  work = await fsp.mkdtemp(path.join(os.tmpdir(), 'tarvelion-web-large-patch-'));
  const rng = random('large patch');
  image = path.join(work, 'game.iso');
  const [head] = randomImage(rng, image, [[0, COPIED]]);
  target = Buffer.concat([scattered(rng, head, 200), newPart(rng, head)]);
  ({ patch } = await smallPatch(work, image, target, ['-S', 'lzma']));
  stock = await decoded(STOCK, image, patch, path.join(work, 'stock.bin'), target);
  assert.ok(fs.statSync(patch).size > 24 * MiB, `a patch of many reads: ${fs.statSync(patch).size} bytes`);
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

// ------------------------------------------------------------------------- the test's lines

// In the run worker: while held ({ type: 'test-hold-output', on } from the page), the buffers
// it gives back to the decoder are kept, and sent once let go.
const HOLD_OUTPUT = `{
  let holding = false;
  const kept = [];
  const post = Worker.prototype.postMessage;
  Worker.prototype.postMessage = function (message, transfer) {
    if (holding && message?.type === 'free') kept.push([this, message, transfer]);
    else post.call(this, message, transfer);
  };
  self.addEventListener('message', ({ data }) => {
    if (data?.type !== 'test-hold-output') return;
    holding = data.on;
    if (!holding) for (const [to, message, transfer] of kept.splice(0)) post.call(to, message, transfer);
  });
}`;

// In each sections worker: for each run, the plain bytes it has sent (posted), those the decoder
// has taken back, the most it had sent ahead, its largest window, the windows sent, and whether
// the run has ended there (its timings sent, which it does however the run ends), told to the
// page on a BroadcastChannel at each change.
const COUNT_SECTIONS = `{
  const channel = new BroadcastChannel('tarvelion-test-sections');
  const runs = new Map();
  let kinds = null;
  const tell = (run) => channel.postMessage({ kinds, run, ...runs.get(run) });
  self.addEventListener('message', ({ data }) => {
    if (data?.type === 'start') {
      kinds = data.kinds;
      runs.set(data.run, { posted: 0, taken: 0, ahead: 0, biggest: 0, windows: 0, ended: false });
      tell(data.run);
    } else if (data?.type === 'took' && runs.has(data.run)) {
      runs.get(data.run).taken += data.bytes;
      tell(data.run);
    }
  });
  const post = self.postMessage.bind(self);
  self.postMessage = (message, transfer) => {
    const r = runs.get(message?.run);
    if (r && message.type === 'window') {
      const bytes = message.sections.reduce((n, s) => n + (s ? s.length : 0), 0);
      r.posted += bytes;
      r.windows += 1;
      r.biggest = Math.max(r.biggest, bytes);
      r.ahead = Math.max(r.ahead, r.posted - r.taken);
    } else if (r && message.type === 'timings') {
      r.ended = true;
    }
    post(message, transfer);
    if (r) tell(message.run);
  };
}`;

// In the page, before its own scripts: the sections workers' counts kept (window.testSections,
// by kinds and run), the run worker kept for the test to hold its output, and the runs timed
// (so that each sections worker says when a run has ended there).
const WATCH_SECTIONS = `(() => {
  window.testSections = {};
  window.testChannel = new BroadcastChannel('tarvelion-test-sections');
  window.testChannel.onmessage = ({ data }) => { window.testSections[data.kinds + '/' + data.run] = data; };
  const Before = window.Worker;
  window.Worker = class extends Before {
    constructor(...args) {
      super(...args);
      if (String(args[0]).includes('run_worker.js')) window.testRunWorker = this;
    }
  };
  window.tarvelionBench = true;
})();`;

function serveWithCounts() {
  for (const [script, lines] of [['run_worker.js', HOLD_OUTPUT], ['section_worker.js', COUNT_SECTIONS]]) {
    const own = fs.readFileSync(path.join(SITE, script));
    server.replace(`/${script}`, Buffer.concat([Buffer.from(`// The test's own:\n${lines}\n`), own]));
  }
}

// ------------------------------------------------------------------------- the browsers

// Each browser's page (the built site as test-web.sh serves it, or with the test's lines:
// `counted`), and the result of a done run read back through its download.
const BROWSERS = {
  chromium: {
    open: (counted, output = 'opfs') => openPage(chromium.context, counted
      ? { url: server.url(), init: WATCH_SECTIONS } : { url: siteUrl(), output }),
    result: async (s) => {
      const d = s.output === 'folder' ? await s.downloadFromFolder('game_patched.iso')
        : await s.downloadResult();
      const got = fs.readFileSync(d.file);
      await d.download.delete();
      return got;
    },
  },
  firefox: {
    open: (counted) => (counted
      ? openFirefoxPage(firefox, server.url(), WATCH_SECTIONS) : openFirefoxPage(firefox)),
    result: async (s) => {
      const d = await s.downloadResult();
      const got = fs.readFileSync(d.file);
      await fsp.rm(d.file);
      return got;
    },
  },
};

async function onPage(browser, counted, body, output = 'opfs') {
  if (counted) serveWithCounts();
  const s = await BROWSERS[browser].open(counted, output);
  s.note(verdict("Debian's decoder", stock));
  s.note(`the patch: ${fs.statSync(patch).size} bytes, ${WINDOWS} windows of ${WINDOW} bytes`);
  try {
    await explained(s, body);
  } finally {
    await s.clearStorage().catch(() => {});
    await s.page.close();
  }
}

async function assertWhole(browser, s) {
  const end = await s.waitState(['done', 'failed'], 150_000);
  assert.equal(end.state, 'done', 'the run must end done');
  assert.ok(end.text.includes(DONE), 'the success text');
  const got = await BROWSERS[browser].result(s);
  assert.equal(got.length, stock.output.length, "the length of Debian's output");
  const at = firstDifference(got, stock.output);
  assert.equal(at, -1, `Debian's decoder's output, byte for byte: the first difference at byte ${at}`);
}

const holdOutput = (s, on) => s.page.evaluate((hold) => {
  window.testRunWorker.postMessage({ type: 'test-hold-output', on: hold });
}, on);

// The sections workers' counts of the latest run.
async function latestCounts(s) {
  const all = Object.values(await s.page.evaluate(() => window.testSections));
  const run = Math.max(...all.map((c) => c.run));
  return all.filter((c) => c.run === run).sort((a, b) => a.kinds - b.kinds);
}

const shown = (counts) => counts.map((c) => `kinds ${c.kinds}: ${c.windows} windows sent, ` +
  `${c.posted} bytes sent, ${c.taken} taken, at most ${c.ahead} ahead, the largest window ` +
  `${c.biggest}${c.ended ? ', ended' : ''}`).join('; ');

// Waits, the output held, until the latest run's sections workers have stood still for 2 s
// (nothing sent, nothing taken) once one has been more than AHEAD ahead of the decoder, or both
// have ended; gives their counts. A sections worker that stands still before its last window
// waits for the decoder.
async function standingStill(s) {
  const until = Date.now() + 90_000;
  let before = '';
  let since = Date.now();
  for (;;) {
    const counts = await latestCounts(s);
    const now = shown(counts);
    const far = counts.length === 2 && (counts.some((c) => c.ahead > AHEAD) || counts.every((c) => c.ended));
    if (now !== before || !far) {
      before = now;
      since = Date.now();
    } else if (Date.now() - since >= 2_000) {
      s.note(`the sections workers, standing still: ${now}`);
      return counts;
    }
    if (Date.now() > until) throw new Error(`the sections workers never stood still: ${now}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

// The sections workers, the output held: one of them has sent more than AHEAD bytes ahead of the
// decoder and then stopped short of the last window, none more than AHEAD and a window ahead.
function assertWaiting(counts) {
  const waiting = counts.filter((c) => c.ahead > AHEAD && c.windows < WINDOWS);
  assert.equal(waiting.length, 1, `one sections worker waits ${AHEAD} bytes ahead of the ` +
    `decoder, before its last window: ${shown(counts)}`);
  for (const c of counts) {
    assert.ok(c.ahead <= AHEAD + c.biggest, `no sections worker more than ${AHEAD} bytes and a ` +
      `window ahead of the decoder: ${shown(counts)}`);
  }
}

for (const browser of Object.keys(BROWSERS)) {
  describe(`a patch of many reads (${browser})`, () => {
    // Chromium's folder way too: the result written beside the image, several writes at once.
    for (const output of browser === 'chromium' ? ['opfs', 'folder'] : ['opfs']) {
      const way = output === 'folder' ? 'a folder chosen' : 'files chosen';
      test(`Debian's output byte for byte (${way})`, { timeout: 180_000 }, async () => {
        await onPage(browser, false, async (s) => {
          const files = [image, patch];
          if (output === 'folder') {
            await s.putInFolder(files.map((f) => [path.basename(f), f]));
            assert.equal((await s.chooseFolder()).state, 'ready');
          } else {
            assert.equal((await s.choose(files)).state, 'ready');
          }
          await s.page.click('#start');
          await assertWhole(browser, s);
        }, output);
      });
    }

    test(`the output held: the sections workers wait ${AHEAD / MiB} MiB ahead, and go on once it goes`,
      { timeout: 180_000 }, async (t) => {
        await onPage(browser, true, async (s) => {
          assert.equal((await s.choose([image, patch])).state, 'ready');
          await holdOutput(s, true);
          await s.page.click('#start');
          const held = await standingStill(s);
          t.diagnostic(shown(held));
          assertWaiting(held);
          await holdOutput(s, false);
          await assertWhole(browser, s);
          const counts = await latestCounts(s);
          assert.ok(counts.every((c) => c.windows === WINDOWS && c.ended),
            `every window sent by each sections worker: ${shown(counts)}`);
        });
      });

    test('a cancel while they wait: the run ends within seconds, nothing left, the next run whole',
      { timeout: 180_000 }, async (t) => {
        await onPage(browser, true, async (s) => {
          assert.equal((await s.choose([image, patch])).state, 'ready');
          await holdOutput(s, true);
          await s.page.click('#start');
          assertWaiting(await standingStill(s));
          const began = Date.now();
          await s.page.click('#cancel');
          const end = await s.waitState(['ready', 'done', 'failed'], CANCEL_MS);
          assert.deepEqual([end.state, end.reason], ['ready', 'cancelled']);
          try {
            await s.waitInPage(() => {
              const all = Object.values(window.testSections);
              const run = Math.max(...all.map((c) => c.run));
              return all.filter((c) => c.run === run).every((c) => c.ended);
            }, null, Math.max(1, CANCEL_MS - (Date.now() - began)));
          } catch (e) {
            throw new Error(`the cancelled run did not end in every sections worker within ` +
              `${CANCEL_MS / 1000} s: ${shown(await latestCounts(s))} (${e.message})`);
          }
          t.diagnostic(`the cancelled run ended in every worker ${Date.now() - began} ms after the click`);
          await s.assertNothingLeft(assert);
          await holdOutput(s, false);
          await s.page.click('#start');
          await assertWhole(browser, s);
        });
      });
  });
}
