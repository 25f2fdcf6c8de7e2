// The tests' sites with a patch beside the page, and a static server of the tests' own for a
// site folder, on 127.0.0.1: it records every path asked for, can serve other bytes for a path
// than the folder's, can drop the connection after a number of bytes of a path (for the next
// requests of it) or hold it open there (a download that stalls), can answer a path with
// another status or Content-Type (a missing file, a web page), and can stop and start again
// on the same port (the same origin, so the same browser storage).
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
  const replaced = new Map(); // path -> { body, status, type } served in place of the file
  const cuts = new Map(); // path -> { after: bytes sent before the drop, times: drops left, hold }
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
    if (instead?.status === 404) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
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
      'Cache-Control': 'no-cache',
    });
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
    // Serves `bytes` for `name` (null: the folder's file again), with `status` (404: not found)
    // and `type` (its Content-Type) where given, and no Content-Length where `unsaid`.
    replace: (name, bytes, { status, type, unsaid = false } = {}) => (bytes || status
      ? replaced.set(name, { body: bytes, status, type, unsaid }) : replaced.delete(name)),
    // The next `times` requests of `name` get `after` bytes of it, then the connection drops, or
    // is held open with `hold`; with `after` below 0 nothing at all is sent, the request held.
    cut: (name, after, times = 1, hold = false) => cuts.set(name, { after, times, hold }),
    start,
    stop,
  };
}
