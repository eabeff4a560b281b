// The cohort base computed by DuckDB from the Parquet form of an extract, as
// the benchmark's peer: every BEF snapshot's residents aged 0-5 who are in the
// population table, with their snapshot date, sex, age and birth date and the
// other snapshot columns, written to one Parquet file.
//
//   node duckdb_cohort.mjs INTEROP_DIR EXTRACT_DIR OUT.parquet [FIRST_BIRTH_YEAR]
//
// Children born before FIRST_BIRTH_YEAR (the study's first year, 1994 by
// default) are left out, as the study's cohort leaves them out.
//
// BEF files name their columns in three ways (register names in upper or lower
// case, English aliases) but keep one column order, so columns are taken by
// position after the person, sex and birth date are normalised.
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const [interop, extract, out, firstYear = '1994'] = process.argv.slice(2);
const require = createRequire(path.resolve(interop, 'package.json'));
const { DuckDBInstance } = await import(require.resolve('@duckdb/node-api'));
const inst = await DuckDBInstance.create(':memory:');
const con = await inst.connect();
const q = (s) => s.replaceAll("'", "''");

const raw = path.join(extract, 'data', 'raw');
const population = path.join(raw, 'external', 'population1.parquet');
const bef = fs.readdirSync(path.join(raw, 'quarn'))
  .filter((f) => /^bef\d{8}\.parquet$/i.test(f)).sort()
  .map((f) => path.join(raw, 'quarn', f));

const parts = bef.map((file) => {
  const d = path.basename(file).match(/(\d{4})(\d{2})(\d{2})/);
  const ref = `DATE '${d[1]}-${d[2]}-${d[3]}'`;
  return `SELECT trim(CAST(#1 AS VARCHAR)) AS person_id, ${ref} AS reference_date,
      CASE upper(trim(CAST(#2 AS VARCHAR))) WHEN 'M' THEN 1 WHEN 'F' THEN 2
           ELSE TRY_CAST(#2 AS INTEGER) END AS sex,
      TRY_CAST(#3 AS INTEGER) AS age,
      COALESCE(TRY_CAST(#4 AS DATE), TRY_STRPTIME(CAST(#4 AS VARCHAR), '%Y%m%d')::DATE) AS birth_date,
      #5 AS civil_status, #6 AS municipality, #7 AS region, #8 AS household_size, #9 AS household_children,
      #10 AS family_size, #11 AS family_children, #12 AS household_type, #13 AS family_type, #14 AS family_id,
      #15 AS fm_mark, #16 AS spouse_id, #17 AS cohabiting_partner_id, #18 AS mother_id, #19 AS father_id,
      #20 AS origin_country, #21 AS ie_type, #22 AS citizenship
    FROM read_parquet('${q(file)}')`;
});

const sql = `COPY (
  WITH universe AS (SELECT DISTINCT trim(CAST(#1 AS VARCHAR)) AS person_id FROM read_parquet('${q(population)}')),
       snapshots AS (${parts.join('\nUNION ALL BY NAME\n')})
  SELECT s.* FROM snapshots s JOIN universe u USING (person_id)
  WHERE s.person_id <> '' AND s.age BETWEEN 0 AND 5
    AND s.birth_date >= make_date(${Number(firstYear)}, 1, 1)
  ORDER BY reference_date, person_id
) TO '${q(out)}' (FORMAT PARQUET)`;
await con.run(`SET threads = ${process.env.KORVANE_WORKER_THREADS || 8}`);
await con.run(sql);
