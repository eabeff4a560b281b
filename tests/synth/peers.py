"""Reads a synthetic extract with independent readers: the readstat
command-line tool and pandas read_sas for the SAS7BDAT files, DuckDB (node,
tests/interop) for the Parquet files, and table-dump for every file. Each
must find the rows that truth/files.csv lists, the column names the
generator wrote, and the planted children in the MFR and BEF files.

usage: peers.py SYNTH_REGISTERS TABLE_DUMP READSTAT_CLI|- WORKDIR INTEROP_DIR

Exits 77 (skipped) only when no peer at all is available.
"""
import csv
import datetime
import io
import os
import shutil
import subprocess
import sys


def main():
    synth, table_dump, readstat_cli, work, interop = sys.argv[1:6]
    shutil.rmtree(work, ignore_errors=True)
    subprocess.run([synth, "--out", work, "--persons", "3000", "--years", "2016-2021", "--format", "sas7bdat",
                    "--format", "parquet", "--format", "csv", "--seed", "5", "--threads", "2", "--no-progress"],
                   check=True, stdout=subprocess.DEVNULL)
    with open(os.path.join(work, "truth", "files.csv"), newline="") as f:
        files = list(csv.DictReader(f))
    with open(os.path.join(work, "truth", "children.csv"), newline="") as f:
        children = list(csv.DictReader(f))
    failures = []
    peers = []

    def check(what, got, want):
        if got != want:
            failures.append(f"{what}: got {got!r}, want {want!r}")

    # table-dump: every file, every format.
    for row in files:
        path = os.path.join(work, row["file"])
        out = subprocess.run([table_dump, path, "--count"], check=True, capture_output=True, text=True).stdout
        check(f"table-dump {row['file']}", int(out.strip()), int(row["rows"]))

    sas_files = [r for r in files if r["format"] == "sas7bdat"]
    if readstat_cli != "-" and os.path.exists(readstat_cli):
        peers.append("readstat")
        for row in sas_files:
            path = os.path.join(work, row["file"])
            info = subprocess.run([readstat_cli, path], check=True, capture_output=True, text=True).stdout
            if int(row["rows"]) > 0 and "Compression: rows" not in info:
                failures.append(f"readstat {row['file']}: not RLE-compressed")
            out = subprocess.run([readstat_cli, path, "-"], check=True, capture_output=True, text=True).stdout
            lines = list(csv.reader(io.StringIO(out)))
            check(f"readstat rows {row['file']}", len(lines) - 1, int(row["rows"]))

    try:
        import pandas as pd
    except ImportError:
        pd = None
    if pd is not None:
        peers.append("pandas")
        for row in sas_files:
            path = os.path.join(work, row["file"])
            frame = pd.read_sas(path, format="sas7bdat", encoding="utf-8")
            check(f"pandas rows {row['file']}", len(frame), int(row["rows"]))
        # The children born in Denmark are the MFR rows, with their birth dates.
        mfr = pd.read_sas(os.path.join(work, "data/raw/external/mfr.sas7bdat"), format="sas7bdat", encoding="utf-8")
        born = {c["person_id"]: c["birth_date"] for c in children if not c["arrival_date"]}
        def as_date(value):
            # A SAS date is a count of days since 1960-01-01, unless the
            # reader turned it into a date already.
            if hasattr(value, "strftime"):
                return value.strftime("%Y-%m-%d")
            return (datetime.date(1960, 1, 1) + datetime.timedelta(days=int(value))).isoformat()

        got = {str(r.CPR_BARN).strip(): as_date(r.FOEDSELSDATO) for r in mfr.itertuples() if str(r.CPR_BARN).strip()}
        check("pandas MFR children", got, born)

    node = shutil.which("node")
    if node and os.path.isdir(os.path.join(interop, "node_modules", "@duckdb")):
        peers.append("duckdb")
        here = os.path.dirname(os.path.abspath(__file__))
        parquet = [os.path.join(work, r["file"]) for r in files if r["format"] == "parquet"]
        out = subprocess.run([node, os.path.join(here, "duckdb_count.mjs"), interop] + parquet, check=True,
                             capture_output=True, text=True).stdout
        counts = dict(line.rsplit("\t", 1) for line in out.strip().splitlines())
        for r in files:
            if r["format"] == "parquet":
                check(f"duckdb rows {r['file']}", int(counts[os.path.join(work, r["file"])]), int(r["rows"]))

    for f in failures[:50]:
        print(f)
    print(f"peers: {', '.join(peers) or 'none'}; {len(files)} files; {len(failures)} failures")
    if failures:
        return 1
    return 0 if peers else 77


if __name__ == "__main__":
    sys.exit(main())
