// The page: the chosen files or folder, the start and cancel buttons, the progress, the result
// and what the player is told. The decode and everything written run in decode_worker.js,
// which owns the output; this file only shows and asks.
import * as text from './texts.js';
import { chooseFiles, freeOutputName, outputName, outputNames } from './image_choice.js';
import { readPatchHeaders } from './patch_headers.js';

const $ = (id) => document.getElementById(id);
const input = $('files');
const chosenLabel = $('chosen');
const drop = $('drop');
const folderBox = $('folder-way');
const folderButton = $('folder');
const startButton = $('start');
const cancelButton = $('cancel');
const progress = $('progress');
const eta = $('eta');
const status = $('status');
const download = $('download');
const discardButton = $('discard');

const worker = new Worker(new URL('./decode_worker.js', import.meta.url), { type: 'module' });

// The folder way where the browser can pick a folder (Chrome and Edge on a computer).
const canPickFolder = typeof window.showDirectoryPicker === 'function';
// What the page needs of the browser, or why it cannot work here.
const unfit = !window.isSecureContext
  ? { lines: [text.NOT_SECURE], reason: 'insecure' }
  : !(navigator.storage && navigator.storage.getDirectory && navigator.storage.estimate)
    ? { lines: [text.UNSUPPORTED], reason: 'unsupported' }
    : null;

// The current selection: { way: 'private', image, patch, headers } or { way: 'folder', folder,
// image, patch, headers, name } (headers a promise of patch_headers.js's answer), or null.
let chosen = null;
// The run under way: { job, started, length }, or null.
let running = null;
// The result on offer for download: { url, size }, or null.
let offer = null;

function show(state, lines, reason) {
  status.dataset.state = state;
  if (reason) status.dataset.reason = reason;
  else delete status.dataset.reason;
  status.textContent = lines.join('\n');
  startButton.disabled = state !== 'ready';
  cancelButton.disabled = state !== 'working';
  input.disabled = state === 'working';
  folderButton.disabled = state === 'working';
  discardButton.disabled = state === 'working';
}

function resetProgress() {
  progress.max = 1;
  progress.value = 0;
  eta.textContent = '';
}

function offerDownload(name, file) {
  hideDownload();
  offer = { url: URL.createObjectURL(file), size: file.size };
  download.href = offer.url;
  download.download = name;
  download.textContent = text.downloadLabel(file.size);
  download.hidden = false;
  discardButton.hidden = false;
}

function hideDownload() {
  download.hidden = true;
  discardButton.hidden = true;
  download.removeAttribute('href');
  download.removeAttribute('download');
  if (offer) URL.revokeObjectURL(offer.url);
  offer = null;
}

function forget() {
  chosen = null;
  input.value = '';
  chosenLabel.textContent = text.NOTHING_CHOSEN;
}

// Takes a list of files (the file input's, or a drop's) for the private way.
function select(files) {
  if (running) return;
  resetProgress();
  chosenLabel.textContent = files.length > 0 ? text.chosenCount(files.length) : text.NOTHING_CHOSEN;
  const { image, patch, twoPatches, why } = chooseFiles(files);
  if (!image) {
    chosen = null;
    show('failed', [...why, ...text.help(text.HELP_NO_IMAGE)], 'no-image');
  } else if (!patch) {
    chosen = null;
    show('failed', [text.found(image.name), twoPatches ? text.TWO_PATCHES : text.NO_PATCH],
      twoPatches ? 'two-patches' : 'no-patch');
  } else {
    chosen = { way: 'private', image, patch, headers: readPatchHeaders(patch) };
    show('ready', [text.found(image.name)]);
  }
}

// The folder's files and the names taken in it.
async function readFolder(folder) {
  const files = [];
  const names = new Set();
  for await (const [name, handle] of folder.entries()) {
    names.add(name);
    if (handle.kind !== 'file') continue;
    try {
      files.push(await handle.getFile());
    } catch {
      // Not readable: not one of ours.
    }
  }
  return { files, names };
}

async function pickFolder() {
  if (running) return;
  let folder;
  try {
    folder = await window.showDirectoryPicker({ id: 'tarvelion', mode: 'readwrite' });
  } catch (err) {
    const lines = err && err.name === 'AbortError' ? [text.FOLDER_CANCELLED] : [text.folderRefused(err)];
    if (!chosen) show('idle', [...lines, text.FOLDER_HINT, text.FILES_INSTEAD], 'no-folder');
    return;
  }
  forget();
  resetProgress();
  const { files, names } = await readFolder(folder);
  const { image, patch, why } = chooseFiles(files);
  if (!image) {
    show('failed', [...why, ...text.help(text.HELP_NO_IMAGE)], 'no-image');
    return;
  }
  // A folder holds one entry of a name: its patch.tvl is the one.
  if (!patch) {
    show('failed', [text.found(image.name), text.NO_PATCH_IN_FOLDER], 'no-patch');
    return;
  }
  const name = await freeOutputName(image.name, (n) => names.has(n));
  if (!name) {
    show('failed', [text.found(image.name), text.bothTaken(...outputNames(image.name))], 'taken');
    return;
  }
  chosen = { way: 'folder', folder, image, patch, name, headers: readPatchHeaders(patch) };
  show('ready', [text.found(image.name), text.willWrite(name)]);
}

input.addEventListener('change', () => select(input.files));
// After Back, or a reload, the browser may have kept what was chosen.
window.addEventListener('pageshow', () => {
  if (!running && input.files.length > 0) select(input.files);
});

drop.addEventListener('dragover', (event) => {
  event.preventDefault();
  drop.classList.add('over');
});
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
// A file dropped anywhere on the page is taken, never opened by the browser in its place.
document.addEventListener('dragover', (event) => event.preventDefault());
document.addEventListener('drop', (event) => {
  event.preventDefault();
  drop.classList.remove('over');
  if (event.dataTransfer && event.dataTransfer.files.length > 0) select(event.dataTransfer.files);
});

// The picker opens on the click itself, as the browser requires.
folderButton.addEventListener('click', () => {
  pickFolder().catch((err) => show('failed', [text.folderRefused(err), text.FILES_INSTEAD], 'no-folder'));
});
startButton.addEventListener('click', () => {
  start().catch((err) => ended({ reason: 'write', message: String(err && err.message ? err.message : err) }));
});
cancelButton.addEventListener('click', () => {
  if (!running) return;
  cancelButton.disabled = true;
  worker.postMessage({ type: 'cancel' });
});
discardButton.addEventListener('click', () => {
  if (running || !offer) return;
  discardButton.disabled = true;
  worker.postMessage({ type: 'discard' });
});

async function start() {
  const job = chosen;
  if (!job || running) return;
  if (unfit) {
    show('failed', unfit.lines, unfit.reason);
    return;
  }
  // From here no new selection is taken until the run has ended.
  running = { job, started: 0, length: null };
  show('working', [text.found(job.image.name), text.WORKING]);
  const headers = await job.headers.catch((err) => ({ ok: false, unread: err }));
  if (headers.unread) {
    ended({ reason: 'read', what: 'patch', message: `${headers.unread.name}: ${headers.unread.message}` });
    return;
  }
  running.length = headers.ok ? headers.targetLength : null;
  let target;
  if (job.way === 'folder') {
    target = { way: 'folder', folder: job.folder, imageName: job.image.name };
  } else {
    // The private way replaces a result still on offer; the browser is asked to keep what it
    // writes (a persisted origin's files are not evicted under pressure). Some browsers ask the
    // player first: the run does not wait for the answer.
    hideDownload();
    navigator.storage.persist?.().catch(() => false);
    target = { way: 'private', name: outputName(job.image.name) };
  }
  running.started = performance.now();
  // A progress bar's max must be above 0: an empty target shows a bar of 1.
  progress.max = Math.max(1, running.length ?? 0);
  progress.value = 0;
  eta.textContent = text.timeLeft(NaN);
  worker.postMessage({ type: 'run', target, image: job.image, patch: job.patch, headers });
}

worker.addEventListener('message', (event) => {
  const message = event.data;
  if (message.type === 'offered') {
    if (message.file && !running) {
      offerDownload(message.name, message.file);
      if (!chosen) {
        show('done', [text.OFFERED, text.fileName(message.name), text.SAVE_DOWNLOAD,
          text.holdsStorage(message.file.size)], 'offered');
      }
    }
  } else if (message.type === 'discarded') {
    const freed = offer ? offer.size : message.freed;
    hideDownload();
    if (!running) {
      if (chosen) show('ready', [text.discarded(freed), text.found(chosen.image.name)], 'discarded');
      else show('idle', [text.discarded(freed)], 'discarded');
    }
  } else if (!running) {
    // Nothing else comes without a run.
  } else if (message.type === 'progress') {
    progress.value = Math.min(message.done, progress.max);
    const seconds = (performance.now() - running.started) / 1000;
    const rate = message.done / seconds;
    const left = (running.length ?? 0) - message.done;
    eta.textContent = text.timeLeft(rate > 0 ? left / rate : NaN);
  } else if (message.type === 'finished') {
    finished(message);
  } else if (message.type === 'failed') {
    ended(message);
  }
});

worker.addEventListener('error', (event) => {
  if (running) ended({ reason: 'decode', cause: 'patch', message: event.message || 'the decoder did not start' });
});

function finished({ name, file, where }) {
  running = null;
  progress.value = progress.max;
  eta.textContent = '';
  forget();
  const lines = [text.DONE, text.fileName(name)];
  if (where.way === 'folder') {
    lines.push(text.SAVED_IN_FOLDER(where.folder));
  } else {
    offerDownload(name, file);
    lines.push(text.SAVE_DOWNLOAD, text.holdsStorage(file.size));
  }
  show('done', lines);
}

// The words for a run that ended without a result, and what stays chosen.
function ended(message) {
  const job = running.job;
  const length = running.length;
  running = null;
  resetProgress();
  const { reason } = message;
  if (reason === 'cancelled') {
    // Nothing happened that a second try would not undo: the selection stays.
    const lines = [text.CANCELLED, text.found(job.image.name)];
    if (job.way === 'folder') lines.push(text.willWrite(job.name));
    show('ready', lines, 'cancelled');
    return;
  }
  forget();
  const lines = [];
  if (reason === 'decode') {
    if (message.cause === 'too-large') {
      lines.push(text.failedBecause(text.tooLarge(length)));
    } else {
      lines.push(text.failedBecause(message.cause === 'image' ? text.WRONG_IMAGE : text.DAMAGED_PATCH),
        '', text.DETAILS, `xdelta3: ${message.message}`, ...text.help(text.HELP_WRONG_FILES));
    }
  } else if (reason === 'read') {
    lines.push(message.what === 'patch' ? text.READ_PATCH_FAILED : text.READ_IMAGE_FAILED,
      '', text.DETAILS, message.message);
  } else if (reason === 'no-room') {
    lines.push(text.noRoom(message.needed, message.available));
  } else if (reason === 'taken') {
    const [first, second] = message.names;
    lines.push(text.found(job.image.name), text.bothTaken(first, second));
  } else {
    lines.push(text.failed(`${text.WRITE_FAILED}: ${message.message}`));
    if (message.written) lines.push(text.REMOVED);
    lines.push(...text.help(text.HELP_ROOM));
  }
  if (message.left) lines.push(text.notRemoved(message.left));
  show('failed', lines, reason);
}

// At load: what the browser cannot do, the folder way where it can, a result kept from an
// earlier visit, and files the browser kept in the file input.
folderBox.hidden = !canPickFolder;
chosenLabel.textContent = text.NOTHING_CHOSEN;
if (unfit) show('failed', unfit.lines, unfit.reason);
else show('idle', [canPickFolder ? text.IDLE_FOLDER : text.IDLE]);
if (!unfit) worker.postMessage({ type: 'look' });
if (input.files.length > 0) select(input.files);
