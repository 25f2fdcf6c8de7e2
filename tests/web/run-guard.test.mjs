// What the page asks of the browser while a run lasts (web/run_guard.js): a screen wake lock,
// taken at the start (the hosted patch's download included), taken again when the page is shown
// after being hidden, let go at done, at a failure and at a cancel; where the browser has none
// or refuses it, the line that asks the player to keep the screen on; and a question before the
// page is left, during a run only; a lock granted only once the run has ended is let go at once,
// and a lock granted after a refusal takes the line away. The browser's wake lock is stood in
// for by a fake that records each request and release (a headless browser has no screen to keep
// on), and the page's visibility by one the test sets: a real browser lets a lock go when the
// page is hidden, and the fake does so too.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  MiB, explained, launch, needPrograms, openPage, random,
} from './harness.mjs';
import { randomImage, overwritten, smallPatch } from './image_fixtures.mjs';
import { hostedSite, serveSite } from './site_server.mjs';
import { fakeWakeLock } from './wake_lock_fake.mjs';

const KEEP_SCREEN_ON = '请保持屏幕常亮';

let work;
let browser;
let files;
let hosted;

before(async () => {
  needPrograms();
  work = await fsp.mkdtemp(path.join(os.tmpdir(), 'tarvelion-web-guard-'));
  const rng = random('run guard');
  const image = path.join(work, 'game.iso');
  const [head] = randomImage(rng, image, [[0, 2 * MiB]]);
  const { patch } = await smallPatch(work, image, overwritten(rng, head, [[5000, 1000]]),
    ['-W', String(256 << 10)]);
  const wrongDir = path.join(work, 'wrong');
  fs.mkdirSync(wrongDir);
  const wrong = path.join(wrongDir, 'game.iso');
  randomImage(rng, wrong, [[0, 2 * MiB]]);
  files = { image, patch, wrong };
  hosted = await serveSite(hostedSite(patch, path.join(work, 'hosted-site')));
  browser = await launch(work);
});

after(async () => {
  await browser?.close();
  await hosted?.stop();
  if (work) await fsp.rm(work, { recursive: true, force: true });
});

async function open(mode, url) {
  const s = await openPage(browser.context, { url, init: `(${fakeWakeLock})(${JSON.stringify(mode)})` });
  await s.page.evaluate(async () => {
    for (const key of await caches.keys()) await caches.delete(key);
  });
  await s.clearStorage();
  return s;
}

const locks = (s) => s.page.evaluate(() => ({ ...window.testLocks, notice: {
  hidden: document.querySelector('#keep-screen').hidden,
  text: document.querySelector('#keep-screen').textContent,
} }));

async function waitLocks(s, check, what) {
  try {
    await s.page.waitForFunction(check, null, { timeout: 15_000, polling: 50 });
  } catch {
    assert.fail(`${what}; the fake's record: ${JSON.stringify(await locks(s))}`);
  }
}

async function setHidden(s, hidden) {
  await s.page.evaluate((h) => {
    window.testHidden = h;
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);
}

// A run held in its patch's download: the page's own patch, whose server stops sending after
// 100 bytes and keeps the connection open.
async function heldRun(s) {
  await s.choose([files.image]);
  hosted.cut('/patch.tvl', 100, 1, true);
  await s.forgetState();
  await s.page.click('#start');
  return s.waitState(['working'], 30_000);
}

async function cancel(s) {
  await s.page.click('#cancel');
  const end = await s.waitState(['ready', 'failed'], 30_000);
  assert.equal(end.reason, 'cancelled', 'the run must end cancelled');
}

// Closes the page as a player closing the tab does, the page's beforeunload handlers run; gives
// whether the browser asked first (the question dismissed: the page stays).
async function asksOnLeaving(s) {
  let asked = false;
  const onDialog = (dialog) => {
    if (dialog.type() === 'beforeunload') asked = true;
    dialog.dismiss().catch(() => {});
  };
  s.page.on('dialog', onDialog);
  const closed = new Promise((resolve) => s.page.once('close', resolve));
  await s.page.close({ runBeforeUnload: true });
  await Promise.race([closed, new Promise((resolve) => setTimeout(resolve, 3000))]);
  s.page.off('dialog', onDialog);
  return { asked, closed: s.page.isClosed() };
}

test('the lock is held through the download, taken again when shown, let go at a cancel; leaving asks only during the run',
  { timeout: 120_000 }, async () => {
    const s = await open('grant', hosted.url());
    await explained(s, async () => {
      await heldRun(s);
      await waitLocks(s, () => window.testLocks.held === 1, 'a lock must be held as the run starts');
      let r = await locks(s);
      assert.deepEqual(r.requests, [{ type: 'screen', state: 'working' }], 'one request, for the screen, at the start');
      assert.equal(r.notice.hidden, true, 'no line about the screen while the lock is held');

      const leaving = await asksOnLeaving(s);
      assert.deepEqual(leaving, { asked: true, closed: false }, 'closing the page during a run must ask first');

      await setHidden(s, true);
      r = await locks(s);
      assert.equal(r.held, 0, 'the browser let the lock go as the page was hidden');
      assert.equal(r.requests.length, 1, 'no request while hidden');
      await setHidden(s, false);
      await waitLocks(s, () => window.testLocks.requests.length === 2 && window.testLocks.held === 1,
        'the lock must be taken again when the page is shown during the run');

      await cancel(s);
      await waitLocks(s, () => window.testLocks.held === 0, 'the lock must be let go at a cancel');
      r = await locks(s);
      assert.equal(r.released.length, 1, 'the page let go the one lock it held');
      await setHidden(s, true);
      await setHidden(s, false);
      await s.page.waitForTimeout(300);
      r = await locks(s);
      assert.equal(r.requests.length, 2, 'no lock is taken when the page is shown after the run');
      hosted.cut('/patch.tvl', 0, 0);
      const after = await asksOnLeaving(s);
      assert.deepEqual(after, { asked: false, closed: true }, 'after the run, the page closes without a question');
    });
  });

// (what ends the run, the files, the state it ends in)
const ENDS = [
  ['done', () => [files.image, files.patch], 'done'],
  ['a failure', () => [files.wrong, files.patch], 'failed'],
];

for (const [what, chosen, state] of ENDS) {
  test(`the lock is let go at ${what}, and leaving no longer asks`, { timeout: 120_000 }, async () => {
    const s = await open('grant');
    await explained(s, async () => {
      await s.choose(chosen());
      const end = await s.start();
      assert.equal(end.state, state, `the run must end ${state}`);
      await waitLocks(s, () => window.testLocks.requests.length >= 1 && window.testLocks.held === 0,
        `a lock must have been taken and let go at ${what}`);
      const r = await locks(s);
      assert.ok(r.requests.every((q) => q.state === 'working' && q.type === 'screen'),
        `requests only during the run: ${JSON.stringify(r.requests)}`);
      assert.equal(r.released.length, r.requests.length, 'each lock taken was let go by the page');
      const leaving = await asksOnLeaving(s);
      assert.deepEqual(leaving, { asked: false, closed: true }, 'the page closes without a question');
    });
  });
}

for (const mode of ['absent', 'refuse']) {
  test(`where the browser ${mode === 'absent' ? 'has no wake lock' : 'refuses the lock'}, a line asks for the screen to stay on`,
    { timeout: 120_000 }, async () => {
      const s = await open(mode, hosted.url());
      await explained(s, async () => {
        let r = await locks(s);
        assert.equal(r.notice.hidden, true, 'no line before a run');
        await heldRun(s);
        await waitLocks(s, () => !document.querySelector('#keep-screen').hidden,
          'the line must show during the run');
        r = await locks(s);
        assert.match(r.notice.text, new RegExp(`^${KEEP_SCREEN_ON}`), 'the line asks for the screen to stay on');
        const box = await s.page.locator('#keep-screen').boundingBox();
        assert.ok(box && box.height > 0, 'the line is shown');
        if (mode === 'refuse') assert.equal(r.requests.length, 1, 'the page asked once');
        await cancel(s);
        r = await locks(s);
        assert.equal(r.notice.hidden, true, 'the line goes with the run');
        hosted.cut('/patch.tvl', 0, 0);
        await s.page.close();
      });
    });
}

test('a lock granted only after the run has ended is let go at once', { timeout: 120_000 }, async () => {
  const s = await open('hold', hosted.url());
  await explained(s, async () => {
    await heldRun(s);
    await waitLocks(s, () => window.testLocks.requests.length === 1, 'the lock must be asked for');
    await cancel(s);
    await s.page.evaluate(() => window.testGrant());
    await waitLocks(s, () => window.testLocks.released.length === 1 && window.testLocks.held === 0,
      'the lock granted after the run must be let go by the page');
    const r = await locks(s);
    assert.equal(r.requests.length, 1, 'no other request');
    assert.equal(r.notice.hidden, true, 'no line about the screen after the run');
    hosted.cut('/patch.tvl', 0, 0);
    await s.page.close();
  });
});

test('a lock refused, then granted when the page is shown again: the line asking for the screen goes',
  { timeout: 120_000 }, async () => {
    const s = await open('refuse', hosted.url());
    await explained(s, async () => {
      await heldRun(s);
      await waitLocks(s, () => !document.querySelector('#keep-screen').hidden,
        'the line must show once the lock is refused');
      await s.page.evaluate(() => { window.testLockMode = 'grant'; });
      await setHidden(s, true);
      await setHidden(s, false);
      await waitLocks(s, () => window.testLocks.held === 1, 'the lock must be taken when shown again');
      await waitLocks(s, () => document.querySelector('#keep-screen').hidden,
        'the line must go once the lock is held');
      assert.equal((await locks(s)).requests.length, 2, 'asked at the start and when shown again');
      await cancel(s);
      await waitLocks(s, () => window.testLocks.held === 0, 'the lock must be let go at a cancel');
      hosted.cut('/patch.tvl', 0, 0);
      await s.page.close();
    });
  });
