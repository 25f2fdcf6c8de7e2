// The SHA-256 of each window of the output as it is written, for the record of an unfinished
// copy (resume.js): the check of a kept window against it finds any change the patch's Adler-32
// misses. Used by the private way (private_output.js), in the run worker.
//
// Who has what: a WindowHashes is the PrivateFile's that made it. take() is called with each
// write's bytes, in the order they go into the file, each once the one before has resolved, and
// the bytes are left alone until it resolves; `hashes` and known() are read by the same
// PrivateFile when it records the copy. crypto.subtle.digest() copies what it is given at once:
// a window that lies in one write's bytes is hashed where it lies, one across writes is copied
// into a buffer of its own here, reused for the next such window. A few digests at most are
// under way at once: the browser's threads that do them also do its file system's work (in
// Firefox the record's write waited behind hundreds), and take() waits for one to end, which
// holds the run's writes to the speed of the hashing.
import { windowHash } from './resume.js';

const MAX_DIGESTS = 4;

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

  // Takes the next `bytes` written; resolves once they may be given back.
  async take(bytes) {
    let from = 0;
    while (from < bytes.length && this.window < this.ends.length) {
      const length = this.ends[this.window] - this.start;
      const n = Math.min(length - this.filled, bytes.length - from);
      let whole;
      if (this.filled === 0 && n === length) {
        whole = bytes.subarray(from, from + n);
      } else {
        if (this.buffer.length < length) this.buffer = new Uint8Array(length);
        this.buffer.set(bytes.subarray(from, from + n), this.filled);
        this.filled += n;
        whole = this.filled === length ? this.buffer.subarray(0, length) : null;
      }
      from += n;
      if (!whole) continue;
      while (this.pending.size >= MAX_DIGESTS) await Promise.race(this.pending);
      this.digest(this.window, whole);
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
