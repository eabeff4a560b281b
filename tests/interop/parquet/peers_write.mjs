// Files written by DuckDB and by parquet-wasm (arrow-rs) with every codec,
// dictionary and plain encodings (and dictionaries that fall back to plain
// pages within a column chunk), v1 and v2 pages and several row groups are
// read by table-dump to the same canonical text and types; so are decimals,
// 16-bit floats, columns declared without nulls and Arrow dictionary columns.
//
//   node peers_write.mjs TABLE_DUMP WORK_DIR
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

import { COLUMNS, canonicalCsv, firstDifference, inputCsv, makeRows } from './data.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
if (!existsSync(path.join(here, '..', 'node_modules'))) {
  console.log('node_modules missing: run npm ci in tests/interop');
  process.exit(77);
}
const require = createRequire(path.join(here, '..', 'package.json'));
const { DuckDBInstance } = await import(require.resolve('@duckdb/node-api'));
const arrow = await import(require.resolve('apache-arrow'));
const pw = require('parquet-wasm/node');

const [tableDump, workDir] = process.argv.slice(2);
rmSync(workDir, { recursive: true, force: true });
mkdirSync(workDir, { recursive: true });

const rows = makeRows();
let failures = 0;
let checks = 0;

// table-dump's text of `file` and its column types ("name:type") against
// the wanted ones.
function checkDump(file, want, wantTypes) {
  checks++;
  let got;
  try {
    got = execFileSync(tableDump, [file], { encoding: 'utf8', maxBuffer: 1 << 28 });
  } catch (e) {
    console.log(`FAIL ${path.basename(file)}: table-dump failed: ${e.stderr}`);
    failures++;
    return;
  }
  const diff = firstDifference(got, want);
  if (diff) {
    console.log(`FAIL ${path.basename(file)}: ${diff}`);
    failures++;
    return;
  }
  const schema = execFileSync(tableDump, [file, '--schema'], { encoding: 'utf8' }).trim().split('\n');
  const types = schema.map((l) => l.split(',').slice(0, 2).join(':'));
  if (types.join(' ') !== wantTypes.join(' ')) {
    console.log(`FAIL ${path.basename(file)}: types\n  got:  ${types.join(' ')}\n  want: ${wantTypes.join(' ')}`);
    failures++;
  }
}

// Writes the Arrow IPC stream `ipc` to `file` with parquet-wasm, under the
// writer properties `props` (a WriterPropertiesBuilder).
function writeWasm(file, ipc, props) {
  writeFileSync(file, pw.writeParquet(pw.Table.fromIPCStream(ipc), props.build()));
}

function check(file, names) {
  checkDump(file, canonicalCsv(rows, names), names.map((n) => `${n}:${COLUMNS.find((c) => c.name === n).dump}`));
}

// ---- DuckDB
{
  const cols = COLUMNS.filter((c) => c.duckdb);
  const names = cols.map((c) => c.name);
  const csv = path.join(workDir, 'duck_input.csv');
  writeFileSync(csv, inputCsv(rows, names, true));
  const inst = await DuckDBInstance.create(':memory:');
  const con = await inst.connect();
  const typeMap = cols.map((c) => `'${c.name}': '${c.duck === 'VARCHAR[]' ? 'VARCHAR' : c.duck}'`).join(', ');
  const select = cols.map((c) => (c.duck === 'VARCHAR[]' ? `from_json(${c.name}, '["VARCHAR"]') AS ${c.name}` : c.name)).join(', ');
  await con.run(`CREATE TABLE t AS SELECT ${select} FROM read_csv('${csv}', header=true, columns={${typeMap}}, nullstr='', quote='"', escape='"')`);
  const configs = [];
  for (const codec of ['uncompressed', 'snappy', 'gzip', 'zstd', 'brotli', 'lz4', 'lz4_raw']) {
    configs.push({ codec, version: 'V1', rg: 1000, extra: '' });
  }
  configs.push({ codec: 'zstd', version: 'V2', rg: 700, extra: '' });
  configs.push({ codec: 'snappy', version: 'V2', rg: 100000, extra: '' });
  configs.push({ codec: 'snappy', version: 'V1', rg: 512, extra: ', DICTIONARY_SIZE_LIMIT 1' });
  configs.push({ codec: 'uncompressed', version: 'V2', rg: 3000, extra: ', DICTIONARY_SIZE_LIMIT 1' });
  for (const c of configs) {
    const file = path.join(workDir, `duckdb_${c.codec}_${c.version}_${c.rg}${c.extra ? '_plain' : ''}.parquet`);
    await con.run(`COPY t TO '${file}' (FORMAT parquet, COMPRESSION '${c.codec}', ROW_GROUP_SIZE ${c.rg}, PARQUET_VERSION '${c.version}'${c.extra})`);
    check(file, names);
  }
}

// ---- parquet-wasm
{
  const { Field, Utf8, LargeUtf8, Bool, Int32, Int64, Uint32, Uint64, Float32, Float64, DateDay, DateMillisecond,
    TimestampSecond, TimestampMillisecond, TimestampMicrosecond, TimestampNanosecond, List, makeData, makeVector,
    vectorFromArray, Table, tableToIPC } = arrow;
  const n = rows.length;
  const fixed = (type, name, Ctor, conv) => {
    const values = new Ctor(n);
    const bitmap = new Uint8Array((n + 7) >> 3);
    let nulls = 0;
    rows.forEach((r, i) => {
      if (r[name] === null) { nulls++; return; }
      values[i] = conv(r[name]);
      bitmap[i >> 3] |= 1 << (i & 7);
    });
    return makeVector(makeData({ type, length: n, nullCount: nulls, nullBitmap: bitmap, data: values }));
  };
  const col = (name) => rows.map((r) => r[name]);
  const vectors = {
    id: vectorFromArray(col('id'), new Utf8()),
    flag: vectorFromArray(col('flag'), new Bool()),
    i32: fixed(new Int32(), 'i32', Int32Array, Number),
    i64: fixed(new Int64(), 'i64', BigInt64Array, BigInt),
    u32: fixed(new Uint32(), 'u32', Uint32Array, Number),
    u64: fixed(new Uint64(), 'u64', BigUint64Array, BigInt),
    f32: fixed(new Float32(), 'f32', Float32Array, Number),
    f64: fixed(new Float64(), 'f64', Float64Array, Number),
    text: vectorFromArray(col('text'), new Utf8()),
    d32: fixed(new DateDay(), 'd32', Int32Array, Number),
    ts_ms: fixed(new TimestampMillisecond(), 'ts_ms', BigInt64Array, BigInt),
    ts_us: fixed(new TimestampMicrosecond(), 'ts_us', BigInt64Array, BigInt),
    ts_ns: fixed(new TimestampNanosecond(), 'ts_ns', BigInt64Array, BigInt),
    tags: vectorFromArray(col('tags'), new List(new Field('item', new Utf8(), true))),
    large: vectorFromArray(col('large'), new LargeUtf8()),
    d64: fixed(new DateMillisecond(), 'd64', BigInt64Array, (d) => BigInt(d) * 86400000n),
    ts_s: fixed(new TimestampSecond(), 'ts_s', BigInt64Array, BigInt),
  };
  const names = COLUMNS.map((c) => c.name);
  const table = new Table(vectors);
  const ipc = tableToIPC(table, 'stream');
  const E = pw.Encoding;
  const deltaEncodings = {
    i32: E.DELTA_BINARY_PACKED, i64: E.DELTA_BINARY_PACKED, u32: E.DELTA_BINARY_PACKED,
    u64: E.DELTA_BINARY_PACKED, d32: E.DELTA_BINARY_PACKED, ts_ms: E.DELTA_BINARY_PACKED,
    ts_us: E.DELTA_BINARY_PACKED, ts_ns: E.DELTA_BINARY_PACKED, ts_s: E.DELTA_BINARY_PACKED,
    d64: E.DELTA_BINARY_PACKED, f32: E.BYTE_STREAM_SPLIT, f64: E.BYTE_STREAM_SPLIT,
    text: E.DELTA_BYTE_ARRAY, id: E.DELTA_LENGTH_BYTE_ARRAY, large: E.DELTA_BYTE_ARRAY,
    flag: E.RLE, tags: E.DELTA_LENGTH_BYTE_ARRAY,
  };
  const C = pw.Compression;
  const configs = [];
  for (const codec of ['UNCOMPRESSED', 'SNAPPY', 'GZIP', 'BROTLI', 'LZ4', 'ZSTD', 'LZ4_RAW']) {
    configs.push({ codec, dict: true, version: 'V1', rg: 1000, delta: false });
  }
  configs.push({ codec: 'SNAPPY', dict: false, version: 'V1', rg: 1200, delta: false });
  configs.push({ codec: 'ZSTD', dict: true, version: 'V2', rg: 800, delta: false });
  configs.push({ codec: 'ZSTD', dict: false, version: 'V2', rg: 1000, delta: true });
  configs.push({ codec: 'UNCOMPRESSED', dict: false, version: 'V2', rg: 3000, delta: true });
  // A dictionary that outgrows its page limit: the writer falls back to plain
  // pages for the rest of the column chunk, after dictionary-encoded ones (as
  // arrow-rs and pyarrow do for columns of many distinct values, such as
  // person identifiers in a large register).
  configs.push({ codec: 'SNAPPY', dict: true, version: 'V1', rg: 3000, delta: false, dictLimit: 1024 });
  configs.push({ codec: 'ZSTD', dict: true, version: 'V2', rg: 3000, delta: false, dictLimit: 1024 });
  for (const c of configs) {
    let b = new pw.WriterPropertiesBuilder()
      .setCompression(C[c.codec])
      .setMaxRowGroupSize(c.rg)
      .setDictionaryEnabled(c.dict)
      .setDataPageSizeLimit(4096)
      .setWriterVersion(pw.WriterVersion[c.version]);
    if (c.dictLimit) b = b.setDictionaryPageSizeLimit(c.dictLimit);
    if (c.delta) for (const [k, v] of Object.entries(deltaEncodings)) b = b.setColumnEncoding(k, v);
    const file = path.join(workDir, `wasm_${c.codec}_${c.version}_${c.dict ? 'dict' : 'plain'}${c.delta ? '_delta' : ''}${c.dictLimit ? '_fallback' : ''}.parquet`);
    writeWasm(file, ipc, b);
    check(file, names);
  }
}

// ---- Decimals and 16-bit floats: DuckDB stores decimals as 32- and 64-bit
// integers and as fixed-length byte arrays; parquet-wasm (arrow-rs) as
// fixed-length byte arrays, plain, dictionary-encoded and byte-stream
// split, and 16-bit floats as two-byte arrays. Read as integers (scale 0)
// or doubles.
{
  const DECIMALS = [
    { name: 'd4_1', precision: 4, scale: 1, span: 9999n, dump: 'double' },
    { name: 'd9_0', precision: 9, scale: 0, span: 999999999n, dump: 'int32' },
    { name: 'd18_3', precision: 18, scale: 3, span: 10n ** 15n, dump: 'double' },
    { name: 'd18_0', precision: 18, scale: 0, span: 10n ** 17n, dump: 'int64' },
    { name: 'd38_0', precision: 38, scale: 0, span: 9n * 10n ** 18n, dump: 'int64' },
    { name: 'd38_6', precision: 38, scale: 6, span: 2n ** 52n, dump: 'double' },
  ];
  let seed = 7;
  const next = () => {
    seed = (Math.imul(seed, 1664525) + 1013904223) >>> 0;
    return BigInt(seed);
  };
  const n = 3000;
  const values = Array.from({ length: n }, () =>
    Object.fromEntries(DECIMALS.map((d) => {
      if (next() % 9n === 0n) return [d.name, null];
      const v = ((next() << 32n) | next()) % (2n * d.span + 1n) - d.span;
      return [d.name, v];
    })));
  // The decimal text of an unscaled value, and what table-dump prints for it.
  const decimalText = (v, scale) => {
    if (scale === 0) return v.toString();
    const digits = (v < 0n ? -v : v).toString().padStart(scale + 1, '0');
    return `${v < 0n ? '-' : ''}${digits.slice(0, -scale)}.${digits.slice(-scale)}`;
  };
  const printed = (v, scale) => (v === null ? '' : scale === 0 ? v.toString() : String(Number(v) / 10 ** scale));
  const want = [DECIMALS.map((d) => d.name).join(','),
    ...values.map((row) => DECIMALS.map((d) => printed(row[d.name], d.scale)).join(','))].join('\n') + '\n';
  const wantTypes = DECIMALS.map((d) => `${d.name}:${d.dump}`);

  const csv = path.join(workDir, 'decimal_input.csv');
  writeFileSync(csv, [DECIMALS.map((d) => d.name).join(','),
    ...values.map((row) => DECIMALS.map((d) => (row[d.name] === null ? '' : decimalText(row[d.name], d.scale))).join(','))]
    .join('\n') + '\n');
  const inst = await DuckDBInstance.create(':memory:');
  const con = await inst.connect();
  const typeMap = DECIMALS.map((d) => `'${d.name}': 'DECIMAL(${d.precision},${d.scale})'`).join(', ');
  await con.run(`CREATE TABLE d AS SELECT * FROM read_csv('${csv}', header=true, columns={${typeMap}}, nullstr='')`);
  for (const [version, extra] of [['V1', ''], ['V2', ''], ['V1', ', DICTIONARY_SIZE_LIMIT 1']]) {
    const file = path.join(workDir, `duckdb_decimals_${version}${extra ? '_plain' : ''}.parquet`);
    await con.run(`COPY d TO '${file}' (FORMAT parquet, COMPRESSION 'snappy', ROW_GROUP_SIZE 1000, PARQUET_VERSION '${version}'${extra})`);
    checkDump(file, want, wantTypes);
  }

  const { Decimal, Float16, makeData, makeVector, Table, tableToIPC } = arrow;
  const vectors = {};
  for (const d of DECIMALS) {
    const words = new Uint32Array(n * 4);
    const bitmap = new Uint8Array((n + 7) >> 3);
    let nulls = 0;
    values.forEach((row, i) => {
      const v = row[d.name];
      if (v === null) { nulls++; return; }
      const bits = BigInt.asUintN(128, v);
      for (let w = 0; w < 4; w++) words[i * 4 + w] = Number((bits >> BigInt(32 * w)) & 0xffffffffn);
      bitmap[i >> 3] |= 1 << (i & 7);
    });
    vectors[d.name] = makeVector(makeData({ type: new Decimal(d.scale, d.precision, 128), length: n, nullCount: nulls,
      nullBitmap: bitmap, data: words }));
  }
  // 16-bit floats: every value a half holds exactly is a multiple of 2^-24.
  const halves = new Uint16Array(n);
  const halfValue = (h) => {
    const e = (h >> 10) & 0x1f, f = h & 0x3ff, sign = h & 0x8000 ? -1 : 1;
    return e === 0 ? sign * f * 2 ** -24 : sign * (f + 1024) * 2 ** (e - 25);
  };
  for (let i = 0; i < n; i++) {
    let h;
    do { h = Number(next() & 0xffffn); } while (((h >> 10) & 0x1f) === 31 || ((h >> 10) & 0x1f) < 8);
    halves[i] = h;
  }
  vectors.half = makeVector(makeData({ type: new Float16(), length: n, nullCount: 0, data: halves }));
  const halfWant = want.split('\n').map((line, i) => (i === 0 ? `${line},half` : i <= n ? `${line},${String(halfValue(halves[i - 1]))}` : line)).join('\n');
  const ipc = tableToIPC(new Table(vectors), 'stream');
  const E = pw.Encoding;
  for (const c of [{ dict: true, version: 'V1' }, { dict: false, version: 'V2' }, { dict: false, version: 'V1', split: true }]) {
    let b = new pw.WriterPropertiesBuilder().setCompression(pw.Compression.ZSTD).setMaxRowGroupSize(1100)
      .setDictionaryEnabled(c.dict).setDataPageSizeLimit(4096).setWriterVersion(pw.WriterVersion[c.version]);
    if (c.split) for (const name of [...DECIMALS.map((d) => d.name), 'half']) b = b.setColumnEncoding(name, E.BYTE_STREAM_SPLIT);
    const file = path.join(workDir, `wasm_decimals_${c.version}_${c.dict ? 'dict' : c.split ? 'split' : 'plain'}.parquet`);
    writeWasm(file, ipc, b);
    checkDump(file, halfWant, [...wantTypes, 'half:double']);
  }
}

// ---- Columns declared without nulls: parquet-wasm (arrow-rs) writes a
// field that is not nullable as REQUIRED, with no definition levels in its
// pages (v1 and v2, dictionary and plain), as Polars and arrow-rs writers do.
{
  const { Field, Schema, Utf8, Int32, Int64, DateDay, makeData, makeVector, vectorFromArray, Table, tableToIPC } = arrow;
  const n = 5000;
  const ids = Array.from({ length: n }, (_, i) => `P${String((i * 7919) % 100003).padStart(8, '0')}`);
  const ints = Int32Array.from({ length: n }, (_, i) => ((i * 37) % 1000) - 500);
  const longs = BigInt64Array.from({ length: n }, (_, i) => BigInt(i) * 1234567891n);
  const days = Int32Array.from({ length: n }, (_, i) => 9000 + (i % 5000));
  const fields = [['id', new Utf8()], ['i32', new Int32()], ['i64', new Int64()], ['d', new DateDay()]];
  const fixed = (type, data) => makeVector(makeData({ type, length: n, nullCount: 0, data }));
  const table = new Table(new Schema(fields.map(([name, type]) => new Field(name, type, false))), {
    id: vectorFromArray(ids, new Utf8()), i32: fixed(new Int32(), ints), i64: fixed(new Int64(), longs),
    d: fixed(new DateDay(), days),
  });
  const ipc = tableToIPC(table, 'stream');
  const want = ['id,i32,i64,d', ...ids.map((id, i) =>
    `${id},${ints[i]},${longs[i]},${new Date(days[i] * 86400000).toISOString().slice(0, 10)}`)].join('\n') + '\n';
  const wantTypes = ['id:string', 'i32:int32', 'i64:int64', 'd:date32[day]'];
  for (const c of [{ dict: true, version: 'V1' }, { dict: false, version: 'V1' }, { dict: true, version: 'V2' },
    { dict: false, version: 'V2' }]) {
    const b = new pw.WriterPropertiesBuilder().setCompression(pw.Compression.SNAPPY).setMaxRowGroupSize(1500)
      .setDictionaryEnabled(c.dict).setDataPageSizeLimit(2048).setWriterVersion(pw.WriterVersion[c.version]);
    const file = path.join(workDir, `wasm_required_${c.version}_${c.dict ? 'dict' : 'plain'}.parquet`);
    writeWasm(file, ipc, b);
    checkDump(file, want, wantTypes);
  }
}

// ---- Arrow dictionary columns (pandas' categoricals): parquet-wasm stores
// their values dictionary-encoded and the dictionary type in the footer's
// Arrow schema; they read as their value types.
{
  const { Dictionary, Utf8, LargeUtf8, Int8, Int16, Int32, vectorFromArray, Table, tableToIPC } = arrow;
  const n = 3000;
  const words = ['A', 'B', null, 'DC01', 'E'];
  const codes = Array.from({ length: n }, (_, i) => words[(i * 7) % words.length]);
  const counts = Array.from({ length: n }, (_, i) => (i % 3 ? i % 11 : null));
  const ipc = tableToIPC(new Table({
    code: vectorFromArray(codes, new Dictionary(new Utf8(), new Int8())),
    big: vectorFromArray(codes, new Dictionary(new LargeUtf8(), new Int32())),
    k: vectorFromArray(counts, new Dictionary(new Int32(), new Int16())),
  }), 'stream');
  const want = ['code,big,k', ...codes.map((c, i) => `${c ?? ''},${c ?? ''},${counts[i] ?? ''}`)].join('\n') + '\n';
  for (const version of ['V1', 'V2']) {
    const b = new pw.WriterPropertiesBuilder().setMaxRowGroupSize(1000).setWriterVersion(pw.WriterVersion[version]);
    const file = path.join(workDir, `wasm_categorical_${version}.parquet`);
    writeWasm(file, ipc, b);
    checkDump(file, want, ['code:string', 'big:large_string', 'k:int32']);
  }
}

console.log(`${checks - failures} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
