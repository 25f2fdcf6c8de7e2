// A translation's page with its patch beside it: a copy of the built site with patch.tvl and
// its manifest put there by scripts/hosted_patch.py (as the release's web zip holds them),
// served by the tests' own server (site_server.mjs), which can stop, cut a file short or serve
// other bytes. The image is always of the real size (a sparse file with random pieces), chosen
// alone; the targets are a few MiB, except in the one real-size run, and every result is
// compared with Debian's xdelta3's output (or the real-size target's SHA-256) through the
// browser's download.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import zlib from 'node:zlib';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  DETAILS, DONE, MiB, NATIVE, RETRY, STOCK, TARGET_SIZE, XDELTA_LINE, decode, encode, explained,
  firstDifference, hashFile, largeDir, launch, needPrograms, openPage, random, verdict,
  explainedOnce,
} from './harness.mjs';
import { randomImage, scattered, smallPatch, rewrittenCopy, decoded } from './image_fixtures.mjs';
import { launchFirefox, openFirefoxPage } from './firefox.mjs';
import { hostedSite, serveSite } from './site_server.mjs';

const HEAD = 8 * MiB;
const USING_HOSTED = '使用的补丁: 本页面附带的 patch.tvl';
const USING_CHOSEN = '使用的补丁: 你选择的 patch.tvl';
const USING_FOLDER = '使用的补丁: 文件夹中的 patch.tvl';
const CACHE = 'tarvelion-hosted-patch';
const DOWNLOADING = '正在下载本页面附带的补丁 patch.tvl...';
const CHECKING = '正在校验浏览器中保存的补丁 patch.tvl...';
const WORKING = '正在生成中文镜像，请不要关闭本页面...';
const GETTING = '正在准备本页面附带的补丁 patch.tvl...';
// What every one of the host's mistakes says: the page's own patch is wrong, no retry mends it,
// and the player may choose a patch.tvl of their own.
const HOSTS_FAULT = [/本页面附带的补丁有误/, /这是发布本页面的网站的问题，重试也没有用：请告诉发布本页面的汉化组/,
  /你也可以自己选择补丁文件 patch\.tvl/];

let work;
let image;
let head; // the image's first HEAD bytes
// The page's own patch and the player's, each with Debian's decoder's output; and a patch of
// several MiB, the host's next release.
const hostedFix = {};
const ownFix = {};
const nextFix = {};
let site;
let server;
// Another origin, serving the same site: where a redirect may point.
let elsewhere;
let browser;

// A patch from the image's first HEAD bytes to an edit of them (`pieces` random pieces of up to
// 64 KiB), and Debian's decoder's output.
async function makePatch(name, seed, pieces = 30) {
  const edited = scattered(random(seed), head, pieces);
  const dir = path.join(work, name);
  await fsp.mkdir(dir);
  const { patch } = await smallPatch(dir, image, edited, ['-W', String(MiB)]);
  const stock = await decoded(STOCK, image, patch, path.join(dir, 'stock.bin'), edited);
  return { patch, bytes: fs.readFileSync(patch), stock };
}

before(async () => {
  needPrograms();
  work = await fsp.mkdtemp(path.join(process.env.TMPDIR || '/tmp', 'tarvelion-web-hosted-'));
  const rng = random('hosted patch');
  image = path.join(work, 'game.iso');
  [head] = randomImage(rng, image, [[0, HEAD], ...[700 * MiB, 2100 * MiB, TARGET_SIZE - MiB]
    .map((at) => [at, MiB])]);
  Object.assign(hostedFix, await makePatch('hosted', 'hosted patch: the page'));
  Object.assign(ownFix, await makePatch('own', 'hosted patch: the player'));
  Object.assign(nextFix, await makePatch('next', 'hosted patch: the next release', 200));
  assert.ok(nextFix.bytes.length > 4 * MiB, `the next release's patch is ${nextFix.bytes.length} bytes`);
  site = hostedSite(hostedFix.patch, path.join(work, 'site'));
  server = await serveSite(site);
  elsewhere = await serveSite(site);
  browser = await launch(work);
  // What the page gives its worker, by message type: a refusal must come before any 'run'. And
  // each status the page shows, with whether the patch's bar was on screen then.
  await browser.context.addInitScript(() => {
    const post = Worker.prototype.postMessage;
    window.testPosted = [];
    Worker.prototype.postMessage = function (message, ...rest) {
      window.testPosted.push(message && message.type);
      return post.call(this, message, ...rest);
    };
    window.testStatuses = [];
    document.addEventListener('DOMContentLoaded', () => {
      const status = document.querySelector('#status');
      const meter = document.querySelector('#patch-meter');
      const record = () => {
        const seen = { state: status.dataset.state, text: status.textContent, meter: !meter.hidden };
        const last = window.testStatuses.at(-1);
        if (!last || last.state !== seen.state || last.text !== seen.text || last.meter !== seen.meter) {
          window.testStatuses.push(seen);
        }
      };
      const observer = new MutationObserver(record);
      for (const node of [status, meter]) {
        observer.observe(node, { attributes: true, childList: true, characterData: true, subtree: true });
      }
    });
  });
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await elsewhere?.stop();
  if (work) await fsp.rm(work, { recursive: true, force: true });
});

// What the page has kept of the hosted patch: [{ url, size }].
function kept(s) {
  return s.page.evaluate(async (name) => {
    const cache = await caches.open(name);
    const out = [];
    for (const request of await cache.keys()) {
      out.push({ url: request.url, size: (await (await cache.match(request)).blob()).size });
    }
    return out;
  }, CACHE);
}

async function emptyCache(s) {
  await s.page.evaluate((name) => caches.delete(name), CACHE);
}

// The statuses the page showed during a run, from its start to its end: downloading (or checking
// the kept copy) with the patch's bar, then patching without it, then done; never an earlier
// step's words once a later has begun.
async function assertSteps(s, first) {
  const seen = (await s.page.evaluate(() => window.testStatuses)).filter((x) => x.state !== 'test-seen');
  const from = seen.findLastIndex((x) => x.state === 'ready');
  const run = seen.slice(from + 1);
  const shown = JSON.stringify(run, null, 1);
  const step = (x) => (x.state === 'done' ? 3 : x.text.includes(WORKING) ? 2
    : x.text.includes(first) || x.text.includes(GETTING) ? 1 : 0);
  const steps = run.map(step);
  assert.ok(run.some((x) => x.text.includes(first)) && steps.includes(2), `"${first}", then "${WORKING}": ${shown}`);
  assert.equal(steps.at(-1), 3, `the run ends done: ${shown}`);
  for (let i = 1; i < steps.length; i++) {
    assert.ok(steps[i] >= steps[i - 1], `each status says what happens now, in order: ${shown}`);
  }
  for (const x of run) {
    assert.equal(x.meter, step(x) === 1, `the patch's bar shows while the patch is had, and only then: ${shown}`);
    if (step(x) >= 2) assert.ok(!x.text.includes(first), `no earlier step's words: ${shown}`);
  }
}

// Runs `body(session)` on a new page of the test's site, once the page has loaded (its workers
// too, their decoders loaded, as the tests stop the server: the run worker answers the page's
// first look once they are), with the report on failure, and leaves the private file system
// empty for the next test.
async function onPage(options, body) {
  const s = await openPage(browser.context, { url: server.url(), ...options });
  await explainedOnce(s, [], async () => {
    try {
      assert.ok(await s.workersAnswered('unfinished', 30_000),
        "the run worker's answer to the page's first look, within 30 s");
      await body(s);
    } finally {
      s.note(`the server was asked for: ${server.requests.join(' ')}`);
    }
  });
}

// The download's bytes are the fixture's decoder output.
async function assertDownload(s, fixture) {
  const d = await s.downloadResult();
  const got = await fsp.readFile(d.file);
  await d.download.delete();
  assert.equal(got.length, fixture.stock.output.length, 'every byte downloaded');
  const at = firstDifference(got, fixture.stock.output);
  assert.equal(at, -1, `the download must be Debian's decoder's output, differs from byte ${at}`);
}

test('the image alone: the page fetches its patch once, keeps it, and a second visit runs ' +
  'with the server stopped', { timeout: 180_000 }, async () => {
  const before = server.count('/patch.tvl');
  await onPage({}, async (s) => {
    await emptyCache(s);
    const idle = await s.status();
    assert.match(idle.text, /本页面已附带汉化补丁/, 'the page says its patch comes with it');
    const note = await s.page.$eval('#hosted', (p) => ({ hidden: p.hidden, text: p.textContent }));
    assert.equal(note.hidden, false, '#hosted is shown');
    assert.match(note.text, /patch\.tvl/);
    assert.match(note.text, /（\d+\.\d\u00a0MB）/, 'its size, the number and unit on one line');
    assert.equal(server.count('/patch.tvl'), before, 'the patch is not fetched at load');
    const ready = await s.choose([image]);
    assert.equal(ready.state, 'ready');
    assert.ok(ready.text.includes(USING_HOSTED), 'the page says which patch it will use');
    const end = await s.start();
    assert.equal(end.state, 'done');
    assert.ok(end.text.includes(DONE) && end.text.includes(USING_HOSTED), end.text);
    await assertSteps(s, DOWNLOADING);
    assert.equal(await s.page.$eval('#patch-meter', (m) => m.hidden), true, 'the patch bar gone at done');
    assert.equal(server.count('/patch.tvl'), before + 1, 'fetched once');
    assert.deepEqual((await kept(s)).map((k) => k.size), [hostedFix.bytes.length], 'kept, whole');
    await assertDownload(s, hostedFix);
    s.assertOwnOrigin(assert);
  });
  // A second visit, and the server gone once the page has loaded.
  await onPage({}, async (s) => {
    await server.stop();
    try {
      const ready = await s.choose([image]);
      assert.equal(ready.state, 'ready');
      const end = await s.start();
      assert.equal(end.state, 'done', 'the kept copy needs no network');
      assert.ok(end.text.includes(USING_HOSTED), end.text);
      await assertSteps(s, CHECKING);
      assert.equal(server.count('/patch.tvl'), before + 1, 'not fetched again');
      await assertDownload(s, hostedFix);
      s.assertOwnOrigin(assert);
    } finally {
      await server.start();
    }
  });
});

test('a kept copy that no longer matches is found out before decoding and fetched anew',
  { timeout: 120_000 }, async () => {
    await onPage({}, async (s) => {
      await s.choose([image]);
      assert.equal((await s.start()).state, 'done');
      // The kept copy damaged in place: one byte in its middle.
      const damaged = await s.page.evaluate(async (name) => {
        const cache = await caches.open(name);
        const keys = await cache.keys();
        for (const request of keys) {
          const bytes = new Uint8Array(await (await cache.match(request)).arrayBuffer());
          bytes[bytes.length >> 1] ^= 0xff;
          await cache.put(request, new Response(bytes));
        }
        return keys.length;
      }, CACHE);
      assert.equal(damaged, 1, 'one kept copy');
      const before = server.count('/patch.tvl');
      await s.choose([image]);
      const end = await s.start();
      assert.equal(end.state, 'done');
      assert.equal(server.count('/patch.tvl'), before + 1, 'fetched anew');
      await assertDownload(s, hostedFix);
      const copies = await kept(s);
      assert.equal(copies.length, 1, 'one kept copy, the new one');
      const sound = await s.page.evaluate(async ([name, url]) => {
        const bytes = await (await (await caches.open(name)).match(url)).arrayBuffer();
        const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
        return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
      }, [CACHE, copies[0].url]);
      assert.equal(sound, createHash('sha256').update(hostedFix.bytes).digest('hex'),
        'the new copy is the patch');
    });
  });

test('where the browser keeps no cache (a private window), each run fetches the patch and works',
  { timeout: 120_000 }, async () => {
    // caches.open refuses, as in a private window of Firefox.
    const init = () => {
      CacheStorage.prototype.open = () => Promise.reject(new DOMException('no cache here', 'SecurityError'));
    };
    await onPage({ init }, async (s) => {
      const before = server.count('/patch.tvl');
      for (const run of [1, 2]) {
        await s.choose([image]);
        const end = await s.start();
        assert.equal(end.state, 'done', `run ${run}`);
        assert.equal(server.count('/patch.tvl'), before + run, `run ${run} fetched the patch`);
        await assertDownload(s, hostedFix);
      }
    });
  });

test('cancelled while the patch downloads: nothing kept, the selection stays, and a second try works',
  { timeout: 120_000 }, async () => {
    await onPage({}, async (s) => {
      await emptyCache(s);
      await s.choose([image]);
      server.cut('/patch.tvl', hostedFix.bytes.length >> 1, 1, true);
      await s.page.click('#start');
      await s.page.waitForFunction(() => document.querySelector('#patch-progress').value > 0,
        null, { timeout: 30_000, polling: 50 });
      const working = await s.status();
      assert.equal(working.state, 'working');
      assert.equal(working.cancel, false, '#cancel enabled while the patch downloads');
      await s.page.click('#cancel');
      const end = await s.waitState(['ready', 'failed', 'done'], 30_000);
      assert.equal(end.state, 'ready');
      assert.equal(end.reason, 'cancelled');
      assert.ok(end.text.includes(USING_HOSTED), end.text);
      const posted = await s.page.evaluate(() => window.testPosted);
      assert.ok(!posted.includes('run'), `the worker is given no run: ${posted}`);
      assert.deepEqual(await kept(s), [], 'nothing kept of the patch');
      await s.assertNothingLeft(assert);
      await s.forgetState();
      assert.equal((await s.start()).state, 'done', 'the second try works');
      await assertDownload(s, hostedFix);
    });
  });

test('cancelled before the server answers: told as a cancel, not as the network; a second try works',
  { timeout: 120_000 }, async () => {
    await onPage({}, async (s) => {
      await emptyCache(s);
      await s.choose([image]);
      const before = server.count('/patch.tvl');
      server.cut('/patch.tvl', -1);
      try {
        await s.page.click('#start');
        await s.waitInPage(() => document.querySelector('#status').dataset.state === 'working', null, 30_000);
        const until = Date.now() + 30_000;
        while (server.count('/patch.tvl') === before && Date.now() < until) {
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
        assert.equal(server.count('/patch.tvl'), before + 1, 'the patch asked for');
        assert.equal((await s.status()).cancel, false, '#cancel enabled while the server is silent');
        await s.page.click('#cancel');
        // Well before the 30 s after which a silent server counts as stalled.
        const end = await s.waitState(['ready', 'failed', 'done'], 20_000);
        assert.deepEqual([end.state, end.reason], ['ready', 'cancelled'], end.text);
        assert.match(end.text, /已取消/);
        assert.doesNotMatch(end.text, /检查网络|无法下载/, 'not told as the network');
      } finally {
        server.cut('/patch.tvl', 0, 0);
      }
      assert.deepEqual(await kept(s), [], 'nothing kept of the patch');
      await s.assertNothingLeft(assert);
      await s.forgetState();
      assert.equal((await s.start()).state, 'done', 'the second try works');
      await assertDownload(s, hostedFix);
    });
  });

// Ways the download goes wrong: what the server does, the reason the page gives, words of its
// message (or a function giving them, where they need the fixture), whether a retry can help,
// and what else must hold (where a row needs it). Each is refused before any decoding and
// keeps nothing. Where the network is to blame (a dropped connection, no server, a stall, a
// pace too slow to end) the selection stays and a retry with the server mended works; where
// the host is (the file is not the manifest's, not a patch, not there, sent as a redirect or as
// compressed where it is not) no retry is offered, the page says so, and the player's own
// patch.tvl then works.
const NB = '\u00a0';
const FAILURES = [
  ['the connection dropped halfway', () => server.cut('/patch.tvl', hostedFix.bytes.length >> 1),
    'patch-cut-short', new RegExp(`没有下载完整（只收到 [\\d,]+${NB}/${NB}[\\d,]+${NB}字节）`), true],
  ['the server gone', () => server.stop(), 'patch-fetch-failed', /无法下载本页面附带的补丁 patch\.tvl/, true],
  ['no byte for more than 30 s mid-body', () => server.cut('/patch.tvl', hostedFix.bytes.length >> 1, 1, true),
    'patch-stalled', new RegExp(`网站 30${NB}秒没有发来任何数据，已停止下载`), true],
  ['a server that takes the request and sends nothing for more than 30 s', () => server.cut('/patch.tvl', -1),
    'patch-stalled', new RegExp(`网站 30${NB}秒没有发来任何数据，已停止下载`), true],
  ['a byte every 25 s, so never 30 s without one', () => server.drip('/patch.tvl', 25_000),
    'patch-too-slow', new RegExp(`网速太慢：最近 30${NB}秒平均每秒不到 16${NB}KB`), true],
  ['a gzip body cut halfway', () => {
    const gzip = zlib.gzipSync(hostedFix.bytes);
    server.replace('/patch.tvl', gzip, { encoding: 'gzip' });
    server.cut('/patch.tvl', gzip.length >> 1);
  }, 'patch-cut-short', new RegExp(`没有下载完整（只收到 [\\d,]+${NB}/${NB}[\\d,]+${NB}字节）`), true],
  ['a shorter file served whole', () => server.replace('/patch.tvl', hostedFix.bytes.subarray(0, -1000)),
    'patch-length', () => new RegExp(`网站上的 patch\\.tvl 是 ${(hostedFix.bytes.length - 1000).toLocaleString('en-US')}` +
      `${NB}字节，补丁清单 patch-manifest\\.json 写的 ${hostedFix.bytes.length.toLocaleString('en-US')}${NB}字节`), false],
  ['a shorter file sent whole without its length', () => server.replace('/patch.tvl',
    hostedFix.bytes.subarray(0, -1000), { unsaid: true }),
  'patch-length', () => new RegExp(`网站上的 patch\\.tvl 是 ${(hostedFix.bytes.length - 1000).toLocaleString('en-US')}${NB}字节`),
  false],
  ['a longer file', () => server.replace('/patch.tvl', Buffer.concat([hostedFix.bytes, Buffer.alloc(1)])),
    'patch-length', () => new RegExp(`网站上的 patch\\.tvl 是 ${(hostedFix.bytes.length + 1).toLocaleString('en-US')}${NB}字节`),
    false],
  ['other bytes of the same length', () => {
    const other = Buffer.from(hostedFix.bytes);
    other[other.length >> 1] ^= 0x5a;
    server.replace('/patch.tvl', other);
  }, 'patch-mismatch', /与补丁清单 patch-manifest\.json 不符（SHA-256 校验值不同）/, false],
  ['a web page served with status 200', () => server.replace('/patch.tvl',
    Buffer.from('<!doctype html><title>Tarvelion</title><p>欢迎</p>'), { type: 'text/html; charset=utf-8' }),
  'patch-not-patch', /网站发来的 patch\.tvl 不是补丁文件[^]*Content-Type text\/html/, false],
  ['bytes of the right length that are no patch', () => {
    const other = Buffer.from(hostedFix.bytes);
    other[1] ^= 0xff;
    server.replace('/patch.tvl', other);
  }, 'patch-not-patch', /网站发来的 patch\.tvl 不是补丁文件/, false],
  ['the patch missing (404) where the manifest names one', () => server.replace('/patch.tvl', null, { status: 404 }),
    'patch-missing', /网站上找不到补丁清单 patch-manifest\.json 所写的补丁 patch\.tvl/, false],
  ['the patch gone (410) where the manifest names one', () => server.replace('/patch.tvl', null, { status: 410 }),
    'patch-missing', /网站上找不到补丁清单 patch-manifest\.json 所写的补丁 patch\.tvl/, false],
  ['a redirect (302) to the patch on another origin', () => server.redirect('/patch.tvl', `${elsewhere.url()}patch.tvl`),
    'patch-redirected', /网站没有直接发送 patch\.tvl，而是把它重定向（跳转）到了别的地址/, false,
    () => assert.equal(elsewhere.count('/patch.tvl'), 0, 'the redirect is not followed')],
  ['a redirect (302) to the patch elsewhere on the same origin', () => {
    server.replace('/moved/patch.tvl', hostedFix.bytes);
    server.redirect('/patch.tvl', '/moved/patch.tvl');
  }, 'patch-redirected', /网站没有直接发送 patch\.tvl，而是把它重定向（跳转）到了别的地址/, false,
  () => assert.equal(server.count('/moved/patch.tvl'), 0, 'the redirect is not followed')],
  ['the patch as it is, said to be gzip', () => server.replace('/patch.tvl', hostedFix.bytes, { encoding: 'gzip' }),
    'patch-encoding', /网站声称发送的 patch\.tvl 经过了压缩，但内容并不是那样压缩的/, false],
];

// Chooses the image alone, breaks the server as `breakServer` does, and starts: the page's
// verdict, with the server mended whatever it was.
async function brokenRun(s, breakServer) {
  await s.choose([image]);
  await breakServer();
  try {
    return await s.start(90_000);
  } finally {
    server.replace('/patch.tvl', null);
    server.replace('/moved/patch.tvl', null);
    server.redirect('/patch.tvl', null);
    server.cut('/patch.tvl', 0, 0);
    server.drip('/patch.tvl', 0, 0);
    await server.start();
  }
}

for (const [name, breakServer, reason, words, retry, also = () => {}] of FAILURES) {
  test(`${name}: ${reason}, nothing kept or written, ${retry ? 'and a retry works' : 'the host named, and the player\'s own patch works'}`,
    { timeout: 120_000 }, async () => {
      await onPage({}, async (s) => {
        await emptyCache(s);
        const end = await brokenRun(s, breakServer);
        assert.equal(end.state, 'failed');
        assert.equal(end.reason, reason);
        assert.match(end.text, typeof words === 'function' ? words() : words);
        also();
        // The browser's own words, under the details only.
        const [head, details] = end.text.split(DETAILS);
        assert.ok(details !== undefined, 'the details line');
        assert.doesNotMatch(head, /HTTP|Error|bytes|[A-Za-z]{3,} [A-Za-z]{3,}/, 'the headline is Chinese');
        assert.equal(end.progress.value, 0, 'no decoding began');
        assert.equal(await s.page.$eval('#patch-meter', (m) => m.hidden), true, 'the patch bar gone');
        const posted = await s.page.evaluate(() => window.testPosted);
        assert.ok(!posted.includes('run'), `the worker is given no run: ${posted}`);
        assert.deepEqual(await kept(s), [], 'nothing kept of the patch');
        await s.assertNothingLeft(assert);
        if (retry) {
          assert.ok(end.text.includes(USING_HOSTED), 'the failure names the patch');
          assert.equal(end.start, false, '#start stays enabled for a retry');
          assert.doesNotMatch(end.text, HOSTS_FAULT[0], 'not told as the host\'s mistake');
          // The same selection, tried again.
          await s.forgetState();
          const again = await s.start();
          assert.equal(again.state, 'done', 'the retry works');
          await assertDownload(s, hostedFix);
        } else {
          for (const says of HOSTS_FAULT) assert.match(end.text, says);
          assert.ok(!end.text.includes(RETRY) && !end.text.includes('检查网络'), 'no retry offered');
          assert.equal(end.start, true, '#start disabled: a retry cannot help');
          assert.equal(await s.page.$eval('#files', (i) => i.files.length), 0, 'the selection is forgotten');
          const own = await s.choose([image, ownFix.patch]);
          assert.equal(own.state, 'ready');
          assert.equal((await s.start()).state, 'done', 'the player\'s own patch.tvl works');
          await assertDownload(s, ownFix);
        }
      });
    });
}

// Manifests that are none: the page says so at load, as the host's mistake, fetches no patch,
// and takes a patch.tvl of the player's. (what, the bytes served, their Content-Type)
const sha = () => createHash('sha256').update(hostedFix.bytes).digest('hex');
const BAD_MANIFESTS = [
  ['not JSON', () => `{"length": ${hostedFix.bytes.length}, "sha256": "${sha()}"`, 'application/json'],
  ['a web page', () => '<!doctype html><title>404</title><p>页面不存在</p>', 'text/html; charset=utf-8'],
  ['a negative length', () => JSON.stringify({ length: -hostedFix.bytes.length, sha256: sha() })],
  ['a length of 0', () => JSON.stringify({ length: 0, sha256: createHash('sha256').digest('hex') })],
  ['a length as a string', () => JSON.stringify({ length: String(hostedFix.bytes.length), sha256: sha() })],
  ['a length that is no whole number', () => JSON.stringify({ length: hostedFix.bytes.length + 0.5, sha256: sha() })],
  ['a length past the page\'s ceiling', () => JSON.stringify({ length: 1e15, sha256: sha() })],
  ['an upper-case SHA-256', () => JSON.stringify({ length: hostedFix.bytes.length, sha256: sha().toUpperCase() })],
  ['a SHA-256 of 63 digits', () => JSON.stringify({ length: hostedFix.bytes.length, sha256: sha().slice(1) })],
];

test('a manifest that is none is told at load as the host\'s mistake; the player\'s own patch works',
  { timeout: 300_000 }, async () => {
    const before = server.count('/patch.tvl');
    const faults = [];
    for (const [i, [what, body, type]] of BAD_MANIFESTS.entries()) {
      server.replace('/patch-manifest.json', Buffer.from(body()), { type });
      try {
        await onPage({ loaded: ['failed'] }, async (s) => {
          const st = await s.status();
          assert.deepEqual([st.state, st.reason], ['failed', 'patch-manifest'], st.text);
          assert.match(st.text, /本页面附带的补丁清单 patch-manifest\.json 有误，无法使用本页面附带的补丁/);
          assert.match(st.text, HOSTS_FAULT[1]);
          assert.match(st.text, /请自己选择补丁文件 patch\.tvl/);
          const note = await s.page.$eval('#hosted', (p) => [p.hidden, p.dataset.state, p.textContent]);
          assert.deepEqual(note.slice(0, 2), [false, 'failed'], 'said beside the controls too');
          assert.match(note[2], /patch-manifest\.json 有误/);
          assert.equal(st.start, true, '#start disabled: nothing chosen');
          const alone = await s.choose([image]);
          assert.deepEqual([alone.state, alone.reason], ['failed', 'no-patch']);
          assert.match(alone.text, /patch-manifest\.json 有误/, 'the image alone: the manifest named again');
          const own = await s.choose([image, ownFix.patch]);
          assert.equal(own.state, 'ready', 'a patch.tvl of the player\'s is taken');
          if (i === 0) {
            assert.equal((await s.start()).state, 'done');
            await assertDownload(s, ownFix);
          }
        });
      } catch (e) {
        faults.push(`${what}: ${e.message}`);
      } finally {
        server.replace('/patch-manifest.json', null);
      }
    }
    assert.equal(server.count('/patch.tvl'), before, 'no patch fetched on a manifest that is none');
    assert.ok(faults.length === 0, `${faults.length} of ${BAD_MANIFESTS.length} manifests:\n${faults.join('\n\n')}`);
  });

test('a manifest that never answers: the page works without its own patch, and says so',
  { timeout: 180_000 }, async () => {
    const before = server.count('/patch.tvl');
    server.cut('/patch-manifest.json', -1);
    try {
      // The page's own words stand until its script has a verdict: it is waited for here.
      await onPage({ loaded: ['failed', 'loading', 'idle'] }, async (s) => {
        await s.waitInPage(() => document.querySelector('#status').dataset.reason === 'patch-manifest-unreachable',
          null, 60_000);
        const st = await s.status();
        assert.equal(st.state, 'failed');
        const [head, details] = st.text.split(DETAILS);
        assert.match(head, /无法从网站取得本页面附带的补丁（网站没有及时回应，或者连接失败）/);
        assert.match(head, /请自己选择补丁文件 patch\.tvl/);
        assert.match(head, /和补丁文件 patch\.tvl/, 'it asks for the image and a patch.tvl');
        assert.doesNotMatch(head, /patch-manifest|本页面已附带汉化补丁/, 'the file\'s name under the details only');
        assert.match(details ?? '', /patch-manifest\.json: no answer within \d+ s/, 'the file and what it did');
        const note = await s.page.$eval('#hosted', (p) => [p.hidden, p.dataset.state, p.textContent]);
        assert.deepEqual(note.slice(0, 2), [false, 'failed'], 'said beside the controls too');
        assert.match(note[2], /无法从网站取得本页面附带的补丁/);
        assert.equal(await s.page.$eval('#files', (i) => i.disabled), false, 'files can be chosen');
        const alone = await s.choose([image]);
        assert.deepEqual([alone.state, alone.reason], ['failed', 'no-patch'], alone.text);
        assert.match(alone.text, /无法从网站取得本页面附带的补丁/, 'the image alone: said again');
        const own = await s.choose([image, ownFix.patch]);
        assert.equal(own.state, 'ready', own.text);
        assert.equal((await s.start()).state, 'done');
        await assertDownload(s, ownFix);
      });
    } finally {
      server.cut('/patch-manifest.json', 0, 0);
    }
    assert.equal(server.count('/patch.tvl'), before, 'no patch fetched');
  });

// The host puts a new release in place (its patch.tvl, and its manifest or not) while a page of
// the old one is open: the page reads the manifest again, once, and goes on with the new one
// where the new patch matches it; else it is the host's mistake, as ever.
test('a patch and manifest replaced after the page loaded: the manifest read again once, and ' +
  'the new patch used where it matches', { timeout: 240_000 }, async () => {
  const manifestOf = (bytes) => Buffer.from(JSON.stringify({ length: bytes.length,
    sha256: createHash('sha256').update(bytes).digest('hex') }));
  const other = Buffer.from(nextFix.bytes);
  other[other.length >> 1] ^= 0x5a;
  // what, the patch then served, the manifest then served, the run's end.
  const CASES = [
    ['a new patch and its manifest', nextFix.bytes, manifestOf(nextFix.bytes), 'done'],
    ['a new manifest, and a patch of its length that is not its', other, manifestOf(nextFix.bytes), 'patch-mismatch'],
    ['a new patch and the old manifest', nextFix.bytes, null, 'patch-length'],
  ];
  const faults = [];
  for (const [what, patch, manifest, expect] of CASES) {
    try {
      await onPage({}, async (s) => {
        await emptyCache(s);
        await s.choose([image]);
        server.replace('/patch.tvl', patch);
        server.replace('/patch-manifest.json', manifest);
        const asked = server.count('/patch-manifest.json');
        const end = await s.start();
        assert.equal(server.count('/patch-manifest.json'), asked + 1, 'the manifest read again, once');
        if (expect === 'done') {
          assert.equal(end.state, 'done', end.text);
          assert.ok(end.text.includes(USING_HOSTED), end.text);
          await assertDownload(s, nextFix);
          assert.deepEqual((await kept(s)).map((k) => [new URL(k.url).search, k.size]),
            [[`?sha256=${createHash('sha256').update(nextFix.bytes).digest('hex')}`, nextFix.bytes.length]],
            'the new patch kept');
          const note = await s.page.$eval('#hosted', (p) => p.textContent);
          assert.ok(note.includes(`（${(nextFix.bytes.length / 1e6).toFixed(1)}${NB}MB）`),
            `the note gives the new patch's size: ${note}`);
        } else {
          assert.deepEqual([end.state, end.reason], ['failed', expect], end.text);
          for (const says of HOSTS_FAULT) assert.match(end.text, says);
          assert.deepEqual(await kept(s), [], 'nothing kept');
          await s.assertNothingLeft(assert);
        }
      });
    } catch (e) {
      faults.push(`${what}: ${e.message}`);
    } finally {
      server.replace('/patch.tvl', null);
      server.replace('/patch-manifest.json', null);
    }
  }
  assert.ok(faults.length === 0, `${faults.length} of ${CASES.length} cases:\n${faults.join('\n\n')}`);
});

test('a patch sent gzip-encoded for the way, whole, is taken in Chromium and Firefox',
  { timeout: 240_000 }, async () => {
    const sha256 = createHash('sha256').update(nextFix.bytes).digest('hex');
    server.replace('/patch.tvl', zlib.gzipSync(nextFix.bytes), { encoding: 'gzip' });
    server.replace('/patch-manifest.json', Buffer.from(JSON.stringify({ length: nextFix.bytes.length, sha256 })));
    try {
      await onPage({}, async (s) => {
        await emptyCache(s);
        await s.choose([image]);
        const end = await s.start();
        assert.equal(end.state, 'done', end.text);
        await assertDownload(s, nextFix);
      });
      const firefox = await launchFirefox(work);
      try {
        const s = await openFirefoxPage(firefox, server.url());
        await explained(s, async () => {
          await s.choose([image]);
          const end = await s.start();
          assert.equal(end.state, 'done', end.text);
          const d = await s.downloadResult();
          const got = await fsp.readFile(d.file);
          assert.equal(got.length, nextFix.stock.output.length, 'every byte downloaded');
          assert.equal(firstDifference(got, nextFix.stock.output), -1, 'the output is Debian\'s decoder\'s');
        });
      } finally {
        await firefox.close();
      }
    } finally {
      server.replace('/patch.tvl', null);
      server.replace('/patch-manifest.json', null);
    }
  });

test('a new manifest: the old checked copy stays until the new patch is checked, then only one is kept',
  { timeout: 180_000 }, async () => {
    const oldSha = sha();
    const newSha = createHash('sha256').update(ownFix.bytes).digest('hex');
    const manifestOf = (bytes, hash) => Buffer.from(JSON.stringify({ length: bytes.length, sha256: hash }));
    await onPage({}, async (s) => {
      await emptyCache(s);
      await s.choose([image]);
      assert.equal((await s.start()).state, 'done');
      await assertDownload(s, hostedFix);
      assert.equal((await kept(s)).length, 1, 'the first patch kept');
    });
    // A new release: the manifest names the player's fixture, but the patch is not there yet
    // (the old one is still served), and then it is.
    server.replace('/patch-manifest.json', manifestOf(ownFix.bytes, newSha));
    try {
      await onPage({}, async (s) => {
        await s.choose([image]);
        const end = await s.start();
        assert.deepEqual([end.state, end.reason], ['failed', 'patch-length'], end.text);
        const copies = await kept(s);
        assert.deepEqual(copies.map((k) => [new URL(k.url).search, k.size]),
          [[`?sha256=${oldSha}`, hostedFix.bytes.length]], 'the old checked copy stays');
        server.replace('/patch.tvl', ownFix.bytes);
        await s.choose([image]);
        assert.equal((await s.start()).state, 'done', 'the new patch once it is there');
        await assertDownload(s, ownFix);
        const now = await kept(s);
        assert.deepEqual(now.map((k) => [new URL(k.url).search, k.size]),
          [[`?sha256=${newSha}`, ownFix.bytes.length]], 'only the new copy kept');
      });
    } finally {
      server.replace('/patch-manifest.json', null);
      server.replace('/patch.tvl', null);
    }
  });

test('a checksum mismatch blames the image alone on the page\'s checked patch, the image then a ' +
  'damaged patch.tvl on the player\'s', { timeout: 180_000 }, async () => {
  // The image but for 64 KiB in the middle of what both patches copy.
  const wrong = path.join(work, 'wrong', 'game.iso');
  await fsp.mkdir(path.dirname(wrong), { recursive: true });
  await rewrittenCopy(random('hosted patch: wrong image'), image, wrong, [[HEAD >> 1, 64 << 10]]);
  for (const [files, fixture, checked] of [[[wrong], hostedFix, true], [[wrong, ownFix.patch], ownFix, false]]) {
    const stock = await decode(STOCK, wrong, fixture.patch, path.join(path.dirname(fixture.patch), 'wrong.bin'));
    assert.notEqual(stock.status, 0, verdict("Debian's decoder", stock));
    assert.match(stock.stderr, /target window checksum mismatch/, verdict("Debian's decoder", stock));
    await onPage({}, async (s) => {
      s.note(verdict("Debian's decoder", stock));
      await s.choose(files);
      const end = await s.start();
      assert.deepEqual([end.state, end.reason], ['failed', 'decode']);
      const lines = end.text.split('\n');
      assert.equal(lines.filter((l) => l.includes('打补丁失败')).length, 1, 'one headline');
      assert.ok(lines.includes(`${XDELTA_LINE}${stock.stderr.split('\n')[0].replace(/^xdelta3: /, '')}`),
        "xdelta3's words");
      assert.ok(!end.text.includes(RETRY));
      const image = lines.findIndex((l) => l.includes('所选镜像不是原版、未经修改的 Tarvelion 光盘镜像'));
      const patch = lines.findIndex((l) => l.includes('请重新下载 patch.tvl'));
      if (checked) {
        assert.ok(lines[0].startsWith('打补丁失败: 所选镜像不是原版'), 'the image, in the headline');
        assert.equal(patch, -1, 'a checked patch is not blamed');
        assert.match(end.text, /本页面附带的补丁已通过校验/);
      } else {
        assert.equal(lines[image], '1.所选镜像不是原版、未经修改的 Tarvelion 光盘镜像（或者镜像已损坏）。' +
          '请使用从自己的光盘制作的原版镜像，重新选择后再试。', 'the likelier cause first, with what to do');
        assert.ok(lines[patch].startsWith('2.补丁文件 patch.tvl 已损坏或不完整'), 'then the patch, with what to do');
        assert.doesNotMatch(end.text, /已通过校验/);
      }
      await s.assertNothingLeft(assert);
    });
  }
});

test('a patch.tvl the player chooses, or one in the chosen folder, wins over the page\'s own',
  { timeout: 180_000 }, async () => {
    const before = server.count('/patch.tvl');
    await onPage({}, async (s) => {
      const ready = await s.choose([image, ownFix.patch]);
      assert.equal(ready.state, 'ready');
      assert.ok(ready.text.includes(USING_CHOSEN), ready.text);
      const end = await s.start();
      assert.equal(end.state, 'done');
      assert.ok(end.text.includes(USING_CHOSEN), end.text);
      await assertDownload(s, ownFix);
    });
    assert.equal(server.count('/patch.tvl'), before, 'the player\'s patch needs no fetch');
    for (const [entries, using, fixture] of [
      [[['game.iso', image], ['patch.tvl', ownFix.patch]], USING_FOLDER, ownFix],
      [[['game.iso', image]], USING_HOSTED, hostedFix],
    ]) {
      await onPage({ output: 'folder' }, async (s) => {
        await s.putInFolder(entries);
        const ready = await s.chooseFolder();
        assert.equal(ready.state, 'ready');
        assert.ok(ready.text.includes(using), ready.text);
        assert.ok(ready.text.includes('将在这个文件夹中生成: game_patched.iso\n'), 'the output named');
        const end = await s.start();
        assert.equal(end.state, 'done');
        assert.ok(end.text.includes(using), end.text);
        const d = await s.downloadFromFolder('game_patched.iso');
        const got = await fsp.readFile(d.file);
        await d.download.delete();
        assert.equal(firstDifference(got, fixture.stock.output), -1, `the output is ${using}'s`);
        if (using === USING_FOLDER) {
          assert.equal(server.count('/patch.tvl'), before, 'the folder\'s patch needs no fetch');
        }
        s.assertOwnOrigin(assert);
      });
    }
  });

test('the real size: the image chosen alone, the result byte-exact by download',
  { timeout: 1_200_000 }, async (t) => {
    const dir = await largeDir(2 * TARGET_SIZE + 512 * MiB);
    let bigServer = null;
    let s = null;
    try {
      const target = path.join(dir, 'target.iso');
      await rewrittenCopy(random('hosted patch: real size'), image, target, [[100, 500],
        [1500 * MiB, 200_000], [2100 * MiB + 30000, 900], [TARGET_SIZE - 1000, 1000]]);
      const patch = path.join(dir, 'patch.tvl');
      await encode(NATIVE, [], image, target, patch);
      const expected = await hashFile(target);
      await fsp.rm(target);
      bigServer = await serveSite(hostedSite(patch, path.join(dir, 'site')));
      s = await openPage(browser.context, { url: bigServer.url() });
      await explained(s, async () => {
        const ready = await s.choose([image]);
        assert.equal(ready.state, 'ready');
        assert.ok(ready.text.includes(USING_HOSTED), ready.text);
        const began = Date.now();
        const end = await s.start(900_000);
        t.diagnostic(`fetched and decoded in ${((Date.now() - began) / 1000).toFixed(1)} s`);
        assert.equal(end.state, 'done');
        const d = await s.downloadResult();
        const got = await hashFile(d.file);
        await d.download.delete();
        assert.equal(got.size, TARGET_SIZE, 'every byte downloaded');
        assert.equal(got.sha256, expected.sha256, 'the output is the target');
        s.assertOwnOrigin(assert);
      });
    } finally {
      await s?.clearStorage().catch(() => {});
      await s?.page.close();
      await bigServer?.stop();
      await fsp.rm(dir, { recursive: true, force: true });
    }
  });

test('Firefox: the image alone gives the output; too little room for the patch is said before ' +
  'any download', { timeout: 180_000 }, async () => {
  // Firefox gives an origin a fifth of its whole storage (given in KiB): here below the patch's length.
  const small = { 'dom.quotaManager.temporaryStorage.fixedLimit': Math.floor(hostedFix.bytes.length / 1024) };
  for (const [prefs, expect] of [[{}, 'done'], [small, 'patch-no-room']]) {
    const firefox = await launchFirefox(work, prefs);
    const before = server.count('/patch.tvl');
    try {
      const s = await openFirefoxPage(firefox, server.url());
      await explained(s, async () => {
        const ready = await s.choose([image]);
        assert.equal(ready.state, 'ready');
        const end = await s.start();
        if (expect === 'done') {
          assert.equal(end.state, 'done');
          const d = await s.downloadResult();
          const got = await fsp.readFile(d.file);
          assert.equal(firstDifference(got, hostedFix.stock.output), -1, 'the output is Debian\'s decoder\'s');
        } else {
          assert.equal(end.state, 'failed');
          assert.equal(end.reason, expect);
          assert.match(end.text, new RegExp(`存储空间不足，无法保存本页面附带的补丁：需要 [\\d,]+${NB}字节`));
          assert.equal(server.count('/patch.tvl'), before, 'refused before the download');
          await s.assertNothingLeft(assert);
        }
      });
    } finally {
      await firefox.close();
    }
  }
});

// Firefox's fetch differs from Chromium's in how it tells a redirect and a body it cannot undo
// from its encoding, and ends a cut encoded body without an error.
test('Firefox: the host\'s mistakes are told as the host\'s, with no retry; a stall or a cut ends ' +
  'the download, with one', { timeout: 300_000 }, async () => {
  const rows = FAILURES.filter(([, , reason]) => ['patch-length', 'patch-not-patch', 'patch-missing',
    'patch-stalled', 'patch-redirected', 'patch-encoding', 'patch-cut-short'].includes(reason));
  const firefox = await launchFirefox(work);
  const faults = [];
  try {
    for (const [name, breakServer, reason, words, retry, also = () => {}] of rows) {
      const s = await openFirefoxPage(firefox, server.url());
      try {
        await explained(s, async () => {
          const end = await brokenRun(s, breakServer);
          assert.deepEqual([end.state, end.reason], ['failed', reason]);
          assert.match(end.text, typeof words === 'function' ? words() : words);
          also();
          assert.equal(end.start, !retry, retry ? '#start enabled for a retry' : '#start disabled');
          for (const says of HOSTS_FAULT) {
            if (retry) assert.doesNotMatch(end.text, says);
            else assert.match(end.text, says);
          }
          assert.equal(await s.page.evaluate(() => document.querySelector('#patch-meter').hidden), true,
            'the patch bar gone');
          await s.assertNothingLeft(assert);
        });
      } catch (e) {
        faults.push(`${name}: ${e.message}`);
      } finally {
        await s.page.close();
      }
    }
  } finally {
    await firefox.close();
  }
  assert.ok(faults.length === 0, `${faults.length} of ${rows.length} rows:\n${faults.join('\n\n')}`);
});
