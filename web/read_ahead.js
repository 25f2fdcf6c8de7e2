// What the decoder worker (wasm_worker.js) has read of the image and the patch, and what it has
// asked for ahead of the decoder. Reads are asked of the read worker through `ask(what, offset,
// length)`, a promise of exactly those bytes (a Uint8Array) or of a ReadError.
//
// The image is read in chunks of CHUNK bytes, a few in flight at once, LOOKAHEAD chunks ahead of
// the stream the decoder reads: a patch's windows copy mostly in order from the image, each
// going on where the one before it left off, with a few copies from far off. The stream moves
// when the decoder asks for a chunk near it, or for two chunks in a row elsewhere, or for one in
// a window whose source segment (patch_headers.js) is hardly longer than its target: such a
// window copies from there, and its first chunks are asked for while the window before it is
// decoded. A copy from far off is read alone, a block, when the decoder asks. At most HELD chunks are
// kept, those in flight among them.
//
// Single-threaded: the decoder worker's, one decode's.

export const CHUNK = 4 * 1024 * 1024;
const IN_FLIGHT = 4;
const LOOKAHEAD = 8;
const NEXT_WINDOW = 2;
const HELD = LOOKAHEAD + 4;

export class ReadError extends Error {
  constructor(message, what) {
    super(message);
    this.what = what;
  }
}

export class ImageAhead {
  constructor(size, segments, ask) {
    this.size = size;
    this.segments = segments;
    this.ask = ask;
    this.last = Math.max(0, Math.ceil(size / CHUNK) - 1);
    // The chunk after the last one the stream has reached, and the last chunk asked for.
    this.stream = 0;
    this.previous = -1;
    // chunk index -> { bytes (once read), promise, used }
    this.chunks = new Map();
    this.inFlight = 0;
    this.clock = 0;
  }

  // The first chunks, asked for before the decoder asks.
  begin() {
    const start = this.tight(0);
    if (start) this.stream = start.first;
    this.want(this.ahead(0));
  }

  // The `length` bytes at `offset`, within one chunk, for window `window`.
  async block(offset, length, window) {
    if (length === 0) return new Uint8Array(0);
    const index = Math.floor(offset / CHUNK);
    const at = offset - index * CHUNK;
    if (at + length > CHUNK) throw new Error(`block at ${offset} of ${length} bytes crosses a chunk`);
    (this.log ||= []).push([window, Math.floor(offset/1048576), this.chunks.has(index) ? (this.chunks.get(index).bytes ? 'h' : 'f') : 'm', this.stream]);
    const alone = !this.follow(index, window) && !this.chunks.has(index);
    if (alone) {
      this.want(this.ahead(window));
      return this.ask('image', offset, length);
    }
    const chunk = this.chunks.get(index) ?? this.read(index);
    chunk.used = ++this.clock;
    this.want(this.ahead(window));
    const bytes = chunk.bytes ?? await chunk.promise;
    return bytes.subarray(at, at + length);
  }

  // Moves the stream for a chunk asked for; false for a copy from far off.
  follow(index, window) {
    const near = index >= this.stream - LOOKAHEAD && index <= this.stream + LOOKAHEAD;
    const segment = this.tight(window);
    const inTight = segment && index >= segment.first && index <= segment.end;
    const inRow = index === this.previous || index === this.previous + 1;
    this.previous = index;
    if (near) this.stream = Math.max(this.stream, index + 1);
    else if (inTight || inRow) this.stream = index + 1;
    else return false;
    return true;
  }

  // The chunks to have read next: the stream's, then the next window's first ones where it
  // starts elsewhere.
  ahead(window) {
    const out = [];
    for (let i = this.stream; i <= this.last && out.length < LOOKAHEAD; i++) out.push(i);
    const next = this.tight(window + 1);
    if (next && (next.first < this.stream - LOOKAHEAD || next.first > this.stream + LOOKAHEAD)) {
      for (let i = next.first; i <= next.end && i < next.first + NEXT_WINDOW; i++) out.unshift(i);
    }
    return out;
  }

  // The chunks of the window's source segment where it is hardly longer than the window's
  // target, or null.
  tight(window) {
    const s = this.segments;
    const i = 3 * window;
    if (!s || window < 0 || i + 2 >= s.length) return null;
    const [offset, length, target] = [s[i], s[i + 1], s[i + 2]];
    if (length === 0 || length > target + 2 * CHUNK) return null;
    return {
      first: Math.floor(offset / CHUNK),
      end: Math.min(this.last, Math.floor((offset + length - 1) / CHUNK)),
    };
  }

  want(indexes) {
    for (const i of indexes) {
      if (this.inFlight >= IN_FLIGHT) break;
      if (!this.chunks.has(i)) this.read(i).used = ++this.clock;
    }
    this.evict(indexes);
  }

  read(index) {
    const offset = index * CHUNK;
    const length = Math.min(CHUNK, this.size - offset);
    const chunk = { bytes: null, promise: null, used: 0 };
    this.inFlight += 1; this.reads=(this.reads||0)+1;
    chunk.promise = this.ask('image', offset, length).then((bytes) => {
      chunk.bytes = bytes;
      return bytes;
    }).finally(() => {
      this.inFlight -= 1;
    });
    // A chunk read ahead and never asked for fails nothing.
    chunk.promise.catch(() => {
      if (this.chunks.get(index) === chunk) this.chunks.delete(index);
    });
    this.chunks.set(index, chunk);
    return chunk;
  }

  // Drops the least recently used chunks that are read, beyond HELD, keeping those ahead.
  evict(keep) {
    while (this.chunks.size > HELD) {
      let oldest = null;
      for (const [i, c] of this.chunks) {
        if (!c.bytes || keep.includes(i)) continue;
        if (oldest === null || c.used < this.chunks.get(oldest).used) oldest = i;
      }
      if (oldest === null) return;
      this.chunks.delete(oldest);
    }
  }
}

// The patch in pieces of `pieceSize` bytes, in order, the next ones asked for ahead. The last
// piece is shorter than the others, or empty.
export class PatchAhead {
  constructor(size, pieceSize, ask, ahead = 2) {
    this.size = size;
    this.pieceSize = pieceSize;
    this.ask = ask;
    this.ahead = ahead;
    this.asked = 0; // where the next piece to ask for starts
    this.askedAll = false;
    this.queue = [];
  }

  // A promise of the next piece.
  next() {
    while (this.queue.length <= this.ahead && !this.askedAll) {
      const length = Math.min(this.pieceSize, this.size - this.asked);
      const piece = this.ask('patch', this.asked, length);
      piece.catch(() => {}); // told when it is taken
      this.queue.push(piece);
      this.asked += length;
      this.askedAll = length < this.pieceSize;
    }
    return this.queue.shift();
  }
}
