// The native suite's table of patches, decoded by the page: each secondary compressor, in a few
// windows and in many small ones, made by our encoder and by Debian's; through both of the
// page's ways (files chosen: the private file system and its download; a folder chosen: the
// result written beside the image). The page's output
// must be the native decoder's, byte for byte, and no request may leave the page's origin (nor
// be stopped by its Content-Security-Policy). The source is a right-sized sparse image whose
// first 8 MiB are random bytes and text-like words; the targets are edited from those.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  DONE, MiB, NATIVE, STOCK, TARGET_SIZE, decode, encode, explained, firstDifference, launch,
  needPrograms, openPage, random, randomEdit, randomText, verdict, writeSparse,
} from './harness.mjs';

const SMALL_WINDOWS = ['-W', '65536'];
// (name, encoder flags, target size)
const CASES = [
  ['lzma', ['-S', 'lzma']],
  ['djw', ['-S', 'djw']],
  ['fgk', ['-S', 'fgk']],
  ['none', ['-S', 'none']],
  ['lzma-small-windows', ['-S', 'lzma', ...SMALL_WINDOWS]],
  ['djw-small-windows', ['-S', 'djw', ...SMALL_WINDOWS]],
  ['none-small-windows', ['-S', 'none', ...SMALL_WINDOWS]],
  ['empty-target', [], 0],
];
const ENCODERS = [['our encoder', NATIVE], ['stock encoder', STOCK]];

let work;
let browser;
let image;
let targets;

before(async () => {
  needPrograms();
  work = await fsp.mkdtemp(path.join(os.tmpdir(), 'tarvelion-web-patches-'));
  const rng = random('patches');
  const head = Buffer.concat([rng.bytes(6 * MiB), randomText(rng, 2 * MiB)]);
  image = path.join(work, 'game.iso');
  writeSparse(image, TARGET_SIZE, [[0, head]]);
  targets = { edited: path.join(work, 'target.bin'), empty: path.join(work, 'empty.bin') };
  fs.writeFileSync(targets.edited, randomEdit(rng, head, 9 * MiB));
  fs.writeFileSync(targets.empty, Buffer.alloc(0));
  browser = await launch(work);
});

after(async () => {
  await browser?.close();
  if (work) await fsp.rm(work, { recursive: true, force: true });
});

for (const [name, flags, size] of CASES) {
  for (const [madeBy, encoder] of ENCODERS) {
    describe(`${name}, made by the ${madeBy}`, () => {
      let dir;
      let native;
      let stock;
      before(async () => {
        dir = await fsp.mkdtemp(path.join(work, `${name}-`));
        fs.linkSync(image, path.join(dir, 'game.iso'));
        const target = size === 0 ? targets.empty : targets.edited;
        await encode(encoder, flags, image, target, path.join(dir, 'patch.tvl'));
        native = await decode(NATIVE, image, path.join(dir, 'patch.tvl'), path.join(dir, 'native.bin'));
        stock = await decode(STOCK, image, path.join(dir, 'patch.tvl'), path.join(dir, 'stock.bin'));
        // What the page is held to: the native decoder's output, which is Debian's and the target.
        assert.equal(native.status, 0, verdict('native decoder', native));
        assert.ok(native.output.equals(fs.readFileSync(target)), 'the native decoder must give the target');
        assert.ok(native.output.equals(stock.output), "the native decoder must agree with Debian's");
      });

      for (const output of ['opfs', 'folder']) {
        test(`decoded by the page through the ${output === 'opfs' ? 'private file system and its download' : 'chosen folder'}`,
          { timeout: 180_000 }, async () => {
            const s = await openPage(browser.context, { output });
            s.note(verdict('native decoder', native));
            s.note(verdict("Debian's xdelta3", stock));
            await explained(s, async () => {
              const files = [path.join(dir, 'game.iso'), path.join(dir, 'patch.tvl')];
              let ready;
              if (output === 'folder') {
                await s.putInFolder(files.map((f) => [path.basename(f), f]));
                ready = await s.chooseFolder();
              } else {
                ready = await s.choose(files);
              }
              assert.equal(ready.state, 'ready');
              assert.match(ready.text, /发现目标文件: game\.iso/);
              assert.equal(ready.start, false, '#start must be enabled when ready');
              const end = await s.start();
              assert.equal(end.state, 'done');
              assert.ok(end.text.includes(DONE), 'the success text');
              assert.match(end.text, /文件名: game_patched\.iso/);
              assert.equal(end.progress.value, end.progress.max, 'the bar full at the end');
              assert.equal(end.cancel, true, '#cancel disabled after the run');
              let got;
              if (output === 'opfs') {
                assert.equal(end.download.hidden, false, 'the download link shown');
                assert.equal(end.download.name, 'game_patched.iso');
                assert.match(end.download.href, /^blob:/);
                const d = await s.downloadResult();
                assert.equal(d.name, 'game_patched.iso');
                got = fs.readFileSync(d.file);
                await d.download.delete();
              } else {
                assert.equal(end.download.hidden, true, 'no download link on the folder way');
                const calls = await s.page.evaluate(() => window.testPickerCalls);
                assert.equal(calls.length, 1, 'the folder picker called once');
                assert.equal(calls[0]?.mode, 'readwrite', 'the folder asked for with the right to write');
                const st = await s.storage();
                assert.deepEqual(st.work, [], 'nothing in tarvelion-work on the folder way');
                assert.deepEqual(st.folder.map((e) => e.name), ['game.iso', 'game_patched.iso', 'patch.tvl'],
                  'the result beside the image, nothing else');
                const d = await s.downloadFromFolder('game_patched.iso');
                got = fs.readFileSync(d.file);
                await d.download.delete();
              }
              assert.equal(got.length, native.output.length, 'the output length');
              const at = firstDifference(got, native.output);
              assert.equal(at, -1, `the output differs from the native decoder's at byte ${at}`);
              s.assertOwnOrigin(assert);
            });
            await s.clearStorage();
            await s.page.close();
          });
      }
    });
  }
}
