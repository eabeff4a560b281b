// DuckDB doing the work of bench_parquet on the same data, in the same run:
// write the table to Parquet with a codec, and read a Parquet file decoding
// every column. Prints one JSON object of timings in seconds.
//
//   node duckdb_bench.mjs SOURCE.parquet CODEC OUT.parquet ROW_GROUP_ROWS
import { createRequire } from 'node:module';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.join(here, '..', '..', 'tests', 'interop', 'package.json'));
const { DuckDBInstance } = await import(require.resolve('@duckdb/node-api'));

const [source, codec, out, rowGroup] = process.argv.slice(2);
const inst = await DuckDBInstance.create(':memory:');
const con = await inst.connect();
await con.run(`CREATE TABLE t AS SELECT * FROM read_parquet('${source}')`);
const cols = (await con.runAndReadAll(`DESCRIBE t`)).getRowObjectsJson();
const aggs = cols.map((c) => {
  const n = c.column_name;
  if (c.column_type === 'VARCHAR') return `sum(length(${n}))`;
  if (c.column_type === 'DATE') return `sum(${n} - DATE '1970-01-01')`;
  return `sum(${n})`;
});
let t0 = performance.now();
await con.run(`COPY t TO '${out}' (FORMAT parquet, COMPRESSION '${codec}', ROW_GROUP_SIZE ${rowGroup})`);
const write = (performance.now() - t0) / 1000;
t0 = performance.now();
await con.runAndReadAll(`SELECT ${aggs.join(', ')} FROM read_parquet('${source}')`);
const read = (performance.now() - t0) / 1000;
console.log(JSON.stringify({ write, read }));
