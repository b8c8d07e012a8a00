#!/usr/bin/env bash
# Claude Code transcript parsing and redaction throughput over a generated 200 MB transcript, in
# MB/s, against `cat` and `jq -c .` of the same file in the same run; peak memory of each mode;
# and `vorn capture transcript` of the whole file into a fresh database.
# Usage: bench/capture_parse.sh <builddir> [MB]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
mb=${2:-200}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/bench/bench_capture_parse"
if [ ! -x "$bin" ] || [ ! -x "$build/vorn" ]; then
  cmake --build "$build" --target bench_capture_parse vorn >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
file="$work/transcript.jsonl"
python3 "$here/gen_claude_transcript.py" "$file" "$mb"
longest=$(awk '{ if (length($0) > m) m = length($0) } END { print m }' "$file")
export HOME="$work/home" VORN_HOME="$work/home/.vorn"
mkdir -p "$HOME"

for mode in parse redact payload; do
  "$bin" "$mode" "$file" >"$work/mem-$mode.json"
done
hyperfine -N --warmup 1 --runs 5 --export-json "$work/fast.json" \
  "cat $file" "$bin parse $file" "$bin redact $file" "$bin payload $file" \
  --output=null >/dev/null 2>"$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; exit 1; }
hyperfine --runs 3 --export-json "$work/jq.json" "jq -c . $file >/dev/null" \
  >/dev/null 2>"$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; exit 1; }
hyperfine --runs 3 --export-json "$work/vorn.json" \
  --prepare "rm -rf $VORN_HOME" "$build/vorn capture transcript --path $file --repo $work" \
  >/dev/null 2>"$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; exit 1; }
/usr/bin/time -f '%M' -o "$work/vorn.mem" "$build/vorn" capture transcript --path "$file" --repo "$work" >/dev/null

python3 - "$work" "$file" "$longest" <<'PY'
import json, os, sys
work, path, longest = sys.argv[1], sys.argv[2], int(sys.argv[3])
size = os.path.getsize(path)
mbs = size / 1e6
res = {}
for name in ("fast", "jq", "vorn"):
    for r in json.load(open(f"{work}/{name}.json"))["results"]:
        res[r["command"]] = r["median"]
def med(prefix):
    return next(v for k, v in res.items() if k.startswith(prefix) or (" " + prefix) in k)
cat = med("cat ")
jq = med("jq ")
print(f"capture_parse: {size/2**20:.0f} MiB transcript, longest line {longest/2**20:.2f} MiB")
print(f"  cat                    {mbs/cat:8.0f} MB/s")
print(f"  jq -c .                {mbs/jq:8.0f} MB/s")
status = 0
for mode, goal in (("parse", 500), ("redact", None), ("payload", None)):
    t = next(v for k, v in res.items() if f"bench_capture_parse {mode} " in k)
    mem = json.load(open(f"{work}/mem-{mode}.json"))
    extra = ""
    if mode == "redact":
        tp = next(v for k, v in res.items() if "bench_capture_parse parse " in k)
        r = mbs / (t - tp)
        extra = f", redaction alone {r:.0f} MB/s (goal >= 300)"
        status |= r < 300
    rss = mem["maxrss_kb"] / 1024
    print(f"  {mode:<8} {mbs/t:8.0f} MB/s  ({cat/t*100:5.1f}% of cat, {jq/t:5.1f}x jq){extra}; "
          f"peak RSS {rss:.1f} MB (payload {mem['payload']/2**20:.0f} MiB, events {mem['events']})")
    if goal:
        status |= mbs / t < goal
    if mode != "payload":
        status |= rss > 64 + longest / 2**20
vt = next(v for k, v in res.items() if "capture transcript" in k)
vmem = int(open(f"{work}/vorn.mem").read().strip()) / 1024
goal = 64 + longest / 2**20
print(f"  vorn capture transcript {mbs/vt:7.0f} MB/s end to end ({vt:.2f} s), peak RSS {vmem:.0f} MB "
      f"(goal <= {goal:.0f} MB)")
status |= vmem > goal
sys.exit(status)
PY
