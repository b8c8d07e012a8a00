#!/usr/bin/env bash
# Claude Code transcript capture against the floor the stored format sets: SQLite itself storing
# the same file as one value in WAL mode (the sqlite3 CLI's readfile), measured in the same
# interleaved rounds, in the same folder as vorn's database. For each transcript shape, the
# median of `vorn capture transcript` into a fresh database, its ratio to the floor and its goal;
# then the same transcript captured again unchanged, as a share of the first capture; peak
# memory of each; the pages each first capture writes to the store, beside the floor's. With
# OLD_VORN set (another build's executable), its figures stand beside.
# First, the parse, redaction and payload throughput of bench_capture_parse against `cat`.
# Usage: bench/capture_parse.sh <builddir> [MB] [rounds]
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
mb=${2:-200}
rounds=${3:-5}
here=$(cd "$(dirname "$0")" && pwd)
bin="$build/bench/bench_capture_parse"
vorn="$build/vorn"
old=${OLD_VORN:-}
if [ ! -x "$bin" ] || [ ! -x "$vorn" ]; then
  cmake --build "$build" --target bench_capture_parse vorn >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Run from its own folder: vorn sets up the repository it is run in, and the checkout the bench
# was started from is none of its business.
cd "$work"
export HOME="$work/home"
mkdir -p "$HOME"

# shape, file, size in MB, goal of the ratio to the floor
shapes=(plain nested backslashes)
declare -A sizes=([plain]=$mb [nested]=$mb [backslashes]=$(python3 -c "print($mb / 4)"))
declare -A goals=([plain]=1.3 [nested]=1.4 [backslashes]=2.0)
for s in "${shapes[@]}"; do
  python3 "$here/gen_claude_transcript.py" --shape "$s" "$work/$s.jsonl" "${sizes[$s]}"
done
plain="$work/plain.jsonl"
longest=$(awk '{ if (length($0) > m) m = length($0) } END { print m }' "$work"/*.jsonl)

hyperfine -N --warmup 1 --runs 5 --export-json "$work/fast.json" \
  "cat $plain" "$bin parse $plain" "$bin redact $plain" "$bin payload $plain" \
  --output=null >/dev/null 2>"$work/hyperfine.err" || { cat "$work/hyperfine.err" >&2; exit 1; }
for mode in parse redact payload; do
  "$bin" "$mode" "$plain" >"$work/mem-$mode.json"
done

# One set of interleaved rounds: per shape the floor, each build's first capture into a fresh
# database and its capture again over the row the first one staged.
builds=(new)
declare -A exe=([new]=$vorn)
if [ -n "$old" ]; then
  builds+=(old)
  exe[old]=$old
fi
cmds=()
for s in "${shapes[@]}"; do
  f="$work/$s.jsonl"
  db="$work/floor-$s/vorn.db"
  mkdir -p "$work/floor-$s"
  cmds+=(-n "floor $s" --prepare "rm -f $db $db-wal $db-shm"
         "sqlite3 $db \"pragma journal_mode=wal; create table t(x blob); insert into t values(readfile('$f'))\"")
  for b in "${builds[@]}"; do
    vh="$work/vorn-$b-$s"
    capture="env VORN_HOME=$vh ${exe[$b]} capture transcript --path $f --repo $work"
    cmds+=(-n "$b first $s" --prepare "rm -rf $vh" "$capture")
    cmds+=(-n "$b again $s" --prepare "sh -c 'rm -rf $vh && $capture >/dev/null'" "$capture")
  done
done
python3 "$here/interleave.py" --warmup 1 --runs "$rounds" --export-json "$work/rounds.json" "${cmds[@]}"

# Peak memory of each build's first capture of each shape.
for s in "${shapes[@]}"; do
  for b in "${builds[@]}"; do
    vh="$work/memhome-$b-$s"
    VORN_HOME=$vh /usr/bin/time -f '%M' -o "$work/mem-$b-$s" "${exe[$b]}" capture transcript \
      --path "$work/$s.jsonl" --repo "$work" >/dev/null 2>&1
    rm -rf "$vh"
  done
done

# Pages each build's first capture of each shape writes to the store (the database file and its
# log, the checkpoint included) beside the floor's, from the write calls strace sees; one run each.
# An empty transcript's capture gives what making the store costs, apart from any payload.
: >"$work/empty.jsonl"
for b in "${builds[@]}"; do
  vh="$work/pageshome-$b-empty"
  python3 "$here/page_writes.py" "$vh/vorn.db" env VORN_HOME="$vh" "${exe[$b]}" capture transcript \
    --path "$work/empty.jsonl" --repo "$work" >"$work/pages-$b-empty.json"
  rm -rf "$vh"
done
for s in "${shapes[@]}"; do
  f="$work/$s.jsonl"
  d="$work/pages-floor-$s"
  mkdir -p "$d"
  python3 "$here/page_writes.py" "$d/vorn.db" sqlite3 "$d/vorn.db" \
    "pragma journal_mode=wal; create table t(x blob); insert into t values(readfile('$f'))" >"$work/pages-floor-$s.json"
  for b in "${builds[@]}"; do
    vh="$work/pageshome-$b-$s"
    python3 "$here/page_writes.py" "$vh/vorn.db" env VORN_HOME="$vh" "${exe[$b]}" capture transcript \
      --path "$f" --repo "$work" >"$work/pages-$b-$s.json"
    sqlite3 "$vh/vorn.db" "select max(length(payload_json)) from capture_sessions" >"$work/payload-$b-$s"
    rm -rf "$vh"
  done
done

python3 - "$work" "$longest" "$rounds" "${builds[*]}" <<'PY'
import json, os, sys
work, longest, rounds, builds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].split()
shapes = {"plain": ("bench/gen_claude_transcript.py", 1.3), "nested": ("tool results of JSON inside JSON", 1.4),
          "backslashes": ("runs of 64 backslashes before u0025", 2.0)}
status = 0
plain = os.path.join(work, "plain.jsonl")
mbs = os.path.getsize(plain) / 1e6
fast = {r["command"]: r["median"] for r in json.load(open(f"{work}/fast.json"))["results"]}
cat = next(v for k, v in fast.items() if k.startswith("cat "))
print(f"capture_parse: {os.path.getsize(plain)/2**20:.0f} MiB transcript; the threads' work alone, one thread:")
for mode in ("parse", "redact", "payload"):
    t = next(v for k, v in fast.items() if f"bench_capture_parse {mode} " in k)
    mem = json.load(open(f"{work}/mem-{mode}.json"))
    print(f"  {mode:<8} {mbs/t:6.0f} MB/s ({cat/t*100:4.1f}% of cat), peak RSS {mem['maxrss_kb']/1024:.0f} MB")
med = {r["command"]: r["median"] for r in json.load(open(f"{work}/rounds.json"))["results"]}
goal_mem = 64 + longest / 2**20
print(f"\ncapture transcript, medians of {rounds} interleaved rounds; floor: sqlite3 storing the file in WAL mode")
print(f"| transcript | MB | floor | " + " | ".join(f"{b} | {b} ratio" for b in builds) + " | goal |")
print("|---|---|---|" + "---|---|" * len(builds) + "---|")
for s, (label, goal) in shapes.items():
    size = os.path.getsize(os.path.join(work, f"{s}.jsonl")) / 1e6
    floor = med[f"floor {s}"]
    cells = []
    for b in builds:
        t = med[f"{b} first {s}"]
        cells.append(f"{t:.2f} s | {t/floor:.2f}x")
    print(f"| {label} | {size:.0f} | {floor:.2f} s | " + " | ".join(cells) + f" | <= {goal}x |")
    status |= med[f"new first {s}"] / floor > goal
for s, (label, _) in shapes.items():
    cells = []
    for b in builds:
        cells.append(f"{b} {med[f'{b} again {s}']:.2f} s = {med[f'{b} again {s}'] / med[f'{b} first {s}']:.2f} of first")
    print(f"captured again unchanged, {label}: " + ", ".join(cells) + " (goal <= 0.5)")
    status |= med[f"new again {s}"] / med[f"new first {s}"] > 0.5
print("\npage writes of the first capture (store file and log, checkpoint included); x payload: beyond what an")
print("empty transcript's capture writes (" + ", ".join(
    f"{b} {json.load(open(f'{work}/pages-{b}-empty.json'))['pages']:.0f}" for b in builds) +
      " pages), in the payload's pages; ratio: to the floor")
print("| transcript | payload pages | floor | " + " | ".join(f"{b} | {b} x payload | {b} ratio" for b in builds) +
      " | goal |")
print("|---|---|---|" + "---|---|---|" * len(builds) + "---|")
for s, (label, _) in shapes.items():
    floor = json.load(open(f"{work}/pages-floor-{s}.json"))["pages"]
    cells = []
    for b in builds:
        w = json.load(open(f"{work}/pages-{b}-{s}.json"))
        payload = int(open(f"{work}/payload-{b}-{s}").read().strip() or 0) / w["page"]
        own = (w["pages"] - json.load(open(f"{work}/pages-{b}-empty.json"))["pages"]) / payload
        cells.append(f"{w['pages']:.0f} | {own:.2f}x | {w['pages'] / floor:.2f}x")
        if b == "new":
            status |= own > 2.3
            new_payload = payload
    print(f"| {label} | {new_payload:.0f} | {floor:.0f} | " + " | ".join(cells) + " | <= 2.3x payload |")
for b in builds:
    peaks = {s: int(open(f"{work}/mem-{b}-{s}").read().strip()) / 1024 for s in shapes}
    print(f"peak RSS {b}: " + ", ".join(f"{s} {v:.0f} MB" for s, v in peaks.items()) + f" (goal <= {goal_mem:.0f} MB)")
    if b == "new":
        status |= max(peaks.values()) > goal_mem
sys.exit(status)
PY
