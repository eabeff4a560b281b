// Vital register files written by DuckDB (an independent Parquet writer):
// the shared vital content with the registers' own column names (reg/), the
// same content for the file readers (direct/), and person columns of other
// types.
//
//   node duckdb_vital_fixtures.mjs WORK_DIR
import { duckdbConnection, freshDir, sqlPath } from '../interop/peers.mjs';

const [workDir] = process.argv.slice(2);
freshDir(workDir, ['reg', 'direct', 'types']);

const con = await duckdbConnection();
const out = (name) => sqlPath(workDir, name);
const copy = (select, name) => con.run(`COPY (${select}) TO '${out(name)}' (FORMAT parquet)`);

// The shared content (see vital_content.h): DOD, VNDS, DODSAARS, DODSAASG.
await copy(`SELECT * FROM (VALUES
    ('1001', DATE '2020-05-01', 3, 1::BIGINT, 2::BIGINT),
    ('1001', DATE '2019-01-01', 2, 1::BIGINT, 2::BIGINT),
    (' 1002 ', NULL, NULL, NULL, NULL),
    ('1003', DATE '2018-03-03', 40, 1::BIGINT, 2::BIGINT),
    ('  ', DATE '2018-03-04', 41, 1::BIGINT, 2::BIGINT)
  ) t(PNR, DODDATO, ALDER_HAEND, CPRTJEK, CPRTYPE)`, 'reg/dod.parquet');
await copy(`SELECT * FROM (VALUES
    ('1001', DATE '2010-05-01', 'U', 5100),
    ('1001', DATE '2010-05-01', 'I', 5100),
    ('1002', NULL, 'I', NULL),
    ('1002', DATE '2011-01-01', ' X ', 5120),
    ('1001', DATE '2012-02-02', NULL, NULL),
    ('1003', DATE '2012-02-03', 'U', 5100),
    ('1002', DATE '2011-01-02', 'Y', 5130)
  ) t(PNR, HAEND_DATO, INDUD_KODE, INDUD_LAND)`, 'reg/vnds.parquet');
await copy(`SELECT * FROM (VALUES
    ('1001', DATE '2019-01-01', 'I21', 'J18', NULL::VARCHAR, NULL::VARCHAR, '1'),
    ('1003', DATE '2018-03-03', 'C50', NULL, NULL, NULL, '1'),
    ('1002', NULL, 'A, B', NULL, NULL, NULL, NULL)
  ) t(PNR, DODSDATO, DODSAARSAG_P, DODSAARSAG_M1, DODSAARSAG_M2, DODSAARSAG_M3, DODSMAADE)`, 'reg/dodsaars.parquet');
await copy(`SELECT * FROM (VALUES
    ('1001', DATE '2019-01-01', DATE '2019-02-01', 'I21', 'I20', 'J18', 'E11', ' 101'),
    ('1002', NULL, NULL, 'R99', NULL, NULL, NULL, '147'),
    ('1003', DATE '2018-03-03', NULL, 'C50', NULL, 'C78', NULL, '101')
  ) t(PNR, DODSDATO, STATUSDATO, C_DOD_1, C_DOD_1A, C_DOD_21, C_DOD_22, KOM)`, 'reg/dodsaasg.parquet');

await copy(`SELECT * FROM (VALUES
    ('1001', '2020-05-01', 3::BIGINT, 1::BIGINT, 2::BIGINT),
    ('1001', '20190101', 2::BIGINT, 1::BIGINT, 2::BIGINT),
    (' 1002 ', NULL, NULL, NULL, NULL),
    ('1003', '2018-03-03', 40::BIGINT, 1::BIGINT, 2::BIGINT),
    ('  ', '2018-03-04', 41::BIGINT, 1::BIGINT, 2::BIGINT)
  ) t(PNR, DODDATO, ALDER_HAEND, CPRTJEK, CPRTYPE)`, 'direct/dod.parquet');
await copy(`SELECT * FROM (VALUES
    ('1001', '2010-05-01', 'U', '5100', NULL::BIGINT, NULL::BIGINT),
    ('1001', '2010-05-01', 'I', '5100', NULL, NULL),
    ('1002', NULL, 'I', NULL, NULL, NULL),
    ('1002', '2011-01-01', ' X ', '5120', NULL, NULL),
    ('1001', '2012-02-02', NULL, NULL, NULL, NULL),
    ('1003', '2012-02-03', 'U', '5100', NULL, NULL),
    ('1002', '2011-01-02', 'Y', '5130', NULL, NULL)
  ) t(PNR, HAEND_DATO, INDUD_KODE, INDUD_LAND, CPRTJEK, CPRTYPE)`, 'direct/vnds.parquet');
await copy(`SELECT * FROM (VALUES
    ('1001', DATE '2019-01-01', 'I21', 'J18', NULL::VARCHAR, NULL::VARCHAR, '1'),
    ('1003', DATE '2018-03-03', 'C50', NULL, NULL, NULL, '1'),
    ('1002', NULL, 'A, B', NULL, NULL, NULL, NULL)
  ) t(person_id, death_date, cause_primary, cause_secondary_1, cause_secondary_2, cause_secondary_3, cause_manner)`,
  'direct/dodsaars.parquet');
await copy(`SELECT * FROM (VALUES
    ('1001', '2019-01-01', DATE '2019-02-01', 'I21', 'I20', ['J18', 'E11'], ' 101'),
    ('1002', NULL, NULL, 'R99', NULL, []::VARCHAR[], '147'),
    ('1003', '2018-03-03', NULL, 'C50', NULL, ['C78'], '101')
  ) t(person_id, death_date, status_date, underlying_cause, chain_1a, other_causes, municipality)`,
  'direct/dodsaasg.parquet');
// The same rows as DuckDB writes them to CSV: its lists come bracketed.
await con.run(`COPY (SELECT * FROM read_parquet('${out('direct/dodsaasg.parquet')}'))
               TO '${out('direct/dodsaasg.csv')}' (FORMAT csv, HEADER true)`);

// Person columns of other types.
await copy(`SELECT CAST(1001 + i AS BIGINT) AS PNR, CAST('2019-01-0' || (i + 1) AS VARCHAR) AS DODDATO,
                   CAST(i AS BIGINT) AS ALDER_HAEND, 1::BIGINT AS CPRTJEK, 2::BIGINT AS CPRTYPE
            FROM range(3) t(i)`, 'types/dod_bigint_pnr.parquet');
await copy(`SELECT CAST(1001 + i AS BIGINT) AS PNR, DATE '2019-01-01' + CAST(i AS INTEGER) AS DODDATO
            FROM range(3) t(i)`, 'types/reg_dod_bigint_pnr.parquet');
await copy(`SELECT (i = 0) AS PNR, '2019-01-01' AS DODDATO, 1::BIGINT AS ALDER_HAEND, 1::BIGINT AS CPRTJEK,
                   2::BIGINT AS CPRTYPE FROM range(2) t(i)`, 'types/dod_bool_pnr.parquet');
await copy(`SELECT (i = 0) AS PNR, DATE '2019-01-01' AS DODDATO FROM range(2) t(i)`, 'types/reg_dod_bool_pnr.parquet');
// The file readers' columns in other types that hold the same values: 32-bit
// integers; doubles and dates, as pandas writes an integer column with
// missing values and a parsed date column; and two that do not fit.
await copy(`SELECT PNR, DODDATO, CAST(ALDER_HAEND AS INTEGER) AS ALDER_HAEND, CAST(CPRTJEK AS INTEGER) AS CPRTJEK,
                   CAST(CPRTYPE AS UINTEGER) AS CPRTYPE FROM read_parquet('${out('direct/dod.parquet')}')`,
           'types/dod_int32.parquet');
await copy(`SELECT PNR, COALESCE(TRY_CAST(DODDATO AS DATE), TRY_STRPTIME(DODDATO, '%Y%m%d')::DATE) AS DODDATO,
                   CAST(ALDER_HAEND AS DOUBLE) AS ALDER_HAEND, CAST(CPRTJEK AS DOUBLE) AS CPRTJEK,
                   CAST(CPRTYPE AS FLOAT) AS CPRTYPE FROM read_parquet('${out('direct/dod.parquet')}')`,
           'types/dod_pandas.parquet');
await copy(`SELECT * REPLACE (CAST(HAEND_DATO AS TIMESTAMP_NS) AS HAEND_DATO, CAST(CPRTJEK AS DOUBLE) AS CPRTJEK,
                              CAST(INDUD_LAND AS BIGINT) AS INDUD_LAND)
            FROM read_parquet('${out('direct/vnds.parquet')}')`, 'types/vnds_pandas.parquet');
await copy(`SELECT * REPLACE (CAST(TRIM(municipality) AS BIGINT) AS municipality)
            FROM read_parquet('${out('direct/dodsaasg.parquet')}')`, 'types/dodsaasg_pandas.parquet');
await copy(`SELECT * REPLACE (CAST(ALDER_HAEND AS DOUBLE) + 0.5 AS ALDER_HAEND)
            FROM read_parquet('${out('direct/dod.parquet')}')`, 'types/dod_fraction.parquet');
await copy(`SELECT * REPLACE (CPRTJEK IS NULL AS CPRTJEK) FROM read_parquet('${out('direct/vnds.parquet')}')`,
           'types/vnds_bool_cprtjek.parquet');
console.log('wrote DuckDB vital fixtures');
