// Keeps the run's part of the page in view on a small screen: from the buttons that start and
// cancel a run to those that save or remove its result, the status between them. Each time the
// status shows something new in a state a player acts on (ready, working, done, failed): a new
// state, or in the same state a new reason or new words (the resume offer after the files'
// verdict, a second failed pick, a question asked before work is thrown away), the page is
// scrolled the least that shows all of that part, or, where it is taller than the screen, its
// top; where it is all in view already, nothing moves. The same words shown again move nothing,
// so that a player reading or scrolling is left where they are.
//
// Who has what: the page's main thread's alone; it only reads the page's layout and scrolls.
const STATES = ['ready', 'working', 'done', 'failed'];
// Room left above and below, so that the part does not touch the screen's edges.
const MARGIN = 8;

// What the status shows: its state, its reason and its words.
const shown = (status) => [status.dataset.state, status.dataset.reason ?? '', status.textContent].join('\n');

// `status` is watched; `first` and `last` bound the part kept in view (`last` may be empty: its
// top then bounds it).
export function keepInView(status, first, last) {
  let seen = shown(status);

  function bringIntoView() {
    const top = first.getBoundingClientRect().top;
    const end = last.getBoundingClientRect();
    const bottom = end.height > 0 ? end.bottom : end.top;
    const height = window.innerHeight;
    let by = 0;
    if (bottom - top + 2 * MARGIN > height || top < 0) by = top - MARGIN;
    else if (bottom > height) by = bottom + MARGIN - height;
    if (by !== 0) window.scrollBy({ top: by, left: 0, behavior: 'instant' });
  }

  // The page sets the state, reason and words together (page.js show()): one callback for them.
  new MutationObserver(() => {
    const now = shown(status);
    if (now === seen) return;
    seen = now;
    // After the page has shown what comes with it (the result's buttons, the patch's bar).
    if (STATES.includes(status.dataset.state)) requestAnimationFrame(bringIntoView);
  }).observe(status, { attributes: true, attributeFilter: ['data-state', 'data-reason'], childList: true, characterData: true, subtree: true });
}
