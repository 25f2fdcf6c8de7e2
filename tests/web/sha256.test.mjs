// The page's streaming SHA-256 (web/sha256.js), which checks the hosted patch, against node's
// own: random bytes of the lengths around the padding's edges and a few larger ones, each given
// whole and in random pieces (some of them empty).
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { test } from 'node:test';

import { random } from './harness.mjs';
import { Sha256 } from '../../web/sha256.js';

const LENGTHS = [0, 1, 3, 55, 56, 57, 63, 64, 65, 111, 119, 120, 127, 128, 129, 1000, 65_543,
  1_048_576 + 17, 5_000_001];

test('the streaming SHA-256 is SHA-256, however the bytes come', () => {
  const rng = random('sha256');
  for (const length of LENGTHS) {
    const data = rng.bytes(length);
    const want = createHash('sha256').update(data).digest('hex');
    for (const pieces of ['whole', 'small pieces', 'large pieces']) {
      const hash = new Sha256();
      if (pieces === 'whole') {
        hash.update(data);
      } else {
        const most = pieces === 'small pieces' ? 130 : 300_000;
        for (let at = 0; at < length;) {
          const take = Math.min(length - at, rng.below(most));
          hash.update(data.subarray(at, at + take));
          at += take;
        }
      }
      assert.equal(hash.hex(), want, `${length} bytes, ${pieces}`);
    }
  }
});

// A hosted patch of 512 MiB or more: past 2^32 bits, the length's high word is in the padding.
// The bytes are made and hashed a piece at a time, never held whole.
test('the streaming SHA-256 past 2^32 bits of input', () => {
  const rng = random('sha256 past 2^32 bits');
  const length = 2 ** 29 + 4097;
  const ours = new Sha256();
  const node = createHash('sha256');
  for (let at = 0; at < length;) {
    const piece = rng.bytes(Math.min(length - at, 1 + rng.below(8 << 20)));
    ours.update(piece);
    node.update(piece);
    at += piece.length;
  }
  assert.equal(ours.hex(), node.digest('hex'));
});
