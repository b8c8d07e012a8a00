#!/usr/bin/env bash
# Start-up cost: `vorn version` against `git --version`, in the same run, with the page faults
# each start takes (the copy-on-write of relocated data is most of what a start costs).
# Usage: bench/startup.sh <builddir>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
# An installed vorn is a copy. The file the linker wrote starts with some ten more page faults
# (its cached pages lie in smaller pieces), so a copy is what is timed.
vorn="$home/vorn"
cp "$build/vorn" "$vorn"
export HOME="$home" VORN_HOME="$home/.vorn"
out="$home/startup.json"
hyperfine -N --warmup 20 --runs 300 --export-json "$out" \
  "git --version" "$vorn version" >/dev/null 2>"$home/hyperfine.err" \
  || { cat "$home/hyperfine.err" >&2; exit 1; }
python3 - "$out" "$vorn" <<'PY'
import json, resource, statistics, subprocess, sys

def faults(argv, runs=50):
    per_run = []
    for _ in range(runs):
        before = resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt
        subprocess.run(argv, stdout=subprocess.DEVNULL, check=True)
        per_run.append(resource.getrusage(resource.RUSAGE_CHILDREN).ru_minflt - before)
    return statistics.median(per_run)

res = json.load(open(sys.argv[1]))["results"]
git = next(r for r in res if r["command"] == "git --version")["median"]
vorn = next(r for r in res if r["command"] != "git --version")["median"]
ratio = vorn / git
print(f"startup: git --version median {git*1e3:.3f} ms, {faults(['git', '--version']):.0f} page faults; "
      f"vorn version median {vorn*1e3:.3f} ms, {faults([sys.argv[2], 'version']):.0f} page faults; "
      f"ratio {ratio:.2f} (goal <= 1.2)")
sys.exit(0 if ratio <= 1.2 else 1)
PY
