// The time left the page says (#eta) in Chromium, through a real run whose pace follows a known
// profile: a slow start, then ever faster, then slower towards the end. The run worker's script
// is served with a few lines of the test's before it (site_server.mjs) that hand it the
// decoder's output buffers at the profile's rate; everything else is the page's own. The
// browser is held to half a processor where the machine lets the test hold it (as root, with a
// cgroup CPU controller; a failure's report says which). The page is looked at every half
// second in the page itself; the true time left is the time to the run's actual end (the status
// saying it is done). Past a tenth of the run's part (the whole run, or the part a resumed run
// carries on), each number said is within half and twice the truth, and from one look to the
// next it never rises by more than 3 s and 15 %; a resumed run is measured from where it
// resumes.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import {
  DONE, MiB, NB, SITE, TARGET_SIZE, chromiumPath, explained, launch, needPrograms, openPage, random,
} from './harness.mjs';
import { randomImage, repeatedPatch } from './image_fixtures.mjs';
import { serveSite } from './site_server.mjs';

const HEAD = 8 * MiB;
const COPIES = 48; // a target of 384 MiB
// What a bound allows beyond its ratio near the end: the number said to the second, the
// progress told a buffer (4 MiB) at a time, at most every 200 ms.
const SLACK = 1.5;

// Chromium held to half a processor over two (10 ms of CPU in every 20 ms, on processors 0 and
// 1), as a phone-class device, where this machine lets the test make a control group (root, a
// cgroup CPU controller): { executable, remove }, or { why } it could not.
function heldChromium(dir) {
  const v2 = fs.existsSync('/sys/fs/cgroup/cgroup.controllers');
  const name = `tarvelion-time-left-${process.pid}`;
  const groups = v2 ? [`/sys/fs/cgroup/${name}`]
    : [`/sys/fs/cgroup/cpu/${name}`, `/sys/fs/cgroup/cpuset/${name}`];
  const remove = () => {
    for (const g of groups) {
      if (!fs.existsSync(g)) continue;
      const parent = path.dirname(g);
      for (const pid of fs.readFileSync(`${g}/cgroup.procs`, 'utf8').split('\n').filter(Boolean)) {
        try { fs.writeFileSync(`${parent}/cgroup.procs`, pid); } catch { /* ended meanwhile */ }
      }
      fs.rmdirSync(g);
    }
  };
  try {
    if (v2) fs.writeFileSync('/sys/fs/cgroup/cgroup.subtree_control', '+cpu +cpuset');
    for (const g of groups) fs.mkdirSync(g);
    if (v2) {
      fs.writeFileSync(`${groups[0]}/cpu.max`, '10000 20000');
      fs.writeFileSync(`${groups[0]}/cpuset.cpus`, '0,1');
    } else {
      fs.writeFileSync(`${groups[0]}/cpu.cfs_period_us`, '20000');
      fs.writeFileSync(`${groups[0]}/cpu.cfs_quota_us`, '10000');
      fs.writeFileSync(`${groups[1]}/cpuset.cpus`, '0,1');
      fs.writeFileSync(`${groups[1]}/cpuset.mems`, fs.readFileSync('/sys/fs/cgroup/cpuset/cpuset.mems'));
    }
  } catch (e) {
    try { remove(); } catch { /* as far as it goes */ }
    return { why: `no control group for the browser: ${e.message}` };
  }
  const executable = path.join(dir, 'chromium-held');
  fs.writeFileSync(executable, '#!/bin/sh\n' +
    groups.map((g) => `echo $$ >"${g}/cgroup.procs"\n`).join('') + `exec "${chromiumPath()}" "$@"\n`);
  fs.chmodSync(executable, 0o755);
  return { executable, remove };
}

// The pace, in MiB/s, at t seconds from the decoder's first output buffer.
const PROFILE = `(t) => (t < 4 ? 1.5 : t < 15 ? 12 + 0.5 * (t - 4) : t < 23 ? 17.5 - (t - 15) : 10)`;

// In the run worker: the decoder's messages reach the run's handler in order, each output buffer
// once the profile's bytes since the first buffer allow it (a decoder ahead of the pace waits;
// one behind it does not earn a burst).
const paced = `{
  const pace = ${PROFILE};
  const own = Object.getOwnPropertyDescriptor(Worker.prototype, 'onmessage');
  Object.defineProperty(Worker.prototype, 'onmessage', {
    configurable: true,
    get() { return own.get.call(this); },
    set(handler) {
      if (typeof handler !== 'function') { own.set.call(this, handler); return; }
      const queue = [];
      let began = null, last = 0, allowed = 0, given = 0, timer = null;
      const pump = () => {
        timer = null;
        const now = performance.now() / 1000;
        while (queue.length > 0) {
          const event = queue[0];
          if (event.data && event.data.type === 'output') {
            if (began === null) began = last = now;
            allowed = Math.min(allowed + pace(now - began) * ${MiB} * (now - last), given + 2 * ${4 * MiB});
            last = now;
            if (given + event.data.length > allowed) break;
            given += event.data.length;
          }
          queue.shift();
          handler.call(this, event);
        }
        if (queue.length > 0) timer = setTimeout(pump, 10);
      };
      own.set.call(this, (event) => {
        queue.push(event);
        if (timer === null) pump();
      });
    },
  });
}`;

// In the page: every half second, what #eta says, with the progress and the status; and the
// time the status first says the run is done or failed.
const LOOKS = `(() => {
  window.__looks = [];
  window.__ended = null;
  const look = () => {
    const s = document.querySelector('#status');
    const p = document.querySelector('#progress');
    const state = s.getAttribute('data-state');
    if (window.__ended === null && (state === 'done' || state === 'failed')) window.__ended = performance.now();
    if (state === 'working') {
      window.__looks.push({ at: performance.now(), eta: document.querySelector('#eta').textContent,
        done: p.value, length: p.max, status: s.textContent });
    }
  };
  document.addEventListener('DOMContentLoaded', () => {
    new MutationObserver(look).observe(document.querySelector('#status'), { attributes: true,
      attributeFilter: ['data-state'] });
    setInterval(look, 500);
  });
})();`;

let work;
let image;
let patch;
let server;
let chromium;
let held;

before(async () => {
  needPrograms();
  work = await fsp.mkdtemp(path.join(os.tmpdir(), 'tarvelion-web-time-left-'));
  const rng = random('time left');
  image = path.join(work, 'game.iso');
  const [head] = randomImage(rng, image, [[0, HEAD], [TARGET_SIZE - MiB, MiB]]);
  patch = await repeatedPatch(path.join(work, 'long'), image, head, COPIES);
  server = await serveSite(SITE);
  const own = fs.readFileSync(path.join(SITE, 'run_worker.js'));
  server.replace('/run_worker.js', Buffer.concat([Buffer.from(`// The test's own:\n${paced}\n`), own]));
  held = heldChromium(work);
  if (held.executable) process.env.TARVELION_CHROMIUM = held.executable;
  chromium = await launch(work);
});

after(async () => {
  await chromium?.close();
  held?.remove?.();
  await server?.stop();
  if (work) await fsp.rm(work, { recursive: true, force: true });
});

// The seconds #eta says, or NaN for 正在估算 (texts.js timeLeft).
function saidSeconds(eta) {
  const m = eta.match(new RegExp(`约 (?:(\\d+)${NB}分 )?(\\d+)${NB}秒`));
  return m ? Number(m[1] ?? 0) * 60 + Number(m[2]) : NaN;
}

// The looks of a run that has ended, checked against its end; `from`: the byte its part starts
// at. Gives how many looks had a number.
function checkLooks(looks, ended, from) {
  const said = looks.map((l) => ({ ...l, seconds: saidSeconds(l.eta), truth: (ended - l.at) / 1000,
    part: (l.done - from) / (l.length - from) }));
  const line = (l) => `at ${(l.part * 100).toFixed(1)} % of the part "${l.eta}", truly ${l.truth.toFixed(1)} s`;
  const all = said.map(line).join('\n');
  for (const l of said) {
    if (l.part < 0.1 || Number.isNaN(l.seconds)) continue;
    assert.ok(l.seconds >= l.truth / 2 - SLACK && l.seconds <= 2 * l.truth + SLACK,
      `within half and twice the truth: ${line(l)}; every look:\n${all}`);
  }
  for (let i = 1; i < said.length; i++) {
    const [a, b] = [said[i - 1], said[i]];
    if (Number.isNaN(a.seconds) || Number.isNaN(b.seconds)) continue;
    assert.ok(b.seconds <= a.seconds + 3 + 0.15 * a.seconds,
      `a rise of at most 3 s and 15 %: ${line(a)}, then ${line(b)}; every look:\n${all}`);
  }
  const numbers = said.filter((l) => l.part >= 0.1 && !Number.isNaN(l.seconds)).length;
  assert.ok(numbers >= 10, `a number said at ten looks at least past a tenth; every look:\n${all}`);
}

async function looked(s) {
  return s.page.evaluate(() => ({ looks: window.__looks, ended: window.__ended }));
}

test('the time left through a run that starts slowly, speeds up and slows down: within half and twice the truth, never rising much',
  { timeout: 180_000 }, async () => {
    const s = await openPage(chromium.context, { url: server.url(), init: LOOKS });
    s.note(held.why ?? 'the browser held to half a processor over two');
    try {
      await explained(s, async () => {
        assert.equal((await s.choose([image, patch])).state, 'ready');
        const end = await s.start(150_000);
        assert.equal(end.state, 'done');
        assert.ok(end.text.includes(DONE));
        const { looks, ended } = await looked(s);
        checkLooks(looks, ended, 0);
      });
    } finally {
      await s.clearStorage().catch(() => {});
      await s.page.close();
    }
  });

test('the time left of a resumed run: from the part it carries on, within half and twice the truth, never rising much',
  { timeout: 240_000 }, async () => {
    const first = await openPage(chromium.context, { url: server.url() });
    await explained(first, async () => {
      assert.equal((await first.choose([image, patch])).state, 'ready');
      await first.page.click('#start');
      await first.waitInPage(() => {
        const p = document.querySelector('#progress');
        return p.value >= 0.45 * p.max;
      }, null, 90_000, 100);
      await first.page.close({ runBeforeUnload: false });
    });
    const s = await openPage(chromium.context, { url: server.url(), init: LOOKS });
    s.note(held.why ?? 'the browser held to half a processor over two');
    try {
      await explained(s, async () => {
        await s.waitInPage(() => document.querySelector('#status').dataset.reason === 'unfinished',
          null, 90_000, 200);
        await s.choose([image, patch]);
        await s.waitInPage(() => document.querySelector('#status').dataset.reason === 'resumable',
          null, 30_000, 100);
        await s.page.click('#resume');
        const end = await s.waitState(['done', 'failed'], 150_000);
        assert.equal(end.state, 'done');
        const { looks, ended } = await looked(s);
        // The part carried on starts where the page says it goes on from.
        const resumed = looks.findIndex((l) => l.status.includes('处继续'));
        assert.ok(resumed >= 0, `the page says where it resumes: ${JSON.stringify(looks.slice(0, 5))}`);
        const from = looks[resumed].done;
        assert.ok(from >= 0.3 * looks[resumed].length, `resumed from ${from} bytes, not the start`);
        checkLooks(looks.slice(resumed), ended, from);
      });
    } finally {
      await s.clearStorage().catch(() => {});
      await s.page.close();
    }
  });
