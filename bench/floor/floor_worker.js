// Copies a File into COPY, a file at the root of the origin's private file system: read in
// 4 MiB slices, READS of them in flight, written in order through a synchronous access handle,
// each write's byte count checked, then flushed and closed and the copy's size checked against
// the file's. The copy stays until the next run (or the next load of the page) removes it.
const COPY = 'floor-copy.iso';
const SLICE = 4 << 20;
const READS = 4;

async function remove(root) {
  try {
    await root.removeEntry(COPY);
  } catch (e) {
    if (e.name !== 'NotFoundError') throw e;
  }
}

async function copy(file) {
  const root = await navigator.storage.getDirectory();
  await remove(root);
  const began = performance.now();
  const handle = await root.getFileHandle(COPY, { create: true });
  const access = await handle.createSyncAccessHandle();
  let written = 0;
  try {
    const reads = [];
    let next = 0;
    const read = () => {
      const at = next;
      next += SLICE;
      reads.push(file.slice(at, Math.min(file.size, at + SLICE)).arrayBuffer());
    };
    while (reads.length < READS && next < file.size) read();
    while (reads.length > 0) {
      const bytes = new Uint8Array(await reads.shift());
      if (next < file.size) read();
      const wrote = access.write(bytes, { at: written });
      if (wrote !== bytes.length) {
        throw new Error(`wrote ${wrote} of ${bytes.length} bytes at ${written}`);
      }
      written += wrote;
    }
    access.flush();
  } finally {
    access.close();
  }
  const seconds = (performance.now() - began) / 1000;
  const size = (await handle.getFile()).size;
  if (written !== file.size || size !== file.size) {
    throw new Error(`the copy holds ${size} bytes (${written} written), the image ${file.size}`);
  }
  return { seconds, bytes: written, size };
}

async function handle(data) {
  try {
    if (data.kind === 'remove') {
      await remove(await navigator.storage.getDirectory());
      self.postMessage({ kind: 'removed' });
    } else {
      self.postMessage({ kind: 'done', ...(await copy(data.file)) });
    }
  } catch (e) {
    self.postMessage({ kind: 'failed', reason: e.name || 'error', error: `${e.name}: ${e.message}` });
  }
}

// One message at a time: a run never starts while the removal before it is under way.
let queue = Promise.resolve();
self.onmessage = ({ data }) => { queue = queue.then(() => handle(data)); };
