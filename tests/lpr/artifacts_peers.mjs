// The LPR artifacts written by interop_artifacts_test.cpp, read by DuckDB and
// by hyparquet: both must see the same columns, types, nullability and
// values, and those values must be the ones the sample cache holds. Then
// DuckDB writes the files again (its own encodings, every column nullable,
// date-times as TIMESTAMP_MS) into PEER_DIR for our readers to read back.
//
//   node artifacts_peers.mjs ARTIFACT_DIR PEER_DIR
import { mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';

import { duckdbConnection, importPeer } from '../interop/peers.mjs';

const { parquetReadObjects, parquetMetadata, parquetSchema } = await importPeer('hyparquet');
const { compressors } = await importPeer('hyparquet-compressors');

const [dir, peerDir] = process.argv.slice(2);

// name, DuckDB type, REQUIRED in Parquet; then rows as canonical texts
// (null for a null cell; dates "YYYY-MM-DD"; date-times to the millisecond).
const T = (name, type, required = false) => ({ name, type, required });
const FILES = {
  'lpr_unified_contacts.parquet': {
    columns: [T('person_id', 'VARCHAR', true), T('contact_id', 'VARCHAR', true), T('episode_id', 'VARCHAR'),
      T('source', 'VARCHAR', true), T('start_timestamp', 'TIMESTAMP'), T('end_timestamp', 'TIMESTAMP'),
      T('patient_type', 'VARCHAR', true)],
    rows: [
      ['P1', 'R1', null, 'LPR_ADM', '2010-05-03T00:00:00.000', '2010-05-07T00:00:00.000', 'inpatient'],
      ['P1', 'V1', '', 'LPR_BES', '2010-06-01T00:00:00.000', '2010-06-01T00:00:00.000', 'outpatient'],
      ['P2', 'K1', 'F1', 'LPR3_CONTACTS', '2019-03-04T10:11:12.000', null, 'acute_outpatient'],
    ],
  },
  'lpr_unified_episodes.parquet': {
    columns: [T('person_id', 'VARCHAR', true), T('episode_id', 'VARCHAR', true), T('start_timestamp', 'TIMESTAMP'),
      T('end_timestamp', 'TIMESTAMP'), T('patient_type', 'VARCHAR', true), T('contact_count', 'BIGINT', true),
      T('sources_json', 'VARCHAR'), T('source_episode_ids_json', 'VARCHAR')],
    rows: [
      ['P1', 'P1-1', '2010-05-03T00:00:00.000', '2010-05-07T00:00:00.000', 'inpatient', '2',
        '["Admissions","Visits"]', '[]'],
      ['P2', 'P2-1', '1969-12-31T23:59:59.000', null, 'emergency', '1', '["Contacts"]',
        '["F\\"1\\\\x","/\u00e6\\t"]'],
    ],
  },
  'lpr_cost_placeholder.parquet': {
    columns: [T('person_id', 'VARCHAR', true), T('year', 'INTEGER', true), T('episode_id', 'VARCHAR', true),
      T('patient_type', 'VARCHAR', true), T('contact_count', 'BIGINT', true), T('tariff_group', 'VARCHAR'),
      T('cost', 'DOUBLE'), T('price_source', 'VARCHAR')],
    rows: [
      ['P1', '2010', 'P1-1', 'inpatient', '2', null, null, null],
      ['P2', '1969', 'P2-1', 'emergency', '1', null, null, null],
    ],
  },
  'lpr2_admission_index.parquet': {
    columns: [T('person_id', 'VARCHAR', true), T('recnum', 'VARCHAR', true), T('admission_date', 'DATE'),
      T('discharge_date', 'DATE')],
    rows: [['P2', '10', null, null], ['P1', '9', '2010-05-03', null]],
  },
  'lpr2_diagnoses.parquet': {
    columns: [T('recnum', 'VARCHAR', true), T('diagnosis_code', 'VARCHAR', true), T('diagnosis_type', 'VARCHAR'),
      T('diagnosis_subtype', 'VARCHAR'), T('diagnosis_date', 'DATE')],
    rows: [['9', 'DK50', 'A', null, '2010-05-07'], ['10', '', null, 'x', null]],
  },
  'lpr3_diagnoses.parquet': {
    columns: [T('contact_id', 'VARCHAR', true), T('diagnosis_code', 'VARCHAR', true), T('diagnosis_type', 'VARCHAR'),
      T('diagnosis_type_text', 'VARCHAR'), T('diagnosis_code_type', 'VARCHAR'), T('source_table', 'VARCHAR', true),
      T('later_invalidated', 'VARCHAR')],
    rows: [['K1', 'DJ45', 'A', 'Aktionsdiagnose', null, 'DIAGNOSER', '0']],
  },
  'lpr3_raw_contacts.parquet': {
    columns: [T('contact_id', 'VARCHAR', true), T('person_id', 'VARCHAR', true), T('episode_id', 'VARCHAR'),
      T('contact_type', 'VARCHAR'), T('start_date', 'DATE'), T('end_date', 'DATE'),
      T('start_timestamp', 'TIMESTAMP'), T('end_timestamp', 'TIMESTAMP'), T('source_system', 'VARCHAR'),
      T('reporting_system', 'VARCHAR'), T('referral_reason', 'VARCHAR'), T('referral_method', 'VARCHAR'),
      T('contact_reason', 'VARCHAR'), T('priority', 'VARCHAR'), T('unit_answering', 'VARCHAR'),
      T('unit_referring', 'VARCHAR'), T('unit_admitting', 'VARCHAR')],
    rows: [['K1', 'P2', 'F1', 'ALCA00', '2019-03-04', null, '2019-03-04T10:11:12.000', null, null, null, null, null,
      null, 'ATA1', '1301011', null, null]],
  },
};

const pad = (n, w) => String(n).padStart(w, '0');
function isoFromMillis(ms, withTime) {
  const d = new Date(ms);
  const date = `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1, 2)}-${pad(d.getUTCDate(), 2)}`;
  if (!withTime) return date;
  return `${date}T${pad(d.getUTCHours(), 2)}:${pad(d.getUTCMinutes(), 2)}:${pad(d.getUTCSeconds(), 2)}.` +
    pad(d.getUTCMilliseconds(), 3);
}

let failures = 0;
let checks = 0;
function compare(peer, file, got, want) {
  const g = JSON.stringify(got);
  const w = JSON.stringify(want);
  if (g !== w) {
    console.log(`FAIL ${peer} ${file}\n  got:  ${g}\n  want: ${w}`);
    failures++;
  }
}

const con = await duckdbConnection();

for (const [file, spec] of Object.entries(FILES)) {
  const full = path.join(dir, 'lpr', file);
  // DuckDB: column names and types, then the values as text.
  checks++;
  const desc = (await con.runAndReadAll(`DESCRIBE SELECT * FROM read_parquet('${full}')`)).getRowObjectsJson();
  compare('duckdb', `${file} columns`, desc.map((d) => `${d.column_name}:${d.column_type}`),
    spec.columns.map((c) => `${c.name}:${c.type}`));
  const exprs = spec.columns.map((c) => {
    if (c.type === 'DATE') return `strftime(${c.name}, '%Y-%m-%d')`;
    if (c.type === 'TIMESTAMP') return `strftime(${c.name}, '%Y-%m-%dT%H:%M:%S.%g')`;
    return `${c.name}::VARCHAR`;
  });
  const res = await con.runAndReadAll(`SELECT ${exprs.map((e, i) => `${e} AS c${i}`).join(', ')} FROM read_parquet('${full}')`);
  compare('duckdb', file, res.getRows().map((r) => r.map((v) => (v === null ? null : String(v)))), spec.rows);

  // hyparquet: repetition (REQUIRED / OPTIONAL), then the values.
  checks++;
  const buf = readFileSync(full);
  const ab = buf.buffer.slice(buf.byteOffset, buf.byteOffset + buf.byteLength);
  const schema = parquetSchema(parquetMetadata(ab));
  compare('hyparquet', `${file} repetition`,
    schema.children.map((c) => `${c.element.name}:${c.element.repetition_type}`),
    spec.columns.map((c) => `${c.name}:${c.required ? 'REQUIRED' : 'OPTIONAL'}`));
  const objects = await parquetReadObjects({ file: ab, compressors });
  const rows = objects.map((o) => spec.columns.map((c) => {
    const v = o[c.name];
    if (v === null || v === undefined) return null;
    if (v instanceof Date) return isoFromMillis(v.getTime(), c.type === 'TIMESTAMP');
    return String(v);
  }));
  compare('hyparquet', file, rows, spec.rows);
}

if (peerDir) {
  mkdirSync(path.join(peerDir, 'lpr'), { recursive: true });
  for (const [file, spec] of Object.entries(FILES)) {
    const cols = spec.columns.map((c) => (c.type === 'TIMESTAMP' ? `CAST(${c.name} AS TIMESTAMP_MS) AS ${c.name}` : c.name));
    await con.run(`COPY (SELECT ${cols.join(', ')} FROM read_parquet('${path.join(dir, 'lpr', file)}')) ` +
      `TO '${path.join(peerDir, 'lpr', file)}' (FORMAT PARQUET, COMPRESSION ZSTD)`);
  }
}

console.log(`${checks - failures} passed, ${failures} failed`);
process.exit(failures ? 1 : 0);
