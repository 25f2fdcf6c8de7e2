#!/usr/bin/env node
// Times the page's hosted patch in headless Chromium (a profile on disk) and samples the
// browser's memory meanwhile: see bench/hosted-patch.sh.
//
// usage: node bench/hosted-patch.mjs SITE WORK_DIR ROUNDS   (SITE holds patch.tvl and its manifest)
// Prints one JSON line per measure and round: {measure, round, seconds, memory}.
const usage = 'usage: node bench/hosted-patch.mjs SITE WORK_DIR ROUNDS   (SITE holds patch.tvl ' +
  'and its manifest; see bench/hosted-patch.sh)';
const args = process.argv.slice(2);
if (args.length === 1 && (args[0] === '-h' || args[0] === '--help')) {
  console.log(usage);
  process.exit(0);
}
const option = args.find((a) => a.startsWith('-'));
if (option || args.length < 2 || args.length > 3) {
  console.error(`hosted-patch.mjs: ${option ? `unknown option '${option}'` : 'wrong arguments'}\n${usage}`);
  process.exit(2);
}
// The browser's driver is loaded once the arguments are known good.
const { launch, sampleMemory } = await import('../tests/web/harness.mjs');
const { serveSite } = await import('../tests/web/site_server.mjs');

const [site, work, roundsText] = args;
const rounds = Number(roundsText || 3);

// The page's own code: the patch fetched, checked and kept, or the kept copy checked again.
const hostedRun = async () => {
  const h = await import('./hosted_patch.js');
  const blob = await h.hostedPatch((await h.readManifest()).manifest);
  return { size: blob.size };
};

// Each measure runs in the page and gives what it found, to be checked against the manifest.
const MEASURES = {
  'the page at rest, a second': async () => {
    await new Promise((resolve) => setTimeout(resolve, 1000));
    return {};
  },
  'fetched, checked and kept': hostedRun,
  'kept copy checked again': hostedRun,
  'streaming SHA-256 of the kept copy': async () => {
    const { Sha256 } = await import('./sha256.js');
    const cache = await caches.open('tarvelion-hosted-patch');
    const blob = await (await cache.match((await cache.keys())[0])).blob();
    const hash = new Sha256();
    const reader = blob.stream().getReader();
    for (let r = await reader.read(); !r.done; r = await reader.read()) hash.update(r.value);
    return { sha256: hash.hex() };
  },
  'WebCrypto digest of the kept copy read whole': async () => {
    const cache = await caches.open('tarvelion-hosted-patch');
    const blob = await (await cache.match((await cache.keys())[0])).blob();
    const digest = await crypto.subtle.digest('SHA-256', await blob.arrayBuffer());
    const hex = Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0'));
    return { sha256: hex.join('') };
  },
};

const server = await serveSite(site);
try {
  for (let r = 0; r < rounds; r++) {
    const browser = await launch(work);
    try {
      // Each measure in a page of its own, so that none counts what another left to collect.
      for (const [measure, body] of Object.entries(MEASURES)) {
        const page = await browser.context.newPage();
        await page.goto(server.url());
        const manifest = await page.evaluate(async () => (await fetch('patch-manifest.json')).json());
        const memory = sampleMemory(50);
        const began = process.hrtime.bigint();
        const found = await page.evaluate(body);
        const seconds = Number(process.hrtime.bigint() - began) / 1e9;
        const peak = memory.stop();
        await page.close();
        if ((found.size ?? manifest.length) !== manifest.length ||
            (found.sha256 ?? manifest.sha256) !== manifest.sha256) {
          throw new Error(`${measure}: found ${JSON.stringify(found)}, ` +
            `the manifest says ${JSON.stringify(manifest)}`);
        }
        console.log(JSON.stringify({ measure, round: r, seconds, memory: peak }));
      }
    } finally {
      await browser.close();
    }
  }
} finally {
  await server.stop();
}
