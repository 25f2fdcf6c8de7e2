// Reads the image and the patch ahead for the decoder worker (decoder_worker.js), in a worker
// of its own that the decoder worker starts and alone talks to. A browser hands a file's bytes
// over on the thread that asked for them, step by step as that thread's event loop turns
// (Firefox in steps of some tens of KiB), and the decoder's thread turns seldom: here nothing
// else runs. A read comes and goes as one message of the worker's own, its buffer transferred
// both ways, with no port between: Firefox copies what crosses a MessageChannel's port, not what
// a worker and the worker it started transfer to each other.
//
// Messages from the decoder worker:
//   { type: 'start', run, image, patch }: the run's files; its reads are counted (file_reads.js:
//     the stall rules) apart from any other run's;
//   { type: 'read', run, id, what: 'image' | 'patch', offset, length, buffer } ->
//   { type: 'read', id, buffer } (its first `length` bytes read) or { type: 'failed', id, ... }
//   (worker_messages.js: a read that failed).
// To it, once this script has run: { type: 'up' }.
// Every read is started as it comes: the decoder worker bounds how many are in flight.
//
// Who has what: `current` is this worker's, the run's FileReads, replaced at each 'start'; a
// read of a run that has ended is still answered, and the decoder worker drops the answer.
import { FileReads } from './file_reads.js';
import { READ, START, UP, failedMessage } from './worker_messages.js';

let current = { run: null, reads: null };

self.onmessage = ({ data }) => {
  if (data.type === START) {
    current = { run: data.run, reads: new FileReads({ image: data.image, patch: data.patch }) };
    return;
  }
  if (data.type !== READ || data.run !== current.run) return;
  const { id, what, offset, length, buffer } = data;
  current.reads.read(what, offset, length, buffer).then(
    (filled) => self.postMessage({ type: READ, id, buffer: filled }, [filled]),
    (err) => self.postMessage({ ...failedMessage(err), id }));
};

self.postMessage({ type: UP });
