// The patient-register tables of the cache loader tests, written as Parquet
// by DuckDB (an independent writer). lpr_formats_test.cpp writes the same
// tables as SAS7BDAT from the same formulas; keep the two in step.
//
//   node duckdb_fixtures.mjs WORK_DIR
import { duckdbConnection, freshDir, sqlPath } from '../interop/peers.mjs';

const [workDir] = process.argv.slice(2);
freshDir(workDir);

const con = await duckdbConnection();
const write = async (name, n, select) => {
  const file = sqlPath(workDir, name);
  await con.run(`COPY (SELECT ${select} FROM range(${n}) t(i) ORDER BY i) TO '${file}' (FORMAT parquet, ROW_GROUP_SIZE 64)`);
};

await write('lpr2_adm_2015.parquet', 300, `
  'P' || (i % 40) AS PNR,
  'R' || CASE WHEN i >= 290 THEN i - 290 ELSE i END AS RECNUM,
  CASE WHEN i % 23 = 0 THEN NULL ELSE DATE '2015-01-01' + CAST(i * 7 % 300 AS INTEGER) END AS D_INDDTO,
  CASE WHEN i % 17 = 0 THEN NULL ELSE DATE '2015-01-01' + CAST(i * 7 % 300 + i % 5 AS INTEGER) END AS D_UDDTO`);
await write('lpr2_adm_2016.parquet', 20, `
  'P' || (i % 40) AS PNR,
  'R' || (i * 3) AS RECNUM,
  DATE '2016-03-01' + CAST(i AS INTEGER) AS D_INDDTO,
  DATE '2016-03-01' + CAST(i + 1 AS INTEGER) AS D_UDDTO`);
await write('lpr2_bes_2015.parquet', 200, `
  CASE WHEN i % 3 = 0 THEN NULL ELSE 'P' || (i % 40) END AS PNR,
  CASE WHEN i % 3 = 0 THEN 'R' || (i * 2) ELSE 'B' || i END AS RECNUM,
  CASE WHEN i % 29 = 0 THEN NULL ELSE DATE '2015-02-01' + CAST(i % 100 AS INTEGER) END AS D_AMBDTO`);
await write('lpr2_diag_2015.parquet', 400, `
  'R' || (i % 330 + 5) AS RECNUM,
  'DF' || (i % 90) AS C_DIAG,
  'A' AS C_DIAGTYPE,
  DATE '2015-01-01' + CAST(i % 50 AS INTEGER) AS D_INDDTO`);
await write('KONTAKTER_2019.parquet', 280, `
  'K' || i AS DW_EK_KONTAKT,
  'P' || (i % 40) AS PNR,
  CASE WHEN i % 9 = 0 THEN NULL ELSE 'F' || (i % 60) END AS DW_EK_FORLOEB,
  DATE '2019-01-01' + CAST(i % 300 AS INTEGER) AS DATO_START,
  DATE '2019-01-01' + CAST(i % 300 + i % 3 AS INTEGER) AS DATO_SLUT,
  CASE WHEN i % 2 = 0 THEN TIMESTAMP '2019-01-01 00:00:00' + INTERVAL (i % 300) DAY + INTERVAL (i % 24) HOUR END
    AS DATOTIDSPUNKT_START,
  CASE WHEN i % 4 = 0 THEN 'ATA1' ELSE 'ATA3' END AS PRIORITET,
  'U' || (i % 7) AS SORENHED_ANS`);
await write('KONTAKT_2019.parquet', 300, `
  'K' || (i % 290) AS DW_EK_KONTAKT,
  TIMESTAMP '2019-01-01 06:00:00' + INTERVAL (i) DAY AS KONT_STARTTIDSPUNKT,
  TIMESTAMP '2019-01-01 11:00:00' + INTERVAL (i) DAY AS KONT_SLUTTIDSPUNKT,
  'LPR3_' || (i % 2) AS INDBERETNINGSSYSTEM`);
await write('DIAGNOSER_2019.parquet', 150, `
  'K' || (i * 2) AS DW_EK_KONTAKT,
  'DJ' || (i % 50) AS DIAGNOSEKODE,
  'A' AS DIAGNOSETYPE,
  'Aktion' AS DIAGNOSETYPE_TEKST,
  'LPR3' AS LPRINDBERETNINGSSYSTEM,
  'Nej' AS SENERE_AFKRAEFTET,
  'X' AS DIAGNOSEKODE_PARENT,
  'Y' AS DIAGNOSETYPE_PARENT`);
await write('DIAGNOSE_2019.parquet', 100, `
  'K' || (i * 3) AS DW_EK_KONTAKT,
  'DZ' || i AS DIAG_KODE,
  'ICD10' AS DIAG_KODE_TYPE,
  'PK' AS DIAG_PARENT_KODE,
  'T' AS DIAG_PARENT_KODE_TYPE,
  'Nej' AS SENERE_AFKRAEFTET`);
console.log('wrote DuckDB patient-register fixtures');
