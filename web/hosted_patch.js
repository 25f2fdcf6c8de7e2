// The translation's own patch, published beside the page as patch.tvl with patch-manifest.json
// (its length and SHA-256; scripts/hosted_patch.py writes both). The manifest is asked of the
// page's own origin at load; the patch is fetched only when a run needs it, streamed, counted
// and hashed as it comes in, and stored in the Cache API only when it matched the manifest: a
// failed, cut-short or mismatching download leaves nothing kept (the cache takes an entry
// whole or not at all); a copy kept of an earlier patch stays until the new one is kept, and
// then goes. A later run or visit uses the kept copy, checked again first, which needs no
// network. What the host got wrong (a file that is not the manifest's, not a patch, or not
// there; a redirect, which the page never follows; a body it says is compressed and is not; a
// manifest that is not one) is told apart from what the network did (no answer, a cut, a pace
// too slow: download_pace.js). A host that put a new patch and manifest in place after the page
// loaded is found out by reading the manifest again, once, and gone on with. Where the
// browser keeps no cache for the page (a private window of some browsers), the patch is
// fetched and checked for each run and held in memory.
//
// Used by the page's thread alone; the Blob it hands out is read-only and may be given to a
// worker.
import { PACE, judgePace, markPace, startPace } from './download_pace.js';
import { Sha256 } from './sha256.js';

export const MANIFEST_URL = 'patch-manifest.json';
export const PATCH_URL = 'patch.tvl';
const CACHE_NAME = 'tarvelion-hosted-patch';
// The largest patch the page takes: past the disc image's own size (a patch of nothing but new
// bytes), with room to spare; a manifest claiming more is not one.
export const MAX_PATCH = 2 ** 32;
// The manifest's answer, body included, is waited for this long at load; past it the page works
// as one without a patch of its own, and says so.
export const MANIFEST_SECONDS = 8;
// Every VCDIFF patch begins with these bytes.
const MAGIC = [0xd6, 0xc3, 0xc4];

// Why the hosted patch could not be had: reason is 'fetch-failed', 'cut-short', 'stalled',
// 'too-slow', 'no-room' or 'cancelled', or one of the host's mistakes (HOSTS_FAULTS: no retry
// mends them); the other fields depend on it (see the throws below).
export class HostedPatchError extends Error {
  constructor(reason, message, details = {}) {
    super(message);
    this.reason = reason;
    Object.assign(this, details);
  }
}

// The file differs from the manifest ('length', 'mismatch': its SHA-256), is not a patch, is not
// there, is sent as a redirect, or is sent as compressed where it is not ('encoding').
export const HOSTS_FAULTS = ['length', 'mismatch', 'not-patch', 'missing', 'redirected', 'encoding'];

// The manifest: { manifest: { length, sha256 } }; { broken: why } when the page has one that is
// not a manifest; { unreachable: why } when none could be had, by no answer within
// MANIFEST_SECONDS, a failed request or the server's error; or null when the host has none (a
// missing file, a refusal, a redirect: the page then works as one without a patch). `signal`
// (an AbortSignal) ends the wait early, as unreachable.
export async function readManifest({ signal } = {}) {
  const abort = new AbortController();
  const stop = () => abort.abort();
  if (signal) signal.addEventListener('abort', stop, { once: true });
  if (signal && signal.aborted) stop();
  let late = false;
  const timer = setTimeout(() => {
    late = true;
    abort.abort();
  }, MANIFEST_SECONDS * 1000);
  let response;
  let body;
  try {
    response = await fetch(MANIFEST_URL, { cache: 'no-cache', redirect: 'manual', signal: abort.signal });
    if (response.type === 'opaqueredirect' || (!response.ok && response.status < 500)) return null;
    if (!response.ok) {
      return { unreachable: `${MANIFEST_URL}: HTTP ${response.status} ${response.statusText}`.trim() };
    }
    body = await response.text();
  } catch (err) {
    return {
      unreachable: late ? `${MANIFEST_URL}: no answer within ${MANIFEST_SECONDS} s`
        : `${MANIFEST_URL}: ${err && err.name}: ${err && err.message}`,
    };
  } finally {
    clearTimeout(timer);
    if (signal) signal.removeEventListener('abort', stop);
  }
  let parsed;
  try {
    parsed = JSON.parse(body);
  } catch (err) {
    return { broken: `not JSON (${response.headers.get('Content-Type')}): ${err.message}` };
  }
  const { length, sha256 } = parsed ?? {};
  if (!Number.isSafeInteger(length) || length <= 0 || length > MAX_PATCH) {
    return { broken: `its length ${JSON.stringify(length)} is not a whole number of bytes up to ${MAX_PATCH}` };
  }
  if (typeof sha256 !== 'string' || !/^[0-9a-f]{64}$/.test(sha256)) {
    return { broken: `its sha256 ${JSON.stringify(sha256)} is not 64 lower-case hexadecimal digits` };
  }
  return { manifest: { length, sha256 } };
}

// Whether two manifests name the same patch.
export function sameManifest(a, b) {
  return a.length === b.length && a.sha256 === b.sha256;
}

// The kept copy's key: one per patch, so that a new release's patch is never taken for an old.
function keyOf(manifest) {
  return new Request(new URL(`${PATCH_URL}?sha256=${manifest.sha256}`, document.baseURI));
}

// The hosted patch for `manifest` as hostedPatch() has it; but where the host's file is not the
// manifest's (its length or SHA-256), the manifest is read again, once, and where the host now
// has another, the patch is had for that one. Gives { blob, manifest } (the manifest `blob`
// matches); throws as hostedPatch() does, the first failure where the manifest is the same.
export async function currentHostedPatch(manifest, options = {}) {
  try {
    return { blob: await hostedPatch(manifest, options), manifest };
  } catch (err) {
    if (!(err instanceof HostedPatchError) || !['length', 'mismatch'].includes(err.reason)) throw err;
    const now = await readManifest({ signal: options.signal });
    if (options.signal && options.signal.aborted) throw cancelled();
    if (!now || !now.manifest || sameManifest(now.manifest, manifest)) throw err;
    return { blob: await hostedPatch(now.manifest, options), manifest: now.manifest };
  }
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
    if (await matches(blob, manifest, onProgress, signal)) {
      await keepOnly(cache, key);
      return blob;
    }
    await cache.delete(key);
  }
  await checkRoom(manifest.length);
  const blob = await download(cache, key, manifest, onProgress, signal);
  await keepOnly(cache, key);
  return blob;
}

// Another release's patch, kept until this one was: not kept beside it.
async function keepOnly(cache, key) {
  for (const request of await cache.keys()) {
    if (request.url !== key.url) await cache.delete(request);
  }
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

// Whether a response's type says it is a web page, not a patch. Other types are left to the
// first bytes: a host may send an unknown name's file under a type of its own.
function pageType(response) {
  const type = (response.headers.get('Content-Type') || '').toLowerCase();
  return /^(text\/html|application\/xhtml\+xml)\b/.test(type);
}

// How the server says it encoded the body for the way (gzip, br...), or null for none.
function wayEncoding(response) {
  const encoding = (response.headers.get('Content-Encoding') || '').trim().toLowerCase();
  return encoding === '' || encoding === 'identity' ? null : encoding;
}

// The body's length as the server sends it, or null where it does not say (or says it of the
// body as encoded for the way).
function sentLength(response) {
  const length = response.headers.get('Content-Length');
  return !wayEncoding(response) && length !== null && /^\d+$/.test(length) ? Number(length) : null;
}

// Fetches the patch, checked on its way: a redirect is refused unfollowed; a byte too many, or a
// first byte that no patch begins with, ends the download at once; a body the server ends
// short, or a mismatching end, fails the stream; a pace below the floor (download_pace.js) ends
// it as stalled or too slow. With a cache it goes there under `key` and the kept copy is given,
// which the cache stores only when the stream ended well; without, it is collected in memory.
async function download(cache, key, manifest, onProgress, signal) {
  const abort = new AbortController();
  const stop = () => abort.abort();
  if (signal) signal.addEventListener('abort', stop, { once: true });
  if (signal && signal.aborted) stop();
  let refused = null; // the HostedPatchError that ended the stream, when the check did
  let got = 0;
  // The pace, started with the request and again with the answer, marked with each piece that
  // comes and judged then and every so often; `slow`, its verdict that ended the download.
  const clock = () => performance.now() / 1000;
  let pace = startPace(clock());
  let slow = null;
  const judge = () => {
    const verdict = slow ? null : judgePace(pace, clock());
    if (verdict) {
      slow = verdict;
      abort.abort();
    }
  };
  const timer = setInterval(judge, Math.min(1000, (PACE.windowSeconds * 1000) / 30));
  const slowError = () => (slow.verdict === 'stalled'
    ? new HostedPatchError('stalled', `no byte for ${PACE.windowSeconds} s after ${got} of ` +
      `${manifest.length} bytes`, { got })
    : new HostedPatchError('too-slow', `${slow.bytes} bytes in the last ${Math.round(slow.seconds)} s, ` +
      `below ${PACE.floorBytesPerSecond} a second, after ${got} of ${manifest.length} bytes`, { got }));
  const refuse = (reason, message, details = {}) => new HostedPatchError(reason, message, { got, ...details });
  try {
    let response;
    try {
      response = await fetch(PATCH_URL, { cache: 'no-store', redirect: 'manual', signal: abort.signal });
    } catch (err) {
      if (signal && signal.aborted) throw cancelled();
      if (slow) throw slowError();
      throw new HostedPatchError('fetch-failed', `${err && err.name}: ${err && err.message}`);
    }
    pace = startPace(clock());
    const answer = `HTTP ${response.status} ${response.statusText}`.trim();
    // Where the patch lies is the host's to set up: it is its own address, and no other.
    if (response.type === 'opaqueredirect' || response.redirected) {
      throw refuse('redirected', `${PATCH_URL}: the server answered with a redirect (${response.type}, ` +
        `${answer}), which the page does not follow`);
    }
    if (response.status === 404 || response.status === 410) {
      throw refuse('missing', `${PATCH_URL}: ${answer}`, { status: response.status });
    }
    if (!response.ok || !response.body) {
      throw new HostedPatchError('fetch-failed', `${PATCH_URL}: ${answer}`, { status: response.status });
    }
    if (pageType(response)) {
      throw refuse('not-patch', `${PATCH_URL}: ${answer}, Content-Type ${response.headers.get('Content-Type')}`);
    }
    const sent = sentLength(response);
    if (sent !== null && sent !== manifest.length) {
      throw refuse('length', `${PATCH_URL}: Content-Length ${sent}, the manifest's ${manifest.length}`,
        { got: sent });
    }
    const encoding = wayEncoding(response);
    const cutShort = (why) => new HostedPatchError('cut-short', `${got} of ${manifest.length} bytes: ${why}`,
      { got, total: manifest.length });
    const hash = new Sha256();
    const check = new TransformStream({
      transform(chunk, controller) {
        const at = got;
        got += chunk.length;
        markPace(pace, clock(), got);
        const wrong = MAGIC.findIndex((b, i) => i >= at && i < got && chunk[i - at] !== b);
        if (wrong >= 0) {
          refused = refuse('not-patch', `byte ${wrong} is 0x${chunk[wrong - at].toString(16)}, ` +
            'not a patch\'s');
        } else if (got > manifest.length) {
          // How long the file is, the server did not say: longer than the manifest's.
          refused = refuse('length', `more than the manifest's ${manifest.length} bytes`, { got: null });
        }
        if (refused) {
          controller.error(refused);
          abort.abort();
          return;
        }
        hash.update(chunk);
        onProgress({ phase: 'download', done: got, total: manifest.length });
        controller.enqueue(chunk);
        judge();
      },
      flush(controller) {
        if (got < manifest.length && encoding) {
          // A body undone from its way's encoding may end short without an error where the
          // connection was cut (Firefox's does): how long the file is, nothing says.
          refused = cutShort(`the ${encoding} body ended early`);
        } else if (got < manifest.length) {
          // The server ended the body well: what it sent is the file it has.
          refused = refuse('length', `the server sent ${got} of the manifest's ${manifest.length} bytes`);
        } else if (hash.hex() !== manifest.sha256) {
          refused = refuse('mismatch', 'its SHA-256 is not the manifest\'s');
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
      if (slow) throw slowError();
      if (err && err.name === 'QuotaExceededError') {
        throw new HostedPatchError('no-room', err.message, { needed: manifest.length, available: null });
      }
      // A body said to be encoded that fails before its first byte is one the browser could not
      // undo: the host sends it as what it is not. Once bytes came, the connection was cut.
      if (encoding && got === 0) {
        throw refuse('encoding', `${PATCH_URL}: Content-Encoding ${encoding}, which the browser could not ` +
          `undo: ${err && err.name}: ${err && err.message}`);
      }
      // The connection ended before the patch did.
      throw cutShort(`${err && err.name}: ${err && err.message}`);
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
    clearInterval(timer);
    if (signal) signal.removeEventListener('abort', stop);
  }
}
