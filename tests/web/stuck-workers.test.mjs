// A worker of the run that stops, in Chromium, and the run ends in words, never hanging:
// - the storage goes from under the run: the player clears the site's data while the page writes
//   into the browser's own storage (the private way). Chromium then lets the writes and their
//   flushes go on, and blocks the run worker's thread for ever in the close of its file: the page
//   itself must see its worker stop answering, stop it, and end the run in words (the storage was
//   cleared or stopped answering), with nothing offered, whether it notices by itself or the
//   player presses 取消; then a new worker runs the next run to the byte;
// - the decoder worker stopped by the browser (a crash: most often out of memory on a phone), or
//   its thread blocked: told as the browser's doing, never as a damaged patch. The decoder's
//   faults are put in its script by the tests' own server, which serves it with a few lines of the
//   test's before it; the page's own scripts hold nothing for the tests.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  DONE, MiB, NATIVE, SITE, explainedOnce, firstDifference, launch, needPrograms, openPage, random,
  randomEdit,
} from './harness.mjs';
import { decoded, randomImage, repeatedPatch, smallPatch } from './image_fixtures.mjs';
import { serveSite } from './site_server.mjs';

const HEAD = 8 * MiB;
// What the page says of a run whose storage was cleared or stopped answering.
const STORAGE_GONE = '浏览器的存储空间被清除或不再响应';

let work;
let browser;
let image;
let long;
let small;
let expected;
let server;

before(async () => {
  needPrograms();
  work = await fsp.mkdtemp(path.join(os.tmpdir(), 'tarvelion-web-cleared-'));
  const rng = random('storage cleared');
  image = path.join(work, 'game.iso');
  const [head] = randomImage(rng, image, [[0, HEAD]]);
  // A 2 GiB target: a run that lasts long enough to be cut into.
  long = await repeatedPatch(path.join(work, 'long'), image, head, 2048 * MiB / HEAD);
  // The run after: a few MiB, in windows of 1 MiB.
  fs.mkdirSync(path.join(work, 'small'));
  ({ patch: small } = await smallPatch(path.join(work, 'small'), image, randomEdit(rng, head, 6 * MiB),
    ['-W', String(MiB)]));
  expected = (await decoded(NATIVE, image, small, path.join(work, 'small', 'native.bin'))).output;
  server = await serveSite(SITE);
  browser = await launch(work);
});

after(async () => {
  await browser?.close();
  await server?.stop();
  if (work) await fsp.rm(work, { recursive: true, force: true });
});

// Clears the page's origin's `types` (Chromium's DevTools names, comma-separated) as the
// browser's "clear browsing data" does.
async function clearSiteData(s, types) {
  const cdp = await browser.context.newCDPSession(s.page);
  try {
    await cdp.send('Storage.clearDataForOrigin', { origin: s.origin, storageTypes: types });
  } finally {
    await cdp.detach().catch(() => {});
  }
}

// Starts the long run and waits until it has written `bytes`.
async function startAndWrite(s, bytes) {
  const chosen = await s.choose([image, long]);
  assert.equal(chosen.state, 'ready', chosen.text);
  await s.press('#start');
  await s.waitInPage((n) => document.querySelector('#progress').value >= n, bytes, 120_000);
}

// The run workers the page started. (One whose thread is blocked in the browser cannot be
// ended by its terminate(): Chromium lets it go only once its call returns.)
const runWorkersStarted = (s) => s.log.filter((l) => /\[worker started\] .*\/run_worker\.js$/.test(l)).length;

for (const [name, cancel] of [['by itself', false], ['on 取消', true]]) {
  test(`storage cleared mid-run: the page ends the run ${name}, offers nothing, and runs again`,
    { timeout: 300_000 }, async () => {
      await explainedOnce(await openPage(browser.context), [], async (s) => {
        await startAndWrite(s, 256 * MiB);
        await clearSiteData(s, 'file_systems');
        s.logLine('[test] cleared the site\'s file systems');
        if (cancel) {
          await s.page.click('#cancel');
          s.logLine('[test] pressed 取消');
        }
        // Far above what the page's own watch takes; a run that hangs fails here.
        const ended = await s.waitState(['failed', 'ready', 'done'], cancel ? 30_000 : 90_000);
        assert.equal(ended.state, 'failed', ended.text);
        assert.equal(ended.reason, 'storage', ended.text);
        assert.ok(ended.text.includes(STORAGE_GONE), ended.text);
        assert.equal(ended.download.hidden, true, 'nothing may be offered');
        assert.equal(ended.cancel, true, '取消 is done with');
        // The stopped worker is replaced, and the page runs again, to the byte.
        assert.equal(runWorkersStarted(s), 2, 'a new run worker in place of the stopped one');
        const again = await s.choose([image, small]);
        assert.equal(again.state, 'ready', again.text);
        const done = await s.start();
        assert.equal(done.state, 'done', done.text);
        assert.ok(done.text.startsWith(DONE), done.text);
        const d = await s.downloadResult();
        const got = fs.readFileSync(d.file);
        await d.download.delete();
        assert.equal(got.length, expected.length, 'the length of the native decoder\'s output');
        assert.equal(firstDifference(got, expected), -1, 'the native decoder\'s output, byte for byte');
      });
    });
}

// The page's words for a decoder the browser stopped, and for a damaged patch (never said here).
const DECODER_STOPPED = '浏览器中止了打补丁的解码程序';
const DAMAGED = '已损坏';

// In the decoder worker, 1.5 s after it starts (mid-run): an error it does not catch, which the
// browser reports to the worker that started it as it does a crash; or its thread blocked.
const DECODER_FAULTS = [
  ['stopped by the browser', 'setTimeout(() => { throw new Error("test: the decoder crashed"); }, 1500);'],
  ['whose thread blocks', 'setTimeout(() => { for (const t = Date.now(); Date.now() - t < 600000;); }, 1500);'],
];

for (const [name, lines] of DECODER_FAULTS) {
  test(`a decoder worker ${name}: told as the browser's doing, not the patch's`,
    { timeout: 300_000 }, async () => {
      const own = fs.readFileSync(path.join(SITE, 'decoder_worker.js'));
      server.replace('/decoder_worker.js', Buffer.concat([Buffer.from(`// The test's own:\n${lines}\n`), own]));
      try {
        await explainedOnce(await openPage(browser.context, { url: server.url() }), [], async (s) => {
          const chosen = await s.choose([image, long]);
          assert.equal(chosen.state, 'ready', chosen.text);
          // Far above the run worker's watch on its decoder.
          const ended = await s.start(180_000);
          assert.equal(ended.state, 'failed', ended.text);
          assert.equal(ended.reason, 'stopped', ended.text);
          assert.ok(ended.text.includes(DECODER_STOPPED), ended.text);
          assert.ok(!ended.text.includes(DAMAGED), `no word of a damaged patch: ${ended.text}`);
          assert.equal(ended.download.hidden, true, 'nothing may be offered');
        });
      } finally {
        server.replace('/decoder_worker.js', null);
      }
    });
}
