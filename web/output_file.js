// Where the worker writes the patched image, in pieces, each write finished before the next:
// - a file in the origin-private file system, in WORK_DIR, through a synchronous access handle
//   (each write's byte count checked), offered as a download once complete;
// - a file the player chose with the save picker (any FileSystemFileHandle), through its
//   writable stream.
// Either way finish() checks the file's own size, and discard() leaves nothing of a run that
// did not complete: the private file is removed, a picked file is emptied.

export const WORK_DIR = 'tarvelion-work';

export class WriteError extends Error {}

// The private file system has too little room for the whole output.
export class NoRoom extends Error {
  constructor(needed, available) {
    super(`needs ${needed} bytes, has ${available}`);
    this.needed = needed;
    this.available = available;
  }
}

const ROOM_STEP = 1024 * 1024;

export async function workDirectory() {
  const root = await navigator.storage.getDirectory();
  return root.getDirectoryHandle(WORK_DIR, { create: true });
}

// An entry of WORK_DIR belongs to the tab that made it while that tab is open: the tab holds
// the entry's lock (Web Locks, shared by every tab of the origin and let go when a tab closes)
// from the start of its run until the player moves on, so that another tab of the page, opened
// or started meanwhile, leaves the entry alone. An entry whose lock is free is left over.
const entryLock = (name) => `${WORK_DIR}/${name}`;

// Takes the lock of entry `name`. Resolves to the function that lets it go, or to null when
// another tab holds it. Without Web Locks in the browser, every entry counts as left over.
export function holdEntry(name) {
  if (!navigator.locks) return Promise.resolve(() => {});
  return new Promise((resolve, reject) => {
    navigator.locks
      .request(entryLock(name), { ifAvailable: true }, (lock) => {
        if (!lock) {
          resolve(null);
          return undefined;
        }
        return new Promise((release) => resolve(() => release()));
      })
      .catch(reject);
  });
}

async function removeLeftOver(dir, name) {
  const remove = () => dir.removeEntry(name, { recursive: true });
  if (!navigator.locks) return remove();
  return navigator.locks.request(entryLock(name), { ifAvailable: true }, (lock) => {
    if (!lock) throw new Error(`${name} belongs to another tab`);
    return remove();
  });
}

// Removes what is left over in WORK_DIR. What cannot be removed (an entry of an open tab, a
// file still held by a tab closed mid-run) is left alone. Returns how many entries are left.
export async function clearWorkDirectory() {
  const root = await navigator.storage.getDirectory();
  let dir;
  try {
    dir = await root.getDirectoryHandle(WORK_DIR);
  } catch {
    return 0;
  }
  const names = [];
  for await (const name of dir.keys()) names.push(name);
  let left = 0;
  for (const name of names) {
    try {
      await removeLeftOver(dir, name);
    } catch {
      left += 1;
    }
  }
  return left;
}

class PrivateFile {
  static async open(name, length) {
    const dir = await workDirectory();
    let access;
    try {
      const handle = await dir.getFileHandle(name, { create: true });
      access = await handle.createSyncAccessHandle();
    } catch (err) {
      // Over its quota already: not even an empty file fits.
      if (err.name !== 'QuotaExceededError') throw err;
      await dir.removeEntry(name).catch(() => {});
      throw new NoRoom(length, 0);
    }
    const file = new PrivateFile(dir, name, access);
    try {
      file.empty();
      file.checkRoom(length);
    } catch (err) {
      await file.discard();
      throw err;
    }
    return file;
  }

  // The browser's estimate of the room may not be the quota it enforces: growing the file to
  // its final length (and back) asks the quota itself. When that is refused, the room there
  // is is measured the same way, to a MiB.
  checkRoom(length) {
    if (this.grows(length)) return;
    let fits = 0;
    let fails = length;
    while (fails - fits > ROOM_STEP) {
      const middle = Math.floor((fits + fails) / 2);
      if (this.grows(middle)) fits = middle;
      else fails = middle;
    }
    throw new NoRoom(length, fits);
  }

  grows(length) {
    let grew = true;
    try {
      this.access.truncate(length);
    } catch (err) {
      if (err.name !== 'QuotaExceededError') throw err;
      grew = false;
    }
    this.empty();
    return grew;
  }

  // Over its quota, a browser may refuse even to shrink a file; the file is then empty anyway.
  empty() {
    try {
      this.access.truncate(0);
    } catch (err) {
      if (err.name !== 'QuotaExceededError') throw err;
    }
  }

  constructor(dir, name, access) {
    this.dir = dir;
    this.name = name;
    this.access = access;
    this.written = 0;
  }

  async write(bytes) {
    const n = this.access.write(bytes, { at: this.written });
    if (n !== bytes.length) {
      throw new WriteError(`wrote ${n} of ${bytes.length} bytes at ${this.written}`);
    }
    this.written += n;
  }

  async finish(length) {
    this.access.flush();
    const size = this.access.getSize();
    this.access.close();
    this.access = null;
    if (size !== length || this.written !== length) {
      throw new WriteError(`file has ${size} bytes, ${this.written} written, ${length} expected`);
    }
  }

  async discard() {
    if (this.access) {
      try {
        this.access.close();
      } catch {
        // closed already
      }
      this.access = null;
    }
    await this.dir.removeEntry(this.name);
    return 'removed';
  }
}

class PickedFile {
  static async open(handle) {
    const stream = await handle.createWritable({ keepExistingData: false });
    return new PickedFile(handle, stream);
  }

  constructor(handle, stream) {
    this.handle = handle;
    this.stream = stream;
    this.written = 0;
  }

  async write(bytes) {
    // The stream is handed a copy: the caller reuses its buffer.
    await this.stream.write(bytes.slice());
    this.written += bytes.length;
  }

  async finish(length) {
    const stream = this.stream;
    this.stream = null;
    await stream.close();
    const size = (await this.handle.getFile()).size;
    if (size !== length || this.written !== length) {
      throw new WriteError(`file has ${size} bytes, ${this.written} written, ${length} expected`);
    }
  }

  async discard() {
    if (this.stream) {
      try {
        await this.stream.abort();
      } catch {
        // errored already
      }
      this.stream = null;
    }
    const empty = await this.handle.createWritable({ keepExistingData: false });
    await empty.close();
    const size = (await this.handle.getFile()).size;
    if (size !== 0) throw new WriteError(`picked file still has ${size} bytes`);
    return 'emptied';
  }
}

// `target`: { kind: 'private', name } or { kind: 'picked', handle }; `length` the output's.
export function openOutput(target, length) {
  if (target.kind === 'picked') return PickedFile.open(target.handle);
  return PrivateFile.open(target.name, length);
}

// Collects small pieces into writes of `size` bytes.
export class Batcher {
  constructor(output, size) {
    this.output = output;
    this.buffer = new Uint8Array(size);
    this.fill = 0;
  }

  async push(bytes) {
    let at = 0;
    while (at < bytes.length) {
      const n = Math.min(bytes.length - at, this.buffer.length - this.fill);
      this.buffer.set(bytes.subarray(at, at + n), this.fill);
      this.fill += n;
      at += n;
      if (this.fill === this.buffer.length) await this.flush();
    }
  }

  async flush() {
    if (this.fill === 0) return;
    await this.output.write(this.buffer.subarray(0, this.fill));
    this.fill = 0;
  }
}
