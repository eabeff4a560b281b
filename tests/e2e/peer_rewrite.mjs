// Rewrites every Parquet file under a folder with DuckDB, as a peer writer
// would have written it: small row groups and, file by file in turn, the
// ZSTD, GZIP, Snappy and no compression. With --widen, 32-bit integer
// columns are written as 64-bit integers and date columns as timestamps;
// with --floats, integer columns as doubles and date columns as nanosecond
// timestamps, as pandas writes them; with --narrow, integer columns as the
// narrowest of TINYINT, SMALLINT and INTEGER that holds their values, as
// pandas' downcast or a DuckDB table of small types writes them; with
// --decimals, 32-bit integer columns as DECIMAL(9,0) (stored as 32-bit
// integers) and 64-bit ones as DECIMAL(38,0) (stored as 16-byte arrays), as
// a database export types its NUMERIC columns. With --sas-types, the
// population snapshots' municipality and region codes are written as doubles
// and the immigration type as text, the types those variables have in the
// registers' own SAS data sets (numeric and character), as a converter of
// such a data set to Parquet keeps them.
// With --typed-csv, every CSV file that has a NAME.types.json beside it
// (column name to DuckDB type) is written as NAME.parquet with those types,
// and the two are removed.
// With --csv, every Parquet file is written once more beside it as CSV
// (with a header row), the Parquet file left as it is. With --large, every
// Parquet file is written instead by parquet-wasm (arrow-rs) with its text
// columns as large strings, as Polars writes them.
//
//   node peer_rewrite.mjs FOLDER [--widen | --floats | --narrow | --decimals | --sas-types | --csv | --large |
//                                 --typed-csv]
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.join(here, '..', 'interop', 'package.json'));
const { DuckDBInstance } = await import(require.resolve('@duckdb/node-api'));

const walk = (dir) =>
  fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => (e.isDirectory() ? walk(path.join(dir, e.name)) : [path.join(dir, e.name)]));
const q = (s) => `'${s.replaceAll("'", "''")}'`;
const codecs = ['zstd', 'gzip', 'snappy', 'uncompressed'];
const widen = process.argv.includes('--widen');
const floats = process.argv.includes('--floats');
const narrow = process.argv.includes('--narrow');
const decimals = process.argv.includes('--decimals');
const sasTypes = process.argv.includes('--sas-types');
const toCsv = process.argv.includes('--csv');

const inst = await DuckDBInstance.create(':memory:');
const con = await inst.connect();
if (process.argv.includes('--typed-csv')) {
  const typed = walk(process.argv[2]).filter((f) => f.endsWith('.types.json')).sort();
  // Date-times of a TIMESTAMPTZ column are read and stored as UTC.
  await con.run("SET TimeZone = 'UTC'");
  for (const f of typed) {
    const base = f.slice(0, -'.types.json'.length);
    const types = JSON.parse(fs.readFileSync(f, 'utf8'));
    const columns = '{' + Object.entries(types).map(([name, type]) => `${q(name)}: ${q(type)}`).join(', ') + '}';
    await con.run(`COPY (SELECT * FROM read_csv(${q(base + '.csv')}, header = true, columns = ${columns},
                                                 quote = '"', escape = '"', nullstr = ''))
                   TO ${q(base + '.parquet')} (FORMAT parquet, COMPRESSION snappy)`);
    fs.unlinkSync(base + '.csv');
    fs.unlinkSync(f);
  }
  console.log(`wrote ${typed.length} typed CSV files as Parquet`);
  process.exit(0);
}
const files = walk(process.argv[2]).filter((f) => f.endsWith('.parquet')).sort();
if (process.argv.includes('--large')) {
  const arrow = await import(require.resolve('apache-arrow'));
  const pw = require('parquet-wasm/node');
  const props = () => new pw.WriterPropertiesBuilder().setCompression(pw.Compression.SNAPPY).setMaxRowGroupSize(700).build();
  for (const file of files) {
    const table = arrow.tableFromIPC(pw.readParquet(fs.readFileSync(file)).intoIPCStream());
    const columns = {};
    for (const field of table.schema.fields) {
      const column = table.getChild(field.name);
      columns[field.name] = arrow.DataType.isUtf8(field.type)
        ? arrow.vectorFromArray([...column], new arrow.LargeUtf8())
        : column;
    }
    const ipc = arrow.tableToIPC(new arrow.Table(columns), 'stream');
    fs.writeFileSync(file, pw.writeParquet(pw.Table.fromIPCStream(ipc), props()));
  }
  console.log(`rewrote ${files.length} files with large strings`);
  process.exit(0);
}
if (toCsv) {
  for (const file of files) {
    await con.run(`COPY (SELECT * FROM read_parquet(${q(file)})) TO ${q(file.replace(/\.parquet$/, '.csv'))}
                   (FORMAT csv, HEADER true)`);
  }
  console.log(`wrote ${files.length} files as CSV`);
  process.exit(0);
}
for (const [i, file] of files.entries()) {
  let columns = '*';
  const snapshot = /^bef/i.test(path.basename(file));
  if (widen || floats || narrow || decimals || (sasTypes && snapshot)) {
    const described = (await con.runAndReadAll(`DESCRIBE SELECT * FROM read_parquet(${q(file)})`)).getRowObjectsJson();
    const selected = [];
    for (const { column_name: name, column_type: type } of described) {
      const quoted = `"${name.replaceAll('"', '""')}"`;
      const cast = (to) => `CAST(${quoted} AS ${to}) AS ${quoted}`;
      const integer = type === 'INTEGER' || type === 'BIGINT';
      const lower = name.toLowerCase();
      if (sasTypes && (lower === 'kom' || lower === 'reg')) {
        selected.push(cast('DOUBLE'));
      } else if (sasTypes && lower === 'ie_type') {
        selected.push(cast('VARCHAR'));
      } else if (narrow && integer) {
        const [range] = (await con.runAndReadAll(`SELECT min(${quoted})::BIGINT AS lo, max(${quoted})::BIGINT AS hi
                                                  FROM read_parquet(${q(file)})`)).getRowObjectsJson();
        const lo = Number(range.lo ?? 0), hi = Number(range.hi ?? 0);
        selected.push(lo >= -128 && hi <= 127 ? cast('TINYINT') : lo >= -32768 && hi <= 32767 ? cast('SMALLINT') : quoted);
      } else if (decimals && integer) {
        selected.push(cast(type === 'INTEGER' ? 'DECIMAL(9,0)' : 'DECIMAL(38,0)'));
      } else if (floats && integer) {
        selected.push(cast('DOUBLE'));
      } else if (floats && type === 'DATE') {
        selected.push(cast('TIMESTAMP_NS'));
      } else if (widen && type === 'INTEGER') {
        selected.push(cast('BIGINT'));
      } else if (widen && type === 'DATE') {
        selected.push(cast('TIMESTAMP'));
      } else {
        selected.push(quoted);
      }
    }
    columns = selected.join(', ');
  }
  const out = `${file}.peer`;
  await con.run(`COPY (SELECT ${columns} FROM read_parquet(${q(file)})) TO ${q(out)}
                 (FORMAT parquet, COMPRESSION ${codecs[i % codecs.length]}, ROW_GROUP_SIZE 700)`);
  fs.renameSync(out, file);
}
const kind = widen ? ' with wider types' : floats ? ' with floats' : narrow ? ' with narrow integers' : decimals ? ' with decimals' : sasTypes ? ' with SAS types' : '';
console.log(`rewrote ${files.length} files${kind}`);
