// A quick pass over a patch (VCDIFF, as xdelta3 writes it) that reads the file header and each
// window's header and skips the window's sections: the length of the whole target, known
// before any decoding (for the progress bar, the room check and the final size check), and
// where in the source image each window copies from (for reading the image ahead).
// It reads the patch through one buffer of a few hundred KiB; windows with small sections are
// read a whole buffer at a time, large ones skipped. It applies xdelta3's own limits on a
// window's header (sizes of 32 bits, a target window of at most 16 MiB, the encoding length
// that the section sizes give), so that a header no decoder would take is refused before
// anything is written.
//
// For a run carried on after an interruption (resume.js) it also gives what names the patch and
// where each window starts: the bytes before the first window (the file header, which a decoder
// fed from a later window needs first), each window's offset in the patch and the Adler-32 of
// its target where the window carries one, and a SHA-256 of the file header and every window
// header (lengths, sizes and checksums: which patch this is, short of reading its sections).
import { Sha256 } from './sha256.js';

const MAGIC = [0xd6, 0xc3, 0xc4, 0x00];
const VCD_SECONDARY = 0x01;
const VCD_CODETABLE = 0x02;
const VCD_APPHEADER = 0x04;
const VCD_SOURCE = 0x01;
const VCD_TARGET = 0x02;
const VCD_ADLER32 = 0x04;
const VCD_DELTA_BITS = 0x07;
const HEADER_MAX = 64; // a window header takes at most 47 bytes
const SIZE_MAX = 0xffffffff; // xdelta3's sizes are 32 bits
const HARD_MAX_WINDOW = 1 << 24; // xdelta3's XD3_HARDMAXWINSIZE
const BUFFER_SIZE = 256 * 1024;
// Windows whose source segments are kept; a patch of more (tiny windows, none of ours) is read
// without them.
const SEGMENTS_MAX = 1 << 16;
// The largest image a PS2 disc holds (a dual-layer DVD): a patch whose target is claimed larger
// is damaged, and the run refuses it as too large before anything is opened.
export const MAX_TARGET = 8_547_991_552;

class PatchError extends Error {}

// Reads bytes of `blob` at any position through one buffer.
class Reader {
  constructor(blob) {
    this.blob = blob;
    this.start = 0;
    this.bytes = new Uint8Array(0);
  }

  // Makes the bytes at [pos, pos + n) (fewer at the end of the file) available to byteAt.
  async want(pos, n) {
    if (pos >= this.start && pos + n <= this.start + this.bytes.length) return;
    const end = Math.min(this.blob.size, pos + Math.max(n, BUFFER_SIZE));
    const buffer = await this.blob.slice(pos, end).arrayBuffer();
    if (buffer.byteLength !== end - pos) throw new PatchError('short read of the patch');
    this.start = pos;
    this.bytes = new Uint8Array(buffer);
  }

  byteAt(pos) {
    const i = pos - this.start;
    if (pos >= this.blob.size) throw new PatchError('patch ends inside a header');
    if (i < 0 || i >= this.bytes.length) throw new PatchError('header longer than expected');
    return this.bytes[i];
  }
}

// A cursor over the reader's buffer; numbers are VCDIFF's base-128 integers, at most
// `maxBytes` bytes long.
class Cursor {
  constructor(reader, pos) {
    this.reader = reader;
    this.pos = pos;
  }

  byte() {
    return this.reader.byteAt(this.pos++);
  }

  integer(maxBytes) {
    let value = 0;
    for (let i = 0; i < maxBytes; i++) {
      const b = this.byte();
      value = value * 128 + (b & 0x7f);
      if ((b & 0x80) === 0) {
        if (value > Number.MAX_SAFE_INTEGER) throw new PatchError('overflow in decode_integer');
        return value;
      }
    }
    throw new PatchError('overflow in decode_integer');
  }

  // A size: 32 bits, as xdelta3 reads it.
  size() {
    const value = this.integer(5);
    if (value > SIZE_MAX) throw new PatchError('overflow in decode_integer');
    return value;
  }
}

// The number of bytes VCDIFF takes for `value`.
const sizeOfInteger = (value) => {
  let n = 1;
  for (let v = value; v >= 128; v = Math.floor(v / 128)) n += 1;
  return n;
};

// { ok: true, targetLength, segments } or { ok: false, message } (an English message like
// xdelta3's own; the decoder's verdict is the one the player is shown). `segments`: for each window, in order,
// the offset and length of the part of the source it copies from (0 and 0 for a window that
// copies none) and the length of the window's target, as [offset0, length0, target0, offset1,
// ...]; or null when there are too many windows. `starts` (each window's offset in the patch) and
// `checksums` (its target's Adler-32, or -1 where the window has none) likewise, or null;
// `header` the bytes before the first window; `hash` the hex SHA-256 of the headers.
export async function readPatchHeaders(blob) {
  try {
    return { ok: true, ...(await walk(blob)) };
  } catch (err) {
    if (err instanceof PatchError) return { ok: false, message: err.message };
    throw err;
  }
}

async function walk(blob) {
  const reader = new Reader(blob);
  await reader.want(0, HEADER_MAX);
  const head = new Cursor(reader, 0);
  for (const m of MAGIC) {
    if (head.byte() !== m) throw new PatchError('not a VCDIFF input');
  }
  const indicator = head.byte();
  if (indicator & ~(VCD_SECONDARY | VCD_CODETABLE | VCD_APPHEADER)) {
    throw new PatchError('unrecognized header indicator bits set');
  }
  if (indicator & VCD_SECONDARY) head.byte();
  if (indicator & VCD_CODETABLE) throw new PatchError('code table is not supported');
  let pos = head.pos;
  if (indicator & VCD_APPHEADER) {
    const length = head.integer(5);
    pos = head.pos + length;
  }
  if (pos > blob.size) throw new PatchError('patch ends inside its header');
  const header = new Uint8Array(await blob.slice(0, pos).arrayBuffer());
  if (header.length !== pos) throw new PatchError('patch ends inside its header');
  const hash = new Sha256();
  hash.update(header);

  let targetLength = 0;
  let windows = 0;
  let segments = [];
  let starts = [];
  let checksums = [];
  while (pos < blob.size) {
    await reader.want(pos, HEADER_MAX);
    const w = new Cursor(reader, pos);
    const winIndicator = w.byte();
    if (winIndicator & ~(VCD_SOURCE | VCD_TARGET | VCD_ADLER32)) {
      throw new PatchError('unrecognized window indicator bits set');
    }
    if ((winIndicator & VCD_SOURCE) && (winIndicator & VCD_TARGET)) {
      throw new PatchError('VCD_TARGET and VCD_SOURCE are mutually exclusive');
    }
    let copyLength = 0;
    let copyOffset = 0;
    if (winIndicator & (VCD_SOURCE | VCD_TARGET)) {
      copyLength = w.size();
      copyOffset = w.integer(10);
    }
    const encodingLength = w.size();
    const sectionsStart = w.pos;
    const windowLength = w.size();
    if (copyLength + windowLength > SIZE_MAX) {
      throw new PatchError('decoder target window overflows a usize_t');
    }
    if (windowLength > HARD_MAX_WINDOW) throw new PatchError('hard window size exceeded');
    if (w.byte() & ~VCD_DELTA_BITS) throw new PatchError('unrecognized delta indicator bits set');
    const sections = [w.size(), w.size(), w.size()];
    let checksum = -1;
    if (winIndicator & VCD_ADLER32) {
      checksum = 0;
      for (let i = 0; i < 4; i++) checksum = checksum * 256 + w.byte();
    }
    hash.update(reader.bytes.subarray(pos - reader.start, w.pos - reader.start));
    const expected = 1 + sizeOfInteger(windowLength) +
      sections.reduce((sum, n) => sum + sizeOfInteger(n) + n, 0) +
      (winIndicator & VCD_ADLER32 ? 4 : 0);
    if (expected !== encodingLength) throw new PatchError('incorrect encoding length (redundent)');
    targetLength += windowLength;
    windows += 1;
    if (segments && windows > SEGMENTS_MAX) {
      segments = null;
      starts = null;
      checksums = null;
    }
    if (segments) {
      if (winIndicator & VCD_SOURCE) segments.push(copyOffset, copyLength, windowLength);
      else segments.push(0, 0, windowLength);
      starts.push(pos);
      checksums.push(checksum);
    }
    pos = sectionsStart + encodingLength;
    if (pos > blob.size) throw new PatchError('patch ends inside a window');
  }
  if (windows === 0) throw new PatchError('patch has no windows');
  return { targetLength, segments, starts, checksums, header, hash: hash.hex() };
}
