// The page's image rule (web/image_choice.js, chooseFiles) in node, on the table of names and
// sizes the program's unit test reads too (tests/image_names.tsv): each file alone is taken as
// the image exactly when the table says it is the image, and a refusal always gives a reason.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import { chooseFiles } from '../../web/image_choice.js';

const TABLE = new URL('../image_names.tsv', import.meta.url);
const utf8 = new TextDecoder('utf-8', { fatal: true });

// A field's bytes: UTF-8, with \t, \n, \\ and \xNN.
function unescape(field) {
  const bytes = [];
  const raw = Buffer.from(field, 'utf8');
  for (let i = 0; i < raw.length; i++) {
    if (raw[i] !== 0x5c) {
      bytes.push(raw[i]);
      continue;
    }
    const c = String.fromCharCode(raw[++i]);
    if (c === 't') bytes.push(9);
    else if (c === 'n') bytes.push(10);
    else if (c === '\\') bytes.push(0x5c);
    else if (c === 'x') {
      bytes.push(parseInt(raw.subarray(i + 1, i + 3).toString(), 16));
      i += 2;
    } else throw new Error(`an unknown escape \\${c} in "${field}"`);
  }
  return utf8.decode(Uint8Array.from(bytes));
}

// [{ line, name, size, image, why }] of the table.
function readTable() {
  const rows = [];
  fs.readFileSync(TABLE, 'utf8').split('\n').forEach((text, i) => {
    if (text === '' || text.startsWith('#')) return;
    const fields = text.split('\t');
    assert.equal(fields.length, 4, `image_names.tsv:${i + 1}: four fields, not ${fields.length}`);
    const [name, size, image, why] = fields;
    assert.match(size, /^\d+$/, `image_names.tsv:${i + 1}: a size`);
    assert.match(image, /^[01]$/, `image_names.tsv:${i + 1}: 1 or 0`);
    rows.push({ line: i + 1, name: unescape(name), size: Number(size), image: image === '1', why });
  });
  return rows;
}

const ROWS = readTable();

test('the table holds cases of both kinds', () => {
  assert.ok(ROWS.filter((r) => r.image).length >= 3 && ROWS.filter((r) => !r.image).length >= 3,
    `${ROWS.length} cases`);
});

for (const row of ROWS) {
  test(`image_names.tsv:${row.line}: ${JSON.stringify(row.name)}, ${row.size} bytes (${row.why})`,
    () => {
      const file = { name: row.name, size: row.size };
      const { image, why } = chooseFiles([file]);
      assert.equal(image === file, row.image, row.image ? `not taken; why: ${why.join(' / ')}`
        : 'taken as the image');
      if (!row.image) assert.ok(why.length > 0, 'refused without a reason');
    });
}
