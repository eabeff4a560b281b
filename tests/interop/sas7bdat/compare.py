"""Compares our reading of ReadStat-written SAS7BDAT files with the readstat
command-line tool and with pandas read_sas reading the same files.

usage: compare.py DUMP_PROGRAM READSTAT_CLI WORKDIR [TABLE_DUMP]

With TABLE_DUMP, also checks that its ordered and parallel readings, sorted,
are the same rows.
"""
import csv
import math
import os
import subprocess
import sys

import pandas as pd


def as_number(text):
    if text is None or text == "":
        return None
    return float(text)


def same_number(a, b):
    if a is None or b is None:
        return a is None and b is None
    return a == b or abs(a - b) <= 1e-9 * max(1.0, abs(a), abs(b))


def read_csv(path):
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


def main():
    dump, readstat_cli, work = sys.argv[1:4]
    os.makedirs(work, exist_ok=True)
    subprocess.run([dump, work], check=True)
    failures = []
    for name in ("plain64", "rle64", "plain32", "rle32"):
        sas = os.path.join(work, name + ".sas7bdat")
        header, ours = read_csv(os.path.join(work, name + ".korvane.csv"))

        # readstat prints text columns quoted and numbers unquoted.
        rs_csv = os.path.join(work, name + ".readstat.csv")
        if os.path.exists(rs_csv):
            os.remove(rs_csv)
        subprocess.run([readstat_cli, sas, rs_csv], check=True, stdout=subprocess.DEVNULL)
        rs_header, theirs = read_csv(rs_csv)
        if rs_header != header:
            failures.append(f"{name}: readstat header {rs_header} != ours {header}")
        if len(theirs) != len(ours):
            failures.append(f"{name}: readstat has {len(theirs)} rows, ours {len(ours)}")

        df = pd.read_sas(sas, format="sas7bdat", encoding="utf-8")
        if list(df.columns) != header:
            failures.append(f"{name}: pandas header {list(df.columns)} != ours {header}")
        if len(df) != len(ours):
            failures.append(f"{name}: pandas has {len(df)} rows, ours {len(ours)}")
        text_columns = {c for c in df.columns if df[c].dtype == object}

        for r, row in enumerate(ours):
            for c, value in enumerate(row):
                column = header[c]
                peer_rs = theirs[r][c] if r < len(theirs) else None
                peer_pd = df.iat[r, c] if r < len(df) else None
                if column in text_columns:
                    pd_text = "" if peer_pd is None or (isinstance(peer_pd, float) and math.isnan(peer_pd)) else peer_pd
                    if peer_rs != value:
                        failures.append(f"{name} row {r} {column}: readstat {peer_rs!r} ours {value!r}")
                    if pd_text != value:
                        failures.append(f"{name} row {r} {column}: pandas {pd_text!r} ours {value!r}")
                else:
                    mine = as_number(value)
                    pd_num = None if peer_pd is None or math.isnan(peer_pd) else float(peer_pd)
                    if not same_number(as_number(peer_rs), mine):
                        failures.append(f"{name} row {r} {column}: readstat {peer_rs!r} ours {value!r}")
                    if not same_number(pd_num, mine):
                        failures.append(f"{name} row {r} {column}: pandas {peer_pd!r} ours {value!r}")
                if len(failures) > 20:
                    break
    if len(sys.argv) > 4:
        table_dump = sys.argv[4]
        sas = os.path.join(work, "rle64.sas7bdat")
        outputs = []
        for threads in ("1", "8"):
            run = subprocess.run([table_dump, sas, "--threads", threads, "--sort"], check=True, capture_output=True)
            outputs.append(run.stdout)
        if outputs[0] != outputs[1]:
            failures.append("table-dump: --threads 1 and --threads 8 give different rows")
        lines = outputs[0].decode("utf-8").splitlines()
        if len(lines) != 1501 or not lines[0].startswith("ROWID,PNR,FOED_DAG,"):
            failures.append(f"table-dump: {len(lines)} lines, header {lines[0] if lines else None!r}")
    if failures:
        print("\n".join(failures[:20]))
        sys.exit(1)
    print("our reading agrees with readstat and pandas on every cell")


if __name__ == "__main__":
    main()
