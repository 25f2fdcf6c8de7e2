// The folder way's names: the result takes an output name only whole and checked, the first one
// free at the end (never one taken meanwhile, by a file or a sub-folder); a file that comes out
// short is removed and called a failure; and a pick of the folder removes what a run that never
// ended left there (its own entries and the browser's swap files beside them), says how much room
// that gave back and names what it could not remove, while a live run's files and the player's
// stay. The patch is small: a 5 MiB target edited from the head of a sparse image of the right
// size. The browser killed mid-run, at the real size, is in crash.test.mjs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  DONE, FOLDER, MiB, NATIVE, firstDifference, launch, needPrograms, openPage, random, randomEdit,
  workerPrefix, explainedOnce,
} from './harness.mjs';
import { randomImage, smallPatch, decoded } from './image_fixtures.mjs';

let work;
let browser;
let image;
let patch;
let expected;
let older;

before(async () => {
  needPrograms();
  work = await fsp.mkdtemp(path.join(os.tmpdir(), 'tarvelion-web-folder-'));
  const rng = random('folder names');
  image = path.join(work, 'game.iso');
  const [head] = randomImage(rng, image, [[0, 4 * MiB]]);
  ({ patch } = await smallPatch(work, image, randomEdit(rng, head, 5 * MiB)));
  expected = (await decoded(NATIVE, image, patch, path.join(work, 'native.bin'))).output;
  older = path.join(work, 'older.iso');
  fs.writeFileSync(older, rng.bytes(2 * MiB));
  browser = await launch(work);
});

after(async () => {
  await browser?.close();
  if (work) await fsp.rm(work, { recursive: true, force: true });
});

async function onFolderPage(body, options = {}) {
  await explainedOnce(await openPage(browser.context, { output: 'folder', ...options }), [], body);
}

// Makes entries of the test's folder in the page: [name, { bytes } | { dir: [name, bytes] }].
async function plant(s, entries) {
  const b64 = (bytes) => Buffer.from(bytes).toString('base64');
  await s.page.evaluate(async ([folderName, list]) => {
    const root = await navigator.storage.getDirectory();
    const dir = await root.getDirectoryHandle(folderName, { create: true });
    const put = async (where, name, data) => {
      const w = await (await where.getFileHandle(name, { create: true })).createWritable();
      await w.write(Uint8Array.from(atob(data), (c) => c.charCodeAt(0)));
      await w.close();
    };
    for (const [name, what] of list) {
      if (what.dir) await put(await dir.getDirectoryHandle(name, { create: true }), ...what.dir);
      else await put(dir, name, what.bytes);
    }
  }, [FOLDER, entries.map(([name, what]) => [name, what.dir ? { dir: [what.dir[0], b64(what.dir[1])] }
    : { bytes: b64(what.bytes) }])]);
}

// What a sub-folder of the test's folder holds: [name, size] each.
async function inside(s, name) {
  return s.page.evaluate(async ([folderName, sub]) => {
    const dir = await (await (await navigator.storage.getDirectory()).getDirectoryHandle(folderName))
      .getDirectoryHandle(sub);
    const out = [];
    for await (const [n, h] of dir.entries()) out.push([n, (await h.getFile()).size]);
    return out;
  }, [FOLDER, name]);
}

async function readBack(s, name) {
  const d = await s.downloadFromFolder(name);
  const got = fs.readFileSync(d.file);
  await d.download.delete();
  return got;
}

function assertResult(got) {
  assert.equal(got.length, expected.length, 'every byte of the result');
  assert.equal(firstDifference(got, expected), -1, 'the result is the native decoder\'s output');
}

const few = (seed, n) => random(seed).bytes(n);

// Names taken after the folder was chosen (its ready text named game_patched.iso): the result
// takes the first free at the end, whatever was planted stays as it was.
for (const { what, planted, result } of [
  { what: 'a file under the first name', planted: [['game_patched.iso', { bytes: null }]], result: 'game_patched_1.iso' },
  { what: 'a sub-folder under the first name',
    planted: [['game_patched.iso', { dir: ['inner.bin', few('inner', 1000)] }]], result: 'game_patched_1.iso' },
  { what: 'files under both names',
    planted: [['game_patched.iso', { bytes: null }], ['game_patched_1.iso', { bytes: few('second', 3000) }]], result: null },
  { what: 'a sub-folder and a file under the two names',
    planted: [['game_patched.iso', { dir: ['inner.bin', few('inner', 1000)] }], ['game_patched_1.iso', { bytes: null }]],
    result: null },
]) {
  test(`${what}, taken after the folder was chosen, stays untouched`, { timeout: 90_000 }, async () => {
    await onFolderPage(async (s) => {
      await s.putInFolder([['game.iso', image], ['patch.tvl', patch]]);
      const ready = await s.chooseFolder();
      assert.equal(ready.state, 'ready');
      assert.ok(ready.text.includes('将在这个文件夹中生成: game_patched.iso'), 'the first name, free when chosen');
      const olderBytes = fs.readFileSync(older);
      await plant(s, planted.map(([name, e]) => [name, e.bytes === null ? { bytes: olderBytes } : e]));
      const before = (await s.storage()).folder;
      const end = await s.start();
      const st = await s.storage();
      if (result) {
        assert.equal(end.state, 'done');
        assert.ok(end.text.includes(`文件名: ${result}`), `the result named ${result}`);
        assertResult(await readBack(s, result));
        assert.deepEqual(st.folder.filter((e) => e.name !== result), before, 'the rest untouched');
      } else {
        assert.equal(end.state, 'failed');
        assert.equal(end.reason, 'taken');
        assert.ok(end.text.includes('文件夹里已经有 game_patched.iso 和 game_patched_1.iso'), 'both names said');
        assert.deepEqual(st.folder, before, 'nothing left of the run, the rest untouched');
      }
      for (const [name, e] of planted) {
        if (e.dir) {
          assert.deepEqual(await inside(s, name), [[e.dir[0], e.dir[1].length]], `the sub-folder ${name} as it was`);
        } else {
          const want = e.bytes === null ? olderBytes : e.bytes;
          assert.equal(firstDifference(await readBack(s, name), want), -1, `${name}, byte for byte`);
        }
      }
    });
  });
}

// The worker's stream writes lose the last byte of the second write (the run worker's script
// served with a stand-in in front): the file closes a byte short.
const SHORT_WRITES = `{
  const write = FileSystemWritableFileStream.prototype.write;
  let n = 0;
  FileSystemWritableFileStream.prototype.write = function (data) {
    n += 1;
    if (n === 2 && data instanceof Uint8Array && data.length > 1) return write.call(this, data.subarray(0, data.length - 1));
    return write.call(this, data);
  };
}
`;

// A run on the folder way, with the run worker's script served with `prefix` in front, that
// must end as a write failure: `check(s, end, before)` gets its end and the folder before it.
async function failsToWrite(prefix, check) {
  const { context } = browser;
  await workerPrefix(context, prefix);
  try {
    await onFolderPage(async (s) => {
      await s.putInFolder([['game.iso', image], ['patch.tvl', patch]]);
      const before = (await s.storage()).folder;
      assert.equal((await s.chooseFolder()).state, 'ready');
      const end = await s.start();
      assert.equal(end.state, 'failed');
      assert.equal(end.reason, 'write');
      assert.ok(!end.text.includes(DONE));
      await check(s, end, before);
    });
  } finally {
    await context.unroute('**/run_worker.js');
  }
}

test('a folder file that comes out short is removed and called a failure', { timeout: 90_000 }, async () => {
  await failsToWrite(SHORT_WRITES, async (s, end, before) => {
    assert.ok(end.text.includes(`${expected.length - 1} bytes`), `the short size said: ${end.text}`);
    assert.deepEqual((await s.storage()).folder, before, 'nothing of the run left, the rest untouched');
  });
});

// Where the browser cannot rename in the folder (move() taken from the worker), the output name
// is created at the start: another's file appears under it between the page's look and its
// create (the worker's getFileHandle writes it first).
const RACED = random('raced').bytes(5000);
const RACE_AT_CREATE = `delete FileSystemHandle.prototype.move; delete FileSystemFileHandle.prototype.move;
{
  const get = FileSystemDirectoryHandle.prototype.getFileHandle;
  FileSystemDirectoryHandle.prototype.getFileHandle = async function (name, options) {
    if (options && options.create && name === 'game_patched.iso') {
      const w = await (await get.call(this, name, { create: true })).createWritable();
      await w.write(Uint8Array.from(atob('${RACED.toString('base64')}'), (c) => c.charCodeAt(0)));
      await w.close();
    }
    return get.call(this, name, options);
  };
}
`;

test('where the browser cannot rename, a file that appears under the name before the create stays byte for byte', { timeout: 90_000 }, async () => {
  await failsToWrite(RACE_AT_CREATE, async (s, end, before) => {
    const st = await s.storage();
    assert.deepEqual(st.folder.filter((e) => e.name !== 'game_patched.iso'), before, 'nothing of the run left');
    assert.equal(firstDifference(await readBack(s, 'game_patched.iso'), RACED), -1, 'the other file, byte for byte');
  });
});

// Leftovers of runs that never ended, as a killed browser leaves them: a part file and the
// browser's swap file beside it.
const PART = 'game_patched.iso.run-1700000000000-abc123.part';
const LIVE = 'game_patched.iso.run-1700000000001-def456.part';
const nf = (n) => n.toLocaleString('en-US');

test('a pick of the folder removes what a run that never ended left, and says how much room it gave back', { timeout: 90_000 }, async () => {
  await onFolderPage(async (s) => {
    const mine = few('mine', 1234);
    await s.putInFolder([['game.iso', image], ['patch.tvl', patch]]);
    await plant(s, [
      [PART, { bytes: few('part', 0) }],
      [`${PART}.crswap`, { bytes: few('swap', 3 * MiB + 17) }],
      [`game_patched.iso.run-1700000000002-aaa111-new.part`, { bytes: few('probe', 0) }],
      // The player's files, of names like the page's own.
      ['game_patched.iso.part', { bytes: mine }],
      ['game_patched.iso.crswap', { bytes: mine }],
      [`${LIVE}`, { bytes: few('live', 500) }],
      [`${LIVE}.crswap`, { bytes: few('live swap', 700) }],
    ]);
    // A live run of another tab holds its id's lock: its files stay.
    const other = await browser.context.newPage();
    await other.goto(s.page.url());
    await other.evaluate(() => new Promise((held) => {
      navigator.locks.request('tarvelion-work/run-1700000000001-def456', () => {
        held();
        return new Promise(() => {});
      });
    }));
    try {
      const ready = await s.chooseFolder();
      assert.equal(ready.state, 'ready');
      const freed = 3 * MiB + 17;
      assert.ok(ready.text.includes(`释放了 ${nf(freed)}\u00a0字节`), `the room given back, ${freed} bytes, said`);
      assert.ok(ready.text.includes('将在这个文件夹中生成: game_patched.iso'));
      const names = (await s.storage()).folder.map((e) => e.name);
      assert.deepEqual(names, ['game.iso', 'game_patched.iso.crswap', 'game_patched.iso.part', LIVE,
        `${LIVE}.crswap`, 'patch.tvl'].sort(), 'the leftovers gone, the player\'s and the live run\'s files kept');
      assert.equal(firstDifference(await readBack(s, 'game_patched.iso.part'), mine), -1);
    } finally {
      await other.close();
    }
  });
});

test('a leftover the page cannot remove is named with its size, for the player to delete', { timeout: 90_000 }, async () => {
  await onFolderPage(async (s) => {
    await s.putInFolder([['game.iso', image], ['patch.tvl', patch]]);
    // A stream left open on a part file of the page's name (no run's lock held): its swap file
    // cannot be removed while it is open, as with a browser that keeps it.
    const swapSize = 2 * MiB + 5;
    await s.page.evaluate(async ([folderName, name, size]) => {
      const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle(folderName);
      const w = await (await dir.getFileHandle(name, { create: true })).createWritable();
      await w.write(new Uint8Array(size).fill(7));
      window.testOpenStream = w;
    }, [FOLDER, PART, swapSize]);
    const ready = await s.chooseFolder();
    assert.equal(ready.state, 'ready');
    assert.ok(ready.text.includes(`未能删除上次没有完成的打补丁留下的浏览器临时文件 ${PART}.crswap（${nf(swapSize)}\u00a0字节`),
      `the swap file named with its size: ${ready.text}`);
    assert.ok(ready.text.includes('可以放心手动删除'), 'the player told they may delete it');
    assert.ok(!ready.text.includes('释放了'), 'no room given back');
    await s.page.evaluate(() => window.testOpenStream.abort());
  });
});

// Where the browser cannot rename, a run records the output name it creates at the start (in
// IndexedDB: the folder's handle and the name); a pick removes what a record names only while it
// is empty, as a run that never ended leaves it: a file written there since is the player's.
test('a pick removes a recorded output only while it is empty', { timeout: 90_000 }, async () => {
  await onFolderPage(async (s) => {
    await s.putInFolder([['game.iso', image], ['patch.tvl', patch], ['game_patched.iso', older]]);
    await plant(s, [['game_patched_1.iso', { bytes: few('none', 0) }],
      ['game_patched_1.iso.crswap', { bytes: few('recorded swap', 4321) }]]);
    await s.page.evaluate(async (folderName) => {
      const folder = await (await navigator.storage.getDirectory()).getDirectoryHandle(folderName);
      const db = await new Promise((resolve, reject) => {
        const opening = indexedDB.open('tarvelion-folder-runs', 1);
        opening.onupgradeneeded = () => opening.result.createObjectStore('created', { keyPath: 'id' });
        opening.onsuccess = () => resolve(opening.result);
        opening.onerror = () => reject(opening.error);
      });
      const tx = db.transaction('created', 'readwrite');
      tx.objectStore('created').put({ id: 'run-1700000000003-bbb111', folder, name: 'game_patched.iso' });
      tx.objectStore('created').put({ id: 'run-1700000000004-ccc111', folder, name: 'game_patched_1.iso' });
      await new Promise((resolve) => { tx.oncomplete = resolve; });
      db.close();
    }, FOLDER);
    const ready = await s.chooseFolder();
    assert.equal(ready.state, 'ready');
    assert.ok(ready.text.includes(`释放了 ${nf(4321)}\u00a0字节`), 'the swap file\'s room given back');
    assert.ok(ready.text.includes('将在这个文件夹中生成: game_patched_1.iso'), 'the empty output removed');
    assert.deepEqual((await s.storage()).folder.map((e) => e.name), ['game.iso', 'game_patched.iso', 'patch.tvl']);
    assert.equal(firstDifference(await readBack(s, 'game_patched.iso'), fs.readFileSync(older)), -1,
      'the file under the recorded name, written since, byte for byte');
  });
});
