#!/usr/bin/env bash
# The review's own work after the model legs, median of 5 repetitions: de-duplication of 100,
# 1,000 and 3,000 findings against JSON-encoding the same findings, and anchor validation of 10,
# 100 and 1,000 anchors in a repository with 100 changed files against one `git diff` of the
# whole working tree. Goal: both stay well under a second at 100 changed files.
# Usage: bench/dedupe.sh <builddir>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bin="$build/bench/bench_dedupe"
cmake --build "$build" --target bench_dedupe >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bin" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
rows = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
def ms(name):
    return rows[name]["real_time"]
status = 0
for n in (100, 1000, 3000):
    d, e = ms(f"BM_Dedupe/{n}"), ms(f"BM_EncodeFindings/{n}")
    print(f"dedupe {n:>5} findings: median {d:8.2f} ms ({int(rows[f'BM_Dedupe/{n}']['merged'])} merged); "
          f"JSON of the same findings {e:7.2f} ms; ratio {d / e:5.1f}x")
git = ms("BM_GitDiffOnce/iterations:5")
for n in (10, 100, 1000):
    a = ms(f"BM_ValidateAnchors/{n}/iterations:5")
    print(f"anchors {n:>5}: median {a:8.2f} ms ({int(rows[f'BM_ValidateAnchors/{n}/iterations:5']['kept'])} kept); "
          f"one git diff of the tree {git:6.2f} ms; ratio {a / git:5.1f}x")
    if n == 1000 and a >= 1000:
        status = 1
if ms("BM_Dedupe/1000") >= 1000:
    status = 1
sys.exit(status)
PY
