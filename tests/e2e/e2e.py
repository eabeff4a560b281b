"""End-to-end checks of `korvane study` on small synthetic extracts.

usage: e2e.py CHECK KORVANE SYNTH_REGISTERS TABLE_DUMP WORKDIR
       e2e.py compare-truth TABLE_DUMP EXTRACT

CHECK is one of: formats, preset, threads, resume, kill, truth, eras, peers. Each check generates
its own extract of a few thousand persons under WORKDIR and runs korvane from
there, as a researcher would. Exit status 0 passes, 1 fails, 77 skips (with the
reason on standard output). compare-truth checks the prepared tables of an
extract prepared before (EXTRACT/outputs/prepare, and EXTRACT/outputs/results
when present) against its truth files.
"""
import csv
import filecmp
import io
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

PERSONS = "3000"
YEARS = "2008-2024"
FAMILIES = ["cohort", "core", "diagnostics", "kvr", "lpr"]


class Failure(Exception):
    pass


class Skip(Exception):
    pass


def run(cmd, cwd=None, env=None, check=True):
    r = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise Failure(f"{' '.join(map(str, cmd))} exited {r.returncode}\n{r.stdout}\n{r.stderr}")
    return r


def generate(tools, out, formats, seed=3, persons=PERSONS, years=YEARS):
    shutil.rmtree(out, ignore_errors=True)
    cmd = [tools["synth"], "--out", out, "--persons", persons, "--years", years, "--seed", str(seed),
           "--threads", "2", "--no-progress"]
    for f in formats:
        cmd += ["--format", f]
    run(cmd)


def korvane(tools, extract, *args, env_extra=None, env_drop=(), check=True):
    env = {k: v for k, v in os.environ.items() if k not in env_drop}
    env.setdefault("KORVANE_WORKER_THREADS", "2")
    env.update(env_extra or {})
    return run([tools["korvane"], *args], cwd=extract, env=env, check=check)


def prepared_files(out_dir):
    """Every prepared table of a prepare output folder, relative, sorted."""
    files = []
    for family in FAMILIES:
        d = os.path.join(out_dir, family)
        for name in sorted(os.listdir(d)):
            if name.endswith((".parquet", ".csv")):
                files.append(os.path.join(family, name))
    return files


def dump(tools, path):
    return run([tools["table_dump"], path]).stdout


def switched_config(extract, config, sections, name):
    """`config` of the extract with the registers of `sections` switched from
    its format to their CSV files, written as `name`."""
    fmt = config.split(".")[1]
    text = open(os.path.join(extract, config)).read()
    out, section = [], ""
    for line in text.splitlines():
        if line.startswith("["):
            section = line.strip("[]")
        if section in sections:
            line = line.replace(f".{fmt}", ".csv").replace(f'"{fmt}"', '"csv"')
        out.append(line)
    open(os.path.join(extract, name), "w").write("\n".join(out) + "\n")
    return name


def csv_config(extract):
    """The SAS7BDAT configuration with every register read from CSV switched to
    its CSV files (the generator writes no configuration for CSV)."""
    # The cause-of-death registers are read from CSV only in the layout
    # korvane itself exports (record field names), not the register's.
    return switched_config(extract, "korvane.sas7bdat.toml",
                           ("cohort.bef", "cohort.mfr", "cohort.vnds", "cohort.dod"), "korvane.csv.toml")


# Diagnostics that describe the source files themselves (name, size), which
# differ between formats by nature.
SOURCE_DESCRIBING = {
    "diagnostics/bef_snapshots.csv": {"filename", "bytes", "bytes_human"},
    "diagnostics/bef_snapshot_qc.csv": {"filename"},
}



def without_columns(text, drop):
    rows = list(csv.reader(io.StringIO(text)))
    keep = [i for i, name in enumerate(rows[0]) if name not in drop]
    if len(keep) == len(rows[0]):
        raise Failure(f"none of {drop} in {rows[0]}")
    return [[r[i] for i in keep] for r in rows]


# The LPR2 diagnosis rows of a blank code: the SAS7BDAT reader hands them on
# with their empty code, the Parquet reader leaves them out.
BLANK_CODE_ROWS = {"lpr/lpr2_diagnoses.parquet": "diagnosis_code"}


def without_blank(rows, column):
    i = rows[0].index(column)
    return [rows[0]] + [r for r in rows[1:] if r[i].strip()]


def compare_prepared(tools, base, other, label, blank_codes_dropped=False):
    """Problems found comparing every prepared table of `other` with `base`.
    blank_codes_dropped: `other` was read from Parquet LPR2 diagnoses and
    `base` from SAS7BDAT ones, so base's rows of a blank code are not in it."""
    files = prepared_files(base)
    if len(files) < 20:
        raise Failure(f"only {len(files)} prepared tables: {files}")
    if prepared_files(other) != files:
        return [f"{label}: other tables {prepared_files(other)}"]
    problems = []
    for f in files:
        a, b = dump(tools, os.path.join(base, f)), dump(tools, os.path.join(other, f))
        if f in SOURCE_DESCRIBING:
            a, b = without_columns(a, SOURCE_DESCRIBING[f]), without_columns(b, SOURCE_DESCRIBING[f])
        if blank_codes_dropped and f in BLANK_CODE_ROWS:
            a = without_blank(list(csv.reader(io.StringIO(a))), BLANK_CODE_ROWS[f])
            b = list(csv.reader(io.StringIO(b)))
        if a != b:
            problems.append(f"{label}: {f} differs")
    return problems


# Same extract as SAS7BDAT, Parquet and CSV: the same prepared tables.
def check_formats(tools, work):
    extract = os.path.join(work, "extract")
    generate(tools, extract, ["sas7bdat", "parquet", "csv"])
    configs = {"sas7bdat": "korvane.sas7bdat.toml", "parquet": "korvane.parquet.toml", "csv": csv_config(extract)}
    for name, config in configs.items():
        r = korvane(tools, extract, "prepare", config, "--output-dir", f"out-{name}", check=False)
        if r.returncode != 0:
            raise Failure(f"prepare {config} exited {r.returncode}\n{r.stderr}")
    base = os.path.join(extract, "out-sas7bdat")
    problems = []
    for name in [n for n in configs if n != "sas7bdat"]:
        problems += compare_prepared(tools, base, os.path.join(extract, f"out-{name}"),
                                     f"{name} against the SAS7BDAT run", blank_codes_dropped=name == "parquet")
    if problems:
        raise Failure("\n".join(problems))


def peer_csv_config(extract):
    """The Parquet configuration with every register that may come as CSV
    switched to the CSV copies of its Parquet files."""
    return switched_config(extract, "korvane.parquet.toml",
                           ("cohort.bef", "cohort.mfr", "cohort.vnds", "cohort.dod", "cohort.dodsaars",
                            "cohort.dodsaasg"), "korvane.peer-csv.toml")


# The same extract written again by other programs: its Parquet files by
# DuckDB (small row groups, four codecs), its SAS7BDAT files by ReadStat, its
# Parquet files once more with 64-bit integers for 32-bit ones and timestamps
# for dates (converted back without loss), as pandas writes them (doubles for
# integers, nanosecond timestamps for dates), with the narrowest integer
# types that hold the values (8- and 16-bit), and by arrow-rs with large
# strings, and the registers that may come as CSV by DuckDB's CSV writer
# (lists bracketed), from the generator's files and from the pandas-like ones
# (whole numbers as "3.0", dates as midnight timestamps), and every SAS7BDAT
# file converted to Parquet as pandas and as R convert a SAS data set (the
# registers' own names and SAS types). korvane reads them all to the same
# prepared tables as the generator's files.
def check_peers(tools, work):
    node, readstat = shutil.which("node"), shutil.which("readstat")
    here = os.path.dirname(os.path.abspath(__file__))
    if not node or not os.path.isdir(os.path.join(here, "..", "interop", "node_modules", "@duckdb")):
        raise Skip("node or the DuckDB package (tests/interop) is missing")
    if not readstat:
        raise Skip("readstat is missing")
    try:
        import pandas  # noqa: F401
        have_pandas = True
    except ImportError:
        have_pandas = False
    extract = os.path.join(work, "extract")
    generate(tools, extract, ["sas7bdat", "parquet"])
    peer = os.path.join(work, "peer")
    shutil.copytree(extract, peer)
    run([node, os.path.join(here, "peer_rewrite.mjs"), os.path.join(peer, "data")])
    rewritten = 0
    for root, _, names in os.walk(os.path.join(peer, "data")):
        for name in sorted(names):
            if name.endswith(".sas7bdat"):
                path = os.path.join(root, name)
                run([readstat, path, path + ".peer.sas7bdat"])
                if not os.path.exists(path + ".peer.sas7bdat"):
                    # ReadStat writes nothing for a table without rows.
                    if count_rows(tools, path) != 0:
                        raise Failure(f"readstat wrote no copy of {path}")
                    continue
                os.replace(path + ".peer.sas7bdat", path)
                rewritten += 1
    if rewritten < 10:
        raise Failure(f"only {rewritten} SAS7BDAT files rewritten")

    def rewritten_copy(name, *modes):
        """A copy of the extract with its files rewritten by peer_rewrite.mjs, mode after mode."""
        folder = os.path.join(work, name)
        shutil.copytree(extract, folder)
        for mode in modes:
            run([node, os.path.join(here, "peer_rewrite.mjs"), os.path.join(folder, "data"), mode])
        return folder

    wide = rewritten_copy("wide", "--widen")
    floats = rewritten_copy("floats", "--floats", "--csv")
    large = rewritten_copy("large", "--large")
    narrow = rewritten_copy("narrow", "--narrow")
    decimals = rewritten_copy("decimals", "--decimals")
    sas_types = rewritten_copy("sas-types", "--sas-types")
    tables = rewritten_copy("csv", "--csv")
    problems = []
    for config, folders in (("korvane.sas7bdat.toml", (peer,)),
                            ("korvane.parquet.toml", (peer, wide, floats, large, narrow, decimals, sas_types))):
        korvane(tools, extract, "prepare", config, "--output-dir", "out-" + config)
        for folder in folders:
            korvane(tools, folder, "prepare", config, "--output-dir", "out-" + config)
            problems += compare_prepared(tools, os.path.join(extract, "out-" + config),
                                         os.path.join(folder, "out-" + config),
                                         f"{os.path.basename(folder)} {config}")
    for folder in (tables, floats):
        config = peer_csv_config(folder)
        korvane(tools, folder, "prepare", config, "--output-dir", "out-" + config)
        problems += compare_prepared(tools, os.path.join(extract, "out-korvane.parquet.toml"),
                                     os.path.join(folder, "out-" + config), f"{os.path.basename(folder)} {config}")
    for name, r_types in (("pandas", False), ("haven", True)) if have_pandas else ():
        converted = converted_parquet_copy(tools, extract, os.path.join(work, name), node, here, r_types)
        config = converted_config(converted)
        korvane(tools, converted, "prepare", config, "--output-dir", "out-" + config)
        problems += compare_prepared(tools, os.path.join(extract, "out-korvane.sas7bdat.toml"),
                                     os.path.join(converted, "out-" + config), f"{name} {config}",
                                     blank_codes_dropped=True)
    if problems:
        raise Failure("\n".join(problems))
    if not have_pandas:
        raise Skip("pandas is missing: the converted extracts were not checked")


def converted_parquet_copy(tools, extract, folder, node, here, r_types):
    """A copy of the extract whose SAS7BDAT files are converted to Parquet as
    pandas converts a SAS data set (`read_sas`, then a Parquet writer): the
    variables' own names, text variables as strings, numeric ones as doubles,
    date and date-time variables as nanosecond timestamps. With r_types, as
    R converts one (haven, then arrow): dates as dates and date-times as UTC
    time stamps in microseconds. The generator's own Parquet files are left
    out."""
    import pandas as pd
    shutil.copytree(extract, folder)
    converted = 0
    for root, _, names in os.walk(os.path.join(folder, "data")):
        for name in sorted(names):
            path = os.path.join(root, name)
            if name.endswith(".parquet"):
                os.remove(path)
                continue
            if not name.endswith(".sas7bdat"):
                continue
            schema = run([tools["table_dump"], path, "--schema"]).stdout.splitlines()
            kinds = dict(line.split(",")[:2] for line in schema)
            # The generator writes UTF-8 data sets (pandas 1.5 cannot infer it).
            frame = pd.read_sas(path, format="sas7bdat", encoding="utf-8")
            types = {}
            for column in frame.columns:
                # pandas takes a variable for a date by its format's name, which
                # it does not always find in ReadStat's files: convert those
                # from SAS days and seconds as it would.
                if frame[column].dtype.kind != "M" and kinds.get(column) in ("date", "datetime"):
                    unit = "D" if kinds[column] == "date" else "s"
                    frame[column] = pd.to_datetime(frame[column], unit=unit, origin="1960-01-01")
                kind = frame[column].dtype.kind
                if kind == "M" and r_types and kinds.get(column) == "date":
                    frame[column] = frame[column].dt.strftime("%Y-%m-%d")
                    types[column] = "DATE"
                elif kind == "M":
                    types[column] = "TIMESTAMPTZ" if r_types else "TIMESTAMP_NS"
                else:
                    types[column] = "DOUBLE" if kind in "fiu" else "VARCHAR"
            stem = path[: -len(".sas7bdat")]
            frame.to_csv(stem + ".csv", index=False, date_format="%Y-%m-%d %H:%M:%S.%f")
            with open(stem + ".types.json", "w") as f:
                json.dump(types, f)
            os.remove(path)
            converted += 1
    if converted < 10:
        raise Failure(f"only {converted} SAS7BDAT files converted")
    run([node, os.path.join(here, "peer_rewrite.mjs"), os.path.join(folder, "data"), "--typed-csv"])
    return folder


def converted_config(extract):
    """The SAS7BDAT configuration with every path switched to the converted
    Parquet files. The snapshots and the birth register are read as Parquet;
    the death and migration registers keep the register reader, which reads a
    Parquet file by its extension with the registers' own column names."""
    text = open(os.path.join(extract, "korvane.sas7bdat.toml")).read()
    out, section = [], ""
    for line in text.splitlines():
        if line.startswith("["):
            section = line.strip("[]")
        line = line.replace(".sas7bdat", ".parquet")
        if section in ("cohort.bef", "cohort.mfr"):
            line = line.replace('"sas7bdat"', '"parquet"')
        out.append(line)
    open(os.path.join(extract, "korvane.converted.toml"), "w").write("\n".join(out) + "\n")
    return "korvane.converted.toml"


# Variables that would make `korvane prepare` without a configuration file
# take something other than the built-in preset, or look elsewhere.
PRESET_VARIABLES = ("KORVANE_RUN_ALL_CONFIG", "KORVANE_PROJECT_DIR", "KORVANE_QUARN_ROOT", "KORVANE_EXTERNAL_ROOT",
                    "KORVANE_PREPARE_OUTPUT_DIR", "KORVANE_ANALYSIS_OUTPUT_DIR")

# Tables built from the population table, the BEF snapshots and the LPR2
# and LPR3 files: the registers the built-in preset names.
PRESET_TABLES = ["cohort/cohort_base.parquet", "lpr/lpr2_admission_index.parquet", "lpr/lpr2_diagnoses.parquet",
                 "lpr/lpr3_diagnoses.parquet", "lpr/lpr3_raw_contacts.parquet", "lpr/lpr_unified_contacts.parquet",
                 "lpr/lpr_unified_episodes.parquet"]


def count_rows(tools, path):
    return int(run([tools["table_dump"], path, "--count"]).stdout.strip())


# The built-in preset: `korvane prepare` without a configuration file, run in
# the extract's folder, finds the population table, the BEF snapshots and the
# LPR files, and builds from them what the generated configuration builds
# over the preset's study years.
def check_preset(tools, work):
    extract = os.path.join(work, "extract")
    generate(tools, extract, ["sas7bdat"])
    r = korvane(tools, extract, "prepare", env_drop=PRESET_VARIABLES, check=False)
    if r.returncode != 0:
        raise Failure(f"prepare with the built-in preset exited {r.returncode}\n{r.stderr}")
    text = open(os.path.join(extract, "korvane.sas7bdat.toml")).read()
    lines = [("data_start_year = 1994" if l.startswith("data_start_year") else
              "data_end_year = 2024" if l.startswith("data_end_year") else l) for l in text.splitlines()]
    open(os.path.join(extract, "korvane.preset-years.toml"), "w").write("\n".join(lines) + "\n")
    korvane(tools, extract, "prepare", "korvane.preset-years.toml", "--output-dir", "out-config")
    preset, config = os.path.join(extract, "outputs", "prepare"), os.path.join(extract, "out-config")
    problems = []
    population = read_csv(open(os.path.join(preset, "diagnostics", "population_qc.csv")).read())
    table = [row for row in population if row["source"] == "Population1"]
    if len(table) != 1 or table[0]["unique_persons"] != PERSONS:
        problems.append(f"population_qc.csv: want {PERSONS} persons from the population table, got {population}")
    for f in PRESET_TABLES:
        path = os.path.join(preset, f)
        if not os.path.exists(path):
            problems.append(f"{f} not written with the preset")
            continue
        if count_rows(tools, path) == 0:
            problems.append(f"{f} is empty with the preset")
        elif dump(tools, path) != dump(tools, os.path.join(config, f)):
            problems.append(f"{f} differs from the run with korvane.sas7bdat.toml")
    # The raw-data roots given on the command line: the registers are found
    # under them by their stems, in the generator's capitals (BEF19941231,
    # LPR_ADM_1994), and read as with the preset.
    r = korvane(tools, extract, "prepare", "--quarn-root", os.path.join("data", "raw", "quarn"),
                "--external-root", os.path.join("data", "raw", "external"), "--output-dir", "out-roots",
                env_drop=PRESET_VARIABLES, check=False)
    if r.returncode != 0:
        problems.append(f"prepare with --quarn-root and --external-root exited {r.returncode}\n{r.stderr}")
    else:
        for f in PRESET_TABLES:
            if dump(tools, os.path.join(extract, "out-roots", f)) != dump(tools, os.path.join(preset, f)):
                problems.append(f"{f} differs when the registers are found under --quarn-root and --external-root")
    # The register files as extracts often hold them: named in lower case,
    # the LPR files in folders of their own. The preset's population and LPR
    # patterns find them as their steps do, validation included; the
    # snapshots' pattern matches letter case as written, so the BEF files
    # keep their names.
    lower = os.path.join(work, "lower")
    shutil.rmtree(lower, ignore_errors=True)
    shutil.copytree(os.path.join(extract, "data"), os.path.join(lower, "data"))
    for d, _, names in os.walk(os.path.join(lower, "data", "raw")):
        for n in names:
            if n.upper().startswith("BEF"):
                continue
            lpr = n.upper().startswith(("LPR", "KONTAKT", "DIAGNOSE"))
            target = os.path.join(d, "lpr", n.lower()) if lpr else os.path.join(d, n.lower())
            os.makedirs(os.path.dirname(target), exist_ok=True)
            os.rename(os.path.join(d, n), target)
    r = korvane(tools, lower, "prepare", env_drop=PRESET_VARIABLES, check=False)
    if r.returncode != 0:
        problems.append(f"prepare with the built-in preset on lower-case names exited {r.returncode}\n{r.stderr}")
    else:
        for f in PRESET_TABLES:
            if dump(tools, os.path.join(lower, "outputs", "prepare", f)) != dump(tools, os.path.join(preset, f)):
                problems.append(f"{f} differs with the register files named in lower case")
    if problems:
        raise Failure("\n".join(problems))


def tree_files(root):
    out = []
    for d, _, names in os.walk(root):
        for n in names:
            out.append(os.path.relpath(os.path.join(d, n), root))
    return sorted(out)


# 1 and 8 worker threads (and SAS scan threads): byte-identical tables and charts.
def check_threads(tools, work):
    extract = os.path.join(work, "extract")
    generate(tools, extract, ["sas7bdat"])
    for n in ("1", "8"):
        korvane(tools, extract, "study", "korvane.sas7bdat.toml", "--output-dir", f"p{n}",
                "--analysis-output-dir", f"r{n}",
                env_extra={"KORVANE_WORKER_THREADS": n, "TAMSEL_SAS_PARALLEL_THREADS": n})
    problems = []
    pairs = [(os.path.join(extract, "p1"), os.path.join(extract, "p8"), prepared_files(os.path.join(extract, "p1"))),
             (os.path.join(extract, "r1", "models"), os.path.join(extract, "r8", "models"),
              tree_files(os.path.join(extract, "r1", "models")))]
    for a, b, files in pairs:
        if not files:
            problems.append(f"nothing written under {a}")
        for f in files:
            if not os.path.exists(os.path.join(b, f)):
                problems.append(f"{f} missing with 8 threads")
            elif not filecmp.cmp(os.path.join(a, f), os.path.join(b, f), shallow=False):
                problems.append(f"{f} differs between 1 and 8 threads")
    svgs = [f for f in pairs[1][2] if f.endswith(".svg")]
    if len(svgs) != 4:
        problems.append(f"expected four charts, found {svgs}")
    if problems:
        raise Failure("\n".join(problems))


def mtimes(root):
    return {f: os.stat(os.path.join(root, f)).st_mtime_ns for f in tree_files(root)}


# Resume: unchanged runs are skipped; a changed input reruns; strict fails on it.
def check_resume(tools, work):
    extract = os.path.join(work, "extract")
    generate(tools, extract, ["sas7bdat"])
    config = "korvane.sas7bdat.toml"
    korvane(tools, extract, "study", config)
    prepare, results = os.path.join(extract, "outputs", "prepare"), os.path.join(extract, "outputs", "results")
    tables = {f: m for f, m in mtimes(prepare).items() if f.split("/")[0] in FAMILIES}
    charts = {f: m for f, m in mtimes(results).items() if f.startswith("models")}
    time.sleep(1.1)

    # Unchanged: both stages resume, no table or chart is written again.
    korvane(tools, extract, "study", config)
    log = open(os.path.join(prepare, "orchestrator.log")).read().splitlines()
    if "prepare:resumed" not in log[-2] and "prepare:resumed" not in log[-1]:
        raise Failure("second prepare did not resume:\n" + "\n".join(log[-4:]))
    if "results:resumed" not in open(os.path.join(results, "orchestrator.log")).read().splitlines()[-2]:
        raise Failure("second results did not resume")
    now = mtimes(prepare)
    rewritten = [f for f, m in tables.items() if now.get(f) != m]
    now_r = mtimes(results)
    rewritten += [f for f, m in charts.items() if now_r.get(f) != m]
    if rewritten:
        raise Failure(f"resumed run rewrote {rewritten}")

    # A changed configuration (the stage's recorded input): strict fails and
    # leaves the outputs alone, auto reruns.
    with open(os.path.join(extract, config), "a") as f:
        f.write("\n# changed\n")
    r = korvane(tools, extract, "prepare", config, "--resume-policy", "strict", check=False)
    if r.returncode != 1 or "Strict resume policy requires an exact prepare manifest match" not in r.stderr:
        raise Failure(f"strict on a changed configuration: status {r.returncode}\n{r.stderr}")
    if mtimes(prepare).get("kvr/kvr_results.parquet") != tables["kvr/kvr_results.parquet"]:
        raise Failure("strict failure rewrote kvr_results.parquet")
    korvane(tools, extract, "study", config)
    if "prepare:completed" not in open(os.path.join(prepare, "orchestrator.log")).read().splitlines()[-2]:
        raise Failure("changed configuration did not rerun prepare")
    if mtimes(prepare).get("kvr/kvr_results.parquet") == tables["kvr/kvr_results.parquet"]:
        raise Failure("rerun did not write kvr_results.parquet again")

    # A changed register file: the run must not resume on stale tables.
    death = os.path.join(extract, "data", "raw", "external", "dod.sas7bdat")
    other = os.path.join(work, "other")
    generate(tools, other, ["sas7bdat"], seed=4)
    shutil.copyfile(os.path.join(other, "data", "raw", "external", "dod.sas7bdat"), death)
    before = mtimes(prepare).get("core/dod_deaths.parquet")
    time.sleep(1.1)
    r = korvane(tools, extract, "prepare", config, "--resume-policy", "strict", check=False)
    if r.returncode != 1 or "Strict resume policy requires an exact prepare manifest match" not in r.stderr:
        raise Failure(f"strict after dod.sas7bdat changed: status {r.returncode}\n{r.stderr}")
    if mtimes(prepare).get("core/dod_deaths.parquet") != before:
        raise Failure("strict failure rewrote dod_deaths.parquet")
    results_before = mtimes(results)
    korvane(tools, extract, "study", config)
    if mtimes(prepare).get("core/dod_deaths.parquet") == before:
        raise Failure("after dod.sas7bdat changed the prepare stage resumed on the stale tables")
    # The prepared tables changed, so the results are computed again too.
    if "results:resumed" in open(os.path.join(results, "orchestrator.log")).read().splitlines()[-2]:
        raise Failure("results resumed on prepared tables that changed")
    rewritten = [f for f, m in results_before.items() if f.startswith("models") and mtimes(results).get(f) != m]
    if not rewritten:
        raise Failure("no result table was written again after the prepared tables changed")

    # And once more unchanged: both resume again.
    korvane(tools, extract, "study", config)
    if "prepare:resumed" not in "\n".join(open(os.path.join(prepare, "orchestrator.log")).read().splitlines()[-2:]):
        raise Failure("an unchanged run after the rerun did not resume")

    # A prepared table deleted, or cut short, by hand: the next run makes it
    # again instead of resuming on what is left.
    for name, damage in (("kvr/kvr_results.parquet", "delete"), ("lpr/lpr_unified_contacts.parquet", "truncate")):
        path = os.path.join(prepare, name)
        whole = open(path, "rb").read()
        if damage == "delete":
            os.remove(path)
        else:
            with open(path, "r+b") as f:
                f.truncate(len(whole) // 2)
        r = korvane(tools, extract, "study", config, check=False)
        if r.returncode != 0:
            raise Failure(f"study after {name} was damaged ({damage}) exited {r.returncode}\n{r.stderr}")
        if "prepare:completed" not in "\n".join(open(os.path.join(prepare, "orchestrator.log")).read().splitlines()[-2:]):
            raise Failure(f"prepare resumed after {name} was damaged ({damage})")
        if not os.path.exists(path) or open(path, "rb").read() != whole:
            raise Failure(f"{name} was not made again as it was after it was damaged ({damage})")
    # A prepare run that fails before its end leaves tables of two runs: results
    # refuses them, and runs again once prepare has completed.
    adm = sorted(f for f in os.listdir(os.path.join(extract, "data", "raw", "quarn")) if f.startswith("LPR_ADM"))[0]
    adm = os.path.join(extract, "data", "raw", "quarn", adm)
    good = open(adm, "rb").read()
    with open(adm, "r+b") as f:
        f.truncate(len(good) // 2)
    r = korvane(tools, extract, "prepare", config, check=False)
    if r.returncode == 0:
        raise Failure("prepare on a truncated LPR_ADM file succeeded")
    r = korvane(tools, extract, "results", config, check=False)
    if r.returncode != 1 or "from a prepare run that did not complete" not in r.stderr:
        raise Failure(f"results after a failed prepare: status {r.returncode}\n{r.stderr}")
    with open(adm, "wb") as f:
        f.write(good)
    korvane(tools, extract, "study", config)
    # Both stages in one folder (`study --output-dir`): results still sees
    # the prepared tables change under it, and resumes when they have not.
    shared = os.path.join(extract, "shared")

    def last_results_line():
        lines = open(os.path.join(shared, "orchestrator.log")).read().splitlines()
        return [l for l in lines if "results:" in l][-1]

    korvane(tools, extract, "study", config, "--output-dir", "shared")
    korvane(tools, extract, "study", config, "--output-dir", "shared")
    if "results:resumed" not in last_results_line():
        raise Failure(f"results in a folder shared with prepare did not resume: {last_results_line()}")
    snapshot = sorted(f for f in os.listdir(os.path.join(extract, "data", "raw", "quarn")) if f.startswith("BEF"))[0]
    os.rename(os.path.join(extract, "data", "raw", "quarn", snapshot), os.path.join(work, snapshot))
    korvane(tools, extract, "study", config, "--output-dir", "shared")
    os.rename(os.path.join(work, snapshot), os.path.join(extract, "data", "raw", "quarn", snapshot))
    if "results:completed" not in last_results_line():
        raise Failure(f"results in a folder shared with prepare resumed on changed tables: {last_results_line()}")
    # The same for a result table.
    params = os.path.join(results, "models", "lca_params.csv")
    whole = open(params, "rb").read()
    os.remove(params)
    korvane(tools, extract, "study", config)
    if "results:completed" not in "\n".join(open(os.path.join(results, "orchestrator.log")).read().splitlines()[-2:]):
        raise Failure("results resumed after models/lca_params.csv was deleted")
    if not os.path.exists(params) or open(params, "rb").read() != whole:
        raise Failure("models/lca_params.csv was not made again as it was")


def check_outputs_whole(tools, out_dir):
    """No file under a final name is half-written: every table reads whole and
    every JSON manifest parses."""
    bad = []
    for f in tree_files(out_dir):
        path = os.path.join(out_dir, f)
        if f.endswith(".parquet") or (f.endswith(".csv") and "/" in f):
            r = run([tools["table_dump"], path, "--count"], check=False)
            if r.returncode != 0:
                bad.append(f"{f}: {r.stderr.strip()}")
        elif f.endswith(".json"):
            try:
                json.load(open(path))
            except ValueError as e:
                bad.append(f"{f}: {e}")
    return bad


# SIGKILL at random points, then a rerun: the same outputs as an uninterrupted run.
def check_kill(tools, work):
    extract = os.path.join(work, "extract")
    generate(tools, extract, ["sas7bdat"])
    config = "korvane.sas7bdat.toml"
    korvane(tools, extract, "prepare", config, "--output-dir", "reference")
    reference = os.path.join(extract, "reference")
    start = time.monotonic()
    korvane(tools, extract, "prepare", config, "--output-dir", "timing")
    full = time.monotonic() - start
    rng = random.Random(int(os.environ.get("KORVANE_E2E_SEED", "22")))
    env = dict(os.environ)
    env.setdefault("KORVANE_WORKER_THREADS", "2")
    problems, kills = [], 0
    target = os.path.join(extract, "killed")
    for _ in range(6):
        p = subprocess.Popen([tools["korvane"], "prepare", config, "--output-dir", "killed"], cwd=extract, env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(rng.uniform(0.05, max(0.1, full * 0.95)))
        if p.poll() is None:
            p.send_signal(signal.SIGKILL)
            kills += 1
        elif os.path.exists(os.path.join(target, "prepare_manifest.json")):
            # Finished before the kill: make the next run start over.
            os.remove(os.path.join(target, "prepare_manifest.json"))
        p.wait()
        if os.path.isdir(target):
            problems += [f"after a kill: {b}" for b in check_outputs_whole(tools, target)]
    if kills == 0:
        raise Failure("no run was killed before it ended")
    korvane(tools, extract, "prepare", config, "--output-dir", "killed")
    problems += check_outputs_whole(tools, target)
    files = prepared_files(reference)
    if prepared_files(target) != files:
        problems.append(f"tables after the kills: {prepared_files(target)}, want {files}")
    for f in files:
        p = os.path.join(target, f)
        if os.path.exists(p) and not filecmp.cmp(os.path.join(reference, f), p, shallow=False):
            problems.append(f"{f} differs from the uninterrupted run")
    # Temporary files of killed runs are removed by the run that follows.
    leftovers = [f for f in tree_files(target) if ".tmp" in f or f.startswith(".") or "/." in f]
    if leftovers:
        problems.append(f"temporary files of killed runs left beside the outputs: {leftovers}")
    if problems:
        raise Failure("\n".join(problems))


def read_csv(text):
    return list(csv.DictReader(io.StringIO(text)))


# The outcome tables against the generator's truth.
def check_truth(tools, work):
    extract = os.path.join(work, "extract")
    generate(tools, extract, ["sas7bdat"])
    korvane(tools, extract, "study", "korvane.sas7bdat.toml")
    compare_with_truth(tools, extract, results=True)


# Extracts of one patient-register era only: years before LPR3 hold LPR2
# files alone, years from 2019 on LPR3 files alone. Their configurations
# leave the other era's paths blank, and every planted outcome is still
# found (fewer years hold fewer children, hence the larger extracts).
def check_eras(tools, work):
    for name, persons, years in (("lpr2", "6000", "2008-2018"), ("lpr3", "15000", "2019-2024")):
        extract = os.path.join(work, name)
        generate(tools, extract, ["sas7bdat"], persons=persons, years=years)
        config = open(os.path.join(extract, "korvane.sas7bdat.toml")).read()
        blank = ("lpr3_kontakter_path", "lpr3_kontakt_path") if name == "lpr2" else \
            ("lpr2_admissions_path", "lpr2_visits_path")
        for key in blank:
            if f'{key} = ""' not in config:
                raise Failure(f"{name}: {key} is not blank in the configuration")
        korvane(tools, extract, "prepare", "korvane.sas7bdat.toml")
        try:
            compare_with_truth(tools, extract, few_vital=True)
        except Failure as f:
            raise Failure(f"{name} ({years}):\n{f}")


# The prepared tables under EXTRACT/outputs/prepare against EXTRACT/truth,
# and with `results` the latent class indicators under EXTRACT/outputs/results.
# With `few_vital`, a cohort without a death or an emigration is no failure
# (small extracts of a few years hold few of either).
def compare_with_truth(tools, extract, results=False, few_vital=False):
    out = os.path.join(extract, "outputs", "prepare")
    truth = {r["person_id"]: r for r in csv.DictReader(open(os.path.join(extract, "truth", "children.csv")))}
    columns = list(next(iter(truth.values())).keys())
    categories = columns[columns.index("first_kvr_date") + 1:columns.index("in_cohort")]
    kvr = {r["person_id"]: r for r in read_csv(dump(tools, os.path.join(out, "kvr", "kvr_results.parquet")))}
    censor = {r["person_id"]: r for r in read_csv(dump(tools, os.path.join(out, "cohort",
                                                                           "cohort_censoring.parquet")))}
    problems = []

    def note(msg):
        if len(problems) < 40:
            problems.append(msg)

    # The cohort is the children the year-end snapshots list at ages 0-5.
    # Its rows carry the child's sex and birth date, and the age on the
    # snapshot's day.
    cohort = {p for p, r in truth.items() if r["in_cohort"] == "1"}
    base = set()
    for row in read_csv(dump(tools, os.path.join(out, "cohort", "cohort_base.parquet"))):
        p = row["person_id"]
        base.add(p)
        t = truth.get(p)
        if t is None:
            continue
        born, day = t["birth_date"], row["reference_date"]
        age = int(day[:4]) - int(born[:4]) - (day[5:] < born[5:])
        if (row["sex"], row["birth_date"], row["age"]) != (t["sex"], born, str(age)):
            note(f"{p} on {day}: sex {row['sex']}, born {row['birth_date']}, age {row['age']}; "
                 f"truth {t['sex']}, {born}, age {age}")
    for p in sorted(cohort - base):
        note(f"{p}: in the cohort by the truth, not in the cohort base")
    for p in sorted(base - cohort):
        note(f"{p}: in the cohort base, not in the cohort by the truth")

    # Every child of the cohort with a planted outcome before age six is
    # found with the same first date and the same categories; no other child
    # is, not even one whose outcome was planted outside the cohort's years.
    want = {p for p, r in truth.items() if r["kvr_by_age6"] == "1" and p in cohort}
    got = {p for p, r in kvr.items() if r["is_kvr"] == "true"}
    if len(want) < 50:
        raise Failure(f"only {len(want)} children with an outcome in the truth file")
    for p in sorted(want - got):
        note(f"{p}: outcome by age six in the truth, not found")
    for p in sorted(got - set(truth)):
        note(f"{p}: outcome found for a person who is not a child of the truth file")
    for p in sorted((got & set(truth)) - want):
        why = "none by age six in the truth" if truth[p]["kvr_by_age6"] == "0" else "the child is not in the cohort"
        note(f"{p}: outcome found, {why}")
    per_category_want = {c: 0 for c in categories}
    per_category_got = {c: 0 for c in categories}
    for p in sorted(want & got):
        t, k = truth[p], kvr[p]
        if k["first_kvr_date"] != t["first_kvr_date"]:
            note(f"{p}: first outcome date {k['first_kvr_date']}, truth {t['first_kvr_date']}")
        flags = json.loads(k["disease_categories_json"])
        for c in categories:
            per_category_want[c] += t[c] != ""
            per_category_got[c] += bool(flags.get(c))
            if bool(flags.get(c)) != (t[c] != ""):
                note(f"{p}: category {c} found={flags.get(c)}, truth date '{t[c]}'")
    for c in categories:
        if per_category_want[c] == 0:
            note(f"category {c}: no child reaches it in the truth file")
        if per_category_want[c] != per_category_got[c]:
            note(f"category {c}: {per_category_got[c]} children, truth {per_category_want[c]}")

    # Deaths and emigrations of the children: the censoring table carries them.
    deaths = emigrations = 0
    for p, t in truth.items():
        c = censor.get(p)
        if c is None:
            continue
        if t["death_date"]:
            deaths += 1
            if c["death_date"] != t["death_date"]:
                note(f"{p}: death {c['death_date']!r}, truth {t['death_date']}")
        if t["emigration_date"]:
            emigrations += 1
            if c["emigration_date"] != t["emigration_date"]:
                note(f"{p}: emigration {c['emigration_date']!r}, truth {t['emigration_date']}")
    if (deaths == 0 or emigrations == 0) and not few_vital:
        note(f"the cohort holds {deaths} dead and {emigrations} emigrated children of the truth file")

    # The by-age-six counts per birth year add up to the truth.
    by_year = read_csv(open(os.path.join(out, "kvr", "birth_cohort_kvr_by_age6.csv")).read())
    total = sum(int(r["kvr_before_age6_count"]) for r in by_year)
    if total != len(want):
        note(f"birth_cohort_kvr_by_age6.csv counts {total} children with an outcome, truth {len(want)}")

    # The latent class models are fitted over the children with an outcome,
    # one indicator per category.
    if results:
        indicators = os.path.join(extract, "outputs", "results", "models", "lca_candidate_indicators.csv")
        by_name = {r["variable"]: r for r in read_csv(open(indicators).read())}
        for c in categories:
            r = by_name.get(f"category_{c}")
            if r is None:
                note(f"no indicator category_{c}")
                continue
            if (int(r["non_missing_children"]), int(r["ones"])) != (len(want), per_category_want[c]):
                note(f"indicator category_{c}: {r['ones']} of {r['non_missing_children']} children, "
                     f"truth {per_category_want[c]} of {len(want)}")
    if problems:
        raise Failure("\n".join(problems))


CHECKS = {"formats": check_formats, "preset": check_preset, "threads": check_threads, "resume": check_resume, "kill": check_kill,
          "truth": check_truth, "eras": check_eras, "peers": check_peers}


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "compare-truth":
        # e2e.py compare-truth TABLE_DUMP EXTRACT: an extract prepared before
        # (and its results, when they are there).
        extract = os.path.abspath(sys.argv[3])
        try:
            compare_with_truth({"table_dump": os.path.abspath(sys.argv[2])}, extract,
                               results=os.path.isdir(os.path.join(extract, "outputs", "results", "models")))
        except Failure as f:
            print(f"FAIL truth:\n{f}")
            return 1
        print("ok truth")
        return 0
    check, korvane_bin, synth, table_dump, work = sys.argv[1:6]
    tools = {"korvane": os.path.abspath(korvane_bin), "synth": os.path.abspath(synth),
             "table_dump": os.path.abspath(table_dump)}
    work = os.path.abspath(work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    try:
        CHECKS[check](tools, work)
    except Skip as s:
        print(f"SKIP {check}: {s}")
        return 77
    except Failure as f:
        print(f"FAIL {check}:\n{f}")
        return 1
    print(f"ok {check}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
