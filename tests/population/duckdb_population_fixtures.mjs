// Population and relation tables written by DuckDB (an independent Parquet
// writer), the same tables as fixture_data.h describes: text and BIGINT
// identifiers, nulls and blanks, several row groups, relation_pop2 in two files.
//
//   node duckdb_population_fixtures.mjs WORK_DIR
import { duckdbConnection, freshDir, sqlPath } from '../interop/peers.mjs';

const [workDir] = process.argv.slice(2);
freshDir(workDir);

const con = await duckdbConnection();
const out = (name) => sqlPath(workDir, name);
const child = (expr) => `'C' || lpad(CAST((${expr}) AS VARCHAR), 4, '0')`;

await con.run(`COPY (
  SELECT CASE WHEN i % 50 = 0 THEN NULL
              WHEN i % 50 = 1 THEN ''
              WHEN i % 50 = 2 THEN '   '
              WHEN i % 3 = 0 THEN ' ' || ${child('(i * 37) % 2000')} || ' '
              ELSE ${child('(i * 37) % 2000')} END AS CPR,
         CAST(i AS INTEGER) AS AAR
  FROM range(3000) t(i) ORDER BY i
) TO '${out('population1.parquet')}' (FORMAT parquet, ROW_GROUP_SIZE 700)`);

await con.run(`COPY (
  SELECT CASE WHEN i % 25 = 0 THEN NULL ELSE CAST(100000 + (i * 13) % 600 AS BIGINT) END AS PNR
  FROM range(1000) t(i) ORDER BY i
) TO '${out('population2.parquet')}' (FORMAT parquet)`);

const relationPop2 = (from, to, name) => `COPY (
  SELECT CASE WHEN i % 97 = 0 THEN NULL ELSE ${child('(i * 37) % 2000')} END AS CPR_POP1,
         CASE WHEN i % 89 = 0 THEN '  '
              WHEN i % 11 = 0 THEN ' ' || rel
              ELSE rel END AS CPR_POP2,
         CAST(CASE WHEN k IN (0, 5) THEN 1 WHEN k = 1 THEN 2 WHEN k IN (2, 3) THEN 3
                   WHEN i % 12 = 4 THEN NULL WHEN i % 18 = 10 THEN 0 ELSE 4 END AS INTEGER) AS SLAEGT_TYPE,
         CASE WHEN i % 5 = 0 THEN NULL ELSE CAST(i % 4 AS INTEGER) END AS REGISTER
  FROM (
    SELECT i, i % 6 AS k,
           CASE i % 6 WHEN 0 THEN 'M' || lpad(CAST(i % 300 AS VARCHAR), 3, '0')
                      WHEN 1 THEN 'F' || lpad(CAST(i % 250 AS VARCHAR), 3, '0')
                      WHEN 4 THEN 'X' || lpad(CAST(i % 100 AS VARCHAR), 3, '0')
                      WHEN 5 THEN 'M' || lpad(CAST((i * 7) % 300 AS VARCHAR), 3, '0')
                      ELSE ${child('((i * 37) % 2000 + 1 + i % 3) % 2000')} END AS rel
    FROM range(${from}, ${to}) t(i)
  ) ORDER BY i
) TO '${out(name)}' (FORMAT parquet, ROW_GROUP_SIZE 400)`;
await con.run(relationPop2(0, 1500, 'relation_pop2_a.parquet'));
await con.run(relationPop2(1500, 3000, 'relation_pop2_b.parquet'));

await con.run(`COPY (
  SELECT ${child('(i * 37) % 2000')} AS CPR_POP3,
         CASE WHEN i % 53 = 0 THEN '' ELSE ${child('(i * 41 + 3) % 2000')} END AS CPR_POP4,
         CAST(1 + i % 3 AS INTEGER) AS REGISTER
  FROM range(500) t(i) ORDER BY i
) TO '${out('relation_pop4.parquet')}' (FORMAT parquet)`);
console.log('wrote DuckDB population fixtures');
