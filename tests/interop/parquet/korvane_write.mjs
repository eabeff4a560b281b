// Files written by our writer (through csv-to-parquet) with every codec and
// every writable type are read by DuckDB and by hyparquet to the same values
// and types.
//
//   node korvane_write.mjs CSV_TO_PARQUET WORK_DIR
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

import { COLUMNS, canonicalCsv, cellText, csvField, dateText, firstDifference, inputCsv, makeRows, timestampText } from './data.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
if (!existsSync(path.join(here, '..', 'node_modules'))) {
  console.log('node_modules missing: run npm ci in tests/interop');
  process.exit(77);
}
const require = createRequire(path.join(here, '..', 'package.json'));
const { DuckDBInstance } = await import(require.resolve('@duckdb/node-api'));
const { parquetReadObjects, parquetMetadata, parquetSchema } = await import(require.resolve('hyparquet'));
const { compressors } = await import(require.resolve('hyparquet-compressors'));

const [csvToParquet, workDir] = process.argv.slice(2);
rmSync(workDir, { recursive: true, force: true });
mkdirSync(workDir, { recursive: true });

const rows = makeRows();
const cols = COLUMNS.filter((c) => c.writable);
const names = cols.map((c) => c.name);
const input = path.join(workDir, 'input.csv');
writeFileSync(input, inputCsv(rows, names, false));
const spec = cols.map((c) => `${c.name}:${c.ours}`).join(',');
const want = canonicalCsv(rows, names);

// DuckDB type each column must read as.
const DUCK_TYPES = {
  id: 'VARCHAR', flag: 'BOOLEAN', i32: 'INTEGER', i64: 'BIGINT', u32: 'UINTEGER', u64: 'UBIGINT', f32: 'FLOAT',
  f64: 'DOUBLE', text: 'VARCHAR', d32: 'DATE', ts_ms: 'TIMESTAMP', ts_us: 'TIMESTAMP', ts_ns: 'TIMESTAMP_NS',
  large: 'VARCHAR', d64: 'DATE', ts_s: 'TIMESTAMP',
};
const FRACTION = { ts_ms: '.%g', ts_us: '.%f', ts_ns: '.%n', ts_s: '' };

let failures = 0;
let checks = 0;
const inst = await DuckDBInstance.create(':memory:');
const con = await inst.connect();

async function duckCheck(file) {
  checks++;
  const desc = (await con.runAndReadAll(`DESCRIBE SELECT * FROM read_parquet('${file}')`)).getRowObjectsJson();
  const types = desc.map((d) => `${d.column_name}:${d.column_type}`).join(' ');
  const wantTypes = names.map((n) => `${n}:${DUCK_TYPES[n]}`).join(' ');
  if (types !== wantTypes) {
    console.log(`FAIL duckdb ${path.basename(file)}: types\n  got:  ${types}\n  want: ${wantTypes}`);
    failures++;
    return;
  }
  const exprs = names.map((n) => {
    const t = DUCK_TYPES[n];
    if (t === 'VARCHAR') return n;
    if (t === 'DATE') return `strftime(${n}, '%Y-%m-%d')`;
    if (t.startsWith('TIMESTAMP')) return `strftime(${n}, '%Y-%m-%dT%H:%M:%S${FRACTION[n]}')`;
    return `${n}::VARCHAR`;
  });
  const res = await con.runAndReadAll(`SELECT ${exprs.map((e, i) => `${e} AS c${i}`).join(', ')} FROM read_parquet('${file}')`);
  const lines = [names.map(csvField).join(',')];
  for (const r of res.getRows()) lines.push(r.map((v) => csvField(v === null ? '' : String(v))).join(','));
  const diff = firstDifference(lines.join('\n') + '\n', want);
  if (diff) {
    console.log(`FAIL duckdb ${path.basename(file)}: ${diff}`);
    failures++;
  }
}

// hyparquet gives dates and timestamps as JS Dates (milliseconds).
function hyparquetText(name, v) {
  if (v === null || v === undefined) return '';
  if (v instanceof Date) {
    const ms = v.getTime();
    if (name === 'd32' || name === 'd64') return dateText(Math.floor(ms / 86400000));
    return timestampText(ms, 1000, 3);
  }
  return cellText(name, typeof v === 'bigint' ? v.toString() : v);
}

function expectedHyparquetText(name, v) {
  if (v === null) return '';
  const perMs = { ts_ms: 1n, ts_us: 1000n, ts_ns: 1000000n };
  if (name in perMs) {
    const ms = v / perMs[name];  // hyparquet truncates toward zero
    return timestampText(ms, 1000, 3);
  }
  if (name === 'ts_s') return timestampText(v * 1000n, 1000, 3);
  return cellText(name, v);
}

async function hyparquetCheck(file) {
  checks++;
  const buf = readFileSync(file);
  const ab = buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength);
  let got;
  try {
    got = await parquetReadObjects({ file: ab, compressors });
  } catch (e) {
    console.log(`FAIL hyparquet ${path.basename(file)}: ${e.message}`);
    failures++;
    return;
  }
  if (got.length !== rows.length) {
    console.log(`FAIL hyparquet ${path.basename(file)}: ${got.length} rows, want ${rows.length}`);
    failures++;
    return;
  }
  const schema = parquetSchema(parquetMetadata(ab));
  const leafNames = schema.children.map((c) => c.element.name).join(' ');
  if (leafNames !== names.join(' ')) {
    console.log(`FAIL hyparquet ${path.basename(file)}: columns ${leafNames}`);
    failures++;
    return;
  }
  for (let i = 0; i < rows.length; i++) {
    for (const n of names) {
      const g = hyparquetText(n, got[i][n]);
      const w = expectedHyparquetText(n, rows[i][n]);
      if (g !== w) {
        console.log(`FAIL hyparquet ${path.basename(file)}: row ${i + 1} column ${n}: got ${JSON.stringify(g)} want ${JSON.stringify(w)}`);
        failures++;
        return;
      }
    }
  }
}

const configs = [
  ['snappy'], ['zstd'], ['zstd(9)'], ['gzip'], ['brotli'], ['lz4'], ['uncompressed'],
  ['snappy', '--no-dictionary', '--row-group-rows', '700', '--page-size', '2048'],
  ['zstd', '--row-group-rows', '1000', '--page-size', '1000'],
];
for (const args of configs) {
  const file = path.join(workDir, `korvane_${args.join('_').replace(/[^a-z0-9_]/gi, '')}.parquet`);
  execFileSync(csvToParquet, ['--schema', spec, input, file, '--codec', ...args]);
  await duckCheck(file);
  await hyparquetCheck(file);
}

// Lists of text (null lists, empty lists, null items, pages and row groups
// of many rows) read by DuckDB as VARCHAR[] with the same items.
{
  const listRows = [];
  const items = ['A41.9', 'I21', 'R99', 'a "quoted", item', 'værdi ø', ''];
  for (let i = 0; i < 3000; i++) {
    const shape = i % 11;
    let v;
    if (shape === 0) v = null;
    else if (shape === 1) v = [];
    else {
      v = [];
      const len = shape === 2 ? 30 : (i * 7) % 5 + 1;
      for (let k = 0; k < len; k++) v.push((i + k) % 9 === 0 ? null : items[(i * 3 + k) % items.length]);
    }
    listRows.push([String(i), v]);
  }
  const listInput = path.join(workDir, 'lists.csv');
  const csvLines = ['id,causes'];
  for (const [id, v] of listRows) csvLines.push(`${id},${v === null ? '' : csvField(JSON.stringify(v))}`);
  writeFileSync(listInput, csvLines.join('\n') + '\n');
  const listConfigs = [
    ['snappy'], ['zstd', '--no-dictionary'],
    ['zstd', '--row-group-rows', '700', '--page-size', '1000'],
    ['snappy', '--no-dictionary', '--row-group-rows', '1000', '--page-size', '2048'],
  ];
  for (const args of listConfigs) {
    checks++;
    const file = path.join(workDir, `korvane_lists_${args.join('_').replace(/[^a-z0-9_]/gi, '')}.parquet`);
    execFileSync(csvToParquet, ['--schema', 'id:utf8,causes:list<utf8>', listInput, file, '--codec', ...args]);
    const desc = (await con.runAndReadAll(`DESCRIBE SELECT * FROM read_parquet('${file}')`)).getRowObjectsJson();
    const types = desc.map((d) => `${d.column_name}:${d.column_type}`).join(' ');
    if (types !== 'id:VARCHAR causes:VARCHAR[]') {
      console.log(`FAIL duckdb ${path.basename(file)}: types ${types}`);
      failures++;
      continue;
    }
    const res = await con.runAndReadAll(
      `SELECT id, causes IS NULL, len(causes), to_json(causes)::VARCHAR FROM read_parquet('${file}')`);
    const got = res.getRows().map((r) => `${r[0]}|${r[1] ? 'null' : `${r[2]}|${JSON.stringify(JSON.parse(r[3]))}`}`);
    const want = listRows.map(([id, v]) => `${id}|${v === null ? 'null' : `${v.length}|${JSON.stringify(v)}`}`);
    const diff = firstDifference(got.join('\n'), want.join('\n'));
    if (diff) {
      console.log(`FAIL duckdb ${path.basename(file)}: ${diff}`);
      failures++;
    }
  }
}

console.log(`${checks - failures} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
