// The tests' sites with a patch beside the page, and a static server of the tests' own for a
// site folder, on 127.0.0.1: it records every path asked for, can serve other bytes for a path
// than the folder's, can drop the connection after a number of bytes of a path (for the next
// requests of it) or hold it open there (a download that stalls), can drip a path a byte at a
// time, can answer a path with another status, Content-Type or Content-Encoding (a missing
// file, a web page, a body said to be compressed) or with a redirect, and can stop and start
// again on the same port (the same origin, so the same browser storage).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { SITE, TOP } from './harness.mjs';

// A copy of the built site in `dir` with `patch` beside the page, put there by the release's own
// manifest writer (scripts/hosted_patch.py). Gives `dir`.
export function hostedSite(patch, dir) {
  fs.cpSync(SITE, dir, { recursive: true });
  execFileSync('python3', [path.join(TOP, 'scripts/hosted_patch.py'), patch, dir]);
  return dir;
}

const TYPES = {
  '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.wasm': 'application/wasm',
  '.json': 'application/json', '.txt': 'text/plain; charset=utf-8',
};

export async function serveSite(folder) {
  const requests = [];
  const replaced = new Map(); // path -> { body, status, type, unsaid, encoding } in place of the file
  const cuts = new Map(); // path -> { after: bytes sent before the drop, times: drops left, hold }
  const drips = new Map(); // path -> { every: ms between bytes, times: drips left }
  const redirects = new Map(); // path -> { location, status }
  const timers = new Set(); // the drips' timers
  let server = null;
  let port = 0;
  const sockets = new Set();

  function handle(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const name = url.pathname === '/' ? '/index.html' : decodeURIComponent(url.pathname);
    requests.push(name);
    const file = path.join(folder, path.normalize(name));
    const instead = replaced.get(name);
    let body = instead?.body;
    const redirect = redirects.get(name);
    if (redirect) {
      res.writeHead(redirect.status, { Location: redirect.location, 'Cache-Control': 'no-cache' });
      res.end();
      return;
    }
    if (instead?.status >= 400 && !body) {
      res.writeHead(instead.status, { 'Content-Type': 'text/plain' });
      res.end(instead.status === 404 ? 'not found' : `status ${instead.status}`);
      return;
    }
    if (!body) {
      if (!file.startsWith(folder + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
        res.writeHead(404, { 'Content-Type': 'text/plain' });
        res.end('not found');
        return;
      }
      body = fs.readFileSync(file);
    }
    const cut = cuts.get(name);
    // A server that takes the request and sends nothing, not even its headers.
    if (cut && cut.times > 0 && cut.after < 0) {
      cut.times -= 1;
      return;
    }
    res.writeHead(instead?.status ?? 200, {
      'Content-Type': instead?.type ?? (TYPES[path.extname(name)] || 'application/octet-stream'),
      // Without it, the body goes in chunks, its length unsaid.
      ...(instead?.unsaid ? {} : { 'Content-Length': body.length }),
      ...(instead?.encoding ? { 'Content-Encoding': instead.encoding } : {}),
      'Cache-Control': 'no-cache',
    });
    const drip = drips.get(name);
    if (drip && drip.times > 0) {
      drip.times -= 1;
      let at = 0;
      let closed = false;
      res.on('close', () => { closed = true; });
      const next = () => {
        if (closed) return;
        if (at >= body.length) {
          res.end();
          return;
        }
        res.write(body.subarray(at, at + 1));
        at += 1;
        const timer = setTimeout(() => {
          timers.delete(timer);
          next();
        }, drip.every);
        timers.add(timer);
      };
      next();
      return;
    }
    if (cut && cut.times > 0) {
      cut.times -= 1;
      res.write(body.subarray(0, cut.after), () => {
        if (!cut.hold) setTimeout(() => res.socket?.destroy(), 50);
      });
      return;
    }
    res.end(body);
  }

  // Starts it again after stop() (on the same port); a running server is left as it is.
  async function start() {
    if (server) return;
    server = http.createServer(handle);
    server.on('connection', (socket) => {
      sockets.add(socket);
      socket.on('close', () => sockets.delete(socket));
    });
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, '127.0.0.1', resolve);
    });
    port = server.address().port;
  }

  async function stop() {
    for (const timer of timers) clearTimeout(timer);
    timers.clear();
    if (!server) return;
    const closed = new Promise((resolve) => server.close(resolve));
    for (const socket of sockets) socket.destroy();
    await closed;
    server = null;
  }

  await start();
  return {
    url: () => `http://127.0.0.1:${port}/`,
    requests,
    // How many times `name` (a path such as '/patch.tvl') was asked for.
    count: (name) => requests.filter((r) => r === name).length,
    // Serves `bytes` for `name` (null: the folder's file again), with `status` (without bytes, an
    // error's short text), `type` (its Content-Type) and `encoding` (its Content-Encoding, the
    // bytes sent as they are) where given, and no Content-Length where `unsaid`.
    replace: (name, bytes, { status, type, unsaid = false, encoding } = {}) => (bytes || status
      ? replaced.set(name, { body: bytes, status, type, unsaid, encoding }) : replaced.delete(name)),
    // Answers `name` with a redirect, `status` to `location`, until called with null.
    redirect: (name, location, status = 302) => (location
      ? redirects.set(name, { location, status }) : redirects.delete(name)),
    // The next `times` requests of `name` get its headers at once, then one byte every `every` ms.
    drip: (name, every, times = 1) => drips.set(name, { every, times }),
    // The next `times` requests of `name` get `after` bytes of it, then the connection drops, or
    // is held open with `hold`; with `after` below 0 nothing at all is sent, the request held.
    cut: (name, after, times = 1, hold = false) => cuts.set(name, { after, times, hold }),
    start,
    stop,
  };
}
