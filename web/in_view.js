// Keeps the run's part of the page in view on a small screen: from the buttons that start and
// cancel a run to those that save or remove its result, the status between them. Each time the
// status comes to a new state a player acts on (ready, working, done, failed), the page is
// scrolled the least that shows all of that part, or, where it is taller than the screen, its
// top; where it is all in view already, nothing moves.
//
// Who has what: the page's main thread's alone; it only reads the page's layout and scrolls.
const STATES = ['ready', 'working', 'done', 'failed'];
// Room left above and below, so that the part does not touch the screen's edges.
const MARGIN = 8;

// `status`'s data-state is watched; `first` and `last` bound the part kept in view (`last`
// may be empty: its top then bounds it).
export function keepInView(status, first, last) {
  let seen = status.dataset.state;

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

  new MutationObserver(() => {
    const now = status.dataset.state;
    if (now === seen) return;
    seen = now;
    // After the page has shown what comes with the state (the result's buttons, the patch's bar).
    if (STATES.includes(now)) requestAnimationFrame(bringIntoView);
  }).observe(status, { attributes: true, attributeFilter: ['data-state'] });
}
