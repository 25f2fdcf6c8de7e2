// Which of the chosen files are the image and the patch, by the console program's rule
// (patcher/image_name.cc): the image is the first ".iso" (lower case, the text from the last
// dot) of exactly TARGET_SIZE bytes, names compared byte for byte as UTF-8; the patch is the
// file named exactly "patch.tvl". The output is "<base>_patched<ext>", or "<base>_patched_1<ext>"
// where the first is taken. A pure rule: it gives reasons, which the page puts into words.

export const TARGET_SIZE = 3207659520;
export const PATCH_NAME = 'patch.tvl';

// The text from the name's last "." to its end, or "" when a "/" or "\" comes first or there
// is no dot.
export function fileExt(name) {
  for (let i = name.length; i > 0; i--) {
    const c = name[i - 1];
    if (c === '.') return name.slice(i - 1);
    if (c === '/' || c === '\\') break;
  }
  return '';
}

export function isTargetImage(name, size) {
  return fileExt(name) === '.iso' && size === TARGET_SIZE;
}

// The two names the console program tries, in its order.
export function outputNames(name) {
  const ext = fileExt(name);
  const base = name.slice(0, name.length - ext.length);
  return [`${base}_patched${ext}`, `${base}_patched_1${ext}`];
}

export const outputName = (name) => outputNames(name)[0];

// The first of the output names that `taken(name)` says is free, or null.
export async function freeOutputName(name, taken) {
  for (const candidate of outputNames(name)) {
    if (!(await taken(candidate))) return candidate;
  }
  return null;
}

const utf8 = new TextEncoder();

function compareBytes(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    if (a[i] !== b[i]) return a[i] - b[i];
  }
  return a.length - b.length;
}

// From a list of { name, size } (File objects, or a folder's entries): { image, patch,
// twoPatches, why }, image and patch null where there is none, `why` the reasons the files were
// refused, in order (empty when both were found): { reason: 'no-iso' } (no file ends in .iso, in
// any case), { reason: 'wrong-case', name } (the right size, its .iso not lower case), { reason:
// 'wrong-size', name, size } or { reason: 'two-patches' }.
export function chooseFiles(files) {
  const named = Array.from(files, (file) => ({ file, key: utf8.encode(file.name) }));
  named.sort((x, y) => compareBytes(x.key, y.key));
  const image = named.find(({ file }) => isTargetImage(file.name, file.size))?.file ?? null;
  const patches = named.filter(({ file }) => file.name === PATCH_NAME);
  const why = [];
  if (!image) {
    const isos = named.filter(({ file }) => fileExt(file.name).toLowerCase() === '.iso');
    if (isos.length === 0) why.push({ reason: 'no-iso' });
    for (const { file } of isos) {
      if (fileExt(file.name) !== '.iso' && file.size === TARGET_SIZE) {
        why.push({ reason: 'wrong-case', name: file.name });
      } else {
        why.push({ reason: 'wrong-size', name: file.name, size: file.size });
      }
    }
  }
  if (patches.length > 1) why.push({ reason: 'two-patches' });
  const patch = patches.length === 1 ? patches[0].file : null;
  return { image, patch, twoPatches: patches.length > 1, why };
}
