// What the page does with what players get wrong: no image of the right size, no patch.tvl, a
// damaged patch, the wrong image (one that only fails at a late window), too little room. Each
// gives its message, and no run leaves output behind, on either way (files chosen: the private
// file system; a folder chosen: beside the image, whose older results stay untouched). Also the console
// program's rule for choosing among several files, and files dropped on the page. The patch is small: from the right-sized
// sparse image to a 4 MiB target made of its first 4 MiB, edited, in sixteen windows.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import {
  CAUSES, DETAILS, DONE, MiB, NATIVE, NB, RETRY, STOCK, TARGET_SIZE, XDELTA_LINE, decode, encode,
  firstDifference, launch, needPrograms, openPage, random, randomEdit, run, siteUrl, verdict,
  writeSparse, explainedOnce,
} from './harness.mjs';
import {
  decoded, overwritten, randomImage, repeatedPatch, rewrittenCopy, smallPatch,
} from './image_fixtures.mjs';

const HEAD = 4 * MiB;
const WINDOW = 256 << 10;
const PATHS = ['opfs', 'folder'];
const pathName = (output) => (output === 'opfs' ? 'private file system' : 'chosen folder');

let work;
let browser;
let image;
let patch;
let target;
let native;
let head;
// An older result in the chosen folder, which no run may touch.
let older;

function place(dir, name, file = image) {
  const to = path.join(dir, name);
  fs.linkSync(file, to);
  return to;
}

// Runs tests/patch_variants.py (the system's Python) with `args`.
const VARIANTS = fileURLToPath(new URL('../patch_variants.py', import.meta.url));
const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';
async function patchVariants(args) {
  const r = await run(PYTHON, [VARIANTS, ...args]);
  assert.equal(r.status, 0, `patch_variants.py ${args.join(' ')}: ${r.stderr}`);
}

// An image like the right one but of another size.
function sparseOfSize(dir, name, size) {
  const to = path.join(dir, name);
  writeSparse(to, size, [[0, head]]);
  return to;
}

before(async () => {
  needPrograms();
  work = await fsp.mkdtemp(path.join(os.tmpdir(), 'tarvelion-web-bad-'));
  const rng = random('bad inputs');
  image = path.join(work, 'game.iso');
  [head] = randomImage(rng, image, [[0, HEAD]]);
  const edited = overwritten(rng, head, [200, 300_000, MiB + 700, HEAD - 500].map((at) => [at, 100]));
  ({ target, patch } = await smallPatch(work, image, edited, ['-W', String(WINDOW)]));
  older = path.join(work, 'older.iso');
  fs.writeFileSync(older, rng.bytes(3 * MiB + 17));
  native = await decoded(NATIVE, image, patch, path.join(work, 'native.bin'), edited);
  browser = await launch(work);
});

after(async () => {
  await browser?.close();
  if (work) await fsp.rm(work, { recursive: true, force: true });
});

// Runs `body(session)` on a fresh page of the given way out, with the report on failure, and
// leaves the private file system empty for the next test.
async function onPage(output, notes, body) {
  await explainedOnce(await openPage(browser.context, { output }), notes, body);
}

// Chooses the image and patch as the way does: through the file input, or put in the test's
// folder (beside an older game_patched.iso) and the folder chosen. Gives the page's verdict and
// the folder as it was then.
async function chooseBy(s, output, [imageFile, patchFile]) {
  if (output === 'opfs') return { ready: await s.choose([imageFile, patchFile]), folder: [] };
  await s.putInFolder([['game.iso', imageFile], ['patch.tvl', patchFile], ['game_patched.iso', older]]);
  const folder = (await s.storage()).folder;
  return { ready: await s.chooseFolder(), folder };
}

// A run that must fail with `reason`: the help text where the decoder refused, nothing left.
async function assertFailedRun(s, reason, folder = []) {
  const end = await s.start();
  assert.equal(end.state, 'failed');
  assert.equal(end.reason, reason);
  assert.equal(end.start, true, '#start disabled after a failure (until a new selection)');
  assert.equal(end.cancel, true, '#cancel disabled after the run');
  assert.equal(end.download.hidden, true, 'no download link after a failure');
  await s.assertNothingLeft(assert, folder);
  return end;
}

// A write failure's words, for the way taken: a Chinese headline, what to check there (numbered
// from 1), no retry (the files are forgotten) and no other location on the private way; the
// browser's own words under the details only.
function assertWriteFailure(end, way) {
  const lines = end.text.split('\n');
  assert.equal(lines[0], '打补丁失败: 无法写入中文镜像。', 'the headline');
  const [head, details] = end.text.split(DETAILS);
  assert.ok(details && details.trim().length > 0, "the browser's words under the details");
  assert.doesNotMatch(head, /[A-Za-z]{4,}/, 'no browser words in the headline or the advice');
  assert.ok(!end.text.includes(RETRY), 'no "retry": the files are forgotten');
  assert.ok(!end.text.includes('保存位置'), 'no location to change');
  const causes = lines.indexOf(CAUSES);
  assert.ok(causes > 0, 'what to check');
  assert.match(lines[causes + 1], way === 'folder' ? /^1\.这个文件夹所在的磁盘空间不足/ : /^1\.浏览器或设备的存储空间不足/);
  assert.match(lines[causes + 2], way === 'folder' ? /^2\.浏览器或系统不允许在这个文件夹里写入/ : /^2\.浏览器不允许本页面保存文件/);
  assert.equal(lines.filter((l) => l.includes('打补丁失败')).length, 1, 'one headline');
}

// The decoder's own line in a failure's text, and the cause the player is told.
function decoderLine(text) {
  return text.split('\n').find((line) => line.startsWith(XDELTA_LINE)) ?? null;
}

// The result of a run that must succeed, read back from where the way puts it.
async function resultOf(s, output) {
  const d = output === 'opfs' ? await s.downloadResult() : await s.downloadFromFolder('game_patched_1.iso');
  const got = fs.readFileSync(d.file);
  await d.download.delete();
  return got;
}

describe('choosing the files', () => {
  let dir;
  before(async () => {
    dir = await fsp.mkdtemp(path.join(work, 'choose-'));
  });

  // (what, files as [name, size or null for the right image, or 'twin' for a second patch.tvl
  // from another folder], expected state, reason or name, and for a refusal what the text says
  // of it)
  const CHOICES = [
    ['an image one byte short', [['game.iso', TARGET_SIZE - 1], ['patch.tvl']], 'failed', 'no-image',
      `已拒绝 game.iso：它的大小是 3,207,659,519${NB}字节`],
    ['an image one byte long', [['game.iso', TARGET_SIZE + 1], ['patch.tvl']], 'failed', 'no-image',
      `已拒绝 game.iso：它的大小是 3,207,659,521${NB}字节`],
    ['the right size under .ISO', [['GAME.ISO'], ['patch.tvl']], 'failed', 'no-image',
      '已拒绝 GAME.ISO：扩展名必须是小写的 .iso'],
    ['only the patch', [['patch.tvl']], 'failed', 'no-image', '所选文件中没有扩展名为 .iso 的镜像文件'],
    ['only the image', [['game.iso']], 'failed', 'no-patch', '未找到补丁文件 patch.tvl'],
    ['the patch misnamed', [['game.iso'], ['Patch.tvl'], ['patch.tvl.txt'], ['patch.TVL']], 'failed', 'no-patch',
      '未找到补丁文件 patch.tvl'],
    ['two patch.tvl at once', [['game.iso'], ['patch.tvl'], ['patch.tvl', 'twin']], 'failed', 'two-patches',
      '选择了不止一个名为 patch.tvl 的文件'],
    ['the first right-sized .iso by name', [['c.iso'], ['a.iso', TARGET_SIZE - 1], ['b.iso'], ['patch.tvl']], 'ready', 'b.iso'],
    // Byte order, not UTF-16 order: U+FF21 (EF BC A1) before U+1F600 (F0 9F 98 80).
    ['names compared byte for byte', [['\u{1F600}.iso'], ['\u{FF21}.iso'], ['patch.tvl']], 'ready', '\u{FF21}.iso'],
    ['upper case before lower case', [['b.iso'], ['Z.iso'], ['patch.tvl']], 'ready', 'Z.iso'],
    ['a Chinese name', [['塔维利恩 原版.iso'], ['patch.tvl']], 'ready', '塔维利恩 原版.iso'],
  ];
  for (const [what, files, state, expected, says] of CHOICES) {
    test(what, { timeout: 60_000 }, async () => {
      const sub = await fsp.mkdtemp(path.join(dir, 'c-'));
      const paths = files.map(([name, size]) => {
        if (size === 'twin') return place(fs.mkdtempSync(path.join(sub, 'twin-')), name, patch);
        if (/\.tvl/i.test(name)) return place(sub, name, patch);
        return size === undefined ? place(sub, name) : sparseOfSize(sub, name, size);
      });
      await onPage('opfs', [], async (s) => {
        const got = await s.choose(paths);
        assert.equal(got.state, state);
        if (state === 'ready') {
          assert.equal(got.reason, null);
          assert.ok(got.text.includes(`发现目标文件: ${expected}`), `the page must take ${expected}`);
          assert.equal(got.start, false, '#start enabled');
        } else {
          assert.equal(got.reason, expected);
          assert.ok(got.text.includes(says), `the text must say "${says}"`);
          // The help line of an image not found only where none was.
          const notFound = got.text.includes('1.未找到符合要求的镜像');
          assert.equal(notFound, expected === 'no-image', 'the help line that fits');
          assert.equal(got.start, true, '#start disabled');
        }
        assert.equal(got.cancel, true, '#cancel disabled');
      });
    });
  }

  test('files dropped on the page are taken as chosen ones', { timeout: 60_000 }, async () => {
    const sub = await fsp.mkdtemp(path.join(dir, 'drop-'));
    const files = [place(sub, 'game.iso'), place(sub, 'patch.tvl', patch)];
    await onPage('opfs', [verdict('native decoder', native)], async (s) => {
      assert.equal(await s.drop([files[0]]), true, 'the page takes the drop, the browser opens nothing');
      let st = await s.waitState(['failed'], 30_000);
      assert.equal(st.reason, 'no-patch');
      await s.drop(files);
      st = await s.waitState(['ready'], 30_000);
      assert.ok(st.text.includes('发现目标文件: game.iso'));
      const end = await s.start();
      assert.equal(end.state, 'done');
      const d = await s.downloadResult();
      const got = fs.readFileSync(d.file);
      await d.download.delete();
      assert.equal(firstDifference(got, native.output), -1, "the native decoder's output");
      assert.equal(s.page.url(), siteUrl(), 'still on the page');
    });
  });

  test('each selection replaces the one before', { timeout: 60_000 }, async () => {
    const sub = await fsp.mkdtemp(path.join(dir, 'again-'));
    const short = sparseOfSize(sub, 'short.iso', TARGET_SIZE - 1);
    const good = place(sub, 'game.iso');
    const tvl = place(sub, 'patch.tvl', patch);
    await onPage('opfs', [], async (s) => {
      const choose = async (files, state, reason) => {
        await s.page.setInputFiles('#files', files);
        await s.page.waitForFunction(([st, r]) => {
          const e = document.querySelector('#status');
          return e.getAttribute('data-state') === st && e.getAttribute('data-reason') === r;
        }, [state, reason], { timeout: 30_000, polling: 100 });
      };
      await choose([short, tvl], 'failed', 'no-image');
      await choose([good, tvl], 'ready', null);
      await choose([good], 'failed', 'no-patch');
      await choose([tvl], 'failed', 'no-image');
      await choose([tvl, good], 'ready', null);
      const end = await s.start();
      assert.equal(end.state, 'done');
    });
  });
});

// The damaged versions of the patch `good`, made by tests/patch_variants.py in `dir` as the
// decoder-compatibility suite makes them: one byte changed at a quarter, half and three quarters
// of it, cut at half; with `inSections`, also in each section stored compressed the top bit of
// its last byte flipped (after the last code, where djw and fgk leave padding bits that must be
// zero) and the low bit of its middle byte. [what, file] each.
async function damagedVersions(good, dir, inSections) {
  const args = ['damaged', good, dir, '--changes', '3', '--cuts', '1'];
  if (inSections) args.push('--sections');
  await patchVariants(args);
  const listing = fs.readFileSync(path.join(dir, 'listing.txt'), 'utf8').trimEnd().split('\n');
  return listing.map((line) => {
    const [file, what] = line.split('\t');
    return [what, path.join(dir, file)];
  });
}

// The message the page must show for a decoder's refusal: Debian's first line, unprefixed.
const stockMessage = (stderr) => stderr.split('\n')[0].replace(/^xdelta3: /, '');

// (name, encoder flags, whether bits in compressed sections are flipped too); the first is the
// sixteen-window patch of the other tests.
const DAMAGED = [
  ['lzma-small-windows', null, false],
  ['none', ['-S', 'none'], false],
  ['djw', ['-S', 'djw'], true],
  ['fgk', ['-S', 'fgk'], true],
];

for (const [name, flags, inSections] of DAMAGED) {
  describe(`a damaged patch (${name})`, () => {
    let dir;
    let versions;
    before(async () => {
      dir = await fsp.mkdtemp(path.join(work, `damaged-${name}-`));
      place(dir, 'game.iso');
      let good = patch;
      if (flags) {
        // Many instructions and addresses, so that the secondary compressor has sections to keep.
        const rng = random(`damaged ${name}`);
        const edited = path.join(dir, 'target.bin');
        fs.writeFileSync(edited, randomEdit(rng, head, 5 * MiB));
        good = path.join(dir, 'good.tvl');
        await encode(NATIVE, flags, image, edited, good);
      }
      versions = [];
      for (const [what, damaged] of await damagedVersions(good, path.join(dir, 'made'), inSections)) {
        const sub = await fsp.mkdtemp(path.join(dir, 'v-'));
        place(sub, 'game.iso');
        const file = place(sub, 'patch.tvl', damaged);
        const stock = await decode(STOCK, image, file, path.join(sub, 'stock.bin'));
        const ours = await decode(NATIVE, image, file, path.join(sub, 'native.bin'));
        versions.push({ what, dir: sub, stock, ours });
      }
      assert.ok(versions.some((v) => v.stock.status !== 0), 'no damaged version was refused: the cases show nothing');
      if (inSections) {
        assert.ok(versions.some((v) => v.stock.stderr.includes('secondary decoder garbage')),
          "Debian's decoder refuses none for its padding alone: the section rows show nothing");
      }
    });

    // The page's verdict on one version, chosen by the way; folder holds what the test's folder
    // held before the run.
    async function checkVersion(s, output, v, folder) {
      if (v.stock.status !== 0) {
        const end = await assertFailedRun(s, 'decode', folder);
        assert.equal(decoderLine(end.text), XDELTA_LINE + stockMessage(v.stock.stderr),
          "Debian's decoder's message, on a line of its own");
        assert.ok(!end.text.includes(RETRY), 'no "retry" where the same files cannot do better');
        // A patch the page has not checked: whatever xdelta3 says, the patch is named, with
        // what to do, in a list numbered from 1.
        const lines = end.text.split('\n');
        const causes = lines.indexOf(CAUSES);
        assert.ok(causes > 0 && lines[causes + 1].startsWith('1.'), 'the causes, numbered from 1');
        assert.ok(lines.some((l) => /^[12]\.补丁文件 patch\.tvl 已损坏或不完整[^]*请重新下载 patch\.tvl/.test(l)),
          'a damaged patch.tvl named, to download again');
        assert.equal(lines.filter((l) => l.includes('打补丁失败')).length, 1, 'one headline');
      } else {
        const end = await s.start();
        assert.equal(end.state, 'done', "Debian's decoder accepts this patch");
        const got = await resultOf(s, output);
        assert.equal(firstDifference(got, v.stock.output), -1, "the stock decoder's output");
      }
    }

    test(`every version gets the stock decoder's verdict, through the ${pathName('opfs')}`,
      { timeout: 600_000 }, async () => {
        const faults = [];
        for (const v of versions) {
          const notes = [`version: ${v.what}`, verdict("Debian's xdelta3", v.stock), verdict('native decoder', v.ours)];
          try {
            await onPage('opfs', notes, async (s) => {
              const { ready } = await chooseBy(s, 'opfs', [path.join(v.dir, 'game.iso'), path.join(v.dir, 'patch.tvl')]);
              assert.equal(ready.state, 'ready');
              await checkVersion(s, 'opfs', v, []);
            });
          } catch (e) {
            faults.push(`${v.what}: ${e.message}`);
          }
        }
        assert.ok(faults.length === 0, `${faults.length} of ${versions.length} versions:\n${faults.join('\n\n')}`);
      });

    // One page and one folder for all versions: the image stays, patch.tvl is replaced.
    test(`every version gets the stock decoder's verdict, through the ${pathName('folder')}`,
      { timeout: 600_000 }, async () => {
        const faults = [];
        await onPage('folder', [], async (s) => {
          await s.putInFolder([['game.iso', image], ['game_patched.iso', older]]);
          for (const v of versions) {
            const notes = [`version: ${v.what}`, verdict("Debian's xdelta3", v.stock), verdict('native decoder', v.ours)];
            try {
              await s.putInFolder([['patch.tvl', path.join(v.dir, 'patch.tvl')]]);
              const folder = (await s.storage()).folder;
              const ready = await s.chooseFolder();
              assert.equal(ready.state, 'ready');
              await checkVersion(s, 'folder', v, folder);
              if (v.stock.status === 0) await s.removeFromFolder('game_patched_1.iso');
            } catch (e) {
              faults.push(`${v.what}: ${e.message}\n${notes.join('\n')}\n${await s.report()}`);
            }
          }
        });
        assert.ok(faults.length === 0, `${faults.length} of ${versions.length} versions:\n${faults.join('\n\n')}`);
      });
  });
}

describe('the wrong image, found out only at a late window', () => {
  let dir;
  let wrong;
  before(async () => {
    dir = await fsp.mkdtemp(path.join(work, 'wrong-'));
    // The right image but for 4 KiB inside the source of the patch's last window.
    const file = path.join(dir, 'game.iso');
    await rewrittenCopy(random('wrong image'), image, file, [[HEAD - 100_000, 4096]]);
    place(dir, 'patch.tvl', patch);
    wrong = await decode(NATIVE, file, path.join(dir, 'patch.tvl'), path.join(dir, 'native.bin'));
    assert.notEqual(wrong.status, 0, 'the native decoder must refuse the wrong image');
    assert.ok(wrong.output && wrong.output.length >= HEAD - 2 * WINDOW,
      `the native decoder must fail only at a late window: ${verdict('native decoder', wrong)}`);
  });
  for (const output of PATHS) {
    test(`refused as not the original image, nothing left, through the ${pathName(output)}; the right image then works`,
      { timeout: 120_000 }, async () => {
        await onPage(output, [verdict('native decoder', wrong)], async (s) => {
          const { ready, folder } = await chooseBy(s, output, [path.join(dir, 'game.iso'), path.join(dir, 'patch.tvl')]);
          assert.equal(ready.state, 'ready');
          if (output === 'folder') {
            // game_patched.iso is taken there (the older result).
            assert.ok(ready.text.split('\n').includes('将在这个文件夹中生成: game_patched_1.iso'), 'the output named');
          }
          const end = await assertFailedRun(s, 'decode', folder);
          assert.equal(decoderLine(end.text), `${XDELTA_LINE}target window checksum mismatch: XD3_INVALID_INPUT`);
          // A patch the page has not checked: the image first, then the patch, each with what to do.
          const lines = end.text.split('\n');
          assert.equal(lines[0], '打补丁失败: 镜像和补丁文件 patch.tvl 对不上。', 'the headline, once');
          assert.equal(lines.filter((l) => l.includes('打补丁失败')).length, 1, 'said once');
          const causes = lines.indexOf(CAUSES);
          assert.ok(causes > 0, 'the causes');
          assert.match(lines[causes + 1], /^1\.所选镜像不是原版、未经修改的 Tarvelion 光盘镜像[^]*请使用从自己的光盘制作的原版镜像/);
          assert.match(lines[causes + 2], /^2\.补丁文件 patch\.tvl 已损坏或不完整[^]*请重新下载 patch\.tvl/);
          assert.ok(!end.text.includes(RETRY), 'no "retry"');
          assert.ok(!end.text.includes('未找到符合要求的镜像'), 'not the help line of an image not found');
          // The same page with the right image.
          const again = await chooseBy(s, output, [image, patch]);
          assert.equal(again.ready.state, 'ready');
          const done = await s.start();
          assert.equal(done.state, 'done');
          assert.equal(firstDifference(await resultOf(s, output), native.output), -1, 'the right output after a failure');
          if (output === 'folder') {
            const st = await s.storage();
            const kept = st.folder.find((e) => e.name === 'game_patched.iso');
            const before = again.folder.find((e) => e.name === 'game_patched.iso');
            assert.deepEqual(kept, before, 'the older result untouched');
            const got = await s.downloadFromFolder('game_patched.iso');
            assert.ok(fs.readFileSync(got.file).equals(fs.readFileSync(older)), 'the older result, byte for byte');
            await got.download.delete();
          }
        });
      });
  }
});

describe('too little room', () => {
  const origin = new URL(siteUrl()).origin;
  // A patch whose target no decode can write within the test's time: the image's head copied
  // from it again and again, to past the image's size. It takes a few hundred bytes.
  const copies = Math.ceil(TARGET_SIZE / HEAD);
  const longTarget = copies * HEAD;
  let long;
  before(async () => {
    long = await repeatedPatch(await fsp.mkdtemp(path.join(work, 'room-')), image, head, copies);
  });
  async function withQuota(s, quotaSize, body) {
    const cdp = await browser.context.newCDPSession(s.page);
    await cdp.send('Storage.overrideQuotaForOrigin', { origin, quotaSize });
    try {
      await body();
    } finally {
      await cdp.send('Storage.overrideQuotaForOrigin', { origin });
      await cdp.detach();
    }
  }

  test('refused at once on the private file system, saying how much is needed', { timeout: 60_000 }, async () => {
    await onPage('opfs', [`the patch: ${copies} windows, ${longTarget} bytes of target`], async (s) => {
      // Room for the copy alone, not its download: a page that finds out only while writing
      // would write gigabytes first.
      await withQuota(s, longTarget + 64 * MiB, async () => {
        await s.choose([image, long]);
        const began = Date.now();
        const end = await assertFailedRun(s, 'no-room');
        assert.ok(Date.now() - began < 10_000, 'refused before any decoding');
        // Room for the copy and the download the browser saves from it, and a margin.
        const needed = 2 * longTarget + 64 * MiB;
        const digits = end.text.replace(/[,\s\u00a0.']/g, '');
        assert.ok(digits.includes(String(needed)), `the room needed, ${needed} bytes, named`);
        assert.match(end.text, /GB/, 'and in GB');
      });
    });
  });

  test('a write the browser refuses on the private way: its words under the details', { timeout: 60_000 }, async () => {
    await onPage('opfs', [], async (s) => {
      await s.choose([image, patch]);
      // The worker's file written through its stream, whose writes the browser refuses.
      const [worker] = s.page.workers();
      await worker.evaluate(() => {
        delete FileSystemFileHandle.prototype.createSyncAccessHandle;
        FileSystemWritableFileStream.prototype.write = () => Promise.reject(
          new DOMException('The operation failed for an operation-specific reason', 'UnknownError'));
      });
      const end = await assertFailedRun(s, 'write');
      assertWriteFailure(end, 'private');
      assert.match(end.text.split(DETAILS)[1], /UnknownError: The operation failed/);
    });
  });

  test('a folder that cannot take the whole output ends the run, nothing left there', { timeout: 60_000 }, async () => {
    // The test's folder lives in the private file system, under the same small quota.
    await onPage('folder', [verdict('native decoder', native)], async (s) => {
      const { ready, folder } = await chooseBy(s, 'folder', [image, patch]);
      assert.equal(ready.state, 'ready');
      await withQuota(s, MiB, async () => {
        const end = await assertFailedRun(s, 'write', folder);
        assert.ok(!end.text.includes(DONE));
        assertWriteFailure(end, 'folder');
      });
    });
  });
});
