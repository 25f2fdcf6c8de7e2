// The folder way out: the patched image written to a new entry of the page's own in the folder
// the player chose, beside the image, "<name>_patched.iso.<id>.part", through its writable stream
// and, once whole and checked, renamed to "<name>_patched.iso" (or "_patched_1"), whichever is
// free at that moment; where the browser cannot rename there, "<name>_patched.iso" (or "_1") is
// created at the start instead, as a new entry, recorded (FOLDER_DB) until the run has ended. A
// run that never ended (a browser killed) leaves its entry and the browser's swap file beside it
// ("<entry>.crswap", the stream's bytes): clearFolder(), at the next pick of that folder, removes
// them. Used by the run worker only: FolderFile through openOutput (output_file.js), and
// clearFolder().
//
// Who has what: an entry of the page's, and a record in FOLDER_DB, belong to the run whose id
// they carry, in the tab that holds the id's lock (run_ids.js); clearFolder() removes them only
// once it holds that lock itself. Only one tab at a time looks for a free output name and takes
// it (FOLDER_NAME_LOCK). Every other file in the folder is the player's, and stays as it is.
import { freeOutputName, outputName, outputNames } from './image_choice.js';
import { holdId, newId, removeQuietly } from './run_ids.js';
import { StreamWriter, WriteError, WrittenEntry } from './writers.js';

// The folder has both output names taken.
export class NamesTaken extends Error {
  constructor(names) {
    super(`${names.join(' and ')} exist`);
    this.names = names;
  }
}

// Only one tab at a time picks an output name in a folder and creates it, so that two tabs do not
// both take the same free name.
const FOLDER_NAME_LOCK = 'tarvelion-folder-output';

// The first of the output names (image_choice.js) free in `dir` now; NamesTaken where both are
// taken.
async function freeName(dir, imageName) {
  const name = await freeOutputName(imageName, (n) => exists(dir, n));
  if (!name) throw new NamesTaken(outputNames(imageName));
  return name;
}

async function exists(dir, name) {
  try {
    await dir.getFileHandle(name);
    return true;
  } catch (err) {
    if (err.name === 'NotFoundError') return false;
    // A folder of that name, or an entry that cannot be opened: taken all the same.
    return true;
  }
}

// The folder way's entry while it is written: a name no output takes and the image rule never
// picks (not ".iso"), with the run's id, whose lock (holdId) the run holds while it lives. PROBE
// is the name the entry is created under, to find out whether the browser renames in that folder.
const FOLDER_PART = '.part';
const PROBE = '-new';
const partName = (imageName, id, probe = '') => `${outputName(imageName)}.${id}${probe}${FOLDER_PART}`;
const PART_ID = /\.(run-\d+-[0-9a-z]+)(?:-new)?\.part$/;
// The browser's swap file beside an entry written through a stream: "<entry>.crswap", or
// "<entry>.<n>.crswap" where that was taken.
const SWAP = /(?:\.\d+)?\.crswap$/;

// The entries created at the start under an output name, where the browser cannot rename: one
// record a run, { id, folder (the folder's handle), name }, kept in IndexedDB (which keeps a
// folder's handle across visits) from before the entry is created until the run has ended.
const FOLDER_DB = 'tarvelion-folder-runs';
const RECORDS = 'created';

function records(mode, use) {
  return new Promise((resolve, reject) => {
    const opening = indexedDB.open(FOLDER_DB, 1);
    opening.onupgradeneeded = () => opening.result.createObjectStore(RECORDS, { keyPath: 'id' });
    opening.onerror = () => reject(opening.error);
    opening.onsuccess = () => {
      const db = opening.result;
      const tx = db.transaction(RECORDS, mode);
      const request = use(tx.objectStore(RECORDS));
      tx.oncomplete = () => {
        db.close();
        resolve(request.result);
      };
      tx.onerror = tx.onabort = () => {
        db.close();
        reject(tx.error);
      };
    };
  });
}

const record = (id, folder, name) => records('readwrite', (store) => store.put({ id, folder, name }));
const forget = (id) => records('readwrite', (store) => store.delete(id));

async function sizeOf(handle) {
  try {
    return (await handle.getFile()).size;
  } catch {
    return null;
  }
}

// Removes what runs of the page that never ended left in `dir`: its entries under its own names,
// an empty entry a record says a run created under an output name, and the browser's swap file
// beside each. A run that lives (in any tab: its id's lock is held) is left alone, and so is
// every file of anyone else. Resolves to { freed, left }: the bytes given back, and
// [{ name, size }] of the leftovers that could not be removed.
export async function clearFolder(dir) {
  const handles = new Map();
  for await (const [name, handle] of dir.entries()) {
    if (handle.kind === 'file') handles.set(name, handle);
  }
  // id -> { names: the entries to remove, empty: those to remove only while empty }
  const runs = new Map();
  const runOf = (id) => {
    if (!runs.has(id)) runs.set(id, { names: [], empty: [], recorded: false });
    return runs.get(id);
  };
  for (const name of handles.keys()) {
    const id = PART_ID.exec(name.replace(SWAP, ''))?.[1];
    if (id) runOf(id).names.push(name);
  }
  let created = [];
  try {
    created = await records('readonly', (store) => store.getAll());
  } catch {
    // No IndexedDB here: nothing was recorded either.
  }
  for (const rec of created) {
    if (!(await rec.folder.isSameEntry(dir).catch(() => false))) continue;
    const run = runOf(rec.id);
    run.recorded = true;
    if (handles.has(rec.name)) run.empty.push(rec.name);
    const swaps = [...handles.keys()].filter((n) => n !== rec.name && n.replace(SWAP, '') === rec.name);
    run.names.push(...swaps);
  }
  let freed = 0;
  const left = [];
  for (const [id, run] of runs) {
    const letGo = await holdId(id);
    if (!letGo) continue;
    try {
      for (const name of [...run.empty, ...run.names]) {
        const size = await sizeOf(handles.get(name));
        // Written to the end and closed before the run could end: not removed (nor offered) as
        // a result, since it was never checked, but not removed as a leftover either.
        if (run.empty.includes(name) && size !== 0) continue;
        try {
          await removeQuietly(dir, name);
          freed += size ?? 0;
        } catch {
          left.push({ name, size });
        }
      }
      if (run.recorded) await forget(id).catch(() => {});
    } finally {
      letGo();
    }
  }
  return { freed, left };
}

export class FolderFile extends WrittenEntry {
  static async open(dir, imageName) {
    // Both names taken: said before any work, as the last look at the end would.
    await freeName(dir, imageName);
    const id = newId();
    const file = new FolderFile(dir, imageName, id, await holdId(id));
    return file.setUp(async () => {
      if (!(await file.createPart())) await file.createOutput();
      file.writer = new StreamWriter(await file.handle.createWritable({ keepExistingData: false }));
    });
  }

  constructor(dir, imageName, id, letGo) {
    super(dir, id, letGo);
    this.imageName = imageName;
    this.name = null;
    // Whether the entry is the page's own, to be renamed at the end.
    this.part = false;
    this.recorded = false;
    this.closed = false;
    this.where = { way: 'folder', folder: dir.name };
  }

  // Creates the entry under a name of the page's own and renames it once: where that works, the
  // result is renamed at the end too. Resolves to whether it did.
  async createPart() {
    const probe = partName(this.imageName, this.id, PROBE);
    const handle = await this.dir.getFileHandle(probe, { create: true });
    this.name = probe;
    this.handle = handle;
    this.part = true;
    if (typeof handle.move !== 'function') return this.givePartUp();
    const name = partName(this.imageName, this.id);
    try {
      await handle.move(name);
    } catch {
      return this.givePartUp();
    }
    this.name = name;
    return true;
  }

  async givePartUp() {
    await removeQuietly(this.dir, this.name);
    this.name = null;
    this.handle = null;
    this.part = false;
    return false;
  }

  // Where the browser cannot rename in the folder: the output name, created as a new entry.
  async createOutput() {
    const create = async () => {
      const name = await freeName(this.dir, this.imageName);
      // Without the record, a run that never ends leaves the entry for the player to remove.
      this.recorded = await record(this.id, this.dir, name).then(() => true, () => false);
      const handle = await this.dir.getFileHandle(name, { create: true });
      // Created a moment ago by this run, so empty: anything else is somebody else's file.
      if ((await handle.getFile()).size !== 0) throw new WriteError(`${name} appeared meanwhile`);
      this.name = name;
      this.handle = handle;
    };
    await (navigator.locks ? navigator.locks.request(FOLDER_NAME_LOCK, create) : create());
  }

  async finish(length) {
    await this.close();
    this.closed = true;
    await this.checked(length);
    if (this.part) await this.rename();
    await this.ended();
    return this.handle.getFile();
  }

  // The whole, checked result takes the first output name free now. A rename replaces what
  // is under its new name: the look and the rename are made under the lock every tab takes
  // to name an output.
  async rename() {
    const rename = async () => {
      const name = await freeName(this.dir, this.imageName);
      await this.handle.move(name);
      this.name = name;
      this.part = false;
      // The entry by its new name (a handle moved may still name the old one).
      this.handle = await this.dir.getFileHandle(name);
    };
    await (navigator.locks ? navigator.locks.request(FOLDER_NAME_LOCK, rename) : rename());
  }

  async ended() {
    const { letGo } = this;
    this.letGo = () => {};
    try {
      if (this.recorded) await forget(this.id).catch(() => {});
      this.recorded = false;
    } finally {
      letGo();
    }
  }

  // Removes the entry this run created, while it is still that entry: the page's own under its
  // own name; under an output name, while empty (before the stream was closed: the stream writes
  // to a file of its own until then) or once the stream was closed.
  async discard() {
    try {
      if (this.writer) await this.writer.abort();
      this.writer = null;
      if (!this.handle) return;
      let current;
      try {
        current = await this.dir.getFileHandle(this.name);
      } catch (err) {
        if (err.name === 'NotFoundError') return;
        throw err;
      }
      const same = await current.isSameEntry(this.handle);
      const size = (await current.getFile()).size;
      if (same && (this.part || this.closed || size === 0)) await this.dir.removeEntry(this.name);
    } finally {
      await this.ended();
    }
  }
}
