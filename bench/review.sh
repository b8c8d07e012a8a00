#!/usr/bin/env bash
# `vorn review`, three ways, each against a peer measured in the same run:
# 1. models off, working tree: synthetic repositories of 1,000 and 10,000 tracked files with 10 and
#    100 changed files, against the git floor `git status --porcelain && git ls-files && git diff`;
# 2. models off, a committed range of 300 changed C files (`--base`), against `git diff` of the
#    same range, git's own patch, which the review has to read (goal: within 1.3 times it plus
#    0.1 s), and `git diff --stat`, in interleaved rounds; with the git processes it starts;
# 3. with a fake Bedrock whose answers take set times (bench_fake_bedrock), the wall time against
#    the critical path those times set, at 1, 50 and 300 changed files and for `--repo` (goal:
#    within 1.2 times): waves of shards (legs, then the legs' de-duplication) and one judge round.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
vorn="$build/vorn"
fake_bin="$build/bench/bench_fake_bedrock"
[ -x "$fake_bin" ] || cmake --build "$build" --target bench_fake_bedrock >/dev/null
work=$(mktemp -d)
fake_pid=
cleanup() {
  [ -z "$fake_pid" ] || kill "$fake_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" VORN_HOME="$work/home/.vorn" TMPDIR="$work/tmp"
export GIT_CONFIG_GLOBAL="$work/gitconfig" GIT_CONFIG_NOSYSTEM=1 VORN_REVIEW_AI=0 NO_COLOR=1
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.com GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.com
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN VORN_CLOUD_URL
mkdir -p "$HOME" "$TMPDIR"
runs=${RUNS:-30}
real_git=$(command -v git)

# make_repo <dir> <files> <changed>: files spread over 100 folders, one commit, then `changed` of
# them edited in the working tree.
make_repo() {
  git init -q -b main "$1"
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
root, files, changed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(files):
    d = os.path.join(root, f"pkg{i % 100:02d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"file{i:05d}.go"), "w") as f:
        f.write(f"package pkg{i % 100:02d}\n\nfunc F{i}() int {{ return {i} }}\n")
PY
  git -C "$1" add -A
  git -C "$1" commit -q -m seed
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
root, files, changed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
step = files // changed
for k in range(changed):
    i = k * step
    with open(os.path.join(root, f"pkg{i % 100:02d}", f"file{i:05d}.go"), "a") as f:
        f.write(f"\nfunc G{i}() int {{ return {i} * 2 }}\n")
PY
  # Settle the index so every run sees the same stat information.
  git -C "$1" status --porcelain >/dev/null
}

# make_c_repo <dir> <files> <changed> <bytes>: C sources of about `bytes` each in 20 folders, a
# "base" branch, then one commit that edits `changed` of them in a few places.
make_c_repo() {
  git init -q -b main "$1"
  python3 - "$1" "$2" "$4" <<'PY'
import os, random, sys
root, files, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(7)
words = ["buf", "len", "ctx", "repo", "path", "oid", "ref", "err", "opt", "entry", "tree", "hash"]
for i in range(files):
    d = os.path.join(root, f"src{i % 20:02d}")
    os.makedirs(d, exist_ok=True)
    lines = [f"#include \"cache{i % 7}.h\"", ""]
    n = 0
    while sum(len(l) + 1 for l in lines) < size:
        a, b = rnd.choice(words), rnd.choice(words)
        lines += [f"static int {a}_{b}_{i}_{n}(struct {a} *{b}, size_t len)", "{",
                  f"\tif (!{b} || len > {rnd.randint(8, 4096)})", "\t\treturn -1;",
                  f"\treturn {a}_step({b}, len - {rnd.randint(1, 9)});", "}", ""]
        n += 1
    open(os.path.join(d, f"file{i:04d}.c"), "w").write("\n".join(lines) + "\n")
PY
  git -C "$1" add -A
  git -C "$1" commit -q -m seed
  git -C "$1" branch base
  python3 - "$1" "$2" "$3" <<'PY'
import os, sys
root, files, changed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
step = max(1, files // changed)
for k in range(changed):
    i = k * step
    p = os.path.join(root, f"src{i % 20:02d}", f"file{i:04d}.c")
    lines = open(p).read().split("\n")
    for at in range(5, len(lines), max(6, len(lines) // 4)):
        lines[at] = lines[at].replace("return -1;", "return -22;") + f" /* {k} */"
    open(p, "w").write("\n".join(lines))
PY
  git -C "$1" commit -q -am change
}

median_ms() { python3 -c 'import sys,statistics; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }

# ---- 1. models off, working tree ----
cmds=()
for files in 1000 10000; do
  for changed in 10 100; do
    dir="$work/repo-$files-$changed"
    make_repo "$dir" "$files" "$changed"
    got=$(cd "$dir" && "$vorn" review --json --no-publish | python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["tracked_file_count"], len(d.get("changed_files", [])))')
    [ "$got" = "$files $changed" ] || { echo "review of $dir saw $got" >&2; exit 1; }
    cmds+=(--command-name "git $files/$changed" "cd $dir && git status --porcelain >/dev/null && git ls-files >/dev/null && git diff >/dev/null")
    cmds+=(--command-name "vorn $files/$changed" "cd $dir && $vorn review --json --no-publish >/dev/null")
  done
done
[ -z "$(ls -A "$TMPDIR")" ] || { echo "scratch copies left in $TMPDIR" >&2; exit 1; }

out="$work/review.json"
hyperfine --warmup 3 --runs "$runs" --export-json "$out" "${cmds[@]}" >/dev/null
python3 - "$out" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
for files in (1000, 10000):
    for changed in (10, 100):
        g, v = r[f"git {files}/{changed}"], r[f"vorn {files}/{changed}"]
        print(f"review: {files:>5} files, {changed:>3} changed: git floor median {g*1e3:.2f} ms, "
              f"vorn review median {v*1e3:.2f} ms, ratio {v/g:.2f}")
PY

# ---- 2. models off, a committed range against git's own patch ----
crepo="$work/crepo"
make_c_repo "$crepo" 1200 300 12000
mkdir -p "$work/gitbin"
cat >"$work/gitbin/git" <<SH
#!/bin/sh
echo "\$*" >>"$work/git.log"
exec "$real_git" "\$@"
SH
chmod +x "$work/gitbin/git"
: >"$work/git.log"
got=$(cd "$crepo" && PATH="$work/gitbin:$PATH" "$vorn" review --json --no-publish --base base | python3 -c 'import json,sys; d=json.load(sys.stdin); print(len(d.get("changed_files", [])))')
[ "$got" = 300 ] || { echo "range review saw $got changed files" >&2; exit 1; }
children=$(wc -l <"$work/git.log")
python3 "$here/interleave.py" --warmup 3 --runs "$runs" --export-json "$out" \
  -n patch "env -C $crepo $real_git diff base...HEAD" \
  -n stat "env -C $crepo $real_git diff --stat base...HEAD" \
  -n vorn "env -C $crepo $vorn review --json --no-publish --base base"
python3 - "$out" "$children" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
p, s, v = r["patch"], r["stat"], r["vorn"]
print(f"review: range of 300 changed files: git diff median {p*1e3:.2f} ms, git diff --stat median "
      f"{s*1e3:.2f} ms, vorn review --base median {v*1e3:.2f} ms; ratio to the patch {v/p:.2f}, to the "
      f"stat {v/s:.2f} (goal: within 1.3 x git diff + 0.1 s: {'met' if v <= 1.3*p + 0.1 else 'missed'}); "
      f"git children {sys.argv[2]}")
PY

# ---- 3. model latency against the critical path ----
leg_ms=${LEG_MS:-600} dedupe_ms=${DEDUPE_MS:-200} judge_ms=${JUDGE_MS:-300}
# The fake answers 8 requests at once; 4 shards of two legs each fill it.
concurrency=4
latency_runs=${LATENCY_RUNS:-3}
mkfifo "$work/fake.in"
"$fake_bin" "$leg_ms" "$dedupe_ms" "$judge_ms" <"$work/fake.in" >"$work/fake.out" &
fake_pid=$!
exec 9>"$work/fake.in"
for _ in $(seq 50); do [ -s "$work/fake.out" ] && break; sleep 0.1; done
fake_url=$(head -n1 "$work/fake.out")
model_env=(env -u VORN_REVIEW_AI AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE
  AWS_SECRET_ACCESS_KEY=bench-secret AWS_REGION=us-west-2 VORN_BEDROCK_RUNTIME_URL="$fake_url"
  VORN_REVIEW_FANOUT_CONCURRENCY=$concurrency)

# latency <name> <dir> <args...>: median wall time of the runs, the shards, and the chain.
latency() {
  local name=$1 dir=$2
  shift 2
  local times=() doc="$work/latency.json"
  for _ in $(seq "$latency_runs"); do
    local t0 t1
    t0=$EPOCHREALTIME
    (cd "$dir" && "${model_env[@]}" "$vorn" review --json --no-publish "$@" >"$doc")
    t1=$EPOCHREALTIME
    times+=("$(python3 -c "print(($t1 - $t0) * 1000)")")
  done
  local wall
  wall=$(median_ms "${times[@]}")
  python3 - "$doc" "$name" "$wall" "$leg_ms" "$dedupe_ms" "$judge_ms" "$concurrency" <<'PY'
import json, math, sys
doc = json.load(open(sys.argv[1]))
name, wall = sys.argv[2], float(sys.argv[3])
leg, dedupe, judge, c = (int(x) for x in sys.argv[4:8])
reasons = doc.get("degraded_reasons", [])
if doc.get("reviewer") != "heuristic+ai" or reasons:
    sys.exit(f"{name}: the models did not all answer: {doc.get('reviewer')} {reasons}")
shards = doc["coverage"].get("shards", 1)
waves = math.ceil(shards / min(c, shards))
chain = waves * (leg + dedupe) + judge
print(f"review latency: {name}: {shards} shard(s), {waves} wave(s), critical path {chain} ms, "
      f"median wall {wall:.0f} ms, ratio {wall/chain:.2f}")
PY
}

for changed in 1 50 300; do
  dir="$work/lat-$changed"
  make_c_repo "$dir" $((changed > 100 ? changed : 100)) "$changed" 2500
  latency "$changed changed file(s)" "$dir" --base base
done
latency "--repo over 1,200 files" "$crepo" --repo

exec 9>&-
wait "$fake_pid" || true
fake_pid=
per_run=$(tail -n1 "$work/fake.out")
echo "review latency: calls answered over every run: $per_run"
