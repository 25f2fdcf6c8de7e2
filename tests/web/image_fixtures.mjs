// The images and patches the browser tests run on: a sparse image of the real size holding
// random pieces, a target edited from it (a small one from its head, or one of the real size
// rewritten in places), and the native encoder's patch between them; a decoder's output of
// such a patch, checked. Every byte comes from the test's own random stream, drawn in the order
// the arguments give.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  NATIVE, STOCK, TARGET_SIZE, copySparse, decode, encode, firstDifference, run, verdict,
  writeSparse,
} from './harness.mjs';

const VARIANTS = fileURLToPath(new URL('../patch_variants.py', import.meta.url));

// A sparse image of `size` bytes at `file`, with random bytes where `pieces` ([offset, length]
// each, drawn in turn) say and holes elsewhere. Gives the pieces' bytes.
export function randomImage(rng, file, pieces, size = TARGET_SIZE) {
  const bytes = pieces.map(([at, length]) => [at, rng.bytes(length)]);
  writeSparse(file, size, bytes);
  return bytes.map(([, data]) => data);
}

// `source` with random bytes over it where `pieces` ([offset, length] each) say.
export function overwritten(rng, source, pieces) {
  const out = Buffer.from(source);
  for (const [at, length] of pieces) rng.bytes(length).copy(out, at);
  return out;
}

// `source` with `count` random pieces of up to 64 KiB over it, each at a random place.
export function scattered(rng, source, count) {
  const out = Buffer.from(source);
  for (let i = 0; i < count; i++) {
    const piece = rng.bytes(rng.range(1, 64 << 10));
    piece.copy(out, rng.below(source.length - piece.length));
  }
  return out;
}

// The target `bytes` written to `dir`/target.bin and the native encoder's patch of it from
// `image` with `flags`, `dir`/patch.tvl: { target, patch }.
export async function smallPatch(dir, image, bytes, flags = []) {
  const target = path.join(dir, 'target.bin');
  fs.writeFileSync(target, bytes);
  const patch = path.join(dir, 'patch.tvl');
  await encode(NATIVE, flags, image, target, patch);
  return { target, patch };
}

// A patch, `dir`/patch.tvl, whose target is `head`, `image`'s first bytes, again and again,
// `copies` times: a long run from a patch of a few hundred bytes (one window's encoding, its
// header written again for each copy by tests/patch_variants.py).
export async function repeatedPatch(dir, image, head, copies) {
  fs.mkdirSync(dir, { recursive: true });
  const headFile = path.join(dir, 'head.bin');
  fs.writeFileSync(headFile, head);
  const once = path.join(dir, 'once.tvl');
  await encode(NATIVE, ['-W', String(head.length)], image, headFile, once);
  const patch = path.join(dir, 'patch.tvl');
  const r = await run('python3', [VARIANTS, 'repeated', once, patch, String(copies)]);
  assert.equal(r.status, 0, `patch_variants.py repeated: ${r.stderr}`);
  return patch;
}

// `image` copied (sparse) to `target`, then random bytes written over it where `rewrites`
// ([offset, length] each) say.
export async function rewrittenCopy(rng, image, target, rewrites) {
  await copySparse(image, target);
  const fd = fs.openSync(target, 'r+');
  try {
    for (const [at, length] of rewrites) fs.writeSync(fd, rng.bytes(length), 0, length, at);
  } finally {
    fs.closeSync(fd);
  }
}

// The real size in `dir`: game.iso, random blocks of `block` bytes at `offsets` and holes
// elsewhere; target.iso, a copy of it with `rewrites`; and patch.tvl, the native encoder's patch
// between them (its default settings). The caller takes what it needs of the target, then
// removes it. { image, target, patch }.
export async function realSizePatch(rng, dir, { offsets, block, rewrites }) {
  const image = path.join(dir, 'game.iso');
  randomImage(rng, image, offsets.map((at) => [at, block]));
  const target = path.join(dir, 'target.iso');
  await rewrittenCopy(rng, image, target, rewrites);
  const patch = path.join(dir, 'patch.tvl');
  await encode(NATIVE, [], image, target, patch);
  return { image, target, patch };
}

// `decoder`'s output of `patch` applied to `image`, written at `out` (the decoder's verdict
// when it fails); where `expected` is given, the output must be those bytes, every one.
// Gives decode()'s result.
export async function decoded(decoder, image, patch, out, expected = null) {
  const name = decoder === STOCK ? "Debian's decoder" : 'native decoder';
  const r = await decode(decoder, image, patch, out);
  assert.equal(r.status, 0, verdict(name, r));
  if (expected) {
    assert.equal(firstDifference(r.output, expected), -1, `${name}: ${r.output.length} bytes ` +
      `written, ${expected.length} expected, the first difference at byte ` +
      `${firstDifference(r.output, expected)}`);
  }
  return r;
}
