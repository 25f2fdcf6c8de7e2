// The header pass (web/patch_headers.js) in node, on the damaged patches of
// tests/patch_variants.py (bytes changed, cut short, bits flipped in compressed sections) of
// patches the native build's encoder makes, against Debian's xdelta3's verdict on each. The
// header pass may let through what only the decoder can refuse, but it must never refuse a patch
// xdelta3 decodes, and where it lets one through that xdelta3 decodes, the target length it gives
// is the length xdelta3 writes; what its headers alone show to be no patch (the file header
// without a window) it refuses, as xdelta3 does. A failure prints the whole table of verdicts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { MiB, NATIVE, STOCK, decode, encode, needPrograms, random, randomEdit, run } from './harness.mjs';
import { readPatchHeaders } from '../../web/patch_headers.js';

const VARIANTS = fileURLToPath(new URL('../patch_variants.py', import.meta.url));
const PYTHON = fs.existsSync('/usr/bin/python3') ? '/usr/bin/python3' : 'python3';

// (name, encoder flags, bits flipped in compressed sections too, bytes changed, cuts, the
// target's length, the length of its largest window where the test holds it to one). Mostly small
// windows, so that many window headers stand where a changed byte or a cut can reach them.
const TARGET = 3 * MiB / 2;
const PATCHES = [
  ['lzma, 16 KiB windows', ['-W', '16384'], false, 60, 12, TARGET],
  ['none, 16 KiB windows', ['-S', 'none', '-W', '16384'], false, 60, 12, TARGET],
  // No checksums: a changed data byte is decoded, to other bytes of the same length.
  ['none, no checksums, 16 KiB windows', ['-S', 'none', '-n', '-W', '16384'], false, 60, 12,
    TARGET],
  ['djw', ['-S', 'djw'], true, 7, 4, TARGET],
  ['fgk', ['-S', 'fgk'], true, 7, 4, TARGET],
  // The largest window xdelta3 makes or takes, whole, and a shorter one after it.
  ['none, 16 MiB windows', ['-S', 'none', '-W', String(16 * MiB)], false, 7, 4, 17 * MiB, 16 * MiB],
];

let work;
let source;
before(async () => {
  needPrograms();
  work = await fsp.mkdtemp(path.join(os.tmpdir(), 'tarvelion-patch-headers-'));
  source = path.join(work, 'source.bin');
  fs.writeFileSync(source, random('patch headers source').bytes(2 * MiB));
});
after(async () => {
  if (work) await fsp.rm(work, { recursive: true, force: true });
});

// [what, file] of each damaged version of `good`, made in `dir`; the good patch first, its
// windows twice over (which xdelta3 decodes to twice the target, unless a secondary
// compressor's state runs on from window to window), and its file header alone (HEADER_ALONE).
const HEADER_ALONE = 'its file header alone, no window';
async function versions(good, dir, changes, cuts, sections) {
  const repeated = async (times, name) => {
    const file = path.join(path.dirname(good), name);
    const r = await run(PYTHON, [VARIANTS, 'repeated', good, file, String(times)]);
    assert.equal(r.status, 0, `patch_variants.py repeated ${times}: ${r.stderr}`);
    return file;
  };
  const twice = await repeated(2, 'twice.tvl');
  const alone = await repeated(0, 'header.tvl');
  const args = [VARIANTS, 'damaged', good, dir, '--changes', `${changes}`, '--cuts', `${cuts}`];
  if (sections) args.push('--sections');
  const r = await run(PYTHON, args);
  assert.equal(r.status, 0, `patch_variants.py ${args.slice(1).join(' ')}: ${r.stderr}`);
  const listing = fs.readFileSync(path.join(dir, 'listing.txt'), 'utf8').trimEnd().split('\n');
  const damaged = listing.map((line) => {
    const [file, what] = line.split('\t');
    return [what, path.join(dir, file)];
  });
  return [['the good patch', good], ['its windows twice over', twice], [HEADER_ALONE, alone],
    ...damaged];
}

for (const [name, flags, sections, changes, cuts, size, largest] of PATCHES) {
  test(`the header pass never refuses what xdelta3 decodes, gives its length, and refuses a ` +
    `header alone (${name})`, { timeout: 300_000 }, async (t) => {
      const dir = await fsp.mkdtemp(path.join(work, 'p-'));
      const target = path.join(dir, 'target.bin');
      const rng = random(`patch headers ${name}`);
      fs.writeFileSync(target, randomEdit(rng, fs.readFileSync(source), size));
      const good = path.join(dir, 'good.tvl');
      await encode(NATIVE, flags, source, target, good);
      const rows = [];
      const faults = [];
      let windows = null; // the good patch's windows' lengths, as the header pass gives them
      for (const [what, file] of await versions(good, path.join(dir, 'made'), changes, cuts,
        sections)) {
        const stock = await decode(STOCK, source, file, path.join(path.dirname(file), 'out.bin'));
        assert.doesNotMatch(stock.stderr, /file open failed/, `${what}: xdelta3 was not given it`);
        const ours = await readPatchHeaders(new Blob([fs.readFileSync(file)]));
        const decodes = stock.status === 0;
        const row = `${what}: xdelta3 ${decodes ? `decodes ${stock.output.length} bytes` :
          `refuses ("${stock.stderr.split('\n')[0]}")`}; the header pass ${ours.ok ?
          `lets it through (${ours.targetLength} bytes)` : `refuses ("${ours.message}")`}`;
        rows.push(row);
        if (decodes && !ours.ok) faults.push(`refused what xdelta3 decodes: ${row}`);
        if (decodes && ours.ok && ours.targetLength !== stock.output.length) {
          faults.push(`another length than xdelta3's: ${row}`);
        }
        if (what === HEADER_ALONE && (decodes || ours.ok)) faults.push(`both must refuse: ${row}`);
        if (file === good && ours.ok) windows = ours.segments.filter((_, i) => i % 3 === 2);
      }
      const count = (re) => rows.filter((r) => re.test(r)).length;
      t.diagnostic(`${rows.length} patches: xdelta3 decodes ${count(/xdelta3 decodes/)}; the ` +
        `header pass refuses ${count(/header pass refuses/)}`);
      assert.deepEqual(faults, [], `${faults.join('\n')}\nall verdicts:\n${rows.join('\n')}`);
      assert.match(rows[0], /xdelta3 decodes .* the header pass lets it through/);
      if (largest) {
        assert.equal(Math.max(...windows), largest, `the largest window: ${windows.join(', ')}`);
      }
    });
}
