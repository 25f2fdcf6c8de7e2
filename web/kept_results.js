// The results kept between visits, in WORK_DIR of the origin-private file system: the complete
// result offered as a download until the player removes it, and the unfinished copy kept for a
// run that carries it on (resume.js). Used by the run worker (run_worker.js) and by the private
// way out (private_output.js), which writes each run's files there.
//
// WORK_DIR holds, for each run, "<id>.data" (the image), "<id>.part" while it is unfinished
// (resume.js: what it is made from and how far it is whole; written only through a synchronous
// access handle, since a writable stream's bytes land in the file only when it is closed) and,
// once it is complete, "<id>.done" (JSON: { name, length, checked: true }, the name to save it
// under and the target's length, written only once the whole file is checked and its ".part"
// removed: a ".done" beside a ".part" is no result).
//
// Who has what: an id's files belong to the tab whose worker holds its lock (run_ids.js):
// another tab leaves them alone. What no tab holds is removed at the next load, except the newest
// complete result, which that load takes and offers again, and the newest unfinished copy, which
// it takes and keeps for a run that carries it on; it is never offered for download. `offered`
// and `unfinished` below are the run worker's alone (one a tab): set by lookThroughWork() and by
// the private way's finish() and keep(), cleared by a discard or by a run that takes the copy on.
import { parseRecord } from './resume.js';
import { holdId, removeQuietly } from './run_ids.js';

export const WORK_DIR = 'tarvelion-work';
const DATA = '.data';
const DONE = '.done';
const PART = '.part';

// The name of the file that holds the image of run `id`.
export const dataName = (id) => id + DATA;

export async function workDirectory() {
  const root = await navigator.storage.getDirectory();
  return root.getDirectoryHandle(WORK_DIR, { create: true });
}

// Removes every file of `id` (its data, its record of a result or of an unfinished copy), then
// lets its lock go however that ends.
export async function removeId(id, letGo) {
  try {
    const dir = await workDirectory();
    for (const end of [DONE, PART, DATA]) await removeQuietly(dir, id + end);
  } finally {
    letGo();
  }
}

// The complete result of `id` (`names`: the entries of WORK_DIR named after it): { name, file }
// where its record says it was finished and checked and its file has the target's length; else
// null.
async function readRecord(dir, id, names) {
  if (!names.includes(id + DONE) || names.includes(id + PART)) return null;
  try {
    const file = await (await dir.getFileHandle(id + DONE)).getFile();
    const record = JSON.parse(await file.text());
    const data = await (await dir.getFileHandle(id + DATA)).getFile();
    // Earlier releases recorded a result as { name, size }, written as this one is only once the
    // result was whole and checked: still offered, so that an update loses no result not saved.
    const length = record?.checked === true ? record.length : record?.size;
    if (typeof record?.name !== 'string' || !Number.isSafeInteger(length) || data.size !== length) return null;
    return { name: record.name, file: data };
  } catch {
    return null;
  }
}

// The unfinished copy of `id`: { record (resume.js parseRecord), size (its file's) }, or null.
async function readPart(dir, id) {
  try {
    const file = await (await dir.getFileHandle(id + PART)).getFile();
    const data = await (await dir.getFileHandle(id + DATA)).getFile();
    const record = parseRecord(await file.text(), data.size);
    return record && { record, size: data.size };
  } catch {
    return null;
  }
}

// A complete result this tab holds: { id, name, file, letGo }.
let offered = null;
// An unfinished copy this tab holds: { id, record, size (its file's), letGo }.
let unfinished = null;

// The complete result this tab offers: { name, file }, or null.
export const offeredResult = () => offered && { name: offered.name, file: offered.file };

// The unfinished copy this tab keeps: its record and its file's size; or null.
export const unfinishedCopy = () => unfinished && { ...unfinished.record, size: unfinished.size };

// Takes the unfinished copy this tab keeps where `wanted(record)` says it is the one to carry on:
// { id, record, size, letGo }, which the caller owns from then on; else null, and it stays kept.
export function takeUnfinished(wanted) {
  if (!unfinished || !wanted(unfinished.record)) return null;
  const kept = unfinished;
  unfinished = null;
  return kept;
}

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
    const result = offered ? null : await readRecord(dir, id, names.get(id));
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

// Writes the record of run `id`'s unfinished copy (`text`, resume.js), in place of the last.
export async function recordUnfinished(dir, id, text) {
  const handle = await dir.getFileHandle(id + PART, { create: true });
  const stream = await handle.createWritable({ keepExistingData: false });
  await stream.write(text);
  await stream.close();
}

// Keeps run `id`'s unfinished copy, `size` bytes recorded as `record` (resume.js), for a later
// run of this tab's to carry on: it is this tab's, with the lock `letGo` lets go, as one taken
// at load is.
export function keepUnfinished(id, record, size, letGo) {
  unfinished = { id, record, size, letGo };
}

// Records run `id`'s `file`, whole and checked, as its result, saved as `name`, and offers it: it
// is this tab's, with the lock `letGo` lets go, until the player removes it. The unfinished
// copy's record goes first, so that no ".done" ever stands beside one.
export async function keepResult(dir, id, name, file, letGo) {
  await removeQuietly(dir, id + PART);
  const record = await (await dir.getFileHandle(id + DONE, { create: true })).createWritable();
  await record.write(JSON.stringify({ name, length: file.size, checked: true }));
  await record.close();
  offered = { id, name, file, letGo };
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
