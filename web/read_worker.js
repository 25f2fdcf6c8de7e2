// Reads the image and the patch for the decoder worker (wasm_worker.js), in a worker of its own:
// a browser hands a file's bytes over on the thread that asked for them, and the decoder's
// thread is busy decoding. Here nothing else runs, so the reads asked for go on while the
// decoder works, and each arrives whole, its buffer transferred.
//
// Messages, on the port the decode worker gives it ({ type: 'start', port, image, patch }):
//   { type: 'read', id, what: 'image' | 'patch', offset, length } -> { type: 'read', id, bytes }
//   (an ArrayBuffer of exactly `length` bytes) or { type: 'failed', id, message }.
// It starts every read as it is asked for: the decoder worker bounds how many are in flight.
let port = null;
const files = {};

self.onmessage = ({ data }) => {
  if (data.type !== 'start') return;
  files.image = data.image;
  files.patch = data.patch;
  port = data.port;
  port.onmessage = ({ data: ask }) => read(ask);
};

async function read({ id, what, offset, length }) {
  const blob = files[what];
  let bytes;
  try {
    bytes = await blob.slice(offset, offset + length).arrayBuffer();
  } catch (err) {
    port.postMessage({ type: 'failed', id, message: `${blob.name}: ${err.name}: ${err.message}` });
    return;
  }
  if (bytes.byteLength !== length) {
    port.postMessage({
      type: 'failed', id,
      message: `read ${bytes.byteLength} of ${length} bytes at ${offset} of ${blob.name}`,
    });
    return;
  }
  port.postMessage({ type: 'read', id, bytes }, [bytes]);
}
