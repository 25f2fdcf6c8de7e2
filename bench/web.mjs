// Times the web edition's decode of the benchmark's work item in headless Chromium (a profile on
// disk), on both of the page's ways out, and samples the browser's memory meanwhile.
//
// usage: node bench/web.mjs ITEM_DIR WORK_DIR ROUNDS   (TARVELION_WEB_URL: the served site)
// Prints one JSON line per run: {output, seconds, memory, sha256 (first run of each way out)}.
import fs from 'node:fs';
import path from 'node:path';

import { hashFile, launch, openPage, sampleMemory } from '../tests/web/harness.mjs';

const [item, work, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText || 3);
const image = path.join(item, 'source.iso');
const patch = path.join(item, 'patch.tvl');
const want = fs.readFileSync(path.join(item, 'target.sha256'), 'utf8').trim();

const browser = await launch(work);
try {
  for (let r = 0; r < rounds; r++) {
    // A different way out first in each round.
    const order = r % 2 ? ['picker', 'opfs'] : ['opfs', 'picker'];
    for (const output of order) {
      const s = await openPage(browser.context, { output });
      await s.clearStorage();
      await s.choose([image, patch]);
      const memory = sampleMemory();
      const began = process.hrtime.bigint();
      const end = await s.start(900_000);
      const seconds = Number(process.hrtime.bigint() - began) / 1e9;
      const peak = memory.stop();
      if (end.state !== 'done') {
        throw new Error(`the page failed: ${JSON.stringify(end)}\n${await s.report()}`);
      }
      const run = { output, round: r, seconds, memory: peak };
      if (r < 2) {
        const d = output === 'opfs' ? await s.downloadResult() : await s.downloadPicked();
        const got = await hashFile(d.file);
        await d.download.delete();
        if (got.sha256 !== want) throw new Error(`${output}: wrong output, sha256 ${got.sha256} (${got.size} bytes)`);
        run.sha256 = 'ok';
      }
      console.log(JSON.stringify(run));
      await s.clearStorage();
      await s.page.close();
    }
  }
} finally {
  await browser.close();
}
