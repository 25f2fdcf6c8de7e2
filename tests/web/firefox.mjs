// Debian's Firefox ESR for the browser tests, driven through WebDriver BiDi by puppeteer-core:
// launched with a profile on disk (a temporary profile may keep the page's storage in memory
// under a small quota) that saves downloads unasked into a folder beside it, and harness.mjs's
// page session in Firefox: puppeteer's calls where the session has Playwright's, the whole
// private file system in its report, and a download told by WebDriver BiDi.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import puppeteer from 'puppeteer-core';

import { readable, Session, siteUrl, WATCH_WORKERS } from './harness.mjs';

// TARVELION_FIREFOX, or firefox-esr (or firefox) on PATH.
export function firefoxPath() {
  if (process.env.TARVELION_FIREFOX) return process.env.TARVELION_FIREFOX;
  const found = spawnSync('sh', ['-c', 'command -v firefox-esr || command -v firefox'],
    { encoding: 'utf8' }).stdout.trim();
  if (!found) {
    throw new Error('no firefox-esr on PATH (scripts/setup.sh web installs it); or set ' +
      'TARVELION_FIREFOX to a Firefox to test with');
  }
  return found;
}

// Downloads go into `dir` without a dialog, and nowhere else (no recent-documents list, no
// temporary copy first).
const downloadPrefs = (dir) => ({
  'browser.download.dir': dir,
  'browser.download.folderList': 2,
  'browser.download.useDownloadDir': true,
  'browser.download.always_ask_before_handling_new_types': false,
  'browser.download.start_downloads_in_tmp_dir': false,
  'browser.download.manager.addToRecentDocs': false,
  'browser.download.alwaysOpenPanel': false,
});

// Firefox with a fresh profile on disk under `root`, and `prefs` besides the download ones.
// Its home (where it keeps caches and crash reports whatever the profile) is a folder beside
// the profile too; close() ends the browser and removes them all.
export async function launchFirefox(root, prefs = {}) {
  const dir = await fsp.mkdtemp(path.join(root, 'firefox-'));
  const [profile, downloads, home] = ['profile', 'downloads', 'home'].map((n) => path.join(dir, n));
  for (const d of [profile, downloads, home]) await fsp.mkdir(d);
  const browser = await puppeteer.launch({
    browser: 'firefox',
    protocol: 'webDriverBiDi',
    executablePath: firefoxPath(),
    headless: true,
    userDataDir: profile,
    extraPrefsFirefox: { ...downloadPrefs(downloads), ...prefs },
    defaultViewport: { width: 1280, height: 800 },
    // A signal ends these tests at once, as node's default has it (the script that runs them
    // ends the browser too): puppeteer's own handling would close the browser and go on.
    handleSIGTERM: false,
    handleSIGHUP: false,
    env: {
      ...process.env,
      HOME: home,
      XDG_CACHE_HOME: path.join(home, '.cache'),
      XDG_CONFIG_HOME: path.join(home, '.config'),
      XDG_DATA_HOME: path.join(home, '.local/share'),
      MOZ_CRASHREPORTER_DISABLE: '1',
    },
  });
  // The ends of downloads, told by the browser: {url, status, filepath}.
  const ended = [];
  const close = async () => {
    await browser.close().catch(() => {});
    await fsp.rm(dir, { recursive: true, force: true });
  };
  browser.connection.on('browsingContext.downloadEnd', (e) => ended.push(e));
  try {
    await browser.connection.send('session.subscribe', { events: ['browsingContext.downloadEnd'] });
  } catch (e) {
    await close();
    throw e;
  }
  return { browser, dir, downloads, ended, close };
}

// The page's workers: its run worker and the helpers that worker starts.
const PAGE_WORKERS = ['run_worker.js', 'decoder_worker.js', 'image_reader.js', 'section_worker.js'];
// Firefox driven through WebDriver BiDi now and then never returns from a worker's `new Worker()`
// (the nested worker's realm is there, the worker that made it frozen): pinned to two CPUs,
// about one page load in twenty did so, and none in 192 loads of the same page without the
// driver. Such a tab is given up and the page opened again, at most this many times in all.
const OPENS = 3;
// How long a page's workers may take to start before the tab counts as frozen so.
const WORKERS_START_MS = 30_000;
// A worker frozen so in its last `new Worker()` looks started, its new worker's realm being
// there; the page's run worker answers the page's first look only once its own workers, and
// theirs, are up. So the tab counts as frozen until that answer has come (WATCH_WORKERS).

// A new tab of the site, once the page says it is idle and all its workers have started. These
// tests are of the page's way for a browser without a directory or save picker: a Firefox that
// has one must say so. `init`, a script's text, runs in the page before its own scripts;
// `workers`, the scripts of the workers the page starts as it loads (the page's own unless told).
export async function openFirefoxPage(firefox, url = siteUrl(), init = null,
  workers = PAGE_WORKERS) {
  let s;
  const givenUp = [];
  for (let open = 1; ; open++) {
    const page = await firefox.browser.newPage();
    await page.evaluateOnNewDocument(WATCH_WORKERS);
    if (init) await page.evaluateOnNewDocument(init);
    s = new FirefoxSession(page, firefox, new URL(url).origin);
    await page.goto(url);
    await s.waitState(['idle'], 15_000);
    const until = Date.now() + WORKERS_START_MS;
    let missing = await s.workersStarted(workers, until - Date.now());
    if (missing.length === 0 && workers.includes('run_worker.js') &&
        !(await s.workersAnswered('unfinished', until - Date.now()))) {
      missing = ['the run worker\'s answer to the first look'];
    }
    if (missing.length === 0) break;
    const why = `not up within ${WORKERS_START_MS / 1000} s: ${missing.join(', ')}`;
    if (open === OPENS) {
      throw new Error(`the page, opened ${OPENS} times, each time had ${why}\n${s.log.join('\n')}`);
    }
    givenUp.push(why);
    console.error(`firefox: a tab given up, opened again (${why})`);
    await page.close().catch(() => {});
  }
  for (const why of givenUp) s.note(`a tab given up before this one: ${why}`);
  const pickers = await s.page.evaluate(() => ['showDirectoryPicker', 'showSaveFilePicker']
    .filter((name) => typeof window[name] !== 'undefined'));
  if (pickers.length > 0) {
    throw new Error(`this Firefox has ${pickers.join(' and ')}: the page would not take its ` +
      'private file system way, which these tests are of');
  }
  return s;
}

export class FirefoxSession extends Session {
  constructor(page, firefox, origin) {
    super(page, 'opfs', origin);
    this.firefox = firefox;
    this.where = 'page in Firefox,';
  }

  // Firefox tells a worker's console as its page's: the script's name says whose it is.
  record(page) {
    page.on('console', (m) => {
      const { url, lineNumber } = m.location() || {};
      const script = url && url.split(/[?#]/)[0].split('/').pop();
      const from = script ? `${script}:${(lineNumber ?? -1) + 1}` : 'page';
      this.logLine(`[${from} ${m.type()}] ${m.text()}`);
    });
    page.on('pageerror', (e) => this.logLine(`[exception] ${e.stack || e}`));
    page.on('workercreated', (w) => this.logLine(`[worker started] ${w.url()}`));
    page.on('workerdestroyed', (w) => this.logLine(`[worker ended] ${w.url()}`));
  }

  async setFiles(selector, files) {
    const input = await this.page.$(selector);
    await input.uploadFile(...files);
    await input.dispose();
  }

  async waitInPage(fn, arg, timeout, polling = 100) {
    await this.page.waitForFunction(fn, { timeout, polling }, arg);
  }

  async reportHead() {
    return [...(await super.reportHead()), '--- private file system:',
      await readable(async () => JSON.stringify(await this.storage()))];
  }

  // Waits until a worker of each script in `names` has started; gives those that have not.
  async workersStarted(names, timeout) {
    const until = Date.now() + timeout;
    for (;;) {
      const missing = names.filter((n) => !this.log.some((l) => l.includes('[worker started]') &&
        l.split(/[?#]/)[0].endsWith(`/${n}`)));
      if (missing.length === 0 || Date.now() >= until) return missing;
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }

  // Every file in the private file system, wherever it is: [{path, size}], by path.
  async storage() {
    return this.page.evaluate(async () => {
      const out = [];
      const walk = async (dir, prefix) => {
        for await (const [name, handle] of dir.entries()) {
          if (handle.kind === 'directory') {
            await walk(handle, `${prefix}${name}/`);
          } else {
            let size;
            try {
              size = (await handle.getFile()).size;
            } catch (e) {
              size = e.name;
            }
            out.push({ path: prefix + name, size });
          }
        }
      };
      await walk(await navigator.storage.getDirectory(), '');
      return out.sort((a, b) => (a.path < b.path ? -1 : 1));
    });
  }

  async assertNothingLeft(assert) {
    assert.deepEqual(await this.storage(), [], 'no file may be left in the private file system');
  }

  // Clicks a#download and waits for the browser to have saved it: {file, name}, the file as
  // the browser named it in its downloads folder.
  async downloadResult(timeout = 120_000) {
    const href = await this.page.$eval('#download', (a) => a.href);
    const { ended, downloads } = this.firefox;
    const before = ended.length;
    await this.page.click('#download');
    const deadline = Date.now() + timeout;
    for (;;) {
      const end = ended.slice(before).find((e) => e.url === href);
      // The browser tells the end as it renames its .part file to the final name.
      const parts = fs.readdirSync(downloads).filter((n) => n.endsWith('.part'));
      if (end && parts.length === 0) {
        if (end.status !== 'complete') throw new Error(`the download ended ${end.status}`);
        return { file: end.filepath, name: path.basename(end.filepath) };
      }
      if (Date.now() > deadline) {
        throw new Error(`no end of the download within ${timeout / 1000} s; ` +
          `${downloads} holds ${fs.readdirSync(downloads).join(', ') || 'nothing'}`);
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}
