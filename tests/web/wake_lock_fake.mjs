// A stand-in for the browser's screen wake lock and for the page's visibility, for the tests
// of web/run_guard.js in Chromium and Firefox: a headless browser has no screen to keep on, and
// its page is never hidden.

// Runs in the page before its scripts. `mode`: 'grant' (a lock for each request), 'refuse'
// (each request rejected as a browser does where it may not keep the screen on), 'absent'
// (no navigator.wakeLock) or 'hold' (each request answered with a lock only once the test calls
// window.testGrant(), as a browser that asks the player first); a test may change it later in
// window.testLockMode, for the requests after. Records in window.testLocks: each request with
// the status's state then, each release by the page, and the locks held.
export function fakeWakeLock(mode) {
  const record = { requests: [], released: [], byBrowser: 0, held: 0 };
  window.testLocks = record;
  window.testLockMode = mode;
  window.testHidden = false;
  const waiting = [];
  window.testGrant = () => {
    for (const grant of waiting.splice(0)) grant();
  };
  const state = () => document.querySelector('#status')?.dataset.state ?? null;
  Object.defineProperty(Document.prototype, 'visibilityState', {
    configurable: true, get: () => (window.testHidden ? 'hidden' : 'visible'),
  });
  Object.defineProperty(Document.prototype, 'hidden', {
    configurable: true, get: () => window.testHidden,
  });
  const live = new Set();
  const end = (sentinel) => {
    sentinel.released = true;
    live.delete(sentinel);
    record.held = live.size;
    sentinel.dispatchEvent(new Event('release'));
  };
  // A hidden page's locks are let go by the browser.
  document.addEventListener('visibilitychange', () => {
    if (!window.testHidden) return;
    for (const sentinel of [...live]) {
      record.byBrowser += 1;
      end(sentinel);
    }
  });
  const wakeLock = {
    async request(type) {
      record.requests.push({ type, state: state() });
      if (window.testLockMode === 'refuse') throw new DOMException('the test refuses', 'NotAllowedError');
      if (window.testLockMode === 'hold') await new Promise((grant) => waiting.push(grant));
      const sentinel = new EventTarget();
      Object.assign(sentinel, { type, released: false });
      sentinel.release = async () => {
        if (sentinel.released) return;
        record.released.push({ state: state() });
        end(sentinel);
      };
      live.add(sentinel);
      record.held = live.size;
      return sentinel;
    },
  };
  Object.defineProperty(Navigator.prototype, 'wakeLock', {
    configurable: true, get: () => (window.testLockMode === 'absent' ? undefined : wakeLock),
  });
}
