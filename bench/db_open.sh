#!/usr/bin/env bash
# Open + Close of a current vorn.db with 0, 1,000, 10,000 and 100,000 changes (five session
# links each) against `sqlite3 <db> 'select 1'` on the same file, in the same run.
# Usage: bench/db_open.sh <builddir>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bin="$build/bench/bench_db_open"
if [ ! -x "$bin" ]; then
  cmake --build "$build" --target bench_db_open >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work"  # no ~/.sqliterc
status=0
for n in 0 1000 10000 100000; do
  home="$work/home-$n"
  mkdir -p "$home"
  "$bin" --populate "$home" "$n"
  "$bin" "$home"  # the database is current from here on
  out="$work/db_open-$n.json"
  hyperfine -N --warmup 20 --runs 300 --export-json "$out" \
    "sqlite3 $home/vorn.db 'select 1'" "$bin $home" >/dev/null 2>"$work/hyperfine.err" \
    || { cat "$work/hyperfine.err" >&2; exit 1; }
  python3 - "$out" "$n" <<'PY' || status=1
import json, sys
res = json.load(open(sys.argv[1]))["results"]
shell = next(r for r in res if r["command"].startswith("sqlite3"))["median"]
ours = next(r for r in res if not r["command"].startswith("sqlite3"))["median"]
ratio = ours / shell
print(f"db_open {int(sys.argv[2]):>7} changes: sqlite3 select 1 median {shell*1e3:.3f} ms, "
      f"Open+Close median {ours*1e3:.3f} ms, ratio {ratio:.2f} (goal <= 2)")
sys.exit(0 if ratio <= 2 else 1)
PY
done
exit $status
