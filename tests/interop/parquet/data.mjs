// The test table shared by the Parquet peer checks: deterministic rows with
// nulls in every nullable column, their canonical text (as table-dump prints
// it) and builders for each peer.

export const ROWS = 3000;

// Columns: name, our schema type, DuckDB type, canonical form of a value.
// `writable`: our writer writes it; `duckdb`: DuckDB can produce it.
export const COLUMNS = [
  { name: 'id', ours: 'utf8!', duck: 'VARCHAR', dump: 'string', writable: true, duckdb: true },
  { name: 'flag', ours: 'bool', duck: 'BOOLEAN', dump: 'bool', writable: true, duckdb: true },
  { name: 'i32', ours: 'int32', duck: 'INTEGER', dump: 'int32', writable: true, duckdb: true },
  { name: 'i64', ours: 'int64', duck: 'BIGINT', dump: 'int64', writable: true, duckdb: true },
  { name: 'u32', ours: 'uint32', duck: 'UINTEGER', dump: 'uint32', writable: true, duckdb: true },
  { name: 'u64', ours: 'uint64', duck: 'UBIGINT', dump: 'uint64', writable: true, duckdb: true },
  { name: 'f32', ours: 'float32', duck: 'FLOAT', dump: 'float', writable: true, duckdb: true },
  { name: 'f64', ours: 'float64', duck: 'DOUBLE', dump: 'double', writable: true, duckdb: true },
  { name: 'text', ours: 'utf8', duck: 'VARCHAR', dump: 'string', writable: true, duckdb: true },
  { name: 'd32', ours: 'date32', duck: 'DATE', dump: 'date32[day]', writable: true, duckdb: true },
  { name: 'ts_ms', ours: 'timestamp[ms]', duck: 'TIMESTAMP_MS', dump: 'timestamp[ms]', writable: true, duckdb: true },
  { name: 'ts_us', ours: 'timestamp[us]', duck: 'TIMESTAMP', dump: 'timestamp[us]', writable: true, duckdb: true },
  { name: 'ts_ns', ours: 'timestamp[ns]', duck: 'TIMESTAMP_NS', dump: 'timestamp[ns]', writable: true, duckdb: true },
  { name: 'tags', ours: 'list<utf8>', duck: 'VARCHAR[]', dump: 'list<item: string>', writable: false, duckdb: true },
  { name: 'large', ours: 'large_utf8', duck: null, dump: 'large_string', writable: true, duckdb: false },
  { name: 'd64', ours: 'date64', duck: null, dump: 'date64[ms]', writable: true, duckdb: false },
  { name: 'ts_s', ours: 'timestamp[s]', duck: null, dump: 'timestamp[s]', writable: true, duckdb: false },
];

function rng(seed) {
  let s = seed >>> 0;
  return () => {
    s = (Math.imul(s, 1664525) + 1013904223) >>> 0;
    return s;
  };
}

const pad = (n, w) => String(n).padStart(w, '0');

export function dateText(days) {
  const d = new Date(days * 86400000);
  return `${pad(d.getUTCFullYear(), 4)}-${pad(d.getUTCMonth() + 1, 2)}-${pad(d.getUTCDate(), 2)}`;
}

// A count of `unit` units per second (1, 1e3, 1e6, 1e9) as canonical text.
export function timestampText(value, perSecond, digits) {
  const v = BigInt(value);
  const p = BigInt(perSecond);
  let secs = v / p;
  let frac = v % p;
  if (frac < 0n) { frac += p; secs -= 1n; }
  const days = Number(secs >= 0n ? secs / 86400n : -((-secs + 86399n) / 86400n));
  const sod = Number(secs - BigInt(days) * 86400n);
  let out = `${dateText(days)}T${pad(Math.floor(sod / 3600), 2)}:${pad(Math.floor(sod / 60) % 60, 2)}:${pad(sod % 60, 2)}`;
  if (digits > 0) out += '.' + frac.toString().padStart(digits, '0');
  return out;
}

const WORDS = ['alfa', 'bravo', 'charlie, delta', 'say "hi"', 'æøå', 'x'.repeat(40), 'line\nbreak', 'z'];

// Rows as objects of JS values (null for nulls): numbers, bigints, strings,
// arrays; dates as day counts; timestamps as bigint counts of their unit.
export function makeRows(n = ROWS, seed = 42) {
  const r = rng(seed);
  const rows = [];
  const maybe = (v) => (r() % 7 === 0 ? null : v);
  for (let i = 0; i < n; i++) {
    const day = (r() % 60000) - 20000;
    rows.push({
      id: String(1000000000 + i * 7),
      flag: maybe(r() % 2 === 0),
      i32: maybe((r() % 200000) - 100000),
      i64: maybe(BigInt(r()) * 1000003n - (1n << 40n)),
      u32: maybe(4294967295 - (r() % 1000)),
      u64: maybe(18446744073709551615n - BigInt(r() % 100000)),
      f32: maybe((r() % 4000) * 0.5 - 1000.25),
      f64: maybe((r() % 100000) * 0.125 - 5000.0625),
      text: maybe(WORDS[r() % WORDS.length] + (r() % 3 === 0 ? String(r() % 50) : '')),
      d32: maybe(day),
      ts_ms: maybe(BigInt(day) * 86400000n + BigInt(r() % 86400000)),
      ts_us: maybe(BigInt(day) * 86400000000n + BigInt(r() % 86400000) * 1000n + BigInt(r() % 1000)),
      ts_ns: maybe(BigInt(r() % 20000) * 86400000000000n + BigInt(r()) * 13n),
      tags: maybe(Array.from({ length: r() % 4 }, () => (r() % 5 === 0 ? null : WORDS[r() % 4]))),
      large: maybe('L' + String(r() % 1000)),
      d64: maybe(day),
      ts_s: maybe(BigInt(day) * 86400n + BigInt(r() % 86400)),
    });
  }
  return rows;
}

function fmtFloat(v) {
  return String(v);  // chosen values print the same in every shortest form
}

// Canonical text of one cell.
export function cellText(col, v) {
  if (v === null || v === undefined) return '';
  switch (col) {
    case 'flag': return v ? 'true' : 'false';
    case 'f32': case 'f64': return fmtFloat(v);
    case 'd32': case 'd64': return dateText(v);
    case 'ts_ms': return timestampText(v, 1000, 3);
    case 'ts_us': return timestampText(v, 1000000, 6);
    case 'ts_ns': return timestampText(v, 1000000000, 9);
    case 'ts_s': return timestampText(v, 1, 0);
    case 'tags': return JSON.stringify(v);
    default: return String(v);
  }
}

export function csvField(s) {
  return /[",\r\n]/.test(s) ? '"' + s.replaceAll('"', '""') + '"' : s;
}

// Canonical CSV of `rows` for the named columns.
export function canonicalCsv(rows, names) {
  const lines = [names.map(csvField).join(',')];
  for (const row of rows) lines.push(names.map((c) => csvField(cellText(c, row[c]))).join(','));
  return lines.join('\n') + '\n';
}

// Input CSV for DuckDB and csv-to-parquet: canonical, but timestamps in the
// space-separated form DuckDB's CSV reader takes and lists as DuckDB lists.
export function inputCsv(rows, names, forDuck) {
  const lines = [names.map(csvField).join(',')];
  for (const row of rows) {
    lines.push(names.map((c) => {
      let t = cellText(c, row[c]);
      if (forDuck && c.startsWith('ts_')) t = t.replace('T', ' ');
      return csvField(t);
    }).join(','));
  }
  return lines.join('\n') + '\n';
}

// Compares two texts line by line; returns a message for the first difference.
export function firstDifference(got, want) {
  const g = got.split('\n');
  const w = want.split('\n');
  for (let i = 0; i < Math.max(g.length, w.length); i++) {
    if (g[i] !== w[i]) return `line ${i + 1}:\n  got:  ${JSON.stringify(g[i])}\n  want: ${JSON.stringify(w[i])}`;
  }
  return null;
}
