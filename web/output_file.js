// Where the run worker (run_worker.js) opens the output it writes the patched image to, and the
// errors it tells the page about. An output is the run's that opened it, from openOutput() until
// its finish() or its discard(), and takes write(bytes), finish(length) (checks the file's own
// size; resolves to the File) and discard() (leaves nothing of a run that did not complete: only
// the file this run created is removed, never one that was there before). Two ways out:
// - the private way (private_output.js): a file of the page's own in the origin-private file
//   system, kept there between visits (kept_results.js) until the player removes it;
// - the folder way (folder_output.js): a new entry in the folder the player chose, beside the
//   image, under an output name once whole and checked.
// Both write through one of the writers of writers.js.
import { FolderFile } from './folder_output.js';
import { PrivateFile } from './private_output.js';

export { NamesTaken } from './folder_output.js';
export { NoRoom, WriteError } from './writers.js';

// Opens the output: `target` is { way: 'private', name } or { way: 'folder', folder, imageName };
// `length` is the output's, from the patch's headers; `run` what PrivateFile.open takes besides.
export function openOutput(target, length, run) {
  if (target.way === 'folder') return FolderFile.open(target.folder, target.imageName);
  return PrivateFile.open(target.name, length, run);
}

// Takes the bytes and writes nothing: the decoder's verdict on a patch whose headers were
// refused, without an output.
export class NoOutput {
  constructor() {
    this.where = null;
  }

  async write() {}

  async finish() {
    return null;
  }

  async discard() {}
}
