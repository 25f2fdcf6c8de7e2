// What the browser tests share: deterministic random data and sparse images, the encoders and
// decoders they compare the page with, Debian's Chromium with a profile on disk, and a page
// session that records everything a failure must show (the status, the page's and the worker's
// console, the decoder's verdict).
import { spawn } from 'node:child_process';
import { createCipheriv, createHash } from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const TARGET_SIZE = 3_207_659_520;
export const MiB = 1 << 20;
export const WORK_DIR = 'tarvelion-work';
// The folder of the private file system that the tests' folder picker hands the page.
export const FOLDER = 'test-folder';
export const HELP = '打补丁失败，可能的原因包括：';
// The head of a failure's numbered causes, the likelier first.
export const CAUSES = '可能的原因（可能性大的在前）：';
// What no failure may say where Start is disabled and the files are forgotten.
export const RETRY = '请重试';
// The line above the browser's and the decoder's own words.
export const DETAILS = '错误详情（报告问题时请附上）：';
// A no-break space: between a number and its unit.
export const NB = '\u00a0';
export const DONE = '成功生成中文镜像!';
// The line of a decoder's refusal that carries its own words.
export const XDELTA_LINE = 'xdelta3: ';
// The reasons the page gives where it asks before it throws kept work away: a second press of
// the same button agrees.
export const ASKS = ['replaces-result', 'replaces-unfinished', 'asks-discard'];

const here = path.dirname(fileURLToPath(import.meta.url));
export const TOP = path.resolve(here, '../..');
// The native build's decoder, which is also the encoder the tests make their patches with.
export const NATIVE = process.env.TARVELION_NATIVE_DECODER ||
  path.join(TOP, 'build/native/decoder/xdelta3');
export const STOCK = '/usr/bin/xdelta3';

// The built site's folder, which scripts/test-web.sh serves.
export const SITE = process.env.TARVELION_WEB_SITE || path.join(TOP, 'build/web/site');

export function siteUrl() {
  const url = process.env.TARVELION_WEB_URL;
  if (!url) {
    throw new Error('TARVELION_WEB_URL is not set: run the browser tests through ' +
      'scripts/test-web.sh, which serves build/web/site and sets it');
  }
  return url.replace(/\/*$/, '/');
}

// ------------------------------------------------------------------------------ random data

// A deterministic stream of random bytes and numbers: AES-128-CTR over zeros, keyed by the seed.
export function random(seed) {
  const key = createHash('sha256').update(`tarvelion web tests ${seed}`).digest();
  const cipher = createCipheriv('aes-128-ctr', key.subarray(0, 16), key.subarray(16));
  const bytes = (n) => cipher.update(Buffer.alloc(n));
  const fraction = () => bytes(6).readUIntBE(0, 6) / 2 ** 48;
  const below = (n) => Math.floor(fraction() * n);
  return { bytes, fraction, below, range: (lo, hi) => lo + below(hi - lo) };
}

// A target of `size` bytes edited from `source`: pieces of it moved about and altered, and new
// random bytes, as the native suite's near files are.
export function randomEdit(rng, source, size) {
  const parts = [];
  let length = 0;
  while (length < size) {
    const kind = rng.fraction();
    let piece;
    if (kind < 0.6) {
      const at = rng.below(source.length);
      piece = source.subarray(at, at + rng.range(64, 256 << 10));
    } else if (kind < 0.8) {
      piece = rng.bytes(rng.range(1, 64 << 10));
    } else {
      const at = rng.below(source.length);
      piece = Buffer.from(source.subarray(at, at + rng.range(64, 64 << 10)));
      for (let i = 0; i < Math.floor(piece.length / 500); i++) {
        piece[rng.below(piece.length)] ^= 1 + rng.below(255);
      }
    }
    parts.push(piece);
    length += piece.length;
  }
  return Buffer.concat(parts).subarray(0, size);
}

// Words of random letters: text-like bytes that compress, as a game's script files do.
export function randomText(rng, size) {
  const words = Array.from({ length: 300 }, () => rng.bytes(rng.range(2, 9)).toString('hex') + ' ');
  const parts = [];
  let length = 0;
  while (length < size) {
    const w = words[rng.below(words.length)];
    parts.push(w);
    length += w.length;
  }
  return Buffer.from(parts.join('')).subarray(0, size);
}

// A sparse file of `size` bytes holding `pieces` ([offset, bytes]) and zeros elsewhere.
export function writeSparse(file, size, pieces) {
  const fd = fs.openSync(file, 'w');
  try {
    fs.ftruncateSync(fd, size);
    for (const [offset, data] of pieces) fs.writeSync(fd, data, 0, data.length, offset);
  } finally {
    fs.closeSync(fd);
  }
}

// The [start, end) stretches of a file that hold data (the rest are holes: zeros), from the
// file system itself (SEEK_DATA and SEEK_HOLE).
export async function dataExtents(file) {
  const script = 'import os, sys\n' +
    'fd = os.open(sys.argv[1], os.O_RDONLY)\n' +
    'size = os.fstat(fd).st_size\n' +
    'at = 0\n' +
    'while at < size:\n' +
    '    try:\n' +
    '        start = os.lseek(fd, at, os.SEEK_DATA)\n' +
    '    except OSError:\n' +
    '        break\n' +
    '    end = os.lseek(fd, start, os.SEEK_HOLE)\n' +
    '    print(start, end)\n' +
    '    at = end\n';
  const out = await new Promise((resolve, reject) => {
    const child = spawn('python3', ['-c', script, file], { stdio: ['ignore', 'pipe', 'inherit'] });
    const chunks = [];
    child.stdout.on('data', (d) => chunks.push(d));
    child.on('error', reject);
    child.on('close', (status) => (status === 0 ? resolve(Buffer.concat(chunks).toString())
      : reject(new Error(`dataExtents ${file}: exit ${status}`))));
  });
  return out.trim().split('\n').filter(Boolean).map((line) => line.split(' ').map(Number));
}

export async function copySparse(from, to) {
  const r = await run('cp', ['--sparse=always', from, to]);
  if (r.status !== 0) throw new Error(`cp ${from} ${to}: ${r.stderr}`);
}

// ------------------------------------------------------------------------------ processes

// Runs a program to its end, or ends it at `timeout` ms and says so: {status, signal, stderr}.
export function run(command, args, { cwd, env, timeout = 600_000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { cwd, env, stdio: ['ignore', 'ignore', 'pipe'] });
    const err = [];
    let timedOut = false;
    const timer = setTimeout(() => { timedOut = true; child.kill('SIGKILL'); }, timeout);
    child.stderr.on('data', (d) => err.push(d));
    child.on('error', (e) => { clearTimeout(timer); reject(e); });
    child.on('close', (status, signal) => {
      clearTimeout(timer);
      const stderr = Buffer.concat(err).toString();
      if (timedOut) {
        reject(new Error(`${command} ${args.join(' ')}: no end within ${timeout / 1000} s; ` +
          `stderr: ${stderr}`));
      } else {
        resolve({ status, signal, stderr });
      }
    });
  });
}

export function needPrograms() {
  for (const [program, how] of [
    [NATIVE, 'the native build (cmake --preset native && cmake --build --preset native)'],
    [STOCK, "Debian's xdelta3 (apt-get install xdelta3)"],
  ]) {
    try {
      fs.accessSync(program, fs.constants.X_OK);
    } catch {
      throw new Error(`${program} is missing: the browser tests need ${how}`);
    }
  }
}

export async function encode(encoder, flags, source, target, patch) {
  const r = await run(encoder, ['-e', '-f', ...flags, '-s', source, target, patch]);
  if (r.status !== 0) throw new Error(`${encoder} -e ${flags.join(' ')} failed: ${r.stderr}`);
}

// The patcher's own call of a decoder: {status, stderr, output (bytes, or null when none)}.
export async function decode(decoder, source, patch, out) {
  await fsp.rm(out, { force: true });
  const r = await run(decoder, ['-d', '-s', path.resolve(source), path.basename(patch),
    path.basename(out)], { cwd: path.dirname(out) });
  const output = fs.existsSync(out) ? await fsp.readFile(out) : null;
  return { status: r.status, stderr: r.stderr.trim(), output };
}

export function verdict(name, r) {
  return `${name}: exit ${r.status}${r.stderr ? `, "${r.stderr}"` : ''}` +
    (r.output ? `, ${r.output.length} bytes written` : ', no output');
}

// {sha256, size} of a file, read in a stream.
export async function hashFile(file) {
  const hash = createHash('sha256');
  let size = 0;
  for await (const chunk of fs.createReadStream(file, { highWaterMark: 8 * MiB })) {
    hash.update(chunk);
    size += chunk.length;
  }
  return { sha256: hash.digest('hex'), size };
}

export function firstDifference(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return i;
  return a.length === b.length ? -1 : n;
}

// ------------------------------------------------------------------------------ disk room

// A fresh folder for outputs of the real size, where at least `need` bytes are free: under
// TARVELION_LARGE_DIR, or the temporary directory. A short disk fails, saying what it needs.
export async function largeDir(need) {
  const base = process.env.TARVELION_LARGE_DIR || os.tmpdir();
  await fsp.mkdir(base, { recursive: true });
  const st = fs.statfsSync(base);
  const free = st.bavail * st.bsize;
  if (free < need) {
    throw new Error(`NOT ENOUGH DISK: ${Math.floor(free / MiB)} MiB free in ${base}, the ` +
      `real-size browser tests need ${Math.ceil(need / MiB)} MiB; set TARVELION_LARGE_DIR to ` +
      'a roomier place');
  }
  return fsp.mkdtemp(path.join(base, 'tarvelion-web-'));
}

// ------------------------------------------------------------------------------ the browser

export const CHROMIUM_ARGS = ['--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// TARVELION_CHROMIUM, or chromium on PATH.
export function chromiumPath() {
  const set = process.env.TARVELION_CHROMIUM;
  if (set) return set;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try {
        fs.accessSync(p, fs.constants.X_OK);
        return p;
      } catch { /* next */ }
    }
  }
  throw new Error('no chromium on PATH (scripts/setup.sh web installs it); or set ' +
    'TARVELION_CHROMIUM to a Chromium to test with');
}

// Chromium with a profile on disk (a default test context keeps storage in memory under a small
// quota), its downloads beside it; close() ends it and removes both.
export async function launch(root, viewport = { width: 1280, height: 800 }) {
  const dir = await fsp.mkdtemp(path.join(root, 'browser-'));
  const context = await chromium.launchPersistentContext(path.join(dir, 'profile'), {
    executablePath: chromiumPath(),
    headless: true,
    args: CHROMIUM_ARGS,
    downloadsPath: path.join(dir, 'downloads'),
    acceptDownloads: true,
    viewport,
  });
  return {
    context,
    dir,
    async close() {
      await context.close().catch(() => {});
      await fsp.rm(dir, { recursive: true, force: true });
    },
  };
}

// Run in each page before its own scripts: the page's workers are watched from its first script
// on, what each said (by message type) kept in the page for Session.workersAnswered(). The page's
// run worker answers the page's first look once its own workers, and theirs, are up, their
// WebAssembly loaded.
export const WATCH_WORKERS = `(() => {
  const told = (window.__workersTold = []);
  const Native = window.Worker;
  window.Worker = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (e) => told.push(String(e.data?.type)));
    }
  };
})();`;

// A page of the site; `output` chooses the page's way: 'opfs' (files chosen through the file
// input: the private file system and a download) or 'folder' (a folder picker that hands the
// page FOLDER, a folder of the private file system the test fills; the real dialog cannot be
// driven). `pickerError` makes the folder picker refuse with a DOMException of that name.
// `init`, a function, runs in the page before its own scripts. `loaded`: the states that say the
// page has loaded.
export async function openPage(context, {
  output = 'opfs', url = siteUrl(), pickerError = null, init = null, loaded = ['idle', 'done'],
} = {}) {
  const page = await context.newPage();
  await page.addInitScript(WATCH_WORKERS);
  if (init) await page.addInitScript(init);
  const s = new Session(page, output, new URL(url).origin);
  if (output === 'folder') {
    await page.addInitScript(([name, error]) => {
      window.showDirectoryPicker = async (options) => {
        window.testPickerCalls = [...(window.testPickerCalls || []), options];
        if (error) throw new DOMException('refused by the test', error);
        const root = await navigator.storage.getDirectory();
        return root.getDirectoryHandle(name, { create: true });
      };
    }, [FOLDER, pickerError]);
  }
  await page.goto(url);
  await s.waitState(loaded, 15_000);
  return s;
}

// Serves the run worker's script with `prefix` (statements) in front, to the pages of
// `context`: a stand-in for what the worker uses, where the real part cannot show a fault.
export async function workerPrefix(context, prefix) {
  await context.route('**/run_worker.js', async (route) => {
    const response = await route.fetch();
    await route.fulfill({ response, body: prefix + (await response.text()) });
  });
}

// What `read()` gives, or why it could not: for a report made after a fault.
export async function readable(read) {
  try {
    return await read();
  } catch (e) {
    return `(not readable: ${e.message})`;
  }
}

// A page of the site in Chromium, driven through Playwright. FirefoxSession (firefox.mjs) is this
// session in Firefox: it has puppeteer's calls where a method below is marked Playwright's.
export class Session {
  // `origin`: the page's own, the only one its requests may go to.
  constructor(page, output, origin = new URL(siteUrl()).origin) {
    this.page = page;
    this.output = output;
    this.origin = origin;
    // What the report's head calls the page.
    this.where = `page (${output} path)`;
    this.log = [];
    this.notes = [];
    this.requests = [];
    // Requests whose response the browser has whole (the worker's among them).
    this.finished = [];
    this.record(page);
  }

  // A line of the log, stamped with the time.
  logLine(text) { this.log.push(`${new Date().toISOString().slice(11, 23)} ${text}`); }

  // Playwright's: the page's requests, console, errors and workers into the log.
  record(page) {
    page.on('request', (r) => this.requests.push(r.url()));
    page.on('requestfinished', (r) => this.finished.push(r.url()));
    page.on('console', (m) => this.logLine(`[${m.worker?.() ? 'worker' : 'page'} ${m.type()}] ${m.text()}`));
    page.on('pageerror', (e) => this.logLine(`[page exception] ${e.stack || e}`));
    page.on('crash', () => this.logLine('[page crashed]'));
    page.on('worker', (w) => {
      this.logLine(`[worker started] ${w.url()}`);
      w.on('close', () => this.logLine(`[worker ended] ${w.url()}`));
    });
  }

  // Playwright's: puts files on the file input `selector`, as a player's choice there does.
  async setFiles(selector, files) {
    await this.page.setInputFiles(selector, files);
  }

  // Playwright's: waits until `fn(arg)`, run in the page every `polling` ms, is true.
  async waitInPage(fn, arg, timeout, polling = 100) {
    await this.page.waitForFunction(fn, arg, { timeout, polling });
  }

  note(text) { this.notes.push(text); }

  async status() {
    return this.page.evaluate(() => {
      const s = document.querySelector('#status');
      const p = document.querySelector('#progress');
      const a = document.querySelector('#download');
      return {
        state: s?.getAttribute('data-state') ?? null,
        reason: s?.getAttribute('data-reason') ?? null,
        text: s?.innerText ?? null,
        progress: p ? { value: p.value, max: p.max } : null,
        eta: document.querySelector('#eta')?.textContent ?? null,
        start: document.querySelector('#start')?.disabled ?? null,
        cancel: document.querySelector('#cancel')?.disabled ?? null,
        download: a ? { hidden: a.hidden, name: a.getAttribute('download'),
          href: a.getAttribute('href'), text: a.textContent } : null,
        discard: document.querySelector('#discard')?.hidden ?? null,
      };
    });
  }

  // All a failure must show: the status, the page's and the worker's console, the notes
  // (the decoders' verdicts).
  async report() {
    return [...(await this.reportHead()),
      '--- decoders:', ...this.notes,
      `--- console of the page and its worker (${this.log.length} lines):`,
      ...this.log.slice(-150)].join('\n');
  }

  // The report's first lines: the page's status and controls.
  async reportHead() {
    return [`--- ${this.where} #status and controls:`,
      await readable(async () => JSON.stringify(await this.status(), null, 1))];
  }

  async waitState(states, timeout) {
    try {
      await this.waitInPage(
        (wanted) => wanted.includes(document.querySelector('#status')?.getAttribute('data-state')),
        states, timeout);
    } catch (e) {
      if (e.name !== 'TimeoutError') throw e;
      throw new Error(`#status[data-state] not ${states.join(' or ')} within ${timeout / 1000} s`);
    }
    return this.status();
  }

  // Whether one of the page's workers has sent a message of `type` (WATCH_WORKERS), waiting
  // `timeout` ms at most.
  async workersAnswered(type, timeout) {
    const until = Date.now() + timeout;
    for (;;) {
      if (await this.page.evaluate((t) => (window.__workersTold ?? []).includes(t), type)) return true;
      if (Date.now() >= until) return false;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }

  // Drops files on the page as a player drags them there from a file manager: File objects of
  // the files on disk (by an input of the test's own), in a drop event's DataTransfer.
  // Gives whether the page took the drop (prevented the browser's own, opening the file).
  async drop(files) {
    await this.page.evaluate(() => {
      const input = document.createElement('input');
      Object.assign(input, { type: 'file', multiple: true, id: 'test-drop-source', hidden: true });
      document.body.append(input);
    });
    await this.setFiles('#test-drop-source', files);
    return this.page.evaluate(() => {
      const input = document.querySelector('#test-drop-source');
      const data = new DataTransfer();
      for (const file of input.files) data.items.add(file);
      input.remove();
      const target = document.querySelector('#status').parentElement;
      for (const type of ['dragenter', 'dragover']) {
        target.dispatchEvent(new DragEvent(type, { dataTransfer: data, bubbles: true, cancelable: true }));
      }
      const event = new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true });
      target.dispatchEvent(event);
      return event.defaultPrevented;
    });
  }

  // Every request the page made went to its own origin (or to its own blob: URLs).
  assertOwnOrigin(assert) {
    const { origin } = this;
    const away = this.requests.filter((u) => !u.startsWith(`${origin}/`) && !u.startsWith(`blob:${origin}/`));
    assert.deepEqual(away, [], 'no request may leave the page\'s origin');
    // Nor may the page try and be stopped by its own Content-Security-Policy.
    const refused = this.log.filter((line) => /Content Security Policy/i.test(line));
    assert.deepEqual(refused, [], 'nothing the page does may break its Content-Security-Policy');
  }

  // Picks files as the file input does, on a page that had none; waits for its verdict.
  async choose(files) {
    await this.forgetState();
    await this.setFiles('#files', files);
    return this.waitState(['ready', 'failed'], 30_000);
  }

  // Clicks #start and waits for the run's end, `done` or `failed`. Where the page asks first (a
  // result kept in the browser, which the run would remove), agrees as a player would: a second
  // click.
  async start(timeout = 120_000) {
    await this.press('#start');
    return this.waitState(['done', 'failed'], timeout);
  }

  // Clicks a button that may throw kept work away (#start, #resume or #discard), and again
  // where the page asks first.
  async press(button) {
    await this.page.click(button);
    if (ASKS.includes((await this.status()).reason)) await this.page.click(button);
  }

  // The private file system's view: what tarvelion-work and the test's folder hold ({ name,
  // kind, size } each), and what the root holds.
  async storage() {
    return this.page.evaluate(async (args) => {
      const [workName, folderName] = args;
      const root = await navigator.storage.getDirectory();
      const list = async (dir) => {
        const out = [];
        for await (const [name, handle] of dir.entries()) {
          let size = null;
          let modified = null;
          if (handle.kind === 'file') {
            try {
              const file = await handle.getFile();
              size = file.size;
              modified = file.lastModified;
            } catch (e) {
              size = e.name;
            }
          }
          out.push({ name, kind: handle.kind, size, modified });
        }
        return out.sort((a, b) => (a.name < b.name ? -1 : 1));
      };
      const listOf = async (name) => {
        try {
          return await list(await root.getDirectoryHandle(name));
        } catch (e) {
          if (e.name !== 'NotFoundError') throw e;
          return [];
        }
      };
      const all = await list(root);
      return { work: await listOf(workName), folder: await listOf(folderName), root: all.map((e) => e.name) };
    }, [WORK_DIR, FOLDER]);
  }

  // Nothing left of a run that did not finish: tarvelion-work empty or absent, the test's folder
  // holding just what it held before (`folderBefore`, a storage().folder), untouched, and
  // nothing else of ours in the private file system.
  async assertNothingLeft(assert, folderBefore = []) {
    const st = await this.storage();
    assert.deepEqual(st.work, [], `${WORK_DIR} must be left empty, holds ${JSON.stringify(st.work)}`);
    assert.deepEqual(st.folder, folderBefore, 'the folder must hold what it held before, untouched');
    const strays = st.root.filter((n) => n !== WORK_DIR && n !== FOLDER);
    assert.deepEqual(strays, [], 'the page keeps its files in tarvelion-work only');
  }

  // Empties the private file system's root (the test's folder, anything left).
  async clearStorage() {
    await this.page.evaluate(async () => {
      const root = await navigator.storage.getDirectory();
      for await (const name of root.keys()) await root.removeEntry(name, { recursive: true });
    });
  }

  // Puts files from disk into the test's folder: `entries` are [name, path]. Sparse images stay
  // sparse: only the file's data extents are copied (dataExtents).
  async putInFolder(entries) {
    await this.page.evaluate(() => {
      const input = document.createElement('input');
      Object.assign(input, { type: 'file', multiple: true, id: 'test-folder-source', hidden: true });
      document.body.append(input);
    });
    await this.setFiles('#test-folder-source', entries.map(([, file]) => file));
    const extents = [];
    for (const [, file] of entries) extents.push(await dataExtents(file));
    await this.page.evaluate(async ([folderName, names, ranges]) => {
      const input = document.querySelector('#test-folder-source');
      const root = await navigator.storage.getDirectory();
      const dir = await root.getDirectoryHandle(folderName, { create: true });
      const piece = 16 << 20;
      for (let i = 0; i < names.length; i++) {
        const file = input.files[i];
        const w = await (await dir.getFileHandle(names[i], { create: true })).createWritable();
        await w.truncate(file.size);
        for (const [start, end] of ranges[i]) {
          for (let at = start; at < end; at += piece) {
            const data = file.slice(at, Math.min(end, at + piece));
            await w.write({ type: 'write', position: at, data });
          }
        }
        await w.close();
      }
      input.remove();
    }, [FOLDER, entries.map(([name]) => name), extents]);
  }

  // Removes one entry of the test's folder.
  async removeFromFolder(name) {
    await this.page.evaluate(async ([folderName, entry]) => {
      const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle(folderName);
      await dir.removeEntry(entry);
    }, [FOLDER, name]);
  }

  // Marks the status as seen, so that a wait for the page's next verdict does not take the one it
  // shows already.
  async forgetState() {
    await this.page.evaluate(() => { document.querySelector('#status').dataset.state = 'test-seen'; });
  }

  // Chooses the test's folder through #folder; waits for the page's verdict.
  async chooseFolder() {
    await this.forgetState();
    await this.page.click('#folder');
    return this.waitState(['ready', 'failed'], 60_000);
  }

  // The result offered by a#download, saved by the browser: {file, name}.
  async downloadResult(timeout = 600_000) {
    const [download] = await Promise.all([
      this.page.waitForEvent('download', { timeout }),
      this.page.click('#download'),
    ]);
    return { file: await download.path(), name: download.suggestedFilename(), download };
  }

  // A file of the test's folder read back through a download of it (by a link of the test's own).
  async downloadFromFolder(name, timeout = 600_000) {
    const [download] = await Promise.all([
      this.page.waitForEvent('download', { timeout }),
      this.page.evaluate(async ([folderName, entry]) => {
        const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle(folderName);
        const file = await (await dir.getFileHandle(entry)).getFile();
        const a = document.createElement('a');
        a.href = URL.createObjectURL(file);
        a.download = 'folder-readback.iso';
        document.body.append(a);
        a.click();
        a.remove();
      }, [FOLDER, name]),
    ]);
    return { file: await download.path(), name: download.suggestedFilename(), download };
  }
}

// Run in a page (by its evaluate()): what a player's choice gives the page, whether or not its
// controls let them: a file in the file input with its change event, and the same file dropped
// on the drop zone, and clicks on the folder and start buttons.
export function chooseAnyway() {
  const input = document.querySelector('#files');
  const data = new DataTransfer();
  data.items.add(new File(['x'], 'patch.tvl'));
  input.files = data.files;
  input.dispatchEvent(new Event('change', { bubbles: true }));
  document.querySelector('#drop').dispatchEvent(
    new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  for (const id of ['folder', 'start']) document.getElementById(id).click();
}

// Runs `body(session)`, adding the session's report to whatever it throws.
export async function explained(session, body) {
  try {
    return await body(session);
  } catch (e) {
    const report = await session.report();
    if (e && typeof e === 'object') {
      // The reporter prints the stack, made when the error was: both get the report.
      e.message = `${e.message}\n${report}`;
      if (typeof e.stack === 'string') e.stack = `${e.stack}\n${report}`;
      throw e;
    }
    throw new Error(`${e}\n${report}`);
  }
}

// Runs `body(session)` as explained() does, `notes` put in the report first; then, however it
// ended, leaves the private file system empty for the next test and closes the page.
export async function explainedOnce(session, notes, body) {
  for (const n of notes) session.note(n);
  try {
    return await explained(session, body);
  } finally {
    await session.clearStorage().catch(() => {});
    await session.page.close();
  }
}

// ------------------------------------------------------------------------------ memory

// The processes below ours (the browser and every process it started).
export function descendants(root = process.pid) {
  const children = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch { /* gone */ }
  }
  const out = [];
  const todo = [...(children.get(root) || [])];
  while (todo.length) {
    const pid = todo.pop();
    out.push(pid);
    todo.push(...(children.get(pid) || []));
  }
  return out;
}

function kib(text, field) {
  const m = text.match(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) * 1024 : 0;
}

// Summed over the browser's processes: resident (VmRSS), anonymous (RssAnon), shared memory
// (RssShmem) and proportional (Pss: each shared page split among those who map it) bytes.
export function browserMemory() {
  const sum = { rss: 0, anon: 0, shmem: 0, pss: 0, processes: 0 };
  for (const pid of descendants()) {
    try {
      const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
      const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      sum.rss += kib(status, 'VmRSS');
      sum.anon += kib(status, 'RssAnon');
      sum.shmem += kib(status, 'RssShmem');
      sum.pss += kib(rollup, 'Pss');
      sum.processes += 1;
    } catch { /* ended meanwhile */ }
  }
  return sum;
}

// Samples browserMemory() every `every` ms until stop(), which gives the peak of each figure.
export function sampleMemory(every = 200) {
  const peak = { rss: 0, anon: 0, shmem: 0, pss: 0, processes: 0, samples: 0 };
  const take = () => {
    const m = browserMemory();
    for (const k of ['rss', 'anon', 'shmem', 'pss', 'processes']) peak[k] = Math.max(peak[k], m[k]);
    peak.samples += 1;
  };
  take();
  const timer = setInterval(take, every);
  timer.unref(); // a test that fails before stop() must not keep the process alive
  return { stop() { clearInterval(timer); take(); return peak; } };
}

export const mib = (n) => `${(n / MiB).toFixed(0)} MiB`;
