// The page wherever a player may meet it: opened as a file or from a server that sends the
// wrong types (it says how to open it, never a blank page), in a browser without what it needs,
// in an English browser (its words stay Chinese), after Back (what the browser kept is taken),
// with a patch whose header claims an absurd size (refused before anything is written), and with
// a result kept in the browser (offered again after a reload; #discard frees it).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import {
  DETAILS, MiB, NB, STOCK, Session, chooseAnyway, TOP, XDELTA_LINE, decode, explained,
  firstDifference, launch, needPrograms, openPage, random, randomEdit, siteUrl, verdict,
} from './harness.mjs';
import { randomImage, smallPatch } from './image_fixtures.mjs';

const SITE = path.join(TOP, 'build', 'web', 'site');

let work;
let browser;
let image;
let patch;
let expected;

before(async () => {
  needPrograms();
  work = await fsp.mkdtemp(path.join(os.tmpdir(), 'tarvelion-web-page-'));
  const rng = random('page');
  image = path.join(work, 'game.iso');
  const [head] = randomImage(rng, image, [[0, 4 * MiB]]);
  expected = randomEdit(rng, head, 5 * MiB);
  ({ patch } = await smallPatch(work, image, expected));
  browser = await launch(work);
});

after(async () => {
  await browser?.close();
  if (work) await fsp.rm(work, { recursive: true, force: true });
});

// ------------------------------------------------------------------------- never a dead page

// A server of the site that sends `types[ext]` as the Content-Type of files ending in ext (none
// where it is null), and the usual type otherwise.
async function badServer(types) {
  const usual = { '.html': 'text/html; charset=utf-8', '.css': 'text/css', '.js': 'text/javascript',
    '.wasm': 'application/wasm' };
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.join(SITE, path.normalize(name));
    if (!file.startsWith(SITE) || !fs.existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const ext = path.extname(file);
    const type = ext in types ? types[ext] : usual[ext];
    res.writeHead(200, type ? { 'Content-Type': type } : {});
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() };
}

// The status and whether each control is disabled (the drop zone: aria-disabled), and the
// status's border colour against the failure style's (--bad).
function unfitView(page) {
  return page.evaluate(() => {
    const s = document.querySelector('#status');
    const bad = getComputedStyle(document.documentElement).getPropertyValue('--bad').trim();
    const probe = document.createElement('i');
    probe.style.color = bad;
    document.body.append(probe);
    const badColour = getComputedStyle(probe).color;
    probe.remove();
    return {
      state: s.getAttribute('data-state'),
      reason: s.getAttribute('data-reason'),
      text: s.innerText,
      failureStyle: getComputedStyle(s).borderLeftColor === badColour,
      disabled: {
        files: document.querySelector('#files').disabled,
        folder: document.querySelector('#folder').disabled,
        start: document.querySelector('#start').disabled,
        drop: document.querySelector('#drop').getAttribute('aria-disabled') === 'true',
      },
    };
  });
}
const ALL_DISABLED = { files: true, folder: true, start: true, drop: true };

// What the page shows once it has loaded as far as it can.
async function loaded(page, url) {
  await page.goto(url, { waitUntil: 'load' });
  return unfitView(page);
}

describe('a page that cannot run says how to open it', () => {
  const WAYS = [
    ['opened as a file', async () => ({ url: `file://${SITE}/index.html`, close() {} })],
    ['served with .js as application/octet-stream', () => badServer({ '.js': 'application/octet-stream' })],
    ['served with no Content-Type for .js', () => badServer({ '.js': null })],
  ];
  for (const [what, serve] of WAYS) {
    test(what, { timeout: 60_000 }, async () => {
      const server = await serve();
      const page = await browser.context.newPage();
      try {
        const st = await loaded(page, server.url);
        // Its own words in the page itself: a failure, with every control disabled.
        assert.deepEqual([st.state, st.reason], ['failed', 'not-loaded'], 'the page cannot run here');
        assert.ok(st.failureStyle, 'shown in the failure style');
        assert.deepEqual(st.disabled, ALL_DISABLED, 'its controls disabled');
        assert.match(st.text, /https:\/\//, 'it names the https:// way');
        assert.match(st.text, /http:\/\/127\.0\.0\.1:8000\//, 'and the way on this machine');
        assert.match(st.text, /python3 -m http\.server --bind 127\.0\.0\.1 8000/, 'with the command that serves it');
      } finally {
        await page.close();
        server.close();
      }
    });
  }

  test('the web edition carries the text that says the same', () => {
    const text = fs.readFileSync(path.join(SITE, '网页版使用说明.txt'), 'utf8');
    assert.match(text, /python3 -m http\.server --bind 127\.0\.0\.1 8000/);
    assert.match(text, /frame-ancestors 'none'/, 'the header a host should send');
    assert.match(text, /worker-src 'self'/, "the worker's Content-Security-Policy");
  });
});

// ------------------------------------------------------------------------- the browser's gaps

describe('a browser without what the page needs is told so', () => {
  // (what, a script run before the page's own, the reason, what the text says)
  const GAPS = [
    ['no storage API', () => Object.defineProperty(Navigator.prototype, 'storage', { get: () => undefined }),
      'unsupported', /缺少本页面需要的文件存储功能[^]*Firefox/],
    ['no secure context', () => Object.defineProperty(window, 'isSecureContext', { get: () => false }),
      'insecure', /https:\/\/[^]*打开本页面。$/],
    // The decoder's module has SIMD in it: a browser without would not load it.
    ['no WebAssembly SIMD', () => { WebAssembly.validate = () => false; },
      'unsupported', /WebAssembly 不支持[^]*SIMD[^]*Firefox/],
  ];
  for (const [what, script, reason, says] of GAPS) {
    test(`${what}: its controls disabled, and its message stays whatever the player does`, { timeout: 60_000 }, async () => {
      const page = await browser.context.newPage();
      const s = new Session(page, 'opfs');
      try {
        await explained(s, async () => {
          await page.addInitScript(script);
          // The folder way's button shows as in Chrome on a computer.
          await page.addInitScript(() => { window.showDirectoryPicker = async () => { throw new Error('not here'); }; });
          await page.goto(siteUrl());
          await page.waitForFunction((r) => document.querySelector('#status').dataset.reason === r, reason);
          const st = await unfitView(page);
          assert.deepEqual([st.state, st.reason], ['failed', reason], st.text);
          assert.match(st.text, says);
          if (reason === 'unsupported') assert.doesNotMatch(st.text, /https:\/\//, 'not the insecure-address message');
          assert.ok(st.failureStyle, 'in the failure style');
          assert.deepEqual(st.disabled, ALL_DISABLED, 'every control disabled');
          // Files chosen, files dropped (real ones too), the buttons clicked: the message stays.
          await page.evaluate(chooseAnyway);
          await s.drop([image, patch]);
          await page.waitForTimeout(1000);
          const after = await unfitView(page);
          assert.deepEqual(after, st, 'nothing replaces the message or enables a control');
        });
      } finally {
        await page.close();
      }
    });
  }
});

// ------------------------------------------------------------------------- words and controls

test('the file input is labelled in Chinese in an English browser; Back keeps the choice', { timeout: 60_000 }, async () => {
  // The tests' Chromium speaks English (en-US).
  const s = await openPage(browser.context, { output: 'opfs' });
  await explained(s, async () => {
    const ui = await s.page.evaluate(() => {
      const label = document.querySelector('label[for="files"]');
      const r = label.getBoundingClientRect();
      const i = document.querySelector('#files').getBoundingClientRect();
      return { label: label.textContent, width: r.width, input: [i.width, i.height], lang: navigator.language };
    });
    assert.equal(ui.label, '选择文件');
    assert.ok(ui.width > 20, 'the label shows as a button');
    assert.ok(ui.lang.startsWith('en'), `the browser's language: ${ui.lang}`);
    assert.ok(ui.input[0] <= 1 && ui.input[1] <= 1, "the browser's own button (in its language) is hidden");
    const [chooser] = await Promise.all([s.page.waitForEvent('filechooser'), s.page.click('label[for="files"]')]);
    await chooser.setFiles([image, patch]);
    const ready = await s.waitState(['ready'], 30_000);
    assert.match(ready.text, /发现目标文件: game\.iso/);
    assert.match(await s.page.textContent('#chosen'), new RegExp(`已选择${NB}2${NB}个文件`));

    // Away and Back: what the browser restores into the file input is what the page shows.
    await s.page.goto(new URL('THIRD-PARTY-NOTICES.txt', siteUrl()).href);
    await s.page.goBack();
    const back = await s.waitState(['ready', 'idle'], 30_000);
    const kept = await s.page.evaluate(() => document.querySelector('#files').files.length);
    if (kept > 0) assert.equal(back.state, 'ready', `the browser kept ${kept} files: the page must be ready`);
    else assert.equal(back.state, 'idle', 'nothing kept: nothing chosen');
    s.note(`after Back the file input held ${kept} files`);
    if (back.state === 'ready') {
      const end = await s.start();
      assert.equal(end.state, 'done', 'a restored choice patches');
    }
  });
  await s.clearStorage();
  await s.page.close();
});

// ------------------------------------------------------------------------- absurd headers

// A VCDIFF integer.
function vcdiffInteger(value) {
  const digits = [];
  let v = BigInt(value);
  do {
    digits.unshift(Number(v & 0x7fn));
    v >>= 7n;
  } while (v > 0n);
  return digits.map((d, i) => (i < digits.length - 1 ? d | 0x80 : d));
}

// A window that copies `length` bytes from the source's start, with one instruction byte.
function copyWindow(length) {
  const sections = [0, 1, 0]; // data, instructions, addresses
  const body = [...vcdiffInteger(length), 0x00, ...sections.flatMap(vcdiffInteger), 0x13];
  return [0x01, ...vcdiffInteger(length), 0x00, ...vcdiffInteger(body.length), ...body];
}

describe('a patch that claims an absurd size is refused before anything is written', () => {
  const PATCHES = [
    // The first window claims 2^34 bytes, past what any window may hold.
    ['a first window of 2^34 bytes', () => Buffer.from([0xd6, 0xc3, 0xc4, 0x00, 0x00, ...copyWindow(2 ** 34)])],
    // Windows each within the limits, more than any disc image in all.
    ['9 GB of 16 MiB windows', () => Buffer.from([0xd6, 0xc3, 0xc4, 0x00, 0x00,
      ...Array.from({ length: 540 }, () => copyWindow(1 << 24)).flat()])],
  ];
  for (const [what, make] of PATCHES) {
    for (const output of ['opfs', 'folder']) {
      test(`${what}, ${output === 'opfs' ? 'files chosen' : 'a folder chosen'}`, { timeout: 60_000 }, async () => {
        const dir = await fsp.mkdtemp(path.join(work, 'absurd-'));
        const file = path.join(dir, 'patch.tvl');
        fs.writeFileSync(file, make());
        const stock = await decode(STOCK, image, file, path.join(dir, 'stock.bin'));
        const s = await openPage(browser.context, { output });
        s.note(verdict("Debian's xdelta3", stock));
        await explained(s, async () => {
          let folder = [];
          if (output === 'opfs') {
            assert.equal((await s.choose([image, file])).state, 'ready');
          } else {
            await s.putInFolder([['game.iso', image], ['patch.tvl', file]]);
            folder = (await s.storage()).folder;
            assert.equal((await s.chooseFolder()).state, 'ready');
          }
          const began = Date.now();
          const end = await s.start(30_000);
          assert.ok(Date.now() - began < 10_000, 'refused before any decoding');
          assert.deepEqual([end.state, end.reason], ['failed', 'decode']);
          assert.match(end.text, /patch\.tvl/, 'told as a damaged patch');
          assert.doesNotMatch(end.text, /存储空间不足/, 'not as a lack of room');
          const line = end.text.split('\n').find((l) => l.startsWith(XDELTA_LINE));
          if (line) assert.equal(line, stock.stderr.split('\n')[0], "the decoder's words are Debian's");
          else assert.match(end.text, /比任何 PS2 光盘镜像都大/, 'the size named as too large');
          await s.assertNothingLeft(assert, folder);
        });
        await s.clearStorage();
        await s.page.close();
      });
    }
  }
});

// ------------------------------------------------------------------------- a kept result

test('a result kept in the browser is offered again after a reload, and #discard frees it', { timeout: 120_000 }, async () => {
  const s = await openPage(browser.context, { output: 'opfs' });
  await explained(s, async () => {
    await s.choose([image, patch]);
    const end = await s.start();
    assert.equal(end.state, 'done');
    assert.match(end.text, /下载中文镜像/, 'where the file goes: the browser\'s downloads');
    assert.match(end.download.text, new RegExp(`0\\.01${NB}GB`), 'the download link says its size');
    await s.page.reload();
    const again = await s.waitState(['done'], 30_000);
    assert.equal(again.reason, 'offered');
    assert.equal(again.download.hidden, false);
    const d = await s.downloadResult();
    const got = fs.readFileSync(d.file);
    await d.download.delete();
    assert.equal(d.name, 'game_patched.iso');
    assert.equal(firstDifference(got, expected), -1, 'the result offered again, byte for byte');
    await s.press('#discard');
    const gone = await s.waitState(['idle'], 30_000);
    assert.match(gone.text.replace(/,/g, ''), new RegExp(`释放了 ${expected.length}${NB}字节（0\\.01${NB}GB）的存储空间`));
    assert.deepEqual((await s.storage()).work, []);
    await s.page.reload();
    const fresh = await s.waitState(['idle'], 30_000);
    assert.equal(fresh.download.hidden, true, 'nothing offered once discarded');
  });
  await s.clearStorage();
  await s.page.close();
});

// A result not saved yet is never lost without a word: a run that would replace it asks first,
// saying what goes; one that fails before it writes (the wrong image, refused at its first
// window) leaves it, offered again byte for byte; and a result an earlier release recorded
// ({ name, size }) is offered as one of today's.
test('a kept result: a new run asks first, and one that fails before writing leaves it', { timeout: 180_000 }, async () => {
  const wrongDir = path.join(work, 'wrong');
  fs.mkdirSync(wrongDir, { recursive: true });
  const wrong = path.join(wrongDir, 'game.iso');
  randomImage(random('page wrong image'), wrong, [[0, 4 * MiB]]);
  const s = await openPage(browser.context, { output: 'opfs' });
  await explained(s, async () => {
    await s.choose([image, patch]);
    assert.equal((await s.start()).state, 'done');
    // As an earlier release recorded it.
    await s.page.evaluate(async () => {
      const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle('tarvelion-work');
      for await (const name of dir.keys()) {
        if (!name.endsWith('.done')) continue;
        const handle = await dir.getFileHandle(name);
        const { name: saveAs, length } = JSON.parse(await (await handle.getFile()).text());
        const w = await handle.createWritable();
        await w.write(JSON.stringify({ name: saveAs, size: length }));
        await w.close();
      }
    });
    await s.page.reload();
    assert.equal((await s.waitState(['done'], 30_000)).reason, 'offered', 'an earlier release\'s result offered');
    const before = (await s.storage()).work;

    await s.choose([wrong, patch]);
    await s.page.click('#start');
    const asked = await s.status();
    assert.deepEqual([asked.state, asked.reason], ['ready', 'replaces-result'], asked.text);
    assert.match(asked.text, new RegExp(`0\\.01${NB}GB.*下载中文镜像.*再点击一次“开始打补丁”`, 's'));
    assert.equal(asked.download.hidden, false, 'the result still offered while the page asks');
    assert.deepEqual((await s.storage()).work, before, 'nothing done before the answer');

    await s.page.click('#start');
    const failed = await s.waitState(['failed'], 60_000);
    assert.equal(failed.reason, 'decode', failed.text);
    await s.page.waitForFunction(() => !document.querySelector('#download').hidden, null, { timeout: 15_000 });
    assert.match((await s.status()).text, /上次生成的中文镜像没有被删除/);
    assert.deepEqual((await s.storage()).work, before, 'the result as it was, nothing else');
    const d = await s.downloadResult();
    const got = fs.readFileSync(d.file);
    await d.download.delete();
    assert.equal(firstDifference(got, expected), -1, 'the result kept, byte for byte');
  });
  await s.clearStorage();
  await s.page.close();
});

// ------------------------------------------------------------------------- the folder picker

describe('a folder picker closed or refused points to the files instead', () => {
  for (const error of ['AbortError', 'NotAllowedError']) {
    test(error, { timeout: 60_000 }, async () => {
      const s = await openPage(browser.context, { output: 'folder', pickerError: error });
      await explained(s, async () => {
        await s.page.click('#folder');
        const st = await s.waitState(['idle', 'failed'], 30_000);
        assert.deepEqual([st.state, st.reason], ['idle', 'no-folder']);
        assert.match(st.text, error === 'AbortError' ? /没有选择文件夹/ : /没有允许本页面使用这个文件夹/);
        // The browser's words, where it gave a reason, under the details only.
        const [head, details] = st.text.split(DETAILS);
        assert.doesNotMatch(head.replaceAll('patch.tvl', ''), /[A-Za-z]{4,}/, 'the message is Chinese');
        if (error !== 'AbortError') assert.match(details, /NotAllowedError: refused by the test/);
        // Where the files belong is printed under the button: not repeated.
        assert.doesNotMatch(st.text, /单独的文件夹（例如 下载\/Tarvelion）/, 'the hint not repeated');
        assert.match(await s.page.textContent('#folder-hint'), /单独的文件夹（例如 下载\/Tarvelion）/);
        assert.match(st.text, /也可以改用“选择文件”/, 'and the other way');
        assert.equal((await s.choose([image, patch])).state, 'ready', 'the file input still works');
      });
      await s.page.close();
    });
  }
});

// ------------------------------------------------------------------------- no synchronous access

// WebKitGTK's private file system has no synchronous access handle: the private file is then
// written through its writable stream. Taken away here in the worker before the first run.
test('without synchronous access handles the private way writes through a stream', { timeout: 60_000 }, async () => {
  const s = await openPage(browser.context, { output: 'opfs' });
  await explained(s, async () => {
    await s.choose([image, patch]);
    const [worker] = s.page.workers();
    await worker.evaluate(() => { delete FileSystemFileHandle.prototype.createSyncAccessHandle; });
    const end = await s.start();
    assert.equal(end.state, 'done');
    const d = await s.downloadResult();
    const got = fs.readFileSync(d.file);
    await d.download.delete();
    assert.equal(firstDifference(got, expected), -1, 'the result, byte for byte');
  });
  await s.clearStorage();
  await s.page.close();
});
