#!/usr/bin/env bash
# ChunkSourceFile over a generated corpus of 300 Go, Python and TypeScript files: median files/s
# and MB/s of 9 repetitions, against SHA-256 of the same files in the same run. Goal: at least
# 2,000 files/s over the whole corpus.
# Usage: bench/chunk.sh <builddir>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bin="$build/bench/bench_chunk"
cmake --build "$build" --target bench_chunk >/dev/null
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$bin" --benchmark_repetitions=9 --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$out" --benchmark_out_format=json >/dev/null
python3 - "$out" <<'PY'
import json, sys
rows = {b["run_name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"] if b.get("aggregate_name") == "median"}
peer = rows["BM_Sha256/all"]
status = 0
for name, row in rows.items():
    if not name.startswith("BM_ChunkSourceFile/"):
        continue
    files, mb = row["files_per_s"], row["bytes_per_second"] / 1e6
    line = f"chunk {name.split('/')[1]:<10}: median {files:9.0f} files/s, {mb:7.1f} MB/s"
    if name.endswith("/all"):
        ratio = peer["bytes_per_second"] / row["bytes_per_second"]
        line += f"; sha256 of the same files {peer['bytes_per_second'] / 1e6:.1f} MB/s, chunking {ratio:.1f}x slower (goal >= 2000 files/s)"
        status = 0 if files >= 2000 else 1
    print(line)
sys.exit(status)
PY
