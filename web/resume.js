// What lets a run on the private way carry on after an interruption (a reload, a killed tab, a
// restarted browser) instead of starting over: the record kept beside an unfinished copy, and
// the check of the windows it keeps. Used by private_output.js, in the run worker.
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
// hosted }, windows, at }: the name to save the result under and its length, what it is made
// from (the image as the browser describes the file; the patch's size, the SHA-256 of its
// headers from patch_headers.js and, for the page's own patch, its manifest's SHA-256), and how
// much of it is whole: the number of windows written and flushed and the byte where they end.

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

// Whether an unfinished copy's record was made from `source` into `length` bytes.
export function sameSource(record, source, length) {
  const a = record.image;
  const b = source.image;
  return record.length === length && a.name === b.name && a.size === b.size &&
    a.lastModified === b.lastModified && record.patch.size === source.patch.size &&
    record.patch.hash === source.patch.hash && record.patch.hosted === source.patch.hosted;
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

// The first window to decode again: of the `windows` kept, those before the first whose bytes
// (read by `read(view, at)`, which gives the count read) do not match the patch's checksum for
// it; a window without one counts as not matching. The last window is always decoded again, so
// that the run ends as every run does. `onChecked(bytes)` is told how far the check has come.
export async function firstToRedo(headers, ends, windows, read, onChecked) {
  const last = Math.min(windows, ends.length - 1);
  let buffer = new Uint8Array(0);
  for (let w = 0; w < last; w++) {
    const start = w === 0 ? 0 : ends[w - 1];
    const length = ends[w] - start;
    if (buffer.length < length) buffer = new Uint8Array(length);
    const view = buffer.subarray(0, length);
    if (read(view, start) !== length) return w;
    const expected = headers.checksums[w];
    if (expected < 0 || adler32(view) !== expected) return w;
    onChecked(ends[w]);
    // Lets a cancel come in now and then.
    if (w % 16 === 15) await new Promise((resolve) => setTimeout(resolve, 0));
  }
  return last;
}
