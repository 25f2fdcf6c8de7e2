// The page: the chosen files, the start and cancel buttons, the progress, the result. The
// decoding itself runs in decode_worker.js. The page keeps its work in one folder of the
// origin-private file system (output_file.js, WORK_DIR), from which what no open tab holds is
// removed on every load and before every run there.
import * as text from './texts.js';
import { chooseFiles, outputName } from './image_choice.js';
import { readPatchHeaders } from './patch_headers.js';
import { WORK_DIR, clearWorkDirectory, holdEntry } from './output_file.js';

const $ = (id) => document.getElementById(id);
const input = $('files');
const drop = $('drop');
const startButton = $('start');
const cancelButton = $('cancel');
const progress = $('progress');
const eta = $('eta');
const status = $('status');
const download = $('download');

const worker = new Worker(new URL('./decode_worker.js', import.meta.url), { type: 'module' });

// The current selection: { image, patch, name, headers (a promise) }, or null.
let chosen = null;
// The run under way: { target, started, onEnd }, or null.
let running = null;
let downloadUrl = null;
// Lets go of this tab's entry in the private file system (output_file.js, holdEntry): held from
// the start of a run there until the run failed or the player moves on from its result.
let letGoOfEntry = () => {};
function letGo() {
  letGoOfEntry();
  letGoOfEntry = () => {};
}
// Finished before anything else touches the private file system.
const cleared = clearWorkDirectory().catch(() => 0);
// A tab closed mid-run may hold its file for a while yet: what the first pass left is tried
// again until it is gone, for a minute at most, and never once this page has begun a run of
// its own (whose file must stay).
let sweeping = true;
const SWEEP_FOR_MS = 60_000;
const SWEEP_EVERY_MS = 1_000;
async function sweep() {
  const until = performance.now() + SWEEP_FOR_MS;
  let left = await cleared;
  while (left > 0 && sweeping && performance.now() < until) {
    await new Promise((resolve) => setTimeout(resolve, SWEEP_EVERY_MS));
    if (!sweeping) break;
    left = await clearWorkDirectory().catch(() => 0);
  }
}
sweep();

function show(state, lines, reason) {
  status.dataset.state = state;
  if (reason) status.dataset.reason = reason;
  else delete status.dataset.reason;
  status.textContent = lines.join('\n');
  startButton.disabled = state !== 'ready';
  cancelButton.disabled = state !== 'working';
  input.disabled = state === 'working';
}

function hideDownload() {
  letGo();
  download.hidden = true;
  download.removeAttribute('href');
  download.removeAttribute('download');
  if (downloadUrl) URL.revokeObjectURL(downloadUrl);
  downloadUrl = null;
}

function resetProgress() {
  progress.max = 1;
  progress.value = 0;
  eta.textContent = '';
}

function select(files) {
  if (running) return;
  hideDownload();
  resetProgress();
  const { image, patch } = chooseFiles(files);
  if (!image) {
    chosen = null;
    show('failed', [text.HELP_TEXT], 'no-image');
  } else if (!patch) {
    chosen = null;
    show('failed', [text.found(image.name), text.NO_PATCH, '', text.HELP_TEXT], 'no-patch');
  } else {
    chosen = { image, patch, name: outputName(image.name), headers: readPatchHeaders(patch) };
    show('ready', [text.found(image.name)]);
  }
}

input.addEventListener('change', () => select(input.files));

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

startButton.addEventListener('click', () => {
  start().catch((err) => failed('write', String(err && err.message ? err.message : err), null));
});
cancelButton.addEventListener('click', () => {
  if (!running) return;
  cancelButton.disabled = true;
  worker.postMessage({ type: 'cancel' });
});

async function start() {
  const job = chosen;
  if (!job || running) return;
  // From here no new selection is taken until the run has ended or was refused.
  running = { job, target: null, started: 0 };
  sweeping = false;
  startButton.disabled = true;
  input.disabled = true;
  const refuse = (lines, reason) => {
    letGo();
    running = null;
    chosen = null;
    input.value = '';
    show('failed', lines, reason);
  };
  // Browsers give file access only to a page from https:// or this machine.
  const canPick = typeof window.showSaveFilePicker === 'function';
  if (!window.isSecureContext || (!canPick && !(navigator.storage && navigator.storage.getDirectory))) {
    refuse([text.failed(text.NOT_SECURE), '', text.HELP_TEXT], 'write');
    return;
  }
  let target;
  // Looked up at the click: the save picker needs it, and some browsers have none.
  if (canPick) {
    let handle;
    try {
      handle = await window.showSaveFilePicker({
        suggestedName: job.name,
        types: [{ description: '光盘镜像', accept: { 'application/octet-stream': ['.iso'] } }],
      });
    } catch (err) {
      if (err && err.name === 'AbortError') {
        // The player closed the picker: nothing has happened.
        running = null;
        show('ready', [text.found(job.image.name)]);
      } else {
        refuse([text.failed(`${text.WRITE_FAILED}: ${err}`), '', text.HELP_TEXT], 'write');
      }
      return;
    }
    target = { kind: 'picked', handle };
  } else {
    target = { kind: 'private', name: job.name };
  }
  const headers = await job.headers;
  const targetLength = headers.ok ? headers.targetLength : null;
  if (target.kind === 'private') {
    await cleared;
    const release = await holdEntry(job.name);
    if (!release) {
      refuse([text.failed(text.IN_USE)], 'write');
      return;
    }
    letGoOfEntry = release;
    await clearWorkDirectory();
    const needed = targetLength ?? 0;
    const { quota = 0, usage = 0 } = await navigator.storage.estimate();
    if (quota - usage < needed) {
      refuse([text.noRoom(needed, quota - usage)], 'no-room');
      return;
    }
  }
  running = { target, started: performance.now(), job, targetLength };
  // A progress bar's max must be above 0: an empty target shows a bar of 1.
  progress.max = Math.max(1, targetLength ?? 0);
  progress.value = 0;
  eta.textContent = text.timeLeft(NaN);
  show('working', [text.found(job.image.name), text.WORKING]);
  worker.postMessage({
    type: 'run',
    image: job.image,
    patch: job.patch,
    targetLength,
    headerMessage: headers.ok ? null : headers.message,
    target,
  });
}

worker.addEventListener('message', (event) => {
  const message = event.data;
  if (!running) return;
  if (message.type === 'progress') {
    progress.value = Math.min(message.done, progress.max);
    const seconds = (performance.now() - running.started) / 1000;
    const rate = message.done / seconds;
    const left = (running.targetLength ?? 0) - message.done;
    eta.textContent = text.timeLeft(rate > 0 ? left / rate : NaN);
  } else if (message.type === 'finished') {
    finished().catch((err) => failed('write', `${text.SIZE_MISMATCH}: ${err.message}`, null));
  } else if (message.type === 'failed' && message.reason === 'no-room') {
    letGo();
    running = null;
    chosen = null;
    input.value = '';
    eta.textContent = '';
    show('failed', [text.noRoom(message.needed, message.available)], 'no-room');
  } else if (message.type === 'failed') {
    failed(message.reason, message.message, message.cleanup);
  }
});

worker.addEventListener('error', (event) => {
  if (running) failed('decode', event.message || 'decoder failed to start', null);
});

// The result is complete and checked by the worker; its size is checked once more here.
async function finished() {
  const { target, job, targetLength } = running;
  let file;
  if (target.kind === 'picked') {
    file = await target.handle.getFile();
  } else {
    const root = await navigator.storage.getDirectory();
    const dir = await root.getDirectoryHandle(WORK_DIR);
    file = await (await dir.getFileHandle(job.name)).getFile();
  }
  if (file.size !== targetLength) {
    throw new Error(`${file.size} != ${targetLength}`);
  }
  running = null;
  progress.value = progress.max;
  eta.textContent = '';
  if (target.kind === 'private') {
    downloadUrl = URL.createObjectURL(file);
    download.href = downloadUrl;
    download.download = job.name;
    download.hidden = false;
  }
  chosen = null;
  input.value = '';
  show('done', [text.DONE, text.fileName(job.name)]);
}

async function discard(run) {
  if (run.target.kind === 'private') {
    letGo();
    await clearWorkDirectory();
    return 'removed';
  }
  const empty = await run.target.handle.createWritable({ keepExistingData: false });
  await empty.close();
  return 'emptied';
}

async function failed(reason, message, cleanup) {
  const run = running;
  running = null;
  chosen = null;
  eta.textContent = '';
  // A failure the worker has not cleaned up after (the page's own size check).
  if (run && run.target && cleanup === null) cleanup = await discard(run).catch(() => null);
  letGo();
  input.value = '';
  const lines = [];
  if (reason === 'cancelled') lines.push(text.CANCELLED);
  else if (reason === 'decode') lines.push(text.failed(message));
  else lines.push(text.failed(`${text.WRITE_FAILED}: ${message}`));
  if (cleanup === 'removed') lines.push(text.REMOVED);
  else if (cleanup === 'emptied') lines.push(text.EMPTIED);
  if (reason !== 'cancelled') lines.push('', text.HELP_TEXT);
  show('failed', lines, reason);
}

show('idle', [text.IDLE]);
