#!/usr/bin/env node
// The page on a phone-class processor (bench/phone.sh holds the browser to it): the private
// file system way on the benchmark's work item in headless Chromium (a profile on disk), with
// the item's patch and with the same item's patch made without secondary compression. For each
// run: the page's load until it shows its first words, the files' choice until it is ready
// (the patch's headers read), the run from the click on #start until done, the browser's memory
// meanwhile (its growth: the peak less the moment before the click, Pss summed over its
// processes), and where each worker's time went (web/timings.js, asked for by setting
// window.tarvelionBench before the page's scripts run). The first run of each patch is checked
// by the SHA-256 of its download. Each round ends with the floor page (bench/floor/, at floor/
// beside the site): the image copied into the private file system, as fast as the browser so
// held reads and writes it, with no decode.
//
// usage: node bench/phone.mjs ITEM_DIR WORK_DIR ROUNDS
//   TARVELION_WEB_URL   the served site, its floor page at floor/; TARVELION_CHROMIUM the
//                       browser, as held by phone.sh
// Prints a JSON line per run, then a line for people per patch.
import fs from 'node:fs';
import path from 'node:path';

const usage = 'usage: node bench/phone.mjs ITEM_DIR WORK_DIR ROUNDS   ' +
  '(TARVELION_WEB_URL: the served site; TARVELION_CHROMIUM: the browser to start)';
const args = process.argv.slice(2);
if (args[0] === '-h' || args[0] === '--help') {
  console.log(usage);
  process.exit(0);
}
const option = args.find((a) => a.startsWith('-'));
if (option || args.length !== 3 || !(Number(args[2]) >= 1)) {
  console.error(`phone.mjs: ${option ? `unknown option '${option}'` : 'wrong arguments'}\n${usage}`);
  process.exit(2);
}
// The browser's driver is loaded once the arguments are known good.
const {
  MiB, Session, TARGET_SIZE, browserMemory, hashFile, launch, sampleMemory, siteUrl,
} = await import('../tests/web/harness.mjs');
const [item, work, roundsText] = args;
const rounds = Number(roundsText);
const image = path.join(item, 'source.iso');
// The page takes a patch by its name, patch.tvl: the plain one is linked under that name in a
// folder of its own.
const plain = path.join(work, 'plain', 'patch.tvl');
fs.mkdirSync(path.dirname(plain), { recursive: true });
fs.rmSync(plain, { force: true });
fs.linkSync(path.join(item, 'patch-plain.tvl'), plain);
const PATCHES = [
  ['LZMA (the default)', path.join(item, 'patch.tvl')],
  ['none (-S none)', plain],
];
const want = fs.readFileSync(path.join(item, 'target.sha256'), 'utf8').trim();
const site = siteUrl();

const round2 = (x) => Math.round(x * 100) / 100;
const inMiB = (n) => Math.round(n / MiB);
const since = (began) => Number(process.hrtime.bigint() - began) / 1e9;

async function failure(s, what) {
  return new Error(`${what}\n${await s.report()}`);
}

async function oneRun(b, patch, check) {
  let began = process.hrtime.bigint();
  const page = await b.context.newPage();
  await page.addInitScript('window.tarvelionBench = true;');
  const s = new Session(page, 'opfs', new URL(site).origin);
  await page.goto(site);
  await s.waitState(['idle', 'done'], 300_000);
  const load = since(began);
  await s.clearStorage();
  began = process.hrtime.bigint();
  const ready = await s.choose([image, patch]);
  const choose = since(began);
  if (ready.state !== 'ready') throw await failure(s, 'the page did not take the files');
  const before = browserMemory();
  const memory = sampleMemory();
  began = process.hrtime.bigint();
  // Where the run stands, every 20 s, for whoever watches.
  const watch = setInterval(async () => {
    const st = await s.status().catch(() => null);
    if (st) console.error(`  ${since(began).toFixed(0)} s: ${st.progress.value} of ${st.progress.max} bytes`);
  }, 20_000);
  let end;
  try {
    end = await s.start(1_800_000);
  } finally {
    clearInterval(watch);
  }
  const seconds = since(began);
  const peak = memory.stop();
  if (end.state !== 'done') throw await failure(s, 'the run did not end done');
  const timings = await s.page.evaluate(() => window.tarvelionBenchTimings ?? null);
  const kept = (await s.storage()).work.filter((e) => e.name.endsWith('.data')).map((e) => e.size);
  if (kept.length !== 1 || kept[0] !== TARGET_SIZE) {
    throw await failure(s, `the private file system holds ${JSON.stringify(kept)} bytes of results`);
  }
  const run = {
    load_seconds: round2(load), choose_seconds: round2(choose), seconds: round2(seconds),
    memory: { pss_growth: inMiB(peak.pss - before.pss), anon_growth: inMiB(peak.anon - before.anon),
      pss: inMiB(peak.pss), processes: peak.processes, samples: peak.samples },
    timings,
  };
  if (check) {
    const d = await s.downloadResult(1_800_000);
    try {
      const got = await hashFile(d.file);
      if (got.size !== TARGET_SIZE || got.sha256 !== want) {
        throw await failure(s, `wrong result: ${got.size} bytes, sha256 ${got.sha256} (${want} wanted)`);
      }
    } finally {
      await d.download.delete();
    }
    run.sha256 = 'ok';
  }
  await s.clearStorage();
  await s.page.close();
  return run;
}

async function floor(b) {
  const page = await b.context.newPage();
  const s = new Session(page, 'opfs', new URL(site).origin);
  await page.goto(new URL('floor/', site).href);
  await s.waitState(['idle'], 300_000);
  await s.clearStorage();
  const ready = await s.choose([image]);
  if (ready.state !== 'ready') throw await failure(s, 'the floor page did not take the image');
  const began = process.hrtime.bigint();
  const end = await s.start(1_800_000);
  const seconds = since(began);
  const data = await page.evaluate(() => ({ ...document.querySelector('#status').dataset }));
  if (end.state !== 'done' || Number(data.size) !== fs.statSync(image).size) {
    throw await failure(s, `the floor page's copy failed: ${JSON.stringify(data)}`);
  }
  await s.clearStorage();
  await page.close();
  return { seconds: round2(seconds), worker_seconds: round2(Number(data.seconds)) };
}

const b = await launch(work);
const floors = [];
const lines = [];
try {
  for (let r = 0; r < rounds; r++) {
    for (const [name, patch] of PATCHES) {
      const run = await oneRun(b, patch, r === 0);
      console.log(JSON.stringify({ secondary: name, patch_bytes: fs.statSync(patch).size, round: r, ...run }));
      if (r === 0) lines.push({ name, bytes: fs.statSync(patch).size, runs: [] });
      lines.find((l) => l.name === name).runs.push(run);
    }
    const f = await floor(b);
    floors.push(f.seconds);
    console.log(JSON.stringify({ run: 'floor page', round: r, ...f }));
  }
} finally {
  await b.close();
}
for (const { name, bytes, runs } of lines) {
  const best = Math.min(...runs.map((x) => x.seconds));
  const growth = Math.max(...runs.map((x) => x.memory.pss_growth));
  console.log(`secondary compression ${name}, patch ${(bytes / 1e6).toFixed(1)} MB: runs ` +
    `${runs.map((x) => x.seconds).join(', ')} s (best ${best} s, ${best < 150 ? 'under' : 'OVER'} 150 s), ` +
    `load ${runs.map((x) => x.load_seconds).join(', ')} s, choice ${runs.map((x) => x.choose_seconds).join(', ')} s, ` +
    `memory growth at most ${growth} MiB (Pss)${growth <= 512 ? '' : ', OVER 512 MiB'}`);
}
console.log(`floor page (the image copied, no decode): ${floors.join(', ')} s`);
