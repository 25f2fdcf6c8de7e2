// The SHA-256 of each window of the output as it is written, for the record of an unfinished
// copy (resume.js): the check of a kept window against it finds any change the patch's Adler-32
// misses. Used by the private way (private_output.js), in the run worker.
//
// Who has what: a WindowHashes is the PrivateFile's that made it. take() is called with each
// write's bytes, in the order they go into the file, before the write's buffer is given back;
// `hashes` and known() are read by the same PrivateFile when it records the copy. The window's
// bytes are copied into a buffer of its own here: crypto.subtle.digest() copies what it is given
// at once, so that buffer is reused for the next window.
import { windowHash } from './resume.js';

export class WindowHashes {
  // For an output whose windows end at `ends` (resume.js windowEnds), written from window
  // `first` on; `kept` holds the SHA-256s of the windows before it (checked already).
  constructor(ends, first = 0, kept = []) {
    this.ends = ends;
    this.hashes = kept.slice(0, first);
    this.window = first;
    this.start = first === 0 ? 0 : ends[first - 1];
    this.filled = 0;
    this.buffer = new Uint8Array(0);
    this.pending = new Set();
  }

  // Takes the next `bytes` written.
  take(bytes) {
    let from = 0;
    while (from < bytes.length && this.window < this.ends.length) {
      const length = this.ends[this.window] - this.start;
      if (this.buffer.length < length) this.buffer = new Uint8Array(length);
      const n = Math.min(length - this.filled, bytes.length - from);
      this.buffer.set(bytes.subarray(from, from + n), this.filled);
      this.filled += n;
      from += n;
      if (this.filled === length) this.digest(this.window, this.buffer.subarray(0, length));
    }
  }

  digest(w, bytes) {
    const done = windowHash(bytes).then((hash) => {
      this.hashes[w] = hash;
    }, () => {
      // A window whose digest failed stays without one: none from it on counts as hashed.
    }).finally(() => this.pending.delete(done));
    this.pending.add(done);
    this.start = this.ends[w];
    this.filled = 0;
    this.window = w + 1;
  }

  // The number of windows from the first whose SHA-256 is in.
  known() {
    let k = 0;
    while (this.hashes[k] !== undefined) k += 1;
    return k;
  }

  // Resolves once every digest started is done.
  async settled() {
    while (this.pending.size > 0) await Promise.allSettled([...this.pending]);
  }
}
