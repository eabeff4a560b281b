// Counts the rows of Parquet files with DuckDB (node packages of tests/interop).
//
//   node duckdb_count.mjs INTEROP_DIR FILE...
// Prints "FILE<TAB>ROWS" per file.
import { createRequire } from 'node:module';
import path from 'node:path';

const [interop, ...files] = process.argv.slice(2);
const require = createRequire(path.join(interop, 'package.json'));
const { DuckDBInstance } = await import(require.resolve('@duckdb/node-api'));
const inst = await DuckDBInstance.create(':memory:');
const con = await inst.connect();
for (const file of files) {
  const quoted = file.replaceAll("'", "''");
  const reader = await con.runAndReadAll(`SELECT count(*) AS n FROM read_parquet('${quoted}')`);
  console.log(`${file}\t${reader.getRows()[0][0]}`);
}
