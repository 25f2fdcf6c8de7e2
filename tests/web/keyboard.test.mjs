// The page by keyboard and its contrast, in Chromium. Enter on 开始打补丁 (which the run then
// disables) hands the focus to 取消, and at the run's end it goes to what comes next: the
// download link on the private way, the status on the folder way and after a failure or a
// cancel; never to the page's body. In the light and the dark scheme, from the page's own
// styles (the computed colours of the real elements, over the background they are drawn on):
// text on buttons, the link and the status at least 4.5:1, borders and the focus ring of each
// control reached by Tab at least 3:1.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { MiB, explained, launch, needPrograms, openPage, random } from './harness.mjs';
import { overwritten, randomImage, repeatedPatch, smallPatch } from './image_fixtures.mjs';

let work;
let browser;
let files;

before(async () => {
  needPrograms();
  work = await fsp.mkdtemp(path.join(os.tmpdir(), 'tarvelion-web-keyboard-'));
  const rng = random('keyboard');
  const image = path.join(work, 'game.iso');
  const [head] = randomImage(rng, image, [[0, 8 * MiB]]);
  const { patch } = await smallPatch(work, image, overwritten(rng, head.subarray(0, 2 * MiB), [[5000, 1000]]),
    ['-W', String(256 << 10)]);
  // The wrong image: other bytes where the patch copies from, which the decoder refuses.
  fs.mkdirSync(path.join(work, 'wrong'));
  const wrong = path.join(work, 'wrong', 'game.iso');
  randomImage(rng, wrong, [[0, 8 * MiB]]);
  // A run long enough to cancel.
  const long = await repeatedPatch(path.join(work, 'long'), image, head, 128);
  files = { image, patch, wrong, long };
  browser = await launch(work);
});

after(async () => {
  await browser?.close();
  if (work) await fsp.rm(work, { recursive: true, force: true });
});

// Run in the page: every element that takes the focus, in order ('body' where it falls there).
const FOCUS_LOG = `(() => {
  window.__focused = [];
  const name = (el) => (!el || el === document.body ? 'body' : el.id || el.tagName.toLowerCase());
  document.addEventListener('focusin', (e) => window.__focused.push(name(e.target)));
  document.addEventListener('focusout', (e) => {
    if (!e.relatedTarget) setTimeout(() => {
      if (document.activeElement === document.body) window.__focused.push('body');
    }, 0);
  });
})();`;

const focused = (s) => s.page.evaluate(() => ({
  log: window.__focused,
  now: document.activeElement === document.body ? 'body' : document.activeElement?.id,
}));

async function onPage(options, body) {
  const s = await openPage(browser.context, { init: FOCUS_LOG, ...options });
  try {
    await explained(s, body);
  } finally {
    await s.clearStorage().catch(() => {});
    await s.page.close();
  }
}

// Enter on #start, then the run's end: gives the focus log from the press on.
async function enterOnStart(s, timeout = 60_000) {
  await s.page.focus('#start');
  await s.page.evaluate(() => { window.__focused = []; });
  await s.page.keyboard.press('Enter');
  const end = await s.waitState(['done', 'failed', 'ready'], timeout);
  // The focus moves after the status is shown: a turn of the page's event loop.
  await s.page.waitForTimeout(200);
  return { end, ...(await focused(s)) };
}

describe('the focus through a run by keyboard', () => {
  test('private way: Enter on 开始打补丁, the focus to 取消, and at the end to the download link',
    { timeout: 60_000 }, async () => {
      await onPage({}, async (s) => {
        assert.equal((await s.choose([files.image, files.patch])).state, 'ready');
        const { end, log, now } = await enterOnStart(s);
        assert.equal(end.state, 'done');
        assert.equal(log[0], 'cancel', `取消 takes the focus from the disabled button: ${log}`);
        assert.equal(now, 'download', `the download link has the focus at the end: ${log}`);
        assert.ok(!log.includes('body'), `the focus never falls to the body: ${log}`);
      });
    });

  test('folder way: at the end to the status', { timeout: 60_000 }, async () => {
    await onPage({ output: 'folder' }, async (s) => {
      await s.putInFolder([['game.iso', files.image], ['patch.tvl', files.patch]]);
      assert.equal((await s.chooseFolder()).state, 'ready');
      const { end, log, now } = await enterOnStart(s);
      assert.equal(end.state, 'done');
      assert.equal(log[0], 'cancel', `取消 takes the focus: ${log}`);
      assert.equal(now, 'status', `the status has the focus at the end: ${log}`);
      assert.ok(!log.includes('body'), `the focus never falls to the body: ${log}`);
    });
  });

  test('a failure: at the end to the status', { timeout: 60_000 }, async () => {
    await onPage({}, async (s) => {
      assert.equal((await s.choose([files.wrong, files.patch])).state, 'ready');
      const { end, log, now } = await enterOnStart(s);
      assert.equal(end.state, 'failed');
      assert.equal(now, 'status', `the status has the focus after a failure: ${log}`);
      assert.ok(!log.includes('body'), `the focus never falls to the body: ${log}`);
    });
  });

  test('a cancel by keyboard: Enter on 取消, the focus to the status', { timeout: 120_000 }, async () => {
    await onPage({}, async (s) => {
      assert.equal((await s.choose([files.image, files.long])).state, 'ready');
      await s.page.focus('#start');
      await s.page.keyboard.press('Enter');
      await s.waitInPage(() => document.querySelector('#progress').value > 0, null, 60_000, 50);
      await s.page.evaluate(() => { window.__focused = []; });
      assert.equal((await focused(s)).now, 'cancel', 'the focus is on 取消 while the run works');
      await s.page.keyboard.press('Enter');
      const end = await s.waitState(['ready', 'failed', 'done'], 30_000);
      assert.deepEqual([end.state, end.reason], ['ready', 'cancelled']);
      await s.page.waitForTimeout(200);
      // 取消 is disabled as it is pressed, until the run has stopped: the focus is the body's
      // meanwhile, and the status's once the run has ended.
      const { log, now } = await focused(s);
      assert.equal(now, 'status', `the status has the focus after the cancel: ${log}`);
    });
  });
});

// ------------------------------------------------------------------------------ contrast

// Run in the page: for what is shown now, [{ what, kind: 'text' | 'border' | 'ring', ratio }]
// (kind 'ring' for the element focused now, whose outline is drawn beside it, on what is
// behind it). Colours come as the browser computed them; what is see-through is blended over
// what is behind it, the page's canvas at the bottom.
function contrasts(ringOnly) {
  const probe = document.createElement('div');
  probe.style.background = 'Canvas';
  document.body.append(probe);
  const canvasColour = getComputedStyle(probe).backgroundColor;
  probe.remove();
  const parse = (c) => {
    let m = c.match(/^rgba?\(([\d.]+),\s*([\d.]+),\s*([\d.]+)(?:,\s*([\d.]+))?\)$/);
    if (m) return [Number(m[1]), Number(m[2]), Number(m[3]), m[4] === undefined ? 1 : Number(m[4])];
    m = c.match(/^color\(srgb ([\d.]+) ([\d.]+) ([\d.]+)(?: \/ ([\d.]+))?\)$/);
    if (m) return [255 * m[1], 255 * m[2], 255 * m[3], m[4] === undefined ? 1 : Number(m[4])];
    throw new Error(`a colour not understood: ${c}`);
  };
  const over = ([r, g, b, a], [R, G, B]) => [r * a + R * (1 - a), g * a + G * (1 - a), b * a + B * (1 - a), 1];
  const canvas = parse(canvasColour);
  // The opaque colour an element's box shows: its background over its ancestors'.
  const backdrop = (el) => {
    const chain = [];
    for (let e = el; e && e.nodeType === 1; e = e.parentElement) chain.push(parse(getComputedStyle(e).backgroundColor));
    return chain.reverse().reduce((below, c) => over(c, below), canvas);
  };
  const opacity = (el) => {
    let o = 1;
    for (let e = el; e && e.nodeType === 1; e = e.parentElement) o *= Number(getComputedStyle(e).opacity);
    return o;
  };
  const lum = ([r, g, b]) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (a, b) => {
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const name = (el) => el.id ? `#${el.id}` : `${el.tagName.toLowerCase()}.${el.className}`;
  const found = [];
  const measure = (el, kind, colour, behind) => {
    const seen = over([...parse(colour).slice(0, 3), parse(colour)[3] * opacity(el)], behind);
    found.push({ what: `${name(el)} ${kind} ${colour}`, kind, ratio: ratio(seen, behind) });
  };
  if (ringOnly) {
    const at = document.activeElement;
    // The file input is out of sight: its ring is drawn on its label.
    const el = at.id === 'files' ? document.querySelector('label[for="files"]') : at;
    const cs = getComputedStyle(el);
    if (cs.outlineStyle === 'none' || parseFloat(cs.outlineWidth) < 2) {
      found.push({ what: `${name(el)} has no focus ring (${cs.outlineStyle} ${cs.outlineWidth})`, kind: 'ring', ratio: 0 });
    } else {
      measure(el, 'ring', cs.outlineColor, backdrop(el.parentElement));
    }
    return found;
  }
  const shown = [...document.querySelectorAll('button, a, label.button, #status, .hosted, .notice, .hint')]
    .filter((el) => el.getClientRects().length > 0 && !el.disabled && !el.closest('[aria-disabled="true"]'));
  for (const el of shown) {
    const cs = getComputedStyle(el);
    measure(el, 'text', cs.color, backdrop(el));
    for (const side of ['Top', 'Right', 'Bottom', 'Left']) {
      if (cs[`border${side}Style`] === 'none' || parseFloat(cs[`border${side}Width`]) === 0) continue;
      measure(el, `border-${side.toLowerCase()}`, cs[`border${side}Color`], backdrop(el.parentElement));
    }
  }
  return found;
}

const LEAST = { text: 4.5, border: 3, ring: 3 };

function assertContrasts(found, scheme, state) {
  const low = found.filter((f) => f.ratio < LEAST[f.kind === 'text' ? 'text' : f.kind === 'ring' ? 'ring' : 'border']);
  assert.deepEqual(low.map((f) => `${f.what}: ${f.ratio.toFixed(2)}:1`), [],
    `below WCAG AA in the ${scheme} scheme (${state}); all measured:\n` +
    found.map((f) => `${f.what}: ${f.ratio.toFixed(2)}:1`).join('\n'));
}

for (const scheme of ['light', 'dark']) {
  test(`contrast in the ${scheme} scheme: text 4.5:1, borders and focus rings 3:1, ready, failed and done`,
    { timeout: 90_000 }, async () => {
      await onPage({}, async (s) => {
        await s.page.emulateMedia({ colorScheme: scheme });
        assert.equal(await s.page.evaluate(() => matchMedia('(prefers-color-scheme: dark)').matches),
          scheme === 'dark', 'the scheme is the one emulated');
        assert.equal((await s.choose([files.image, files.patch])).state, 'ready');
        assertContrasts(await s.page.evaluate(contrasts, false), scheme, 'ready');
        // Each control Tab reaches, its ring.
        const rings = [];
        await s.page.evaluate(() => document.activeElement?.blur());
        for (let i = 0; i < 12; i++) {
          await s.page.keyboard.press('Tab');
          if (await s.page.evaluate(() => document.activeElement === document.body)) break;
          rings.push(...(await s.page.evaluate(contrasts, true)));
        }
        assert.ok(rings.some((r) => r.what.startsWith('#start')), `Tab reached 开始打补丁: ${rings.map((r) => r.what)}`);
        assertContrasts(rings, scheme, 'focus rings');
        assert.equal((await s.choose([files.wrong, files.patch])).state, 'ready');
        assert.equal((await s.start(60_000)).state, 'failed');
        assertContrasts(await s.page.evaluate(contrasts, false), scheme, 'failed');
        assert.equal((await s.choose([files.image, files.patch])).state, 'ready');
        assert.equal((await s.start(60_000)).state, 'done');
        assertContrasts(await s.page.evaluate(contrasts, false), scheme, 'done');
      });
    });
}
