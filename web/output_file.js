// Where the worker writes the patched image, in pieces, each write finished before the next:
// - a file in the origin-private file system, in WORK_DIR, through a synchronous access handle
//   (each write's byte count checked), offered as a download once complete;
// - a file the player chose with the save picker (any FileSystemFileHandle), through its
//   writable stream.
// Either way finish() checks the file's own size, and discard() leaves nothing of a run that
// did not complete: the private file is removed, a picked file is emptied.

export const WORK_DIR = 'tarvelion-work';

export class WriteError extends Error {}

export async function workDirectory() {
  const root = await navigator.storage.getDirectory();
  return root.getDirectoryHandle(WORK_DIR, { create: true });
}

// Removes whatever is in WORK_DIR; what cannot be removed (a file another tab is writing) is
// left alone.
export async function clearWorkDirectory() {
  const root = await navigator.storage.getDirectory();
  let dir;
  try {
    dir = await root.getDirectoryHandle(WORK_DIR);
  } catch {
    return;
  }
  const names = [];
  for await (const name of dir.keys()) names.push(name);
  for (const name of names) {
    try {
      await dir.removeEntry(name, { recursive: true });
    } catch {
      // in use elsewhere
    }
  }
}

class PrivateFile {
  static async open(name) {
    const dir = await workDirectory();
    const handle = await dir.getFileHandle(name, { create: true });
    const access = await handle.createSyncAccessHandle();
    const file = new PrivateFile(dir, name, access);
    access.truncate(0);
    return file;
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

// `target`: { kind: 'private', name } or { kind: 'picked', handle }.
export function openOutput(target) {
  return target.kind === 'picked' ? PickedFile.open(target.handle) : PrivateFile.open(target.name);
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
