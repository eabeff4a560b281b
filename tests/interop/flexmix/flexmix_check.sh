#!/bin/sh
# Usage: flexmix_check.sh LCA_FIT WORK_DIR
# Exit 77 (skipped) when Rscript or the flexmix package is missing.
set -eu
lca_fit=$1
work=$2
here=$(cd "$(dirname "$0")" && pwd)
if ! command -v Rscript >/dev/null 2>&1; then
  echo "Rscript not found: flexmix check skipped"
  exit 77
fi
if ! Rscript -e 'suppressPackageStartupMessages(library(flexmix))' >/dev/null 2>&1; then
  echo "R package flexmix not installed: flexmix check skipped"
  exit 77
fi
mkdir -p "$work"
exec Rscript "$here/flexmix_check.R" "$lca_fit" "$work"
