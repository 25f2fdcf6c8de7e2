// A run's id, and the Web Lock that says which tab owns it. Used by both ways out
// (private_output.js, folder_output.js) and by the results kept between visits (kept_results.js),
// in the run worker.
//
// Who has what: an id, and every entry named after it (in the private file system or in a folder
// the player chose), belongs to the tab whose run worker holds the id's lock. Web Locks are shared
// by every tab of the origin and let go when a tab closes, so a lock no tab holds marks what a run
// left behind: only then may another tab remove that id's entries, and it takes the lock first.

// The locks' names: "tarvelion-work/<id>", the folder way's ids as the private way's.
const idLock = (id) => `tarvelion-work/${id}`;

// A new id, "run-<ms>-<random>": the newest sorts last, and the random part, 128 bits from the
// browser's cryptographic source in 32 hex digits, is never guessed, so that no file another
// program or person makes bears an id of the page's by chance (the folder way removes what its
// records name by those names).
export function newId() {
  const random = crypto.getRandomValues(new Uint8Array(16));
  return `run-${Date.now()}-${Array.from(random, (b) => b.toString(16).padStart(2, '0')).join('')}`;
}

// Takes the lock of `id`. Resolves to the function that lets it go, or to null when another tab
// holds it. Without Web Locks in the browser, every id counts as left over.
export function holdId(id) {
  if (!navigator.locks) return Promise.resolve(() => {});
  return new Promise((resolve, reject) => {
    navigator.locks
      .request(idLock(id), { ifAvailable: true }, (lock) => {
        if (!lock) {
          resolve(null);
          return undefined;
        }
        return new Promise((release) => resolve(() => release()));
      })
      .catch(reject);
  });
}

// Removes the entry `name` of `dir`; one that is gone already is no fault.
export async function removeQuietly(dir, name) {
  try {
    await dir.removeEntry(name);
  } catch (err) {
    if (err.name !== 'NotFoundError') throw err;
  }
}
