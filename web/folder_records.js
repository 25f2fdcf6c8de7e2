// What a run of the folder way creates in the folder the player chose, recorded before it is
// created: the only entries a later pick of that folder ever removes (clearFolder in
// folder_output.js). Kept in IndexedDB (FOLDER_DB), which keeps a folder's handle across visits;
// a run of another profile or browser has no record here and is never touched.
//
// A record: { id, folder, parts, output }
// - id: the run's (run_ids.js), the key;
// - folder: the chosen folder's handle;
// - parts: the names of the page's own the run creates its entry under (the probe's and the
//   part's), each with the run's id, which no one guesses: that name, and the browser's swap
//   file "<name>.crswap" beside it, are the run's whatever they hold;
// - output: null, or, where the browser cannot rename in the folder and the run creates the
//   output name itself at the start, { name, swap, made }: `swap` says whether "<name>.crswap"
//   was free when the run was about to open its stream there (so that the browser's swap file
//   takes that very name), `made` is the new entry's lastModified read right after its creation
//   (null until then). That entry is the run's only while it is empty and still has that time;
//   its swap file, only while that entry is.
//
// Who has what: a run's FolderFile writes its record (saveRecord) before each entry it creates,
// again once the output is created, and deletes it (forgetRecord) when the run ends.
// clearFolder reads the records of the folder picked and deletes one once its run is over
// (the id's lock free) and what it names is gone. This module alone makes, parses and compares
// them.

const FOLDER_DB = 'tarvelion-folder-runs';
const RECORDS = 'created';
const SWAP = '.crswap';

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

// A new run's record: the names of the page's own it may create in `folder`.
export const newRecord = (id, folder, parts) => ({ id, folder, parts: [...parts], output: null });

// The output name the run is about to create, before it is created.
export const withOutput = (rec, name, swapFree) => ({ ...rec, output: { name, swap: swapFree, made: null } });

// The output entry's file as read right after its creation.
export const outputMade = (rec, file) => ({ ...rec, output: { ...rec.output, made: file.lastModified } });

// Stores `rec` (in place of the run's earlier one). Resolves to whether it was stored.
export const saveRecord = (rec) => records('readwrite', (store) => store.put(rec)).then(() => true, () => false);

export const forgetRecord = (id) => records('readwrite', (store) => store.delete(id));

// The record of a stored value, or null where it is not one (a record of an older page, or no
// record at all): nothing of it is then taken as the page's.
function parsed(value) {
  if (!value || typeof value.id !== 'string' || typeof value.folder?.isSameEntry !== 'function') return null;
  const parts = Array.isArray(value.parts) ? value.parts.filter((n) => typeof n === 'string' && n) : [];
  const o = value.output;
  const output = o && typeof o.name === 'string' && o.name && typeof o.swap === 'boolean'
    && (o.made === null || Number.isFinite(o.made)) ? { name: o.name, swap: o.swap, made: o.made } : null;
  return { id: value.id, folder: value.folder, parts, output };
}

// Resolves to { runs, stale }: the records of runs in `dir` (none where there is no IndexedDB:
// nothing was recorded either), and the ids of stored values that are no record, to be
// forgotten.
export async function recordsOf(dir) {
  let stored = [];
  try {
    stored = await records('readonly', (store) => store.getAll());
  } catch {
    return { runs: [], stale: [] };
  }
  const runs = [];
  const stale = [];
  for (const value of stored) {
    const rec = parsed(value);
    if (!rec) {
      if (typeof value?.id === 'string') stale.push(value.id);
    } else if (await rec.folder.isSameEntry(dir).catch(() => false)) {
      runs.push(rec);
    }
  }
  return { runs, stale };
}

// Whether `file`, under the output name a run created, is still the very entry it created:
// empty (the stream writes to its swap file until it is closed) and with the time read when it
// was made. A file the player put there since, empty or not, is not; nor is the run's own once
// its stream was closed (written to the end but never checked: not offered as a result, and not
// removed as a leftover either).
export const isMadeOutput = (made, file) => made !== null && file.size === 0 && file.lastModified === made;

// What of `files` (name -> file handle) is the run's of `rec`: groups of names, each removed in
// its order and no further once one of them cannot be: a swap file before the entry it belongs
// to, so that the entry stays, and its swap file is named again at the next pick, while that
// cannot be removed.
export async function runEntries(rec, files) {
  const groups = [];
  const group = (names) => {
    const present = names.filter((n) => files.has(n));
    if (present.length) groups.push(present);
  };
  for (const name of rec.parts) group([swapName(name), name]);
  const { output } = rec;
  if (output && files.has(output.name)) {
    let file = null;
    try {
      file = await files.get(output.name).getFile();
    } catch {
      // Not readable: not provably the run's.
    }
    if (file && isMadeOutput(output.made, file)) {
      group(output.swap ? [swapName(output.name), output.name] : [output.name]);
    }
  }
  return groups;
}

// The browser's swap file beside an entry written through a stream, when that name was free.
export const swapName = (name) => name + SWAP;
