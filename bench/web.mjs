#!/usr/bin/env node
// Times the web edition's decode of the benchmark's work item in a headless browser (a profile on
// disk) against the floor page (bench/floor/: the image copied into the private file system, as
// fast as the browser itself does it), and samples the browser's memory meanwhile.
//
// usage: node bench/web.mjs BROWSER ITEM_DIR WORK_DIR ROUNDS
//   BROWSER   chromium (Debian's, through playwright-core) or firefox (Debian's Firefox ESR,
//             through puppeteer-core)
//   TARVELION_WEB_URL  the served site; its floor page at floor/ beside it
//   TARVELION_BENCH_TIMINGS=1  the page's runs timed by their workers too (web/timings.js),
//             their figures in each run's line under `timings`
// Each round runs, one after the other in the same browser: the page's private file system way
// (the chosen files, the result in the private file system), the floor page's copy, and in
// Chromium the page's folder way (a folder picker handing over a folder of the private file
// system, filled with the image and the patch first). Prints one JSON line per run, then a
// JSON summary line and a line for people, both starting with their browser's name.
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';


const usage = 'usage: node bench/web.mjs BROWSER ITEM_DIR WORK_DIR ROUNDS   ' +
  '(BROWSER: chromium or firefox; TARVELION_WEB_URL: the served site, its floor page at floor/)';
const args = process.argv.slice(2);
if (args[0] === '-h' || args[0] === '--help') {
  console.log(usage);
  process.exit(0);
}
const option = args.find((a) => a.startsWith('-'));
if (option || args.length !== 4 || !['chromium', 'firefox'].includes(args[0])) {
  console.error(`web.mjs: ${option ? `unknown option '${option}'` : 'wrong arguments'}\n${usage}`);
  process.exit(2);
}
// The browsers' drivers are loaded once the arguments are known good.
const {
  MiB, TARGET_SIZE, browserMemory, hashFile, launch, openPage, sampleMemory, siteUrl,
} = await import('../tests/web/harness.mjs');
const { launchFirefox, openFirefoxPage } = await import('../tests/web/firefox.mjs');
const [browserName, item, work, roundsText] = args;
const rounds = Number(roundsText);
const image = path.join(item, 'source.iso');
const patch = path.join(item, 'patch.tvl');
const imageSize = fs.statSync(image).size;
const want = fs.readFileSync(path.join(item, 'target.sha256'), 'utf8').trim();
const site = siteUrl();
const floorUrl = new URL('floor/', site).href;

// What differs between the two browsers: how each is started, opens a page, and hands back
// the result the page offers for download.
const browsers = {
  chromium: {
    launch: () => launch(work),
    open: (b, url, output = 'opfs') =>
      openPage(b.context, { output, url, init: url === site ? init : null }),
    async download(s) {
      const d = await s.downloadResult(900_000);
      return { file: d.file, remove: () => d.download.delete() };
    },
    async kept(s) {
      return (await s.storage()).work.filter((e) => e.name.endsWith('.data')).map((e) => e.size);
    },
    ways: ['private', 'floor', 'folder'],
  },
  firefox: {
    launch: () => launchFirefox(work),
    // The floor page starts a worker of its own, not the page's.
    open: (b, url) => (url === site ? openFirefoxPage(b, url, init)
      : openFirefoxPage(b, url, null, ['floor_worker.js'])),
    async download(s) {
      const d = await s.downloadResult(900_000);
      return { file: d.file, remove: () => fsp.rm(d.file, { force: true }) };
    },
    async kept(s) {
      return (await s.storage()).filter((e) => e.path.endsWith('.data')).map((e) => e.size);
    },
    ways: ['private', 'floor'],
  },
};
const driver = browsers[browserName];
const timings = process.env.TARVELION_BENCH_TIMINGS === '1';
const init = timings ? 'window.tarvelionBench = true;' : null;
const NAMES = { private: 'page, private file system', floor: 'floor page', folder: 'page, folder' };

const round2 = (x) => Math.round(x * 100) / 100;
const inMiB = (n) => Math.round(n / MiB);

async function failure(s, what) {
  return new Error(`${browserName}, ${what}\n${await s.report()}`);
}

// Times the click on #start until #status says done or failed; the browser's memory is sampled
// meanwhile and its peak given, with its growth over the memory just before the click.
async function timed(s) {
  const before = browserMemory();
  const memory = sampleMemory();
  const began = process.hrtime.bigint();
  const end = await s.start(900_000);
  const seconds = Number(process.hrtime.bigint() - began) / 1e9;
  const peak = memory.stop();
  return {
    end,
    seconds,
    memory: {
      pss: inMiB(peak.pss), anon: inMiB(peak.anon),
      pss_growth: inMiB(peak.pss - before.pss), anon_growth: inMiB(peak.anon - before.anon),
      processes: peak.processes, samples: peak.samples,
    },
  };
}

async function checkHash(s, file, remove, way) {
  try {
    const got = await hashFile(file);
    if (got.size !== TARGET_SIZE || got.sha256 !== want) {
      throw await failure(s, `${way}: wrong result, ${got.size} bytes (${TARGET_SIZE} wanted), ` +
        `sha256 ${got.sha256} (${want} wanted)`);
    }
  } finally {
    await remove();
  }
}

async function pagePrivate(b, r) {
  const s = await driver.open(b, site);
  await s.clearStorage();
  const ready = await s.choose([image, patch]);
  if (ready.state !== 'ready') throw await failure(s, 'the page did not take the files');
  const t = await timed(s);
  if (t.end.state !== 'done') throw await failure(s, 'the page failed on its private file system way');
  const kept = await driver.kept(s);
  if (kept.length !== 1 || kept[0] !== TARGET_SIZE) {
    throw await failure(s, `the private file system holds ${JSON.stringify(kept)} bytes of results, not ${TARGET_SIZE}`);
  }
  const run = { bytes: kept[0], ...t };
  if (timings) run.timings = await s.page.evaluate(() => window.tarvelionBenchTimings ?? null);
  if (r === 0) {
    const d = await driver.download(s);
    await checkHash(s, d.file, d.remove, 'private file system and download');
    run.sha256 = 'ok';
  }
  await s.clearStorage();
  await s.page.close();
  return run;
}

async function floor(b) {
  const s = await driver.open(b, floorUrl);
  await s.clearStorage();
  const ready = await s.choose([image, patch]);
  if (ready.state !== 'ready') throw await failure(s, 'the floor page did not take the image');
  const t = await timed(s);
  const data = await s.page.evaluate(() => ({ ...document.querySelector('#status').dataset }));
  if (t.end.state !== 'done') throw await failure(s, `the floor page failed: ${JSON.stringify(data)}`);
  if (Number(data.bytes) !== imageSize || Number(data.size) !== imageSize) {
    throw await failure(s, `the floor's copy holds ${data.size} bytes (${data.bytes} written), ` +
      `the image ${imageSize}`);
  }
  await s.clearStorage();
  await s.page.close();
  return { bytes: imageSize, worker_seconds: round2(Number(data.seconds)), ...t };
}

async function pageFolder(b, r) {
  const s = await driver.open(b, site, 'folder');
  await s.clearStorage();
  await s.putInFolder([['game.iso', image], ['patch.tvl', patch]]);
  const inFolder = (await s.storage()).folder.find((e) => e.name === 'game.iso')?.size;
  if (inFolder !== imageSize) throw await failure(s, `the folder's image holds ${inFolder} bytes, not ${imageSize}`);
  const ready = await s.chooseFolder();
  if (ready.state !== 'ready') throw await failure(s, 'the page did not take the folder');
  const t = await timed(s);
  if (t.end.state !== 'done') throw await failure(s, 'the page failed on its folder way');
  const size = (await s.storage()).folder.find((e) => e.name === 'game_patched.iso')?.size;
  if (size !== TARGET_SIZE) throw await failure(s, `the folder's result holds ${size} bytes, not ${TARGET_SIZE}`);
  const run = { bytes: size, ...t };
  if (r === 0) {
    const d = await s.downloadFromFolder('game_patched.iso', 900_000);
    await checkHash(s, d.file, () => d.download.delete(), 'folder');
    run.sha256 = 'ok';
  }
  await s.clearStorage();
  await s.page.close();
  return run;
}

const runners = { private: pagePrivate, floor, folder: pageFolder };
const seconds = Object.fromEntries(driver.ways.map((w) => [w, []]));
const growth = Object.fromEntries(driver.ways.map((w) => [w, []]));

const b = await driver.launch();
try {
  for (let r = 0; r < rounds; r++) {
    for (const way of driver.ways) {
      const { end, ...run } = await runners[way](b, r);
      seconds[way].push(run.seconds);
      growth[way].push(run.memory.pss_growth);
      console.log(JSON.stringify({ browser: browserName, run: NAMES[way], round: r, ...run,
        seconds: round2(run.seconds) }));
    }
  }
} finally {
  await b.close();
}

const best = Object.fromEntries(driver.ways.map((w) => [w, round2(Math.min(...seconds[w]))]));
const ratio = round2(best.private / best.floor);
const perRound = seconds.private.map((x, i) => round2(x / seconds.floor[i]));
const summary = {
  browser: browserName, summary: true, rounds, best, ratio_private_to_floor: ratio,
  ratio_per_round: perRound, pss_growth_peak: Object.fromEntries(driver.ways.map((w) => [w, Math.max(...growth[w])])),
};
if (best.folder !== undefined) summary.ratio_folder_to_floor = round2(best.folder / best.floor);
console.log(JSON.stringify(summary));
const worst = Math.max(...growth.private, ...(growth.folder || []));
console.log(`${browserName}: best of ${rounds}: page ${best.private} s on its private file system` +
  (best.folder !== undefined ? `, ${best.folder} s on its folder way` : '') +
  `, floor ${best.floor} s; page / floor ${ratio} (rounds: ${perRound.join(', ')})` +
  `; the page's memory growth at most ${worst} MiB (Pss)` +
  (worst <= 512 ? ', within 512 MiB' : ', OVER 512 MiB'));
