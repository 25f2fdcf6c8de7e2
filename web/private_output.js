// The private way out: the patched image written to a file of the page's own in the
// origin-private file system (kept_results.js: WORK_DIR and its records), through a synchronous
// access handle (each write's byte count checked), or through the file's writable stream where the
// browser has no such handle. Once complete and checked, a record beside it says so, and it is
// offered as a download until the player removes it. Used by the run worker only, through
// openOutput (output_file.js).
//
// Who has what: a PrivateFile is the run's that opened it, in the run worker, and so are its
// id's files, by the id's lock (run_ids.js), which it holds until it is discarded or, complete,
// handed to kept_results.js as the result offered.
import {
  dataName, discardOffered, discardUnfinished, keepResult, keepUnfinished, offeredResult,
  recordUnfinished, removeId, takeUnfinished, workDirectory,
} from './kept_results.js';
import {
  RECORD_EVERY_BYTES, RECORD_EVERY_MS, firstToRedo, parseRecord, recordText, sameSource, wholeWindows,
  windowEnds,
} from './resume.js';
import { holdId, newId, removeQuietly } from './run_ids.js';
import { WindowHashes } from './window_hashes.js';
import { NoRoom, StreamWriter, SyncWriter, WrittenEntry, isOverQuota } from './writers.js';

// The private way needs room for its copy and for the download the browser saves from it (on the
// same device, as a rule), and some for the rest.
export const ROOM_MARGIN = 64 * 1024 * 1024;
export const roomNeeded = (length) => 2 * length + ROOM_MARGIN;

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
    const handle = await dir.getFileHandle(dataName(id), { create: true });
    const access = await handle.createSyncAccessHandle();
    access.close();
    syncAccess = true;
  } catch {
    syncAccess = false;
  } finally {
    await removeQuietly(dir, dataName(id)).catch(() => {});
    letGo?.();
  }
  return syncAccess;
}

async function quotaLeft() {
  const { quota = 0, usage = 0 } = await navigator.storage.estimate();
  return quota - usage;
}

// Over its quota already, a browser refuses even an empty file: no room for `length`.
const overQuota = (length) => (err) => {
  throw isOverQuota(err) ? new NoRoom(roomNeeded(length), 0) : err;
};

export class PrivateFile extends WrittenEntry {
  // A new file of this tab's for an output of `length` bytes, once the room for it is there, or
  // the unfinished copy this tab keeps, carried on where `resume` is asked and the copy was made
  // from `source` (resume.js). `name` is what the player saves it as; `headers` the patch's
  // (patch_headers.js); `onChecked(bytes)` is told how far the check of a kept copy has come,
  // which stops with Cancelled once `cancelled()` says so. Another unfinished copy is removed:
  // `freed` says how many bytes that freed.
  //
  // The result on offer stays until this run writes its first bytes (a run that fails before
  // leaves it), and the room it holds counts as free.
  static async open(name, length, { source, headers, resume, onChecked, cancelled }) {
    const ends = windowEnds(headers);
    const same = (record) => sameSource(record, source, length, ends);
    const kept = resume && ends ? takeUnfinished(same) : null;
    if (kept) {
      return PrivateFile.carryOn(kept, name, length, source, headers, ends, { onChecked, cancelled });
    }
    const freed = await discardUnfinished();
    const dir = await workDirectory();
    const id = newId();
    const file = new PrivateFile(dir, id, name, await holdId(id));
    file.freed = freed;
    return file.setUp(async () => {
      const available = await quotaLeft() + file.replaces;
      if (available < roomNeeded(length)) throw new NoRoom(roomNeeded(length), available);
      const handle = await dir.getFileHandle(dataName(id), { create: true });
      file.handle = handle;
      if (await hasSyncAccess(dir)) {
        file.writer = new SyncWriter(await handle.createSyncAccessHandle());
        file.writer.empty();
        file.writer.checkRoom(roomNeeded(length) - file.replaces);
        file.recordAs(source, length, ends);
      } else {
        file.writer = new StreamWriter(await handle.createWritable({ keepExistingData: false }));
      }
    }).catch(overQuota(length));
  }

  // The kept copy `kept`, its windows checked against the patch's checksums and the record's
  // hashes (`check`: firstToRedo's onChecked and cancelled): it goes on from the first that
  // does not match.
  static async carryOn(kept, name, length, source, headers, ends, check) {
    const dir = await workDirectory();
    const file = new PrivateFile(dir, kept.id, name, kept.letGo);
    return file.setUp(async () => {
      file.handle = await dir.getFileHandle(dataName(kept.id));
      const access = await file.handle.createSyncAccessHandle();
      file.writer = new SyncWriter(access);
      const redo = await firstToRedo(headers, ends, kept.record,
        (view, at) => access.read(view, { at }), check);
      const at = redo === 0 ? 0 : ends[redo - 1];
      file.writer.kept = at;
      file.writer.at = at;
      file.writer.empty();
      const available = await quotaLeft() + file.replaces;
      if (available + at < roomNeeded(length)) throw new NoRoom(roomNeeded(length), available + at);
      file.writer.checkRoom(roomNeeded(length) - file.replaces);
      file.kept = at;
      file.resumed = { window: redo, at };
      file.recordAs(source, length, ends, redo, kept.record.hashes);
    }).catch(overQuota(length));
  }

  constructor(dir, id, name, letGo) {
    super(dir, id, letGo);
    this.name = name;
    // Bytes kept from an earlier run, before those this run writes.
    this.kept = 0;
    // Where the run began: { window, at } for a copy carried on, else null.
    this.resumed = null;
    // The bytes an unfinished copy removed to make room for this one had.
    this.freed = 0;
    // How the unfinished copy is recorded (recordAs); null once that has ended.
    this.record = null;
    this.recording = null;
    // The hashing of the bytes written, one write after another (write()).
    this.taking = Promise.resolve();
    // The bytes of the result on offer that this run replaces, removed at its first write
    // (`replacing`, which every write then waits for, in the order they came); 0 once removed.
    this.replaces = offeredResult()?.file.size ?? 0;
    this.replacing = null;
    this.where = { way: 'private' };
  }

  // Records the copy as it grows (RECORD_EVERY_MS, RECORD_EVERY_BYTES), for a run that may carry
  // it on (resume.js), from window `windows` on, the SHA-256s of those before it in `kept`.
  // `ends` null: not recorded. A window counts as whole in the record once it is written, its
  // SHA-256 is in (window_hashes.js) and the file is flushed.
  recordAs(source, length, ends, windows = 0, kept = []) {
    if (!ends) return;
    this.record = {
      base: { name: this.name, length, ...source }, ends, windows, when: performance.now(), bytes: 0,
      hashes: new WindowHashes(ends, windows, kept),
    };
  }

  // The windows whole and hashed in what is written.
  wholeAndHashed(record) {
    return Math.min(wholeWindows(record.ends, this.kept + this.written, record.windows), record.hashes.known());
  }

  // The bytes go into the file at once, in the order given; they are hashed in that order too,
  // each write's once the one before is taken (window_hashes.js).
  write(bytes) {
    if (this.replacing === null) this.replacing = this.replaced();
    return this.replacing.then(() => this.writeNow(bytes));
  }

  // Removes the result on offer that this run replaces, if it has not yet.
  async replaced() {
    if (this.replaces === 0) return;
    this.replaces = 0;
    await discardOffered();
  }

  async writeNow(bytes) {
    const written = super.write(bytes);
    if (this.record) {
      const { hashes } = this.record;
      this.taking = this.taking.then(() => hashes.take(bytes));
      await Promise.all([written, this.taking]);
    } else {
      await written;
    }
    if (this.record && !this.recording) this.keepRecord();
  }

  keepRecord() {
    const record = this.record;
    const now = performance.now();
    if (now - record.when < RECORD_EVERY_MS && this.written - record.bytes < RECORD_EVERY_BYTES) return;
    const windows = this.wholeAndHashed(record);
    if (windows <= record.windows) return;
    record.when = now;
    record.bytes = this.written;
    record.windows = windows;
    // What the record says is whole is on the disk first.
    this.writer.access.flush();
    const text = recordText(record.base, windows, record.ends[windows - 1], record.hashes.hashes);
    this.recording = recordUnfinished(this.dir, this.id, text).catch(() => {}).finally(() => {
      this.recording = null;
    });
  }

  // No record after this; the one being written is done with.
  async endRecord() {
    this.record = null;
    await this.recording;
  }

  // Checks the whole file, records it as complete, and gives it (a File) to offer.
  async finish(length) {
    await (this.replacing ?? this.replaced());
    await this.endRecord();
    await this.close();
    const file = await this.checked(length, this.kept + this.written);
    await keepResult(this.dir, this.id, this.name, file, this.letGo);
    return file;
  }

  // Lets go of the unfinished copy after a failure that leaves what is written sound (a read
  // that failed or took too long, the decoder stopped): it is kept, cut to the windows whole
  // and hashed, recorded so, for the next run to carry on (kept_results.js keepUnfinished).
  // Where there is none such, or it cannot be recorded, it is discarded. Resolves to whether
  // it was kept.
  async keep() {
    const record = this.record;
    const access = this.writer?.access;
    await this.endRecord();
    await this.taking;
    if (!record || !access) {
      await this.discard();
      return false;
    }
    await record.hashes.settled();
    const windows = this.wholeAndHashed({ ...record, windows: 0 });
    try {
      if (windows === 0) throw new Error('no window whole');
      const at = record.ends[windows - 1];
      access.truncate(at);
      access.flush();
      const text = recordText(record.base, windows, at, record.hashes.hashes);
      await recordUnfinished(this.dir, this.id, text);
      access.close();
      this.writer = null;
      keepUnfinished(this.id, parseRecord(text, at), at, this.letGo);
      return true;
    } catch {
      await this.discard();
      return false;
    }
  }

  async discard() {
    await this.endRecord();
    if (this.writer) await this.writer.abort();
    this.writer = null;
    await removeId(this.id, this.letGo);
  }
}
