// Where the worker writes the patched image, and what it keeps between visits. Used by the
// run worker only (run_worker.js), which owns every output from opening to the end.
//
// Two ways out:
// - the private way: a file of the page's own in WORK_DIR of the origin-private file system,
//   written through a synchronous access handle (each write's byte count checked), or through
//   the file's writable stream where the browser has no such handle; once complete and checked,
//   a record beside it says so, and it is offered as a download until the player removes it;
// - the folder way: a new entry of the page's own in the folder the player chose, beside the
//   image, "<name>_patched.iso.<id>.part", written through its writable stream and, once whole
//   and checked, renamed to "<name>_patched.iso" (or "_patched_1"), whichever is free at that
//   moment; where the browser cannot rename there, "<name>_patched.iso" (or "_1") is created at
//   the start instead, as a new entry, recorded (FOLDER_DB) until the run has ended. A run that
//   never ended (a browser killed) leaves its entry and the browser's swap file beside it
//   ("<entry>.crswap", the stream's bytes): clearFolder(), at the next pick of that folder,
//   removes them.
// Either way finish() checks the file's own size, and discard() leaves nothing of a run that did
// not complete: only the file this run created is removed, never one that was there before.
//
// WORK_DIR holds, for each run, "<id>.data" (the image), "<id>.part" while it is unfinished
// (resume.js: what it is made from and how far it is whole; written only through a synchronous
// access handle, since a writable stream's bytes land in the file only when it is closed) and,
// once it is complete, "<id>.done" (JSON: the name to save it under and its size). An id belongs
// to the tab whose worker holds its lock (Web Locks, shared by every tab of the origin and let go
// when a tab closes): another tab leaves it alone. What no tab holds is removed at the next load,
// except the newest complete result, which that load takes and offers again, and the newest
// unfinished copy, which it takes and keeps for a run that carries it on; it is never offered
// for download.
import { freeOutputName, outputName, outputNames } from './image_choice.js';
import {
  RECORD_EVERY_BYTES, RECORD_EVERY_MS, firstToRedo, sameSource, wholeWindows, windowEnds,
} from './resume.js';

export const WORK_DIR = 'tarvelion-work';
const DATA = '.data';
const DONE = '.done';
const PART = '.part';

// The private way needs room for its copy and for the download the browser saves from it (on the
// same device, as a rule), and some for the rest.
export const ROOM_MARGIN = 64 * 1024 * 1024;
export const roomNeeded = (length) => 2 * length + ROOM_MARGIN;

export class WriteError extends Error {}

// There is too little room for the output.
export class NoRoom extends Error {
  constructor(needed, available) {
    super(`needs ${needed} bytes, has ${available}`);
    this.needed = needed;
    this.available = available;
  }
}

// The folder has both output names taken.
export class NamesTaken extends Error {
  constructor(names) {
    super(`${names.join(' and ')} exist`);
    this.names = names;
  }
}

const ROOM_STEP = 1024 * 1024;

// What a synchronous access handle throws when a file would pass the quota: a DOMException in
// Chromium, an error of Gecko's own name in Firefox.
const isOverQuota = (err) => err.name === 'QuotaExceededError' || err.name === 'NS_ERROR_FILE_NO_DEVICE_SPACE';

async function workDirectory() {
  const root = await navigator.storage.getDirectory();
  return root.getDirectoryHandle(WORK_DIR, { create: true });
}

const idLock = (id) => `${WORK_DIR}/${id}`;
const newId = () => `run-${Date.now()}-${Math.random().toString(36).slice(2, 10)}`;

// Takes the lock of `id`. Resolves to the function that lets it go, or to null when another tab
// holds it. Without Web Locks in the browser, every id counts as left over.
function holdId(id) {
  if (!navigator.locks) return Promise.resolve(() => {});
  return new Promise((resolve, reject) => {
    navigator.locks
      .request(idLock(id), { ifAvailable: true }, (lock) => {
        if (!lock) {
          resolve(null);
          return undefined;
        }
        return new Promise((release) => resolve(() => release()));
      })
      .catch(reject);
  });
}

async function removeQuietly(dir, name) {
  try {
    await dir.removeEntry(name);
  } catch (err) {
    if (err.name !== 'NotFoundError') throw err;
  }
}

// Removes every file of `id` (its data, its record of a result or of an unfinished copy), then
// lets its lock go however that ends.
async function removeId(id, letGo) {
  try {
    const dir = await workDirectory();
    for (const end of [DONE, PART, DATA]) await removeQuietly(dir, id + end);
  } finally {
    letGo();
  }
}

async function readRecord(dir, id) {
  try {
    const file = await (await dir.getFileHandle(id + DONE)).getFile();
    const record = JSON.parse(await file.text());
    const data = await (await dir.getFileHandle(id + DATA)).getFile();
    if (typeof record.name !== 'string' || data.size !== record.size) return null;
    return { name: record.name, file: data };
  } catch {
    return null;
  }
}

async function readPart(dir, id) {
  try {
    const file = await (await dir.getFileHandle(id + PART)).getFile();
    const record = JSON.parse(await file.text());
    const data = await (await dir.getFileHandle(id + DATA)).getFile();
    if (typeof record.name !== 'string' || !Number.isInteger(record.windows) ||
        !(record.at >= 0) || data.size < record.at) {
      return null;
    }
    return { record, size: data.size };
  } catch {
    return null;
  }
}

// A complete result this tab holds: { id, name, file, letGo }.
let offered = null;
// An unfinished copy this tab holds: { id, record, size (its file's), letGo }.
let unfinished = null;

// The unfinished copy this tab keeps: its record and its file's size; or null.
export const unfinishedCopy = () => unfinished && { ...unfinished.record, size: unfinished.size };

// Looks through WORK_DIR at load: takes the newest complete result no tab holds (it is offered
// again) and the newest unfinished copy (it is kept for a run to carry on), and removes what else
// no tab holds. Resolves to { result, unfinished, left }: the result taken (or null), the
// unfinished copy kept (unfinishedCopy()) and how many entries could not be removed (held by a
// tab, or still in use by a tab closed mid-run).
export async function lookThroughWork() {
  const root = await navigator.storage.getDirectory();
  let dir;
  try {
    dir = await root.getDirectoryHandle(WORK_DIR);
  } catch {
    return { result: null, left: 0 };
  }
  const names = new Map();
  for await (const name of dir.keys()) {
    const dot = name.indexOf('.');
    const id = dot > 0 ? name.slice(0, dot) : name;
    names.set(id, [...(names.get(id) || []), name]);
  }
  const newestFirst = [...names.keys()].sort().reverse();
  let left = 0;
  for (const id of newestFirst) {
    if (offered?.id === id || unfinished?.id === id) continue;
    const letGo = await holdId(id);
    if (!letGo) {
      left += 1;
      continue;
    }
    const result = offered ? null : await readRecord(dir, id);
    if (result) {
      offered = { id, ...result, letGo };
      continue;
    }
    const complete = names.get(id).includes(id + DONE);
    const part = unfinished || complete ? null : await readPart(dir, id);
    if (part) {
      unfinished = { id, ...part, letGo };
      continue;
    }
    try {
      for (const name of names.get(id)) await dir.removeEntry(name, { recursive: true });
    } catch {
      left += 1;
    }
    letGo();
  }
  return { result: offered && { name: offered.name, file: offered.file }, unfinished: unfinishedCopy(), left };
}

// Removes the result this tab offers; resolves to the bytes it freed (0 when there was none).
export async function discardOffered() {
  if (!offered) return 0;
  const { id, file, letGo } = offered;
  offered = null;
  await removeId(id, letGo);
  return file.size;
}

// Removes the unfinished copy this tab keeps; resolves to the bytes it freed (0 when there was
// none).
export async function discardUnfinished() {
  if (!unfinished) return 0;
  const { id, size, letGo } = unfinished;
  unfinished = null;
  await removeId(id, letGo);
  return size;
}

// Whether the private file system gives synchronous access handles: tried on a throwaway file,
// since a browser that refuses one (WebKitGTK: NotSupportedError) will not open that file any
// other way afterwards.
let syncAccess = null;
async function hasSyncAccess(dir) {
  if (syncAccess !== null) return syncAccess;
  if (typeof FileSystemFileHandle === 'undefined' ||
      typeof FileSystemFileHandle.prototype.createSyncAccessHandle !== 'function') {
    syncAccess = false;
    return false;
  }
  const id = newId();
  const letGo = await holdId(id);
  try {
    const handle = await dir.getFileHandle(id + DATA, { create: true });
    const access = await handle.createSyncAccessHandle();
    access.close();
    syncAccess = true;
  } catch {
    syncAccess = false;
  } finally {
    await removeQuietly(dir, id + DATA).catch(() => {});
    letGo?.();
  }
  return syncAccess;
}

// Writes through a synchronous access handle, each write's byte count checked.
class SyncWriter {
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
class StreamWriter {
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

async function quotaLeft() {
  const { quota = 0, usage = 0 } = await navigator.storage.estimate();
  return quota - usage;
}

class PrivateFile {
  // A new file of this tab's for an output of `length` bytes, once the room for it is there, or
  // the unfinished copy this tab keeps, carried on where `resume` is asked and the copy was made
  // from `source` (resume.js). `name` is what the player saves it as; `headers` the patch's
  // (patch_headers.js); `onChecked(bytes)` is told how far the check of a kept copy has come.
  // Another unfinished copy is removed: `freed` says how many bytes that freed.
  static async open(name, length, { source, headers, resume, onChecked }) {
    await discardOffered();
    const ends = windowEnds(headers);
    if (resume && unfinished && ends && sameSource(unfinished.record, source, length)) {
      const kept = unfinished;
      unfinished = null;
      return PrivateFile.carryOn(kept, name, length, source, headers, ends, onChecked);
    }
    const freed = await discardUnfinished();
    const dir = await workDirectory();
    const id = newId();
    const letGo = await holdId(id);
    const file = new PrivateFile(dir, id, name, letGo ?? (() => {}));
    file.freed = freed;
    try {
      const available = await quotaLeft();
      if (available < roomNeeded(length)) throw new NoRoom(roomNeeded(length), available);
      const handle = await dir.getFileHandle(id + DATA, { create: true });
      file.handle = handle;
      if (await hasSyncAccess(dir)) {
        file.writer = new SyncWriter(await handle.createSyncAccessHandle());
        file.writer.empty();
        file.writer.checkRoom(roomNeeded(length));
        file.recordAs(source, length, ends);
      } else {
        file.writer = new StreamWriter(await handle.createWritable({ keepExistingData: false }));
      }
    } catch (err) {
      await file.discard().catch(() => {});
      // Over its quota already: not even an empty file fits.
      if (isOverQuota(err)) throw new NoRoom(roomNeeded(length), 0);
      throw err;
    }
    return file;
  }

  // The kept copy `kept`, its windows checked against the patch's checksums: it goes on from
  // the first that does not match.
  static async carryOn(kept, name, length, source, headers, ends, onChecked) {
    const dir = await workDirectory();
    const file = new PrivateFile(dir, kept.id, name, kept.letGo);
    try {
      file.handle = await dir.getFileHandle(kept.id + DATA);
      const access = await file.handle.createSyncAccessHandle();
      file.writer = new SyncWriter(access);
      const redo = await firstToRedo(headers, ends, kept.record.windows,
        (view, at) => access.read(view, { at }), onChecked);
      const at = redo === 0 ? 0 : ends[redo - 1];
      file.writer.kept = at;
      file.writer.at = at;
      file.writer.empty();
      const available = await quotaLeft();
      if (available + at < roomNeeded(length)) throw new NoRoom(roomNeeded(length), available + at);
      file.writer.checkRoom(roomNeeded(length));
      file.kept = at;
      file.resumed = { window: redo, at };
      file.recordAs(source, length, ends, redo);
    } catch (err) {
      await file.discard().catch(() => {});
      if (isOverQuota(err)) throw new NoRoom(roomNeeded(length), 0);
      throw err;
    }
    return file;
  }

  constructor(dir, id, name, letGo) {
    this.dir = dir;
    this.id = id;
    this.name = name;
    this.letGo = letGo;
    this.handle = null;
    this.writer = null;
    // Bytes kept from an earlier run, and those this run has written after them.
    this.kept = 0;
    this.written = 0;
    // Where the run began: { window, at } for a copy carried on, else null.
    this.resumed = null;
    // The bytes an unfinished copy removed to make room for this one had.
    this.freed = 0;
    // How the unfinished copy is recorded (recordAs); null once that has ended.
    this.record = null;
    this.recording = null;
    this.where = { way: 'private' };
  }

  // Records the copy as it grows (RECORD_EVERY_MS, RECORD_EVERY_BYTES), for a run that may carry
  // it on (resume.js). `ends` null: not recorded.
  recordAs(source, length, ends, windows = 0) {
    if (!ends) return;
    this.record = {
      base: { name: this.name, length, ...source }, ends, windows, when: performance.now(), bytes: 0,
    };
  }

  async write(bytes) {
    await this.writer.write(bytes);
    this.written += bytes.length;
    if (this.record && !this.recording) this.keepRecord();
  }

  keepRecord() {
    const record = this.record;
    const now = performance.now();
    if (now - record.when < RECORD_EVERY_MS && this.written - record.bytes < RECORD_EVERY_BYTES) return;
    const windows = wholeWindows(record.ends, this.kept + this.written, record.windows);
    if (windows === record.windows) return;
    record.when = now;
    record.bytes = this.written;
    record.windows = windows;
    // What the record says is whole is on the disk first.
    this.writer.access.flush();
    const text = JSON.stringify({ ...record.base, windows, at: record.ends[windows - 1] });
    this.recording = this.writePart(text).catch(() => {}).finally(() => {
      this.recording = null;
    });
  }

  async writePart(text) {
    const handle = await this.dir.getFileHandle(this.id + PART, { create: true });
    const stream = await handle.createWritable({ keepExistingData: false });
    await stream.write(text);
    await stream.close();
  }

  // No record after this; the one being written is done with.
  async endRecord() {
    this.record = null;
    await this.recording;
  }

  // Checks the whole file, records it as complete, and gives it (a File) to offer.
  async finish(length) {
    await this.endRecord();
    await this.writer.close();
    this.writer = null;
    const file = await this.handle.getFile();
    const written = this.kept + this.written;
    if (file.size !== length || written !== length) {
      throw new WriteError(`file has ${file.size} bytes, ${written} written, ${length} expected`);
    }
    const record = await (await this.dir.getFileHandle(this.id + DONE, { create: true })).createWritable();
    await record.write(JSON.stringify({ name: this.name, size: length }));
    await record.close();
    await removeQuietly(this.dir, this.id + PART);
    offered = { id: this.id, name: this.name, file, letGo: this.letGo };
    return file;
  }

  async discard() {
    await this.endRecord();
    if (this.writer) await this.writer.abort();
    this.writer = null;
    await removeId(this.id, this.letGo);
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

class FolderFile {
  static async open(dir, imageName) {
    // Both names taken: said before any work, as the last look at the end would.
    await freeName(dir, imageName);
    const id = newId();
    const letGo = await holdId(id);
    const file = new FolderFile(dir, imageName, id, letGo ?? (() => {}));
    try {
      if (!(await file.createPart())) await file.createOutput();
      file.writer = new StreamWriter(await file.handle.createWritable({ keepExistingData: false }));
    } catch (err) {
      await file.discard().catch(() => {});
      throw err;
    }
    return file;
  }

  constructor(dir, imageName, id, letGo) {
    this.dir = dir;
    this.imageName = imageName;
    this.id = id;
    this.letGo = letGo;
    this.name = null;
    this.handle = null;
    // Whether the entry is the page's own, to be renamed at the end.
    this.part = false;
    this.recorded = false;
    this.writer = null;
    this.written = 0;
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

  async write(bytes) {
    await this.writer.write(bytes);
    this.written += bytes.length;
  }

  async finish(length) {
    await this.writer.close();
    this.writer = null;
    this.closed = true;
    const file = await this.handle.getFile();
    if (file.size !== length || this.written !== length) {
      throw new WriteError(`file has ${file.size} bytes, ${this.written} written, ${length} expected`);
    }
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

// Opens the output: `target` is { way: 'private', name } or { way: 'folder', folder, imageName };
// `length` is the output's, from the patch's headers; `run` what PrivateFile.open takes besides.
export function openOutput(target, length, run) {
  if (target.way === 'folder') return FolderFile.open(target.folder, target.imageName);
  return PrivateFile.open(target.name, length, run);
}

// Takes the bytes and writes nothing: the decoder's verdict on a patch whose headers were
// refused, without an output.
export class NoOutput {
  constructor() {
    this.where = null;
  }

  async write() {}

  async finish() {
    return null;
  }

  async discard() {}
}
