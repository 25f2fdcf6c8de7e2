// The translation's own patch, published beside the page as patch.tvl with patch-manifest.json
// (its length and SHA-256; scripts/hosted_patch.py writes both). The manifest is asked of the
// page's own origin at load; the patch is fetched only when a run needs it, streamed, counted
// and hashed as it comes in, and stored in the Cache API only when it matched the manifest: a
// failed, cut-short or mismatching download leaves nothing kept (the cache takes an entry
// whole or not at all). A later run or visit uses the kept copy, checked again first, which
// needs no network. Where the browser keeps no cache for the page (a private window of some
// browsers), the patch is fetched and checked for each run and held in memory.
//
// Used by the page's thread alone; the Blob it hands out is read-only and may be given to a
// worker.
import { Sha256 } from './sha256.js';

export const MANIFEST_URL = 'patch-manifest.json';
export const PATCH_URL = 'patch.tvl';
const CACHE_NAME = 'tarvelion-hosted-patch';

// Why the hosted patch could not be had: reason is 'fetch-failed', 'cut-short', 'mismatch',
// 'no-room' or 'cancelled'; the other fields depend on it (see the throws below).
export class HostedPatchError extends Error {
  constructor(reason, message, details = {}) {
    super(message);
    this.reason = reason;
    Object.assign(this, details);
  }
}

// The manifest, { length, sha256 }, or null when the page has none (or none that can be read:
// the page then works as one without a patch beside it).
export async function readManifest() {
  let response;
  try {
    response = await fetch(MANIFEST_URL, { cache: 'no-cache', redirect: 'error' });
  } catch {
    return null;
  }
  if (!response.ok) return null;
  try {
    const { length, sha256 } = await response.json();
    if (Number.isSafeInteger(length) && length > 0 && /^[0-9a-f]{64}$/.test(sha256)) {
      return { length, sha256 };
    }
  } catch { /* not JSON */ }
  console.warn(`${MANIFEST_URL} is not a patch manifest: the page asks for patch.tvl`);
  return null;
}

// The kept copy's key: one per patch, so that a new release's patch is never taken for an old.
function keyOf(manifest) {
  return new Request(new URL(`${PATCH_URL}?sha256=${manifest.sha256}`, document.baseURI));
}

// The hosted patch as a Blob that matches the manifest: the kept copy when there is a sound
// one, else fetched and kept. onProgress({ phase: 'check' | 'download', done, total }) follows
// it; `signal` (an AbortSignal) cancels it. Throws HostedPatchError, or what the cache throws.
export async function hostedPatch(manifest, { onProgress = () => {}, signal } = {}) {
  const cache = await openCache();
  const key = keyOf(manifest);
  if (!cache) return download(null, key, manifest, onProgress, signal);
  const kept = await cache.match(key);
  if (kept) {
    const blob = await kept.blob();
    if (await matches(blob, manifest, onProgress, signal)) return blob;
    await cache.delete(key);
  }
  // Another release's patch, or a damaged copy: not kept beside this one.
  for (const request of await cache.keys()) {
    if (request.url !== key.url) await cache.delete(request);
  }
  await checkRoom(manifest.length);
  return download(cache, key, manifest, onProgress, signal);
}

// The page's cache, or null where the browser keeps none for it (a private window of some
// browsers): the patch is then fetched for each run and held in memory.
async function openCache() {
  try {
    return await caches.open(CACHE_NAME);
  } catch {
    return null;
  }
}

// Whether the kept copy still is the manifest's patch.
async function matches(blob, manifest, onProgress, signal) {
  if (blob.size !== manifest.length) return false;
  const hash = new Sha256();
  const reader = blob.stream().getReader();
  let done = 0;
  for (;;) {
    if (signal && signal.aborted) {
      reader.cancel();
      throw cancelled();
    }
    const piece = await reader.read();
    if (piece.done) break;
    hash.update(piece.value);
    done += piece.value.length;
    onProgress({ phase: 'check', done, total: manifest.length });
  }
  return done === manifest.length && hash.hex() === manifest.sha256;
}

async function checkRoom(needed) {
  if (!navigator.storage || !navigator.storage.estimate) return;
  const { quota, usage = 0 } = await navigator.storage.estimate();
  if (quota !== undefined && quota - usage < needed) {
    throw new HostedPatchError('no-room', `needs ${needed} bytes, has ${quota - usage}`,
      { needed, available: quota - usage });
  }
}

function cancelled() {
  return new HostedPatchError('cancelled', 'cancelled');
}

// Fetches the patch, checked on its way: a byte too many ends the download at once, a short
// or mismatching end fails the stream. With a cache it goes there under `key` and the kept copy
// is given, which the cache stores only when the stream ended well; without, it is collected
// in memory.
async function download(cache, key, manifest, onProgress, signal) {
  const abort = new AbortController();
  const stop = () => abort.abort();
  if (signal) signal.addEventListener('abort', stop, { once: true });
  let refused = null; // the HostedPatchError that ended the stream, when the check did
  let got = 0;
  try {
    let response;
    try {
      response = await fetch(PATCH_URL, { cache: 'no-store', redirect: 'error', signal: abort.signal });
    } catch (err) {
      if (signal && signal.aborted) throw cancelled();
      throw new HostedPatchError('fetch-failed', String(err && err.message ? err.message : err));
    }
    if (!response.ok || !response.body) {
      throw new HostedPatchError('fetch-failed', `HTTP ${response.status} ${response.statusText}`.trim(),
        { status: response.status });
    }
    const hash = new Sha256();
    const check = new TransformStream({
      transform(chunk, controller) {
        got += chunk.length;
        if (got > manifest.length) {
          refused = new HostedPatchError('mismatch', `more than the manifest's ${manifest.length} bytes`,
            { got });
          controller.error(refused);
          abort.abort();
          return;
        }
        hash.update(chunk);
        onProgress({ phase: 'download', done: got, total: manifest.length });
        controller.enqueue(chunk);
      },
      flush(controller) {
        if (got < manifest.length) {
          refused = new HostedPatchError('cut-short', `${got} of ${manifest.length} bytes`,
            { got, total: manifest.length });
        } else if (hash.hex() !== manifest.sha256) {
          refused = new HostedPatchError('mismatch', 'its SHA-256 is not the manifest\'s', { got });
        }
        if (refused) controller.error(refused);
      },
    });
    const body = new Response(response.body.pipeThrough(check),
      { headers: { 'Content-Type': 'application/octet-stream' } });
    let blob;
    try {
      if (cache) {
        await cache.put(key, body);
        blob = await (await cache.match(key))?.blob();
      } else {
        blob = await body.blob();
      }
    } catch (err) {
      if (refused) throw refused;
      if (signal && signal.aborted) throw cancelled();
      if (err && err.name === 'QuotaExceededError') {
        throw new HostedPatchError('no-room', err.message, { needed: manifest.length, available: null });
      }
      // The connection ended before the patch did.
      throw new HostedPatchError('cut-short', `${got} of ${manifest.length} bytes: ${err && err.message}`,
        { got, total: manifest.length });
    }
    // Storage that stops short without an error is storage without room.
    if (!blob || blob.size !== manifest.length) {
      throw new HostedPatchError('no-room', `the browser kept ${blob ? blob.size : 0} of ` +
        `${manifest.length} bytes of the patch`, { needed: manifest.length, available: null });
    }
    return blob;
  } catch (err) {
    if (cache) await cache.delete(key).catch(() => {});
    throw err;
  } finally {
    if (signal) signal.removeEventListener('abort', stop);
  }
}
