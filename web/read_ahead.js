// What the decoder worker (decoder_worker.js) and the sections worker (section_worker.js) have
// read of the image and the patch, and what they have asked for ahead of the decoder. Reads are
// asked through `ask(what, offset, length, buffer)` (file_reads.js's FileReads.read, in the
// decoder worker's reading worker, image_reader.js, or in the sections worker): a promise of
// the buffer back, its first `length` bytes those asked for, or of a ReadError
// (worker_messages.js). Each kind of read has a fixed set of buffers, handed out again once the
// bytes in them are used.
//
// The image is read in chunks of CHUNK bytes, a few in flight at once, LOOKAHEAD chunks ahead of
// the stream the decoder reads: a patch's windows copy mostly in order from the image, each
// going on where the one before it left off, with a few copies from far off. The stream moves
// when the decoder asks for a chunk near it, or for two chunks in a row elsewhere, or for one in
// a window whose source segment (patch_headers.js) is hardly longer than its target: such a
// window copies from there, and its first chunks are asked for while the window before it is
// decoded. A copy from far off is read alone, a block, when the decoder asks for it. At most
// HELD chunks are kept, those in flight among them.
//
// Single-threaded: each one is its worker's, for one run.

export const CHUNK = 4 * 1024 * 1024;
// What a buffer holds beyond the bytes read into it: file_reads.js reads a file's stream to its
// end, which it sees only with room left.
export const SLACK = 16;
export const IN_FLIGHT = 6;
export const LOOKAHEAD = 12;
const NEXT_WINDOW = 2;
export const HELD = LOOKAHEAD + NEXT_WINDOW + 2;

export class ImageAhead {
  // `segments` as patch_headers.js gives them (or null). `readAlone(offset, length)`, a promise
  // of those bytes (a Uint8Array), reads a copy from far off: the block alone, not a chunk,
  // into a buffer that is not one of the chunks'.
  constructor(size, segments, ask, readAlone) {
    this.size = size;
    this.segments = segments;
    this.ask = ask;
    this.readAlone = readAlone;
    this.last = Math.max(0, Math.ceil(size / CHUNK) - 1);
    // The chunk after the furthest one the stream has reached, and the last chunk asked for.
    this.stream = 0;
    this.previous = -1;
    // chunk index -> { bytes (a Uint8Array once read), promise, used }
    this.chunks = new Map();
    this.made = 0; // buffers
    this.inFlight = 0;
    this.clock = 0;
  }

  // The first chunks, asked for before the decoder asks.
  begin() {
    const first = this.tight(0);
    if (first) this.stream = first.first;
    this.want(this.ahead(0));
  }

  // Copies the `length` bytes at `offset`, within one chunk, for window `window`, into the
  // view `into()` gives once they are here.
  async copyBlock(offset, length, window, into) {
    if (length === 0) return;
    const index = Math.floor(offset / CHUNK);
    const at = offset - index * CHUNK;
    if (at + length > CHUNK) throw new Error(`block at ${offset} of ${length} bytes crosses a chunk`);
    if (!this.follow(index, window) && !this.chunks.has(index)) {
      this.want(this.ahead(window));
      into().set(await this.readAlone(offset, length));
      return;
    }
    const chunk = this.chunks.get(index) ?? this.read(index, this.buffer(true, [index]));
    chunk.used = ++this.clock;
    this.want(this.ahead(window), index);
    const bytes = chunk.bytes ?? await chunk.promise;
    into().set(bytes.subarray(at, at + length));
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

  // The chunks to have read next: the next window's first ones where it starts elsewhere, then
  // the stream's.
  ahead(window) {
    const out = [];
    const next = this.tight(window + 1);
    if (next && (next.first < this.stream - LOOKAHEAD || next.first > this.stream + LOOKAHEAD)) {
      for (let i = next.first; i <= next.end && out.length < NEXT_WINDOW; i++) out.push(i);
    }
    for (let i = this.stream; i <= this.last && i < this.stream + LOOKAHEAD; i++) out.push(i);
    return out;
  }

  // The window's source segment, in chunks, where it is hardly longer than the window's target;
  // otherwise null.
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

  // Asks for those of `indexes` not had yet, as far as the reads in flight and the buffers go,
  // keeping them and `current` (the chunk being copied from).
  want(indexes, current = -1) {
    const keep = [current, ...indexes];
    for (const i of indexes) {
      if (this.inFlight >= IN_FLIGHT) return;
      if (this.chunks.has(i)) continue;
      const buffer = this.buffer(false, keep);
      if (!buffer) return;
      this.read(i, buffer).used = ++this.clock;
    }
  }

  // A buffer for a chunk: a new one while fewer than HELD are made, or that of the least
  // recently used chunk read (other than those in `keep`). A chunk the decoder waits for
  // (`needed`) gets a new one where there is none of those.
  buffer(needed, keep) {
    if (this.made < HELD) {
      this.made += 1;
      return new ArrayBuffer(CHUNK + SLACK);
    }
    let oldest = null;
    for (const [i, c] of this.chunks) {
      if (!c.bytes || keep.includes(i)) continue;
      if (oldest === null || c.used < this.chunks.get(oldest).used) oldest = i;
    }
    if (oldest !== null) {
      const { buffer } = this.chunks.get(oldest).bytes;
      this.chunks.delete(oldest);
      return buffer;
    }
    if (!needed) return null;
    this.made += 1;
    return new ArrayBuffer(CHUNK + SLACK);
  }

  read(index, buffer) {
    const offset = index * CHUNK;
    const length = Math.min(CHUNK, this.size - offset);
    const chunk = { bytes: null, promise: null, used: 0 };
    this.inFlight += 1;
    chunk.promise = this.ask('image', offset, length, buffer).then((back) => {
      chunk.bytes = new Uint8Array(back, 0, length);
      return chunk.bytes;
    }).finally(() => {
      this.inFlight -= 1;
    });
    // A chunk read ahead and never asked for fails nothing: it is read again when asked for.
    chunk.promise.catch(() => {
      if (this.chunks.get(index) === chunk) this.chunks.delete(index);
    });
    this.chunks.set(index, chunk);
    return chunk;
  }
}

// The patch from `from` on in pieces of `pieceSize` bytes, in order, the next AHEAD asked for
// ahead. The last piece is shorter than the others, or empty. Each piece's buffer is given back
// once used.
export class PatchAhead {
  static AHEAD = 2;

  constructor(size, pieceSize, ask, from = 0) {
    this.size = size;
    this.pieceSize = pieceSize;
    this.ask = ask;
    this.asked = from; // where the next piece to ask for starts
    this.askedAll = false;
    this.queue = [];
    this.buffers = Array.from({ length: PatchAhead.AHEAD + 1 }, () => new ArrayBuffer(pieceSize + SLACK));
  }

  // A promise of the next piece (a Uint8Array).
  next() {
    this.askMore();
    return this.queue.shift();
  }

  // The piece's bytes are used: its buffer takes another.
  giveBack(piece) {
    this.buffers.push(piece.buffer);
    this.askMore();
  }

  askMore() {
    while (this.buffers.length && !this.askedAll) {
      const length = Math.min(this.pieceSize, this.size - this.asked);
      const piece = this.ask('patch', this.asked, length, this.buffers.pop())
        .then((back) => new Uint8Array(back, 0, length));
      piece.catch(() => {}); // told when it is taken
      this.queue.push(piece);
      this.asked += length;
      this.askedAll = length < this.pieceSize;
    }
  }
}
