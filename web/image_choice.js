// Which of the chosen files are the image and the patch, by the console program's rule
// (release/image_name.cc): the image is the first ".iso" (lower case, the text from the last
// dot) of exactly TARGET_SIZE bytes, names compared byte for byte as UTF-8; the patch is the
// file named exactly "patch.tvl".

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

// "<base>_patched<ext>". The page cannot see the folder the result goes to, so there is no
// "_patched_1".
export function outputName(name) {
  const ext = fileExt(name);
  return name.slice(0, name.length - ext.length) + '_patched' + ext;
}

const utf8 = new TextEncoder();

function compareBytes(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    if (a[i] !== b[i]) return a[i] - b[i];
  }
  return a.length - b.length;
}

// { image, patch } from a list of File objects; either is null when there is none.
export function chooseFiles(files) {
  const named = Array.from(files, (file) => ({ file, key: utf8.encode(file.name) }));
  named.sort((x, y) => compareBytes(x.key, y.key));
  const image = named.find(({ file }) => isTargetImage(file.name, file.size));
  const patch = named.find(({ file }) => file.name === PATCH_NAME);
  return { image: image ? image.file : null, patch: patch ? patch.file : null };
}
