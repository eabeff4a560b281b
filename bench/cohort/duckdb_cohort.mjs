// DuckDB computing the cohort base of bench_cohort from the same Parquet
// snapshots, in the same run: the universe's persons aged 0 to 5 at each
// snapshot's reference date, with a birth date, in (reference date, row)
// order, written to Parquet. Prints one JSON object: seconds and rows.
//
//   node duckdb_cohort.mjs OUT.parquet PERSONS SNAPSHOT.parquet...
import { createRequire } from 'node:module';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const require = createRequire(path.join(here, '..', '..', 'tests', 'interop', 'package.json'));
const { DuckDBInstance } = await import(require.resolve('@duckdb/node-api'));

const [out, persons, ...files] = process.argv.slice(2);
const q = (s) => `'${s.replaceAll("'", "''")}'`;
const inst = await DuckDBInstance.create(':memory:');
const con = await inst.connect();
await con.run(`CREATE TABLE universe AS SELECT 'P' || lpad(CAST(i AS VARCHAR), 9, '0') AS id FROM range(${persons}) t(i)`);
const t0 = performance.now();
await con.run(`COPY (
  SELECT trim(PNR) AS person_id,
         make_date(CAST(regexp_extract(filename, 'bef(\\d{4})', 1) AS INTEGER), 1, 1) AS reference_date,
         KOEN AS sex, ALDER AS age, FOED_DAG AS birth_date, CIVST AS civil_status, KOM AS municipality,
         ANTPERSH AS household_size, FAMILIE_ID AS family_id, MOR_ID AS mother_id, FAR_ID AS father_id,
         OPR_LAND AS origin_country, STATSB AS citizenship, PLADS AS family_position
  FROM read_parquet([${files.map(q).join(', ')}], filename = true, file_row_number = true)
  WHERE trim(PNR) IN (SELECT id FROM universe)
    AND ALDER BETWEEN 0 AND 5
    AND FOED_DAG IS NOT NULL
  ORDER BY reference_date, filename, file_row_number
) TO ${q(out)} (FORMAT parquet)`);
const seconds = (performance.now() - t0) / 1000;
const rows = (await con.runAndReadAll(`SELECT count(*) AS n FROM read_parquet(${q(out)})`)).getRowObjectsJson()[0].n;
console.log(JSON.stringify({ seconds, rows: Number(rows) }));
