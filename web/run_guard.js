// What a run needs of the browser while it lasts, on a phone above all: the screen kept on (a
// screen wake lock, taken again each time the page is shown after being hidden, which lets it
// go) and a question before the page is left. A run lasts while the page's status says
// 'working' (page.js's show()), the patch's download included; at every end (done, failure,
// cancel) the status says something else, and both are let go. Where the browser has no wake
// lock or refuses it, the notice asks the player to keep the screen on and the page in front.
//
// Who has what: everything here is the page's main thread's; the lock (a WakeLockSentinel) is
// this module's from the request's answer until it is released, by this module or by the
// browser when the page is hidden.
import { KEEP_SCREEN_ON } from './texts.js';

// Watches `status`'s data-state; `notice` is the element that shows the line.
export function guardRuns(status, notice) {
  let during = false;
  let lock = null;
  // A request under way: its answer is kept only if the run still goes on and has no lock.
  let asking = false;

  const refused = () => {
    if (!during) return;
    notice.textContent = KEEP_SCREEN_ON;
    notice.hidden = false;
  };

  async function take() {
    if (!during || asking || (lock && !lock.released)) return;
    if (document.visibilityState !== 'visible') return;
    if (!navigator.wakeLock || typeof navigator.wakeLock.request !== 'function') {
      refused();
      return;
    }
    asking = true;
    let got;
    try {
      got = await navigator.wakeLock.request('screen');
    } catch (err) {
      console.warn(`no screen wake lock: ${err && err.name}: ${err && err.message}`);
      refused();
      return;
    } finally {
      asking = false;
    }
    if (!during) {
      got.release().catch(() => {});
      return;
    }
    lock = got;
    notice.hidden = true;
  }

  function letGo() {
    const held = lock;
    lock = null;
    if (held && !held.released) held.release().catch(() => {});
    notice.hidden = true;
  }

  // The browser's own question; its words are the browser's.
  const ask = (event) => {
    event.preventDefault();
    event.returnValue = '';
  };

  function changed() {
    const now = status.dataset.state === 'working';
    if (now === during) return;
    during = now;
    if (during) {
      window.addEventListener('beforeunload', ask);
      take();
    } else {
      window.removeEventListener('beforeunload', ask);
      letGo();
    }
  }

  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') take();
  });
  new MutationObserver(changed).observe(status, { attributes: true, attributeFilter: ['data-state'] });
  changed();
}
