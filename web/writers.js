// What both ways out write through (private_output.js, folder_output.js), in the run worker: the
// two writers, each with one interface (write(bytes), close(), abort()), and WrittenEntry, a
// run's entry as either way writes it: its writer, the bytes written through it and the check of
// the whole file at the end.
//
// Who has what: an entry and its writer are the run worker's, of the run that opened them, until
// its finish() or its discard(); nothing here is shared with another worker or tab.

export class WriteError extends Error {}

// There is too little room for the output.
export class NoRoom extends Error {
  constructor(needed, available) {
    super(`needs ${needed} bytes, has ${available}`);
    this.needed = needed;
    this.available = available;
  }
}

const ROOM_STEP = 1024 * 1024;

// What a synchronous access handle throws when a file would pass the quota: a DOMException in
// Chromium, an error of Gecko's own name in Firefox.
export const isOverQuota = (err) => err.name === 'QuotaExceededError' || err.name === 'NS_ERROR_FILE_NO_DEVICE_SPACE';

// Writes through a synchronous access handle, each write's byte count checked.
export class SyncWriter {
  constructor(access) {
    this.access = access;
    this.at = 0;
    // The bytes kept from an earlier run, which the room checks leave as they are.
    this.kept = 0;
  }

  // The browser's estimate of the room may not be the quota it enforces: growing the file to
  // the room needed (and back) asks the quota itself. When that is refused, the room there is
  // is measured the same way, to a MiB.
  checkRoom(needed) {
    if (this.grows(needed)) return;
    let fits = 0;
    let fails = needed;
    while (fails - fits > ROOM_STEP) {
      const middle = Math.floor((fits + fails) / 2);
      if (this.grows(middle)) fits = middle;
      else fails = middle;
    }
    throw new NoRoom(needed, fits);
  }

  grows(length) {
    let grew = true;
    try {
      this.access.truncate(length);
    } catch (err) {
      if (!isOverQuota(err)) throw err;
      grew = false;
    }
    this.empty();
    return grew;
  }

  // Over its quota, a browser may refuse even to shrink a file; the file is then empty anyway
  // (but for the bytes kept).
  empty() {
    try {
      this.access.truncate(this.kept);
    } catch (err) {
      if (!isOverQuota(err)) throw err;
    }
  }

  async write(bytes) {
    const n = this.access.write(bytes, { at: this.at });
    if (n !== bytes.length) throw new WriteError(`wrote ${n} of ${bytes.length} bytes at ${this.at}`);
    this.at += n;
  }

  async close() {
    this.access.flush();
    this.access.close();
    this.access = null;
  }

  async abort() {
    if (!this.access) return;
    try {
      this.access.close();
    } catch {
      // closed already
    }
    this.access = null;
  }
}

// Writes through a file's writable stream (written to the file itself only when it is closed).
export class StreamWriter {
  constructor(stream) {
    this.stream = stream;
  }

  // Several writes may be under way at once; the stream takes them in order. The caller leaves
  // `bytes` alone until its write is done.
  async write(bytes) {
    await this.stream.write(bytes);
  }

  async close() {
    const stream = this.stream;
    this.stream = null;
    await stream.close();
  }

  async abort() {
    if (!this.stream) return;
    const stream = this.stream;
    this.stream = null;
    await stream.abort().catch(() => {});
  }
}

// A run's entry in `dir`, as either way writes it: `id` is the run's, `letGo` lets its lock go
// (run_ids.js; null where none was taken). The way sets `handle` (the entry) and `writer`, and
// gives discard(), which removes what the run created.
export class WrittenEntry {
  constructor(dir, id, letGo) {
    this.dir = dir;
    this.id = id;
    this.letGo = letGo ?? (() => {});
    this.handle = null;
    this.writer = null;
    // The bytes written through the writer (after those kept from an earlier run, if any).
    this.written = 0;
  }

  // Runs `steps`, which open the entry and its writer; where they fail, what they made is
  // discarded and their error thrown on. Resolves to the entry.
  async setUp(steps) {
    try {
      await steps();
    } catch (err) {
      await this.discard().catch(() => {});
      throw err;
    }
    return this;
  }

  async write(bytes) {
    await this.writer.write(bytes);
    this.written += bytes.length;
  }

  async close() {
    await this.writer.close();
    this.writer = null;
  }

  // The entry's file, checked once its writer is closed: `length` bytes, all of them written
  // (`whole`: the bytes kept and written).
  async checked(length, whole = this.written) {
    const file = await this.handle.getFile();
    if (file.size !== length || whole !== length) {
      throw new WriteError(`file has ${file.size} bytes, ${whole} written, ${length} expected`);
    }
    return file;
  }
}
