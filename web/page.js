// The page: the chosen files or folder, the start and cancel buttons, the progress, the result
// and what the player is told. The decode and everything written run in run_worker.js,
// which owns the output; this file only shows and asks. Where the translation publishes its
// patch beside the page (hosted_patch.js), a run without a patch.tvl of the player's takes that
// one, fetched or kept and checked here before the worker is given it.
import * as text from './texts.js';
import {
  HOSTS_FAULTS, HostedPatchError, MANIFEST_URL, currentHostedPatch, readManifest, sameManifest,
} from './hosted_patch.js';
import { PACE } from './download_pace.js';
import { chooseFiles, freeOutputName, outputName, outputNames } from './image_choice.js';
import { readPatchHeaders } from './patch_headers.js';
import { sameSource, sourceOf, windowEnds } from './resume.js';
import { keepInView } from './in_view.js';
import { newEstimate, progressed, resumedAt } from './time_left.js';
import { guardRuns } from './run_guard.js';
import {
  CANCEL, CLEAR, CLEARED, DISCARD, DISCARDED, FAILED, FINISHED, FREED, LOOK, OFFERED, PROGRESS,
  RESUMED, RUN, UNFINISHED,
} from './worker_messages.js';
import { watch } from './worker_watch.js';

const $ = (id) => document.getElementById(id);
const input = $('files');
const chosenLabel = $('chosen');
const drop = $('drop');
const folderBox = $('folder-way');
const folderButton = $('folder');
const startButton = $('start');
const resumeButton = $('resume');
const cancelButton = $('cancel');
const progress = $('progress');
const eta = $('eta');
const status = $('status');
const download = $('download');
const discardButton = $('discard');
const hostedNote = $('hosted');
const patchMeter = $('patch-meter');
const patchLabel = $('patch-label');
const patchProgress = $('patch-progress');

// The screen kept on and leaving asked about while a run lasts.
guardRuns(status, $('keep-screen'));
// The run's buttons, its progress and status in view on a small screen at each of its states.
keepInView(status, document.querySelector('.actions'), document.querySelector('.result'));

// The run worker, which says it is alive every second: this long without a word from it, its
// thread is taken for blocked (it writes into the browser's storage, whose calls may never return
// once the site's data is cleared), and it is stopped and started again (worker_watch.js).
const RUN_WORKER_SILENT_MS = 15_000;
// The run worker under way, and the page's watch on it; both replaced where it was stopped.
let worker = null;
let watched = null;

// The folder way where the browser can pick a folder (Chrome and Edge on a computer).
const canPickFolder = typeof window.showDirectoryPicker === 'function';
// The decoder's WebAssembly has SIMD in it (web/CMakeLists.txt), and does not load where the
// browser has none: a module of one function, i8x16.splat of a constant, is valid only there.
const SIMD_PROBE = new Uint8Array([
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, // the magic number, version 1
  0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7b, // types: () -> v128
  0x03, 0x02, 0x01, 0x00, // one function of that type
  0x0a, 0x08, 0x01, 0x06, 0x00, 0x41, 0x00, 0xfd, 0x0f, 0x0b, // its body: i32.const 0, i8x16.splat
]);
const hasSimd = typeof WebAssembly === 'object' && WebAssembly.validate(SIMD_PROBE);
// What the page needs of the browser, or why it cannot work here.
const unfit = !window.isSecureContext
  ? { lines: [text.NOT_SECURE], reason: 'insecure' }
  : !(navigator.storage && navigator.storage.getDirectory && navigator.storage.estimate)
    ? { lines: [text.UNSUPPORTED], reason: 'unsupported' }
    : !hasSimd
      ? { lines: [text.NO_SIMD], reason: 'unsupported' }
      : null;

// The translation's patch beside the page: its manifest ({ length, sha256 }), or null. Nothing
// is taken before it is known (loaded). Written at load, and by fetchHosted() where the host has
// put a new patch and manifest in place since. manifestTrouble: what the page says of a manifest
// it has and cannot use, or could not have (at load, and where a patch.tvl is wanted), or null.
let hosted = null;
let manifestTrouble = null;
let loaded = false;
// The current selection: { way: 'private', image, patch, headers } or { way: 'folder', folder,
// image, patch, headers, name } (headers a promise of patch_headers.js's answer), or null.
// patch and headers are null where the hosted patch is to be used.
let chosen = null;
// The run under way: { job, length, abort, cancelled, given, timeLeft }, or null; abort
// (an AbortController) while the hosted patch is fetched or checked; cancelled once the player
// cancelled; given once the worker has the run; timeLeft its estimate (time_left.js).
let running = null;
// The result on offer for download: { url, size }, or null.
let offer = null;
// The selection whose run the player has agreed may remove what the browser keeps: the result
// on offer, or the unfinished copy 继续打补丁 would carry on (asked at the first press of a start
// button that removes one), or null: a second press goes on while the question is still what
// the status shows. Written by start(), cleared by show().
let replaceAgreed = null;
// What the first press of 删除浏览器中的副本 asked about ({ offer, unfinished }, as they were),
// or null: a second press removes it while nothing else has been shown since. Written by the
// discard click, cleared by show().
let discardAsked = null;
// The worker's answers awaited to its clearing of a folder picked, by the request's id.
const clearing = new Map();
let clearings = 0;
// The unfinished copy the worker keeps for a run to carry on (resume.js: its record and its
// file's size), or null. Never offered for download.
let unfinished = null;

// `retry`: a failure that kept the selection, which the start button tries again. Where the
// page cannot work (unfit), its controls stay disabled whatever is shown.
function show(state, lines, reason, retry = false) {
  discardAsked = null;
  replaceAgreed = null;
  status.dataset.state = state;
  if (reason) status.dataset.reason = reason;
  else delete status.dataset.reason;
  status.textContent = lines.join('\n');
  const off = unfit !== null;
  startButton.disabled = off || !(state === 'ready' || retry);
  resumeButton.disabled = startButton.disabled;
  cancelButton.disabled = state !== 'working';
  input.disabled = off || state === 'working';
  folderButton.disabled = off || state === 'working';
  discardButton.disabled = state === 'working';
  drop.setAttribute('aria-disabled', String(input.disabled));
}

function resetProgress() {
  progress.max = 1;
  progress.value = 0;
  eta.textContent = '';
  patchMeter.hidden = true;
}

// Which patch a job uses, said where the page has one of its own.
function whichPatch(job) {
  if (!hosted) return [];
  if (!job.patch) return [text.USING_HOSTED];
  return [job.way === 'folder' ? text.USING_FOLDER : text.USING_CHOSEN];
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
  discardButton.hidden = !unfinished;
  download.removeAttribute('href');
  download.removeAttribute('download');
  if (offer) URL.revokeObjectURL(offer.url);
  offer = null;
}

function forget() {
  chosen = null;
  resumeButton.hidden = true;
  input.value = '';
  chosenLabel.textContent = text.NOTHING_CHOSEN;
}

// The words for the reasons chooseFiles() gives (image_choice.js), a line each.
const inWords = (why) => why.map((r) => {
  if (r.reason === 'no-iso') return text.NO_ISO;
  if (r.reason === 'wrong-case') return text.wrongCase(r.name);
  if (r.reason === 'wrong-size') return text.wrongSize(r.name, r.size);
  return text.TWO_PATCHES;
});

// Takes a list of files (the file input's, or a drop's) for the private way.
function select(files) {
  if (running || !loaded || unfit) return;
  resetProgress();
  chosenLabel.textContent = files.length > 0 ? text.chosenCount(files.length) : text.NOTHING_CHOSEN;
  const { image, patch, twoPatches, why } = chooseFiles(files);
  if (!image) {
    chosen = null;
    show('failed', [...inWords(why), ...text.help(text.HELP_NO_IMAGE)], 'no-image');
  } else if (twoPatches || (!patch && !hosted)) {
    chosen = null;
    show('failed', [text.found(image.name), twoPatches ? text.TWO_PATCHES : text.NO_PATCH,
      ...(manifestTrouble && !twoPatches ? manifestTrouble : [])],
    twoPatches ? 'two-patches' : 'no-patch');
  } else {
    chosen = { way: 'private', image, patch, headers: patch && readPatchHeaders(patch) };
    show('ready', [text.found(image.name), ...whichPatch(chosen)]);
  }
  offerResume(chosen);
}

// Whether the unfinished copy `copy` was made from `job`'s files and can be carried on with
// them (resume.js sameSource, as the run worker asks it): the page's own patch by its manifest
// until it is had, the player's by its headers.
async function madeFrom(copy, job) {
  if (!job.patch) {
    if (!hosted) return false;
    const source = sourceOf(job.image, { size: hosted.length }, { hash: null }, hosted.sha256);
    return sameSource(copy, source, null, null);
  }
  const headers = await job.headers.catch(() => null);
  if (!headers?.ok) return false;
  return sameSource(copy, sourceOf(job.image, job.patch, headers, null), headers.targetLength, windowEnds(headers));
}

// Where an unfinished copy is kept and the private way is chosen: 继续打补丁 where it was made
// from these files, else word that a start removes it.
async function offerResume(job) {
  resumeButton.hidden = true;
  const copy = unfinished;
  if (!copy || !job || job.way !== 'private') return;
  const same = await madeFrom(copy, job);
  if (chosen !== job || running || unfinished !== copy) return;
  const lines = [text.found(job.image.name), ...whichPatch(job)];
  if (same) {
    resumeButton.hidden = false;
    show('ready', [...lines, text.canResume(copy.at, copy.length)], 'resumable');
  } else {
    show('ready', [...lines, text.startRemoves(copy.size)], 'unfinished-other');
  }
}

function unfinishedTold(copy) {
  unfinished = copy;
  discardButton.hidden = !offer && !unfinished;
  if (running) return;
  if (chosen) {
    offerResume(chosen);
  } else if (unfinished && !offer && status.dataset.state === 'idle' && !status.dataset.reason) {
    // Said after what the page asks for.
    const { image, at, length } = unfinished;
    show('idle', [status.textContent, text.unfinishedKept(image.name, at, length, Boolean(hosted))], 'unfinished');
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

// What runs that never ended left in the folder, removed by the worker; the lines that say so.
async function clearLeftovers(folder) {
  const id = ++clearings;
  const { freed, left, message } = await new Promise((resolve) => {
    clearing.set(id, resolve);
    worker.postMessage({ type: CLEAR, folder, id });
  });
  if (message) console.warn(`clearing the folder: ${message}`);
  const lines = freed > 0 ? [text.folderCleared(freed)] : [];
  for (const { name, size } of left) lines.push(text.notCleared(name, size));
  return lines;
}

async function pickFolder() {
  if (running || unfit) return;
  let folder;
  try {
    folder = await window.showDirectoryPicker({ id: 'tarvelion', mode: 'readwrite' });
  } catch (err) {
    // What the folder must hold is printed under the button already.
    const cancelled = err && err.name === 'AbortError';
    const lines = [cancelled ? text.FOLDER_CANCELLED : text.FOLDER_REFUSED, text.FOLDER_AGAIN, text.FILES_INSTEAD];
    if (!cancelled) lines.push('', text.DETAILS, String(err));
    if (!chosen) show('idle', lines, 'no-folder');
    return;
  }
  forget();
  resetProgress();
  const cleared = await clearLeftovers(folder);
  const { files, names } = await readFolder(folder);
  const { image, patch, why } = chooseFiles(files);
  if (!image) {
    show('failed', [...cleared, ...inWords(why), ...text.help(text.HELP_NO_IMAGE)], 'no-image');
    return;
  }
  // A folder holds one entry of a name: its patch.tvl is the one, else the page's own.
  if (!patch && !hosted) {
    show('failed', [...cleared, text.found(image.name), text.NO_PATCH_IN_FOLDER,
      ...(manifestTrouble ?? [])], 'no-patch');
    return;
  }
  const name = await freeOutputName(image.name, (n) => names.has(n));
  if (!name) {
    show('failed', [...cleared, text.found(image.name), text.bothTaken(...outputNames(image.name))], 'taken');
    return;
  }
  chosen = { way: 'folder', folder, image, patch, name, headers: patch && readPatchHeaders(patch) };
  show('ready', [...cleared, text.found(image.name), text.willWrite(name), ...whichPatch(chosen)]);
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
  pickFolder().catch((err) => show('failed',
    [text.FOLDER_REFUSED, text.FILES_INSTEAD, '', text.DETAILS, String(err)], 'no-folder'));
});
for (const [button, resume] of [[startButton, false], [resumeButton, true]]) {
  button.addEventListener('click', () => {
    start(resume).catch((err) => ended({ reason: 'write', message: String(err && err.message ? err.message : err) }));
  });
}
cancelButton.addEventListener('click', () => {
  if (!running) return;
  cancelButton.disabled = true;
  running.cancelled = true;
  if (running.abort) {
    running.abort.abort();
  } else {
    worker.postMessage({ type: CANCEL });
    watched.cancelled();
  }
});
discardButton.addEventListener('click', () => {
  if (running || (!offer && !unfinished)) return;
  // It sits under the download link, and nothing it removes can be had back: asked once.
  if (discardAsked?.offer !== offer || discardAsked?.unfinished !== unfinished) {
    const lines = [text.discardAsks(offer?.size ?? 0, unfinished), ...(chosen ? [text.found(chosen.image.name)] : [])];
    show(status.dataset.state, lines, 'asks-discard', !startButton.disabled);
    discardAsked = { offer, unfinished };
    return;
  }
  discardAsked = null;
  discardButton.disabled = true;
  worker.postMessage({ type: DISCARD });
});

// `resume`: carry on the unfinished copy (its windows checked first).
async function start(resume = false) {
  const job = chosen;
  if (!job || running) return;
  if (unfit) {
    show('failed', unfit.lines, unfit.reason);
    return;
  }
  // A run on the private way takes the place of the result kept in the browser, which the
  // player may not have saved yet, and a start from the beginning that of the unfinished copy
  // 继续打补丁 would carry on (offered where 继续打补丁 is shown): asked once, saying what goes.
  const losesCopy = !resume && !resumeButton.hidden && unfinished;
  if (job.way === 'private' && (offer || losesCopy) && replaceAgreed !== job) {
    const lines = [text.found(job.image.name), ...whichPatch(job)];
    if (offer) lines.push(text.replacesResult(offer.size, resume));
    if (losesCopy) lines.push(text.startLoses(losesCopy.at, losesCopy.length));
    show('ready', lines, offer ? 'replaces-result' : 'replaces-unfinished');
    replaceAgreed = job;
    return;
  }
  // From here no new selection is taken until the run has ended.
  running = {
    job, length: null, abort: null, cancelled: false, given: false, notes: [],
    timeLeft: newEstimate(resume),
  };
  resumeButton.hidden = true;
  // With the page's own patch, the patch is had first (fetchHosted says how), with its bar.
  if (!job.patch) patchMeter.hidden = false;
  show('working', [text.found(job.image.name), ...whichPatch(job),
    !job.patch ? text.PATCH_GETTING : resume ? text.CHECKING : text.WORKING]);
  // The button pressed is now disabled or hidden: the keyboard goes on from 取消.
  cancelButton.focus({ preventScroll: true });
  let { patch, headers: reading } = job;
  if (!patch) {
    patch = await fetchHosted(job);
    // Not had, or the run ended meanwhile (the worker failed): the page has said so.
    if (!patch || !running) return;
    // The patch is had: its bar goes, and the status says what the page does now.
    patchMeter.hidden = true;
    show('working', [text.found(job.image.name), ...whichPatch(job), patch.fetched ? text.PATCH_FETCHED
      : text.PATCH_CHECKED, resume ? text.CHECKING : text.WORKING]);
    patch = patch.blob;
    reading = readPatchHeaders(patch);
  }
  const headers = await reading.catch((err) => ({ ok: false, unread: err }));
  if (!running) return;
  if (headers.unread) {
    ended({ reason: 'read', what: 'patch', message: `${headers.unread.name}: ${headers.unread.message}` });
    return;
  }
  if (running.cancelled) {
    ended({ reason: 'cancelled' });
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
    target = { way: 'private', name: outputName(job.image.name), hosted: patch === job.patch ? null : hosted.sha256, resume };
  }
  // A progress bar's max must be above 0: an empty target shows a bar of 1.
  progress.max = Math.max(1, running.length ?? 0);
  progress.value = 0;
  eta.textContent = text.timeLeft(NaN);
  // Timed for the benchmark only (bench/phone.mjs sets tarvelionBench before the page loads).
  worker.postMessage({ type: RUN, target, image: job.image, patch, headers,
    timings: window.tarvelionBench === true });
  running.given = true;
}

// The hosted patch for this run, checked against its manifest, with its own progress bar:
// { blob, fetched } (fetched: downloaded now, not the kept copy); or null when it could not be
// had, which the page has then said.
async function fetchHosted(job) {
  running.abort = new AbortController();
  patchProgress.max = Math.max(1, hosted.length);
  patchProgress.value = 0;
  patchMeter.hidden = false;
  let phase = null;
  const onProgress = ({ phase: now, done, total }) => {
    if (now !== phase) {
      phase = now;
      const [label, line] = text.PATCH_PHASE[now];
      patchLabel.textContent = label;
      show('working', [text.found(job.image.name), ...whichPatch(job), line]);
    }
    patchProgress.max = Math.max(1, total);
    patchProgress.value = Math.min(done, total);
  };
  try {
    const { blob, manifest } = await currentHostedPatch(hosted, { onProgress, signal: running.abort.signal });
    if (!sameManifest(manifest, hosted)) {
      // The host has put a new patch and manifest in place since the page loaded.
      console.info(`${MANIFEST_URL} changed since the page loaded: now ${manifest.length} bytes, ${manifest.sha256}`);
      hosted = manifest;
      showHosted();
    }
    if (running) running.abort = null;
    return { blob, fetched: phase === 'download' };
  } catch (err) {
    if (running) {
      hostedFailed(err instanceof HostedPatchError ? err
        : new HostedPatchError('fetch-failed', `${err.name}: ${err.message}`));
    }
    return null;
  }
}

// A hosted patch that could not be had: nothing was kept or written. Where another try can
// help (the network, a stall, room) the selection stays for it; the host's mistakes are told as
// the host's, and the player may choose a patch.tvl of their own instead.
function hostedFailed(err) {
  const { job } = running;
  running = null;
  resetProgress();
  if (err.reason === 'cancelled') {
    ended({ reason: 'cancelled' }, job);
    return;
  }
  console.warn(`the hosted patch: ${err.reason}: ${err.message}`);
  const details = ['', text.DETAILS, err.message];
  if (HOSTS_FAULTS.includes(err.reason)) {
    let lines;
    if (err.reason === 'missing') lines = text.patchMissing();
    else if (err.reason === 'length') lines = text.patchLength(err.got, hosted.length);
    else if (err.reason === 'not-patch') lines = text.patchNotPatch();
    else if (err.reason === 'redirected') lines = text.patchRedirected();
    else if (err.reason === 'encoding') lines = text.patchEncoding();
    else lines = text.patchMismatch();
    forget();
    show('failed', [...lines, ...details], `patch-${err.reason}`);
    return;
  }
  let line;
  if (err.reason === 'cut-short') line = text.patchCutShort(err.got, err.total);
  else if (err.reason === 'stalled') line = text.patchStalled(PACE.windowSeconds);
  else if (err.reason === 'too-slow') line = text.patchTooSlow(PACE.windowSeconds, PACE.floorBytesPerSecond);
  else if (err.reason === 'no-room') line = text.patchNoRoom(err.needed, err.available);
  else line = text.patchFetchFailed;
  show('failed', [line, text.found(job.image.name), ...whichPatch(job), ...details],
    `patch-${err.reason}`, true);
}

// A line of the run's own, said while it works.
function runNote(line, last = text.WORKING) {
  running.notes.push(line);
  const { job } = running;
  show('working', [text.found(job.image.name), ...whichPatch(job), ...running.notes, last]);
}

function fromWorker(event) {
  const message = event.data;
  if (message.type === UNFINISHED) {
    unfinishedTold(message.copy);
  } else if (message.type === OFFERED) {
    if (message.file && !running) {
      offerDownload(message.name, message.file);
      if (message.kept) {
        // A run that failed before it wrote left the result as it was.
        status.textContent += `\n${text.RESULT_STILL_KEPT}`;
      } else if (!chosen && status.dataset.reason !== 'storage') {
        show('done', [text.OFFERED, text.fileName(message.name), text.SAVE_DOWNLOAD,
          text.holdsStorage(message.file.size)], 'offered');
      }
    }
  } else if (message.type === DISCARDED) {
    const freed = message.freed || (offer ? offer.size : 0);
    unfinished = null;
    resumeButton.hidden = true;
    hideDownload();
    if (!running) {
      if (chosen) show('ready', [text.discarded(freed), text.found(chosen.image.name)], 'discarded');
      else show('idle', [text.discarded(freed)], 'discarded');
    }
  } else if (message.type === CLEARED) {
    clearing.get(message.id)?.(message);
    clearing.delete(message.id);
  } else if (!running) {
    // Nothing else comes without a run.
  } else if (message.type === FREED) {
    running.freed = message.bytes;
    runNote(text.freedUnfinished(message.bytes));
  } else if (message.type === RESUMED) {
    resumedAt(running.timeLeft, message.at);
    eta.textContent = text.timeLeft(NaN);
    runNote(text.resumingFrom(message.at, running.length ?? 0));
  } else if (message.type === PROGRESS) {
    progress.value = Math.min(message.done, progress.max);
    const seconds = progressed(running.timeLeft, performance.now() / 1000, message.done, running.length);
    eta.textContent = text.timeLeft(seconds);
  } else if (message.type === FINISHED) {
    watched.answered();
    if (message.timings) window.tarvelionBenchTimings = message.timings;
    finished(message);
  } else if (message.type === FAILED) {
    watched.answered();
    ended(message);
  }
}

// Starts the run worker, and watches it: one that stops answering, or that the browser stops,
// is stopped and replaced by a new one, which looks through what the private file system holds
// as at load.
function startWorker() {
  const started = new Worker(new URL('./run_worker.js', import.meta.url), { type: 'module' });
  worker = started;
  started.addEventListener('message', fromWorker);
  // An error of its own (its scripts did not load, or it threw): a run it has cannot be trusted
  // to end.
  started.addEventListener('error', (event) => {
    event.preventDefault();
    if (running?.given) replaceWorker(started, 'stopped', `the run worker failed: ${event.message || 'worker error'}`);
  });
  watched = watch(started, RUN_WORKER_SILENT_MS, (why) => replaceWorker(started, 'storage',
    why === 'cancel' ? 'the run worker did not answer the cancel' : 'the run worker stopped answering'));
}

// Ends the run worker `stopped` and what it was doing: a run it had is told as `reason`, with
// `message` under the details. Nothing it held is offered any more; its replacement offers again
// what is still there.
function replaceWorker(stopped, reason, message) {
  if (stopped !== worker) return;
  console.warn(message);
  watched.stop();
  stopped.terminate();
  for (const resolve of clearing.values()) resolve({ freed: 0, left: [], message });
  clearing.clear();
  unfinished = null;
  hideDownload();
  // A removal it was asked for is asked of the new one, should the player still want it.
  discardButton.disabled = false;
  // A run still getting the page's own patch goes on with the new worker.
  if (running?.given) ended({ reason, message });
  startWorker();
  worker.postMessage({ type: LOOK });
}

function finished({ name, file, where, kept, wrote }) {
  const { job, freed } = running;
  running = null;
  progress.value = progress.max;
  eta.textContent = '';
  forget();
  const lines = [text.DONE, text.fileName(name), ...whichPatch(job)];
  if (kept > 0) lines.push(text.resumedDone(kept, wrote));
  if (freed) lines.push(text.freedUnfinished(freed));
  if (where.way === 'folder') {
    lines.push(text.SAVED_IN_FOLDER(where.folder));
  } else {
    offerDownload(name, file);
    lines.push(text.SAVE_DOWNLOAD, text.holdsStorage(file.size));
  }
  show('done', lines);
  focusEnd(where.way === 'folder' ? status : download);
}

// At a run's end 取消 is disabled: where the keyboard was there (or nowhere), it goes to `to`,
// what the player reads or presses next. Focus the player moved elsewhere stays; the scrolling
// is in_view.js's.
function focusEnd(to) {
  const at = document.activeElement;
  if (!at || at === document.body || at === cancelButton) to.focus({ preventScroll: true });
}

// The words for a run that ended without a result, and what stays chosen.
function ended(message, job = running.job) {
  const length = running?.length ?? null;
  running = null;
  resetProgress();
  const { reason } = message;
  if (reason === 'cancelled') {
    // Nothing happened that a second try would not undo: the selection stays.
    const lines = [text.CANCELLED, text.found(job.image.name)];
    if (job.way === 'folder') lines.push(text.willWrite(job.name));
    show('ready', [...lines, ...whichPatch(job)], 'cancelled');
    focusEnd(status);
    return;
  }
  forget();
  const lines = [];
  if (reason === 'decode') {
    // The hosted patch was checked against its manifest before the run; the player's never is.
    const checked = !job.patch;
    if (message.cause === 'too-large') {
      lines.push(text.failedBecause(text.tooLarge(length)));
    } else if (message.cause === 'image' && checked) {
      lines.push(text.failedBecause(text.WRONG_IMAGE), text.CHECKED_PATCH);
    } else if (message.cause === 'image') {
      lines.push(text.failedBecause(text.MISMATCH), ...text.causes(text.WRONG_IMAGE, text.DAMAGED_PATCH));
    } else if (checked) {
      lines.push(...text.hostedPatchRefused());
    } else {
      lines.push(text.failedBecause(text.PATCH_REFUSED), ...text.causes(text.DAMAGED_PATCH, text.NOT_THE_PATCH));
    }
    if (message.cause !== 'too-large') {
      lines.push('', ...whichPatch(job), text.DETAILS, `xdelta3: ${message.message}`);
    }
  } else if (reason === 'read') {
    const words = message.what === 'patch' ? text.READ_PATCH_FAILED : text.READ_IMAGE_FAILED;
    lines.push(message.slow ? text.READ_SLOW : words,
      '', text.DETAILS, message.message);
  } else if (reason === 'storage') {
    lines.push(...text.storageGone(job.way), '', text.DETAILS, message.message);
  } else if (reason === 'stopped') {
    lines.push(...text.decoderStopped(job.way), '', text.DETAILS, message.message);
  } else if (reason === 'no-room') {
    lines.push(text.noRoom(message.needed, message.available));
  } else if (reason === 'taken') {
    const [first, second] = message.names;
    lines.push(text.found(job.image.name), text.bothTaken(first, second));
  } else {
    lines.push(text.failedBecause(text.WRITE_FAILED));
    if (message.written) lines.push(text.REMOVED);
    lines.push(...text.causes(...text.WRITE_CHECKS[job.way]), text.CHOOSE_AGAIN,
      '', text.DETAILS, message.message);
  }
  if (message.left) lines.push(text.notRemoved(message.left));
  show('failed', lines, reason);
  focusEnd(status);
}

// The page's own patch, where the translation publishes one beside it: the page asks for the
// image alone.
function showHosted() {
  hostedNote.textContent = text.hostedNote(hosted.length);
  hostedNote.hidden = false;
  $('help-hosted').hidden = false;
  $('pick-label').textContent = text.PICK_LABEL_HOSTED;
  $('drop-hint').textContent = text.DROP_HINT_HOSTED;
  $('folder-hint').textContent = text.FOLDER_HINT_HOSTED;
}

// A manifest the page cannot use, or could not have: said at load and beside the controls,
// which stay for a patch.tvl of the player's.
function showManifestTrouble(lines, why) {
  console.warn(`${MANIFEST_URL}: ${why}`);
  manifestTrouble = lines;
  hostedNote.textContent = lines.join('');
  hostedNote.dataset.state = 'failed';
  hostedNote.hidden = false;
}

// At load: what the browser cannot do, the page's own patch, the folder way where the browser
// has it, a result kept from an earlier visit, and files the browser kept in the file input.
// Nothing is chosen before the manifest is known. The controls come disabled in the page itself
// (where this script cannot run, as from a file, the page's own words stay): show() enables
// them where the page can work.
folderBox.hidden = !canPickFolder;
chosenLabel.textContent = text.NOTHING_CHOSEN;
startWorker();
if (unfit) {
  loaded = true;
  show('failed', unfit.lines, unfit.reason);
} else {
  status.dataset.state = 'loading';
  delete status.dataset.reason;
  status.textContent = text.LOADING;
  const manifest = await readManifest();
  hosted = manifest?.manifest ?? null;
  loaded = true;
  if (hosted) showHosted();
  else if (manifest?.broken) showManifestTrouble(text.manifestBroken(), `not a patch manifest: ${manifest.broken}`);
  else if (manifest?.unreachable) showManifestTrouble(text.manifestUnreachable(), manifest.unreachable);
  const idle = hosted ? [canPickFolder ? text.IDLE_HOSTED_FOLDER : text.IDLE_HOSTED]
    : [canPickFolder ? text.IDLE_FOLDER : text.IDLE];
  if (manifest?.broken) show('failed', [...manifestTrouble, '', ...idle], 'patch-manifest');
  else if (manifest?.unreachable) {
    show('failed', [...manifestTrouble, '', ...idle, '', text.DETAILS, manifest.unreachable],
      'patch-manifest-unreachable');
  } else show('idle', idle);
  worker.postMessage({ type: LOOK });
}
if (input.files.length > 0) select(input.files);
