// The folder way's names: the result takes an output name only whole and checked, the first one
// free at the end (never one taken meanwhile, by a file or a sub-folder); both names taken is said
// before anything is made; a file that comes out short is removed and called a failure, on both
// ways of writing there; every entry a run creates is recorded before it is created, and the
// record goes when the run ends; and a pick of the folder removes what a run that never ended
// left there as its record names it (its own entries and the browser's swap files beside them),
// says how much room that gave back and names what it could not remove, while a live run's files,
// those of runs no record of this browser names, and the player's stay, whatever their names.
// The patch is small: a 5 MiB target edited from the head of a sparse image of the right size.
// The browser killed mid-run, at the real size, is in crash.test.mjs.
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

// Nothing may be created in the folder (the worker's getFileHandle refuses to create).
const NO_CREATE = `{
  const get = FileSystemDirectoryHandle.prototype.getFileHandle;
  FileSystemDirectoryHandle.prototype.getFileHandle = function (name, options) {
    if (options && options.create) return Promise.reject(new DOMException(\`\${name} created\`, 'InvalidStateError'));
    return get.call(this, name, options);
  };
}
`;

test('both names taken after the folder was chosen are said before anything is made there', { timeout: 90_000 }, async () => {
  await onPrefixedPage(NO_CREATE, async (s) => {
    await s.putInFolder([['game.iso', image], ['patch.tvl', patch]]);
    assert.equal((await s.chooseFolder()).state, 'ready');
    await plant(s, [['game_patched.iso', { bytes: few('first', 2000) }], ['game_patched_1.iso', { bytes: few('second', 3000) }]]);
    const before = (await s.storage()).folder;
    const end = await s.start();
    assert.equal(end.state, 'failed', end.text);
    assert.equal(end.reason, 'taken', `said before the run made anything: ${end.text}`);
    assert.ok(end.text.includes('文件夹里已经有 game_patched.iso 和 game_patched_1.iso'), 'both names said');
    assert.deepEqual((await s.storage()).folder, before, 'the folder untouched');
  });
});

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

// A folder page whose run worker's script is served with `prefix` in front.
async function onPrefixedPage(prefix, body) {
  const { context } = browser;
  await workerPrefix(context, prefix);
  try {
    await onFolderPage(body);
  } finally {
    await context.unroute('**/run_worker.js');
  }
}

// A run on the folder way, with the run worker's script served with `prefix` in front, that
// must end as a write failure: `check(s, end, before)` gets its end and the folder before it.
async function failsToWrite(prefix, check) {
  await onPrefixedPage(prefix, async (s) => {
    await s.putInFolder([['game.iso', image], ['patch.tvl', patch]]);
    const before = (await s.storage()).folder;
    assert.equal((await s.chooseFolder()).state, 'ready');
    const end = await s.start();
    assert.equal(end.state, 'failed');
    assert.equal(end.reason, 'write');
    assert.ok(!end.text.includes(DONE));
    await check(s, end, before);
  });
}

// Where the browser cannot rename in the folder: move() taken from the worker. The output name is
// then created at the start.
const NO_RENAME = 'delete FileSystemHandle.prototype.move; delete FileSystemFileHandle.prototype.move;\n';

// The two ways of writing in the folder: renamed at the end, and the output name created at the
// start.
const WAYS = [{ way: 'renamed at the end', prefix: '' }, { way: 'where the browser cannot rename', prefix: NO_RENAME }];

// On both ways: a short file under the output name created at the start must go too.
for (const { way, prefix } of WAYS) {
  test(`a folder file that comes out short is removed and called a failure (${way})`, { timeout: 90_000 }, async () => {
    await failsToWrite(prefix + SHORT_WRITES, async (s, end, before) => {
      assert.ok(end.text.includes(`${expected.length - 1} bytes`), `the short size said: ${end.text}`);
      assert.deepEqual((await s.storage()).folder, before, 'nothing of the run left, the rest untouched');
    });
  });
}

// Another's file appears under the output name between the page's look and its create (the
// worker's getFileHandle writes it first).
const RACED = random('raced').bytes(5000);
const RACE_AT_CREATE = `${NO_RENAME}{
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

// Every entry a run creates in the folder (or renames an entry to) is named by a record of the
// run's before it is made: the worker's getFileHandle and move() look in the records first
// (through the page's own folder_records.js) and refuse a name none has.
const MADE_AS_RECORDED = `{
  const named = async (dir, name) => {
    const { recordsOf } = await import('./folder_records.js');
    const { runs } = await recordsOf(dir);
    if (!runs.some((r) => r.parts.includes(name) || r.output?.name === name)) {
      throw new DOMException(\`\${name} made without a record naming it\`, 'InvalidStateError');
    }
  };
  const get = FileSystemDirectoryHandle.prototype.getFileHandle;
  FileSystemDirectoryHandle.prototype.getFileHandle = async function (name, options) {
    if (options && options.create) await named(this, name);
    return get.call(this, name, options);
  };
  const move = FileSystemFileHandle.prototype.move;
  if (move) {
    FileSystemFileHandle.prototype.move = async function (...args) {
      const name = args[args.length - 1];
      if (typeof name === 'string' && !/_patched(_1)?\\.iso$/.test(name)) await named(self.testFolder, name);
      return move.apply(this, args);
    };
  }
}
`;

// The test's folder, as a handle of the worker's own, for the move() check (a file handle's
// move() is given no folder to look in).
const FOLDER_IN_WORKER = (folderName) => `self.testFolder = null;
navigator.storage.getDirectory().then((root) => root.getDirectoryHandle('${folderName}', { create: true }))
  .then((dir) => { self.testFolder = dir; });
`;

// The ids of the records this browser keeps for the test's folder (folder_records.js).
async function recordedIds(s) {
  return s.page.evaluate(async (folderName) => {
    const { recordsOf } = await import(new URL('folder_records.js', location.href));
    const folder = await (await navigator.storage.getDirectory()).getDirectoryHandle(folderName);
    return (await recordsOf(folder)).runs.map((r) => r.id).sort();
  }, FOLDER);
}

for (const { way, prefix } of WAYS) {
  test(`a run records each entry before it makes it, and its record goes when it ends (${way})`, { timeout: 90_000 }, async () => {
    await onPrefixedPage(prefix + FOLDER_IN_WORKER(FOLDER) + MADE_AS_RECORDED, async (s) => {
      await s.putInFolder([['game.iso', image], ['patch.tvl', patch]]);
      assert.equal((await s.chooseFolder()).state, 'ready');
      const end = await s.start();
      assert.equal(end.state, 'done', `every entry made as recorded: ${end.text}`);
      assert.ok(end.text.includes('文件名: game_patched.iso'));
      assertResult(await readBack(s, 'game_patched.iso'));
      assert.deepEqual(await recordedIds(s), [], 'the run\'s record gone with the run');
    });
  });
}

// Runs recorded in this browser as a run of the folder way records them, through the page's own
// folder_records.js: [{ id, parts, output: { name, swap, replaced } }], where the output entry
// exists in the test's folder already and was made by the run, or `replaced` since by the
// player's (its time read at creation is then another).
async function recordRuns(s, runs) {
  await s.page.evaluate(async ([folderName, list]) => {
    const m = await import(new URL('folder_records.js', location.href));
    const folder = await (await navigator.storage.getDirectory()).getDirectoryHandle(folderName);
    for (const { id, parts, output } of list) {
      let rec = m.newRecord(id, folder, parts);
      if (output) {
        rec = m.withOutput(rec, output.name, output.swap);
        const file = await (await folder.getFileHandle(output.name)).getFile();
        rec = m.outputMade(rec, output.replaced ? { lastModified: file.lastModified - 60_000 } : file);
      }
      if (!(await m.saveRecord(rec))) throw new Error(`the record of ${id} was not stored`);
    }
  }, [FOLDER, runs]);
}

// An id as the page makes them (run_ids.js), from `seed`; its part's name and its probe's.
const idOf = (seed) => `run-1700000000000-${Buffer.from(few(seed, 16)).toString('hex')}`;
const partOf = (id) => `game_patched.iso.${id}.part`;
const probeOf = (id) => `game_patched.iso.${id}-new.part`;
const nf = (n) => n.toLocaleString('en-US');

test('a pick leaves every file no record of this browser names as the run\'s, whatever its name, byte for byte',
  { timeout: 90_000 }, async () => {
  await onFolderPage(async (s) => {
    await s.putInFolder([['game.iso', image], ['patch.tvl', patch]]);
    // A run of another browser or profile in this folder: no record here.
    const another = partOf(idOf('another browser'));
    const planted = [
      ['holiday.run-2023-summer.part', few('holiday', 1000)],
      ['My Game.run-42-x-new.part', few('my game', 2000)],
      ['game.iso.run-5-q.part', few('game part', 3000)],
      ['save.run-7-b.part.crswap', few('save', 4000)],
      [another, few('another', 5000)],
      [`${another}.crswap`, few('another swap', 6000)],
      // The player's, under and beside an output name a record of this browser names: the run
      // that created it never ended, and the player has since put an empty file of their own there.
      ['game_patched.iso', few('empty', 0)],
      ['game_patched.iso.crswap', few('swap-like', 7000)],
      ['game_patched.iso.7.crswap', few('swap-like 7', 8000)],
    ];
    await plant(s, planted.map(([name, bytes]) => [name, { bytes }]));
    await recordRuns(s, [{ id: idOf('replaced'), parts: [partOf(idOf('replaced'))],
      output: { name: 'game_patched.iso', swap: true, replaced: true } }]);
    const before = (await s.storage()).folder;
    const ready = await s.chooseFolder();
    assert.equal(ready.state, 'ready', ready.text);
    assert.ok(!ready.text.includes('释放了'), `no room given back: ${ready.text}`);
    assert.ok(!ready.text.includes('未能删除'), `nothing of the player's called the page's: ${ready.text}`);
    assert.deepEqual((await s.storage()).folder, before, 'every file there, of the same size and time');
    for (const [name, bytes] of planted) {
      assert.equal(firstDifference(await readBack(s, name), bytes), -1, `${name}, byte for byte`);
    }
  });
});

test('a pick of the folder removes what a run that never ended left, as its record names it, and says how much room it gave back', { timeout: 90_000 }, async () => {
  await onFolderPage(async (s) => {
    const mine = few('mine', 1234);
    await s.putInFolder([['game.iso', image], ['patch.tvl', patch]]);
    // A run killed while writing (its part and the browser's swap file beside it), one killed
    // just after creating its probe, and a live run of another tab.
    const [killed, early, live] = [idOf('killed'), idOf('early'), idOf('live')];
    const theirs = [
      [partOf(killed), few('part', 2 * MiB + 1)],
      [`${partOf(killed)}.crswap`, few('swap', 3 * MiB + 17)],
      [probeOf(early), few('probe', 0)],
    ];
    // The player's files, of names like the page's own.
    const players = [
      ['game_patched.iso.part', mine],
      ['game_patched.iso.crswap', mine],
      [`${partOf(killed)}.1.crswap`, few('not the swap', 999)],
    ];
    const lives = [[partOf(live), few('live', 500)], [`${partOf(live)}.crswap`, few('live swap', 700)]];
    const kept = [...players, ...lives];
    const sizeOf = (entries) => entries.reduce((sum, [, bytes]) => sum + bytes.length, 0);
    const namesOf = (entries) => ['game.iso', 'patch.tvl', ...entries.map(([name]) => name)].sort();
    await plant(s, [...theirs, ...kept].map(([name, bytes]) => [name, { bytes }]));
    await recordRuns(s, [killed, early, live].map((id) => ({ id, parts: [probeOf(id), partOf(id)] })));
    const other = await browser.context.newPage();
    await other.goto(s.page.url());
    await other.evaluate((id) => new Promise((held) => {
      navigator.locks.request(`tarvelion-work/${id}`, () => {
        held();
        return new Promise(() => {});
      });
    }), live);
    try {
      const ready = await s.chooseFolder();
      assert.equal(ready.state, 'ready', ready.text);
      const freed = sizeOf(theirs);
      assert.ok(ready.text.includes(`释放了 ${nf(freed)}\u00a0字节`),
        `the room given back, ${freed} bytes, said: ${ready.text}`);
      assert.ok(ready.text.includes('将在这个文件夹中生成: game_patched.iso'));
      assert.deepEqual((await s.storage()).folder.map((e) => e.name), namesOf(kept),
        'the leftovers gone, the player\'s and the live run\'s files kept');
      for (const [name, bytes] of kept) {
        assert.equal(firstDifference(await readBack(s, name), bytes), -1, `${name}, byte for byte`);
      }
      assert.deepEqual(await recordedIds(s), [live], 'the ended runs\' records gone, the live run\'s kept');
    } finally {
      await other.close();
    }
    // The other tab closed: its run is over, and the next pick removes what it left.
    const again = await s.chooseFolder();
    assert.ok(again.text.includes(`释放了 ${nf(sizeOf(lives))}\u00a0字节`), `the ended run's room given back: ${again.text}`);
    assert.deepEqual((await s.storage()).folder.map((e) => e.name), namesOf(players));
    assert.deepEqual(await recordedIds(s), []);
  });
});

test('a leftover the page cannot remove is named with its size, for the player to delete', { timeout: 90_000 }, async () => {
  await onFolderPage(async (s) => {
    await s.putInFolder([['game.iso', image], ['patch.tvl', patch]]);
    // A stream left open on a recorded run's part (no run's lock held): its swap file cannot be
    // removed while it is open, as with a browser that keeps it.
    const id = idOf('stuck');
    await recordRuns(s, [{ id, parts: [partOf(id)] }]);
    const swapSize = 2 * MiB + 5;
    await s.page.evaluate(async ([folderName, name, size]) => {
      const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle(folderName);
      const w = await (await dir.getFileHandle(name, { create: true })).createWritable();
      const bytes = new Uint8Array(size);
      for (let at = 0; at < size; at += 65536) crypto.getRandomValues(bytes.subarray(at, at + 65536));
      await w.write(bytes);
      window.testOpenStream = w;
    }, [FOLDER, partOf(id), swapSize]);
    const ready = await s.chooseFolder();
    assert.equal(ready.state, 'ready', ready.text);
    assert.ok(ready.text.includes(`未能删除上次没有完成的打补丁留下的浏览器临时文件 ${partOf(id)}.crswap（${nf(swapSize)}\u00a0字节`),
      `the swap file named with its size: ${ready.text}`);
    assert.ok(ready.text.includes('可以放心手动删除'), 'the player told they may delete it');
    assert.ok(!ready.text.includes('释放了'), 'no room given back');
    assert.deepEqual(await recordedIds(s), [id], 'the record kept, for the next pick to try again');
    // The stream let go of (which takes its swap file along): the next pick removes the rest.
    await s.page.evaluate(() => window.testOpenStream.abort());
    const again = await s.chooseFolder();
    assert.ok(!again.text.includes('未能删除'), `nothing left to name: ${again.text}`);
    assert.deepEqual((await s.storage()).folder.map((e) => e.name), ['game.iso', 'patch.tvl']);
    assert.deepEqual(await recordedIds(s), []);
  });
});

// Where the browser cannot rename, a run records the output name it creates at the start, and
// the time of the new entry; a pick removes that entry only while it is empty with that time, as
// a run that never ended leaves it, and the browser's swap file of that name with it: a file
// written there since is the player's.
test('a pick removes a recorded output only while it is the empty entry its run created', { timeout: 90_000 }, async () => {
  await onFolderPage(async (s) => {
    await s.putInFolder([['game.iso', image], ['patch.tvl', patch], ['game_patched.iso', older]]);
    await plant(s, [['game_patched_1.iso', { bytes: few('none', 0) }],
      ['game_patched_1.iso.crswap', { bytes: few('recorded swap', 4321) }]]);
    await recordRuns(s, [
      { id: idOf('overwritten'), parts: [], output: { name: 'game_patched.iso', swap: true, replaced: true } },
      { id: idOf('empty'), parts: [], output: { name: 'game_patched_1.iso', swap: true } },
    ]);
    const ready = await s.chooseFolder();
    assert.equal(ready.state, 'ready', ready.text);
    assert.ok(ready.text.includes(`释放了 ${nf(4321)}\u00a0字节`), `the swap file's room given back: ${ready.text}`);
    assert.ok(ready.text.includes('将在这个文件夹中生成: game_patched_1.iso'), 'the empty output removed');
    assert.deepEqual((await s.storage()).folder.map((e) => e.name), ['game.iso', 'game_patched.iso', 'patch.tvl']);
    assert.equal(firstDifference(await readBack(s, 'game_patched.iso'), fs.readFileSync(older)), -1,
      'the file under the recorded name, written since, byte for byte');
  });
});
