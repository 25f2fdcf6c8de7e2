// The folder way out: the patched image written to a new entry of the page's own in the folder
// the player chose, beside the image, "<name>_patched.iso.<id>.part", through its writable stream
// and, once whole and checked, renamed to "<name>_patched.iso" (or "_patched_1"), whichever is
// free at that moment; where the browser cannot rename there, "<name>_patched.iso" (or "_1") is
// created at the start instead, as a new entry. Every entry a run creates is recorded before it
// is created (folder_records.js) until the run has ended. A run that never ended (a browser
// killed) leaves its entries and the browser's swap file beside one ("<entry>.crswap", the
// stream's bytes): clearFolder(), at the next pick of that folder, removes what the records name.
// Used by the run worker only: FolderFile through openOutput (output_file.js), and clearFolder().
//
// Who has what: an entry of the page's, and its record, belong to the run whose id they carry,
// in the tab that holds the id's lock (run_ids.js); clearFolder() removes them only once it holds
// that lock itself. Only one tab at a time looks for a free output name and takes it
// (FOLDER_NAME_LOCK). Every other file in the folder is the player's, or another browser's, and
// stays as it is, whatever its name.
import {
  forgetRecord, isMadeOutput, newRecord, outputMade, recordsOf, runEntries, saveRecord, swapName, withOutput,
} from './folder_records.js';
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

async function sizeOf(handle) {
  try {
    return (await handle.getFile()).size;
  } catch {
    return null;
  }
}

// Removes what runs of the page that never ended left in `dir`, as their records name it
// (folder_records.js runEntries): the page's own entries and the browser's swap files beside
// them, an output entry only while it is the very one its run created. A run that lives (in any
// tab: its id's lock is held) is left alone, and so is every entry no record of this profile
// names. Resolves to { freed, left }: the bytes given back, and [{ name, size }] of the run's
// entries that could not be removed (their record stays, for the next pick to try again).
export async function clearFolder(dir) {
  const files = new Map();
  for await (const [name, handle] of dir.entries()) {
    if (handle.kind === 'file') files.set(name, handle);
  }
  const { runs, stale } = await recordsOf(dir);
  let freed = 0;
  const left = [];
  for (const rec of runs) {
    const letGo = await holdId(rec.id);
    if (!letGo) continue;
    try {
      let all = true;
      for (const group of await runEntries(rec, files)) {
        for (const name of group) {
          const size = await sizeOf(files.get(name));
          try {
            await removeQuietly(dir, name);
            freed += size ?? 0;
          } catch {
            left.push({ name, size });
            all = false;
            break;
          }
        }
      }
      if (all) await forgetRecord(rec.id).catch(() => {});
    } finally {
      letGo();
    }
  }
  for (const id of stale) {
    const letGo = await holdId(id);
    if (!letGo) continue;
    await forgetRecord(id).catch(() => {});
    letGo();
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
    // The run's record as last written (folder_records.js), and whether one was ever stored.
    this.rec = null;
    this.recorded = false;
    // The output entry's lastModified right after this run created it (createOutput).
    this.made = null;
    this.closed = false;
    this.where = { way: 'folder', folder: dir.name };
  }

  // Writes the run's record, before what it adds is created. Without IndexedDB the run goes on
  // unrecorded: what a run that never ends leaves is then the player's to remove.
  async note(rec) {
    this.rec = rec;
    if (await saveRecord(rec)) this.recorded = true;
  }

  // Creates the entry under a name of the page's own and renames it once: where that works, the
  // result is renamed at the end too. Resolves to whether it did.
  async createPart() {
    const probe = partName(this.imageName, this.id, PROBE);
    const name = partName(this.imageName, this.id);
    await this.note(newRecord(this.id, this.dir, [probe, name]));
    const handle = await this.dir.getFileHandle(probe, { create: true });
    this.name = probe;
    this.handle = handle;
    this.part = true;
    if (typeof handle.move !== 'function') return this.givePartUp();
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
      // The stream's swap file takes "<name>.crswap" only where that is free now.
      await this.note(withOutput(this.rec, name, !(await exists(this.dir, swapName(name)))));
      const handle = await this.dir.getFileHandle(name, { create: true });
      // Created a moment ago by this run, so empty: anything else is somebody else's file.
      const file = await handle.getFile();
      if (file.size !== 0) throw new WriteError(`${name} appeared meanwhile`);
      this.name = name;
      this.handle = handle;
      this.made = file.lastModified;
      await this.note(outputMade(this.rec, file));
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
      if (this.recorded) await forgetRecord(this.id).catch(() => {});
      this.recorded = false;
    } finally {
      letGo();
    }
  }

  // Removes the entry this run created, while it is still that entry: the page's own under its
  // own name; under an output name, once the stream was closed, or before, while it is as this
  // run created it (the stream writes to a file of its own until it is closed).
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
      const ours = this.part || this.closed || isMadeOutput(this.made, await current.getFile());
      if (same && ours) await this.dir.removeEntry(this.name);
    } finally {
      await this.ended();
    }
  }
}
