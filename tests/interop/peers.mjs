// What the fixture and peer scripts of the test folders share: the pinned
// packages of this folder (a script exits 77, "skipped", when they are not
// installed), an in-memory DuckDB connection and a fresh work folder.
import { existsSync, mkdirSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

const interop = path.dirname(new URL(import.meta.url).pathname);
let duckdb;  // kept for the life of the script: its connections need it

// Imports a package installed here, by name.
export async function importPeer(name) {
  if (!existsSync(path.join(interop, 'node_modules'))) {
    console.log('node_modules missing: run npm ci in tests/interop');
    process.exit(77);
  }
  const require = createRequire(path.join(interop, 'package.json'));
  return import(require.resolve(name));
}

// A connection to a new in-memory DuckDB database.
export async function duckdbConnection() {
  const { DuckDBInstance } = await importPeer('@duckdb/node-api');
  duckdb = await DuckDBInstance.create(':memory:');
  return duckdb.connect();
}

// Empties `dir` and creates it again, with the given sub-folders.
export function freshDir(dir, subfolders = []) {
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir, { recursive: true });
  for (const sub of subfolders) mkdirSync(path.join(dir, sub), { recursive: true });
}

// The path of `name` inside `dir`, quoted for a DuckDB string literal.
export const sqlPath = (dir, name) => path.join(dir, name).replaceAll("'", "''");
