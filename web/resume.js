// What lets a run on the private way carry on after an interruption (a reload, a killed tab, a
// restarted browser) instead of starting over: the record kept beside an unfinished copy, and
// the check of the windows it keeps. Used in the run worker (private_output.js, kept_results.js)
// and by the page (page.js: whether to offer to carry a copy on).
//
// A patch's windows are independent of each other: each copies from the image and from its own
// target only (xdelta3 writes no window that copies from earlier output, and its decoder refuses
// one), and each carries an Adler-32 of its target. So a copy whose first k windows are whole
// goes on at window k: the decoder is given the patch's file header, then the patch from window
// k's header on, and writes from the end of window k - 1. The secondary compressor's state runs
// on from one window to the next, so the sections stream still reads the patch from its start
// (section_worker.js), and hands over the sections from window k on.
//
// The record (JSON): { name, length, image: { name, size, lastModified }, patch: { size, hash,
// hosted }, windows, at, hashes }: the name to save the result under and its length, what it is
// made from (the image as the browser describes the file; the patch's size, the SHA-256 of its
// headers from patch_headers.js and, for the page's own patch, its manifest's SHA-256), and how
// much of it is whole: the number of windows written, hashed and flushed, the byte where they
// end, and each of those windows' SHA-256 as it was written (window_hashes.js). The patch's
// Adler-32 of a window misses a change that keeps its sums (a byte one up, another 65,521 bytes
// on one down); the SHA-256 taken as the window was written misses none.
//
// This module is the record's one owner: it makes it (recordText), parses it (parseRecord:
// every field, its type and its range; anything else is no record, and its copy unusable) and
// compares it with the files chosen (sameSource), for the run worker and the page alike.
// kept_results.js reads and writes the record's file, private_output.js keeps it up to date.
import { Cancelled } from './worker_messages.js';

// A record is written once a window more is whole and this long has passed since the last one,
// or this many bytes more have been written: a run loses at most a few seconds of its work, or
// a few windows, and flushes the file seldom.
export const RECORD_EVERY_MS = 2000;
export const RECORD_EVERY_BYTES = 64 * 1024 * 1024;

// What a run is made from, as the record keeps it.
export function sourceOf(image, patch, headers, hosted) {
  return {
    image: { name: image.name, size: image.size, lastModified: image.lastModified },
    patch: { size: patch.size, hash: headers.hash, hosted: hosted ?? null },
  };
}

// The record's text for the copy of `base` ({ name, length, image, patch }: sourceOf() and the
// output's name and length) whose first `windows` windows, ending at byte `at`, are whole, with
// their SHA-256s `hashes` (one a window, at least `windows` of them).
export function recordText(base, windows, at, hashes) {
  const { name, length, image, patch } = base;
  return JSON.stringify({ name, length, image, patch, windows, at, hashes: hashes.slice(0, windows) });
}

const isCount = (n) => Number.isSafeInteger(n) && n >= 0;
const isHash = (h) => typeof h === 'string' && /^[0-9a-f]{64}$/.test(h);

// The record in `text`, of a copy whose file has `size` bytes; null where it is not one this
// module makes, or says more is whole than the file holds.
export function parseRecord(text, size) {
  let r;
  try {
    r = JSON.parse(text);
  } catch {
    return null;
  }
  if (!r || typeof r !== 'object') return null;
  const { name, length, image, patch, windows, at, hashes } = r;
  if (typeof name !== 'string' || name === '' || !isCount(length) || length === 0) return null;
  if (!image || typeof image !== 'object' || typeof image.name !== 'string' || !isCount(image.size) ||
      !Number.isFinite(image.lastModified)) {
    return null;
  }
  if (!patch || typeof patch !== 'object' || !isCount(patch.size) || patch.size === 0 || !isHash(patch.hash) ||
      !(patch.hosted === null || isHash(patch.hosted))) {
    return null;
  }
  if (!isCount(windows) || !isCount(at) || at > length || at > size || (windows === 0) !== (at === 0)) return null;
  if (!Array.isArray(hashes) || hashes.length !== windows || !hashes.every(isHash)) return null;
  return {
    name, length, windows, at, hashes: [...hashes],
    image: { name: image.name, size: image.size, lastModified: image.lastModified },
    patch: { size: patch.size, hash: patch.hash, hosted: patch.hosted },
  };
}

// Whether the unfinished copy of `record` (parseRecord) was made from `source` (sourceOf) into
// `length` bytes, and is whole up to a window's end of the patch whose windows end at `ends`
// (windowEnds), within its windows. Only the page, given the page's own patch by its manifest
// and before it has the patch, leaves the headers' hash (source.patch.hash), `length` and
// `ends` null: the manifest's SHA-256 fixes them, and the run worker checks them once it has it.
export function sameSource(record, source, length, ends) {
  const [a, b] = [record.image, source.image];
  const [p, q] = [record.patch, source.patch];
  if (a.name !== b.name || a.size !== b.size || a.lastModified !== b.lastModified) return false;
  if (p.size !== q.size || p.hosted !== q.hosted) return false;
  const byManifest = q.hosted !== null && q.hash === null && length === null && ends === null;
  if (byManifest) return true;
  if (p.hash !== q.hash || record.length !== length || !ends) return false;
  if (record.windows > ends.length) return false;
  return record.at === (record.windows === 0 ? 0 : ends[record.windows - 1]);
}

// Where each window's target ends in the output, in window order; null where the headers do not
// list the windows (a patch of very many), which then cannot be carried on.
export function windowEnds(headers) {
  const s = headers.segments;
  if (!s || !headers.starts || !headers.checksums) return null;
  const ends = [];
  let at = 0;
  for (let i = 2; i < s.length; i += 3) {
    at += s[i];
    ends.push(at);
  }
  return ends;
}

// The number of windows whole in the first `bytes` of the output.
export function wholeWindows(ends, bytes, from = 0) {
  let k = from;
  while (k < ends.length && ends[k] <= bytes) k += 1;
  return k;
}

const ADLER_BASE = 65521;
const ADLER_NMAX = 5552;

// xdelta3's Adler-32 of `bytes`, started from 1.
export function adler32(bytes) {
  let s1 = 1;
  let s2 = 0;
  for (let i = 0; i < bytes.length;) {
    const end = Math.min(bytes.length, i + ADLER_NMAX);
    for (; i < end; i++) {
      s1 += bytes[i];
      s2 += s1;
    }
    s1 %= ADLER_BASE;
    s2 %= ADLER_BASE;
  }
  return s2 * 65536 + s1;
}

// The SHA-256 of `bytes`, in lower-case hexadecimal.
export async function windowHash(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

// How long the check of the kept windows goes on before it lets messages in (a cancel).
export const CHECK_YIELD_MS = 50;

// The first window to decode again: of the windows `record` (parseRecord, sameSource) keeps,
// those before the first whose bytes (read by `read(view, at)`, which gives the count read) do
// not match the patch's Adler-32 for it and the SHA-256 the record has of it; a window without
// an Adler-32 in the patch counts as not matching. The last window is always decoded again, so
// that the run ends as every run does. `onChecked(bytes)` is told how far the check has come;
// where `cancelled()` says so, the check stops with Cancelled.
export async function firstToRedo(headers, ends, record, read, { onChecked = () => {}, cancelled = () => false } = {}) {
  const last = Math.min(record.windows, ends.length - 1);
  let buffer = new Uint8Array(0);
  let since = performance.now();
  for (let w = 0; w < last; w++) {
    if (performance.now() - since >= CHECK_YIELD_MS) {
      await new Promise((resolve) => setTimeout(resolve, 0));
      since = performance.now();
    }
    if (cancelled()) throw new Cancelled();
    const start = w === 0 ? 0 : ends[w - 1];
    const length = ends[w] - start;
    if (buffer.length < length) buffer = new Uint8Array(length);
    const view = buffer.subarray(0, length);
    if (read(view, start) !== length) return w;
    const expected = headers.checksums[w];
    if (expected < 0 || adler32(view) !== expected) return w;
    if (await windowHash(view) !== record.hashes[w]) return w;
    onChecked(ends[w]);
  }
  if (cancelled()) throw new Cancelled();
  return last;
}
