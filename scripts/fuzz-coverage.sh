#!/usr/bin/env bash
# Line coverage of the fuzz corpora: every target's corpus and seeds replayed once through the clang
# coverage build, then one row per source file (llvm-cov report).
#   scripts/fuzz-coverage.sh PYTHON FUZZ_DIR COVERAGE_BUILD TARGET...
set -euo pipefail
py=$1 fuzz_dir=$(realpath "$2") cov=$(realpath "$3")
shift 3
profiles="$cov/profiles"
rm -rf "$profiles" && mkdir -p "$profiles"
for t in "$@"; do
    inputs=("$fuzz_dir/corpus/$t")
    [ -d "fuzz/seeds/$t" ] && inputs+=("$(realpath "fuzz/seeds/$t")")
    (cd fuzz && QUORVANE_STAGE="$cov/stage" PYSTRAY_BACKEND=dummy LLVM_PROFILE_FILE="$profiles/$t-%p.profraw" \
        "$py" "fuzz_$t.py" --replay "${inputs[@]}")
done
llvm-profdata-14 merge -sparse "$profiles"/*.profraw -o "$cov/fuzz.profdata"
objects=()
for so in "$cov"/stage/pennock*.so "$cov"/stage/routes/*.so; do objects+=(-object "$so"); done
echo "== line coverage of the fuzz corpora (llvm-cov report; build-fuzzcov/fuzz.profdata)"
llvm-cov-14 report "${objects[@]:1}" -instr-profile="$cov/fuzz.profdata" \
    -ignore-filename-regex='(/usr/|version/|pyhelp\.hpp)' -show-region-summary=false -show-branch-summary=false 2>&1 |
    grep -v 'functions have mismatched data'  # inline helpers shared by the three modules
