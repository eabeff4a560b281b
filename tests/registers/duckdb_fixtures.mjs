// Register files written by DuckDB (an independent Parquet writer) for the
// register decoders: BEF with DATE, BIGINT, SMALLINT-free INTEGER and
// VARCHAR columns, LPR3 contacts with TIMESTAMP columns, DOD with a
// TIMESTAMP death date, several row groups.
//
//   node duckdb_fixtures.mjs WORK_DIR
import { duckdbConnection, freshDir, sqlPath } from '../interop/peers.mjs';

const [workDir] = process.argv.slice(2);
freshDir(workDir);

const con = await duckdbConnection();
const out = (name) => sqlPath(workDir, name);

await con.run(`COPY (
  SELECT ' ' || CAST(1000000000 + i * 7 AS VARCHAR) || ' ' AS PNR,
         CAST(1 + i % 2 AS INTEGER) AS KOEN,
         CAST(i % 7 AS BIGINT) AS ALDER,
         CASE WHEN i % 13 = 0 THEN NULL ELSE DATE '2013-10-20' + CAST(i % 900 AS INTEGER) END AS FOED_DAG,
         CASE WHEN i % 3 = 0 THEN NULL ELSE 'G' END AS CIVST,
         CAST(i % 5 AS INTEGER) AS ANTPERSH
  FROM range(5000) t(i) ORDER BY i
) TO '${out('bef2015.parquet')}' (FORMAT parquet, ROW_GROUP_SIZE 1000, COMPRESSION 'zstd')`);

await con.run(`COPY (
  SELECT 'K' || CAST(i AS VARCHAR) AS DW_EK_KONTAKT,
         CAST(1000000000 + i AS BIGINT) AS PNR,
         TIMESTAMP '2015-01-01 12:00:00' + INTERVAL (i) HOUR AS DATOTIDSPUNKT_START,
         CASE WHEN i % 4 = 0 THEN NULL ELSE DATE '2015-01-01' + CAST(i % 30 AS INTEGER) END AS DATO_START
  FROM range(3000) t(i) ORDER BY i
) TO '${out('kontakter.parquet')}' (FORMAT parquet, ROW_GROUP_SIZE 700)`);

await con.run(`COPY (
  SELECT CAST(1000000000 + i AS VARCHAR) AS PNR,
         TIMESTAMP '2016-05-01 23:59:59' + INTERVAL (i) DAY AS DODDATO,
         CAST(i % 90 AS DOUBLE) AS ALDER_HAEND
  FROM range(200) t(i) ORDER BY i
) TO '${out('dod.parquet')}' (FORMAT parquet)`);

// Numbers as a database export types them: decimals of every stored width.
await con.run(`COPY (
  SELECT CAST(1000000000 + i AS DECIMAL(10,0)) AS PNR,
         CAST(1 + i % 2 AS DECIMAL(1,0)) AS KOEN,
         CAST(i % 7 AS DECIMAL(38,0)) AS ALDER,
         DATE '2014-01-01' + CAST(i AS INTEGER) AS FOED_DAG,
         CAST(i % 5 AS DECIMAL(6,2)) AS ANTPERSH
  FROM range(300) t(i) ORDER BY i
) TO '${out('decimal_numbers_bef.parquet')}' (FORMAT parquet, ROW_GROUP_SIZE 100)`);

await con.run(`COPY (SELECT 'x' AS PNR, 1.5::DECIMAL(4,1) AS FOED_DAG) TO '${out('decimal_bef.parquet')}' (FORMAT parquet)`);
console.log('wrote DuckDB register fixtures');
