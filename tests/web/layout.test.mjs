// The page on a phone's screen (360×640, 360×800) and a desktop's (1280×800), in each state a
// player meets: nothing chosen, ready, done, failed; and as a translation publishes it, with its
// patch beside it (site_server.mjs). Nothing may overflow its box or the viewport, with
// the long unbroken image names players have. On a phone's screen, the status and what to press
// next are in view as the page leaves them, while running and at each end, without the player
// scrolling, and where the player has scrolled them above the screen (reading the help below),
// they come back into view at the run's next state. Screenshots of each are kept for a person to
// look at: in TARVELION_WEB_SCREENSHOTS, or build/web-tests/screenshots.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  FOLDER, MiB, TARGET_SIZE, TOP, explained, launch, needPrograms, openPage, random, writeSparse,
} from './harness.mjs';
import { randomImage, overwritten, smallPatch } from './image_fixtures.mjs';
import { hostedSite, serveSite } from './site_server.mjs';
import { fakeWakeLock } from './wake_lock_fake.mjs';

const VIEWPORTS = [[360, 640], [360, 800], [1280, 800]];
const PHONES = [[360, 640], [360, 800]];
const NAME = '[SLPS-25999]_Tarvelion_Original_Disc_Image_Version_1.02_(Japan)_塔维利恩原版镜像.iso';
const shots = process.env.TARVELION_WEB_SCREENSHOTS ||
  path.join(TOP, 'build', 'web-tests', 'screenshots');

let work;
let browser;
let files;
let hosted;

before(async () => {
  needPrograms();
  work = await fsp.mkdtemp(path.join(os.tmpdir(), 'tarvelion-web-layout-'));
  const rng = random('layout');
  const image = path.join(work, NAME);
  const [head] = randomImage(rng, image, [[0, 2 * MiB]]);
  const { patch } = await smallPatch(work, image, overwritten(rng, head, [[5000, 1000]]),
    ['-W', String(256 << 10)]);
  // The wrong image for a decoder's failure: other bytes where the patch copies from.
  const wrongDir = path.join(work, 'wrong');
  fs.mkdirSync(wrongDir);
  const wrong = path.join(wrongDir, NAME);
  randomImage(rng, wrong, [[0, 2 * MiB]]);
  const short = path.join(work, 'short.iso');
  writeSparse(short, TARGET_SIZE - 1, [[0, head]]);
  files = { image, patch, wrong, short };
  hosted = await serveSite(hostedSite(patch, path.join(work, 'hosted-site')));
  await fsp.rm(shots, { recursive: true, force: true });
  await fsp.mkdir(shots, { recursive: true });
  browser = await launch(work);
});

after(async () => {
  await browser?.close();
  await hosted?.stop();
  if (work) await fsp.rm(work, { recursive: true, force: true });
});

// What overflows: the page wider than the viewport, an element whose content is wider than its
// box, an element reaching past the viewport's sides.
function overflows() {
  const vw = document.documentElement.clientWidth;
  const bad = [];
  const name = (el) => el.tagName.toLowerCase() + (el.id ? `#${el.id}` : '') +
    (typeof el.className === 'string' && el.className ? `.${el.className.trim().split(/\s+/).join('.')}` : '');
  if (document.documentElement.scrollWidth > vw) {
    bad.push(`the page is ${document.documentElement.scrollWidth}px wide in a ${vw}px viewport`);
  }
  for (const el of document.body.querySelectorAll('*')) {
    // Hidden from sight on purpose (the file input, whose button speaks the browser's language).
    if (el.closest('.visually-hidden')) continue;
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    if (el.clientWidth > 0 && el.scrollWidth > el.clientWidth) {
      bad.push(`${name(el)}: content ${el.scrollWidth}px wide in a ${el.clientWidth}px box`);
    }
    if (r.left < -0.5 || r.right > vw + 0.5) {
      bad.push(`${name(el)}: from ${r.left.toFixed(1)} to ${r.right.toFixed(1)} px of ${vw}`);
    }
  }
  return bad;
}

// (state, how to get there from a fresh page)
const STATES = [
  ['idle', async () => {}],
  ['ready', async (s) => s.choose([files.image, files.patch])],
  ['done', async (s) => {
    await s.choose([files.image, files.patch]);
    return s.start();
  }],
  ['failed-decode', async (s) => {
    await s.choose([files.wrong, files.patch]);
    return s.start();
  }],
  ['failed-no-image', async (s) => s.choose([files.short, files.patch])],
  ['ready-folder', async (s) => {
    await s.putInFolder([[NAME, files.image], ['patch.tvl', files.patch]]);
    return s.chooseFolder();
  }],
  // What a run that never ended left, cleared, and a swap file still open (not removable).
  ['ready-cleared-folder', async (s) => {
    await s.putInFolder([[NAME, files.image], ['patch.tvl', files.patch]]);
    const part = `${NAME.slice(0, -'.iso'.length)}_patched.iso.run-1700000000000-abc123.part`;
    await s.page.evaluate(async ([folderName, names]) => {
      const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle(folderName);
      const put = async (name, size) => {
        const w = await (await dir.getFileHandle(name, { create: true })).createWritable();
        await w.write(new Uint8Array(size).fill(1));
        return w;
      };
      await (await put(names[0], 1 << 20)).close();
      window.testOpenStream = await put(names[1], 1 << 20);
    }, [FOLDER, [`${part}.crswap`, part.replace('abc123', 'abc124')]]);
    const ready = await s.chooseFolder();
    await s.page.evaluate(() => window.testOpenStream.abort());
    return ready;
  }],
  ['idle-hosted', async () => {}],
  ['ready-hosted', async (s) => s.choose([files.image])],
  ['failed-hosted', async (s) => {
    await s.choose([files.image]);
    hosted.cut('/patch.tvl', 100);
    return s.start();
  }],
];

// Brings page `s` to `state` ('ready-folder': ready, on the folder way) by `reach(s)`, its fonts
// loaded.
async function reached(s, state, reach) {
  await reach(s);
  const st = await s.status();
  assert.equal(st.state, state.replace(/-.*/, ''), `the page must be ${state}`);
  await s.page.evaluate(() => document.fonts.ready.then(() => true));
}

for (const [width, height] of VIEWPORTS) {
  test(`${width}×${height}: nothing overflows in any state`, { timeout: 180_000 }, async (t) => {
    // Every state is shot, whatever an earlier one showed; the faults are told at the end.
    const faults = [];
    for (const [state, reach] of STATES) {
      const s = await openPage(browser.context, { output: state.endsWith('-folder') ? 'folder' : 'opfs',
        url: state.endsWith('-hosted') ? hosted.url() : undefined });
      await s.page.setViewportSize({ width, height });
      try {
        await explained(s, async () => {
          await reached(s, state, reach);
          const file = path.join(work, `${width}x${height}-${state}.png`);
          await s.page.screenshot({ path: file, fullPage: true });
          await fsp.copyFile(file, path.join(shots, path.basename(file)));
          const bad = await s.page.evaluate(overflows);
          assert.deepEqual(bad, [], `${state} at ${width}×${height} overflows`);
        });
      } catch (e) {
        faults.push(e.message);
      }
      await s.clearStorage();
      await s.page.close();
    }
    t.diagnostic(`screenshots in ${shots}`);
    assert.ok(faults.length === 0, `${faults.length} states failed:\n${faults.join('\n\n')}`);
  });
}

// What a player sees of the status and of the controls to press next (shown and enabled), as
// the page leaves them: each box against the viewport. A status taller than the viewport must
// at least begin in it.
function inView() {
  const vh = window.innerHeight;
  const vw = document.documentElement.clientWidth;
  const out = [];
  const box = (el) => el.getBoundingClientRect();
  const status = document.querySelector('#status');
  const r = box(status);
  const whole = r.height <= vh;
  if (r.top < -0.5 || r.left < -0.5 || r.right > vw + 0.5 ||
      (whole ? r.bottom > vh + 0.5 : r.top > vh - 48)) {
    out.push(`#status from ${r.top.toFixed(0)} to ${r.bottom.toFixed(0)} px of ${vh} (scrolled ${window.scrollY})`);
  }
  const next = ['#start', '#cancel', '#resume', '#download', '#discard']
    .map((sel) => document.querySelector(sel))
    .filter((el) => el && !el.hidden && !el.disabled && box(el).height > 0);
  for (const el of next) {
    const b = box(el);
    if (b.top < -0.5 || b.bottom > vh + 0.5 || b.left < -0.5 || b.right > vw + 0.5) {
      out.push(`#${el.id} (${el.textContent.trim()}) from ${b.top.toFixed(0)} to ` +
        `${b.bottom.toFixed(0)} px of ${vh} (scrolled ${window.scrollY})`);
    }
  }
  return { out, next: next.map((el) => el.id) };
}

// A run held in its patch's download: the page's own patch, whose server stops sending after
// 100 bytes and keeps the connection open.
async function heldRun(s) {
  await s.choose([files.image]);
  hosted.cut('/patch.tvl', 100, 1, true);
  await s.page.click('#start');
  return s.waitState(['working'], 30_000);
}

// (state, the controls that must be among those on offer, how to get there from a fresh page,
// and where the browser has no screen wake lock, so that the page asks for the screen to stay on)
const AT_ENDS = [
  ['ready', ['start'], async (s) => s.choose([files.image, files.patch])],
  ['working-hosted', ['cancel'], heldRun],
  ['working-no-lock-hosted', ['cancel'], heldRun, true],
  ['done', ['download', 'discard'], async (s) => {
    await s.choose([files.image, files.patch]);
    return s.start();
  }],
  ['done-offered', ['download', 'discard'], async (s) => {
    await s.choose([files.image, files.patch]);
    await s.start();
    await s.page.reload();
    return s.waitState(['done'], 30_000);
  }],
  ['done-hosted', ['download', 'discard'], async (s) => {
    await s.choose([files.image]);
    return s.start();
  }],
  ['failed-decode', [], async (s) => {
    await s.choose([files.wrong, files.patch]);
    return s.start();
  }],
  ['failed-hosted', ['start'], async (s) => {
    await s.choose([files.image]);
    hosted.cut('/patch.tvl', 100);
    return s.start();
  }],
];

for (const [width, height] of PHONES) {
  test(`${width}×${height}: the status and what to press next are in view`, { timeout: 240_000 }, async (t) => {
    const faults = [];
    for (const [state, wanted, reach, noLock] of AT_ENDS) {
      const s = await openPage(browser.context, { url: state.endsWith('-hosted') ? hosted.url() : undefined,
        init: noLock ? `(${fakeWakeLock})('absent')` : null });
      await s.page.setViewportSize({ width, height });
      try {
        await explained(s, async () => {
          await reached(s, state, reach);
          // A smooth scroll has ended.
          await s.page.waitForTimeout(700);
          const file = path.join(shots, `${width}x${height}-in-view-${state}.png`);
          await s.page.screenshot({ path: file });
          const seen = await s.page.evaluate(inView);
          for (const id of wanted) assert.ok(seen.next.includes(id), `#${id} must be on offer at ${state}`);
          if (noLock) {
            const line = await s.page.locator('#keep-screen').boundingBox();
            assert.ok(line && line.y >= 0 && line.y + line.height <= height,
              `the line asking for the screen to stay on must be in view: ${JSON.stringify(line)}`);
          }
          assert.deepEqual(seen.out, [], `${state} at ${width}×${height}: out of view`);
        });
      } catch (e) {
        faults.push(e.message);
      }
      if (state.startsWith('working')) {
        await s.page.click('#cancel');
        await s.waitState(['ready', 'failed'], 30_000);
      }
      // The hosted patch the page keeps goes too: each state fetches it afresh.
      await s.page.evaluate(async () => {
        for (const key of await caches.keys()) await caches.delete(key);
      });
      await s.clearStorage();
      await s.page.close();
    }
    t.diagnostic(`screenshots in ${shots}`);
    assert.ok(faults.length === 0, `${faults.length} states failed:\n${faults.join('\n\n')}`);
  });
}

// The player, the page ready, opens the help below the run's part and reads to its end, which
// takes the part above the screen; the run is started from there (as a keyboard or a screen
// reader may), and as the run goes on the page scrolls back up: at its end the part is in view.
for (const [width, height] of PHONES) {
  test(`${width}×${height}: the status and what to press next, scrolled above the screen, come back into view`,
    { timeout: 120_000 }, async () => {
      const s = await openPage(browser.context);
      await s.page.setViewportSize({ width, height });
      await explained(s, async () => {
        await reached(s, 'ready', async () => s.choose([files.image, files.patch]));
        await s.page.waitForTimeout(700);
        const top = await s.page.evaluate(() => {
          document.querySelector('details.help').open = true;
          window.scrollTo({ top: document.documentElement.scrollHeight, behavior: 'instant' });
          return document.querySelector('.actions').getBoundingClientRect().top;
        });
        assert.ok(top < 0, `the buttons must be above the screen before the run: their top at ${top} px`);
        await s.page.evaluate(() => document.querySelector('#start').click());
        const end = await s.waitState(['done', 'failed'], 60_000);
        assert.equal(end.state, 'done');
        await s.page.waitForTimeout(700);
        const file = path.join(shots, `${width}x${height}-in-view-from-below.png`);
        await s.page.screenshot({ path: file });
        const seen = await s.page.evaluate(inView);
        assert.ok(seen.next.includes('download'), '#download must be on offer');
        assert.deepEqual(seen.out, [], `done at ${width}×${height}, from below: out of view`);
        // All of the run's part, from the buttons that start a run to those of its result.
        const part = await s.page.evaluate(() => ({
          top: document.querySelector('.actions').getBoundingClientRect().top,
          bottom: document.querySelector('.result').getBoundingClientRect().bottom,
          scrolled: window.scrollY,
        }));
        assert.ok(part.top >= 0 && part.bottom <= height,
          `the run's part must be in view at done: ${JSON.stringify(part)} of ${height} px`);
      });
      await s.clearStorage();
      await s.page.close();
    });
}
