#!/usr/bin/env bash
# `git push` through the hooks `vorn init` installs, against the floor: the same push with scripts
# that only `exit 0` under the names vorn installs, interleaved. Histories made by fast-import, every
# commit with a trailer as vorn makes it and recorded in the store before the runs (`doctor --fix`):
# a first push of N commits (COMMITS, "100 1000 10000") to an empty remote with no remote-tracking
# branch, a push of BRANCHES (1,000) new branches at once, each one commit on a pushed main, and a
# push of one branch of 5 commits onto its pushed base, made through vorn's hooks. Every run starts
# from the same remote, refs and store, the store as vorn left it (its log too); the one branch also
# from the store with its log checkpointed away, as after another program's last close (the first
# write then starts a new log, and syncs it). Also the bytes the store grew by in one push of each
# (vorn.db and its log, the log checkpointed first). Goals: every push at most 1.5x its floor, one
# branch at most 1.3x, the new branches at most 2x; the store's growth linear in N (10,000 commits
# at most 20x the 1,000's).
# Two more pushes of one branch: a new branch of one commit on a colleague's pushed topic of
# COLLEAGUE (3,000) commits (goal 1.5x; the payload's bytes printed), and the one branch of 5
# commits in a repository whose first PREINIT (500) commits were made before `vorn init`, its
# reflog saying so (goal: the ratio of the repository born under vorn).
# Pushes of under a second run SHORT_RUNS times (4 RUNS unless set). ROWS picks the rows run, any of
# "first branches one colleague preinit" (all unless set).
# Usage: bench/first_push.sh <builddir>
#   (COMMITS, BRANCHES, COLLEAGUE, PREINIT, ROWS, RUNS, SHORT_RUNS from the environment)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
vorn="$build/vorn"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GIT_CONFIG_GLOBAL="$work/gitconfig" GIT_CONFIG_NOSYSTEM=1 VORN_DISABLE_BACKGROUND_WORKERS=1 NO_COLOR=1
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.com GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.com
unset GH_TOKEN GITHUB_TOKEN AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN OPENAI_API_KEY ANTHROPIC_API_KEY
unset VORN_POSTHOG_KEY VORN_POSTHOG_HOST VORN_LISKET_URL VORN_CLOUD_URL
printf '[user]\n\tname = bench\n\temail = bench@example.com\n[init]\n\tdefaultBranch = main\n' >"$GIT_CONFIG_GLOBAL"
runs=${RUNS:-5}
read -r -a commits <<<"${COMMITS:-100 1000 10000}"
branches=${BRANCHES:-1000}
colleague=${COLLEAGUE:-3000}
preinit=${PREINIT:-500}
selected=" ${ROWS:-first branches one colleague preinit} "
want() { [[ "$selected" == *" $1 "* ]]; }
start=$(date +%s)

in_home() {  # in_home <home> <command...>
  local home=$1
  shift
  HOME=$home VORN_HOME=$home/.vorn "$@"
}

# A fast-import stream: <n> commits on <ref> (main) after <from> (none: a root), then <b> branches
# refs/heads/topic/<i> of one commit each on its tip. Trailers as vorn makes them, unless
# NO_TRAILERS is set.
gen() {  # gen <n> <b> [<from> [<ref>]]
  python3 - "$@" <<'PY'
import base64, os, sys, time
n, b = int(sys.argv[1]), int(sys.argv[2])
start = sys.argv[3] if len(sys.argv) > 3 and sys.argv[3] else None
ref = sys.argv[4] if len(sys.argv) > 4 else "refs/heads/main"
trailers = not os.environ.get("NO_TRAILERS")
out = sys.stdout
t0 = int(time.time()) - 3600 - n
mark = 0
def commit(ref, parent, i, when, name):
    global mark
    mark += 1
    rid = base64.urlsafe_b64encode(os.urandom(16)).rstrip(b"=").decode()
    msg = f"{name} {i}\n\nVORN: https://vorn.invalid/r/{rid}\n" if trailers else f"{name} {i}\n"
    data = msg.encode()
    out.write(f"commit {ref}\nmark :{mark}\ncommitter bench <bench@example.com> {when} +0000\n")
    out.write(f"data {len(data)}\n{msg}\n")
    if parent:
        out.write(f"from {parent}\n")
    body = "".join(f"export const v{i}_{k} = {i * k}; // line {k} of commit {i}\n" for k in range(20))
    out.write(f"M 100644 inline src/{name.replace(' ', '_')}/f{i % 200}_{i}.ts\ndata {len(body)}\n{body}\n")
    return f":{mark}"
tip = start
for i in range(n):
    tip = commit(ref, tip, i, t0 + i, "commit")
base = tip
for j in range(b):
    commit(f"refs/heads/topic/{j}", base, j, t0 + n + 10, "topic")
PY
}

hook_names() {  # the hooks vorn wrote in <repo>
  for h in "$1"/.git/hooks/*; do
    case "$h" in *.sample) continue ;; esac
    if grep -qs vorn "$h"; then basename "$h"; fi
  done
}
floor_hooks() {  # floor_hooks <repo>: the same names, each a script that only exits 0
  local h
  for h in $(hook_names "$1"); do printf '#!/bin/sh\nexit 0\n' >"$1/.git/hooks/$h"; done
  ! grep -rqs vorn "$1/.git/hooks" --exclude='*.sample' || { echo "first_push: vorn hooks left in the floor" >&2; exit 1; }
}

# A repository set up by `vorn init` in the home <home>, its history from fast-import, recorded.
make_repo() {  # make_repo <dir> <home> <n> <branches>
  local dir=$1 home=$2 n=$3 b=$4
  mkdir -p "$home"
  git init -q -b main "$dir"
  (cd "$dir" && in_home "$home" "$vorn" init --yes --name bench --email bench@example.com >/dev/null 2>&1)
  grep -qsF "vorn" "$dir/.git/hooks/pre-push" || { echo "first_push: vorn init wrote no pre-push hook" >&2; exit 1; }
  gen "$n" "$b" | git -C "$dir" fast-import --quiet
  git -C "$dir" reset -q --hard main
  (cd "$dir" && in_home "$home" "$vorn" doctor --fix >/dev/null 2>&1) || true
  git init -q --bare -b main "$dir.remote.git"
  git -C "$dir" remote add origin "$dir.remote.git"
}

# The floor's twin: the same objects and refs, a remote of its own, hooks that exit 0.
twin() {  # twin <repo> <twin>
  cp -a "$1" "$2"
  cp -a "$1.remote.git" "$2.remote.git"
  git -C "$2" remote set-url origin "$2.remote.git"
  floor_hooks "$2"
}

# Puts the remote, the remote-tracking refs and (when named) the home's store back as they were
# when it was called; the remote's state is its refs at that moment.
write_prep() {  # write_prep <repo>
  local r=$1
  git -C "$r.remote.git" for-each-ref --format='%(objectname) %(refname)' >"$r.remote-refs"
  git -C "$r" for-each-ref --format='%(objectname) %(refname)' refs/remotes >"$r.tracking-refs"
  printf '%s\n' \
    "git -C $r.remote.git for-each-ref --format='delete %(refname)' | git -C $r.remote.git update-ref --stdin" \
    "sed 's/^\\([^ ]*\\) \\(.*\\)/update \\2 \\1/' $r.remote-refs | git -C $r.remote.git update-ref --stdin" \
    "git -C $r for-each-ref --format='delete %(refname)' refs/remotes | git -C $r update-ref --stdin" \
    "sed 's/^\\([^ ]*\\) \\(.*\\)/update \\2 \\1/' $r.tracking-refs | git -C $r update-ref --stdin" \
    '[ -z "${1:-}" ] || { rm -rf "$1/.vorn" && cp -a "$1/vorn.snap" "$1/.vorn"; }' >"$r.prep"
}
snapshot() {  # snapshot <home>: the store as vorn left it, its log and the log's index too
  cp -a "$1/.vorn" "$1/vorn.snap"
}
store_bytes() {  # store_bytes <home>: vorn.db and its log, the log checkpointed
  sqlite3 "$1/.vorn/vorn.db" 'PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null
  local f total=0
  for f in "$1/.vorn/vorn.db" "$1/.vorn/vorn.db-wal"; do
    [ -e "$f" ] && total=$((total + $(stat -c %s "$f")))
  done
  echo "$total"
}

cases=()  # name|repo|home|twin|git args
add_case() {  # add_case <name> <repo> <home> <twin> <git args...>
  local name=$1 repo=$2 home=$3 tw=$4
  shift 4
  cases+=("$name|$repo|$home|$tw|$*")
}
mkdir -p "$work/home-floor"

# First pushes: an empty remote, no remote-tracking branch.
want first || commits=()
for n in "${commits[@]}"; do
  make_repo "$work/first-$n" "$work/home-first-$n" "$n" 0
  write_prep "$work/first-$n"
  snapshot "$work/home-first-$n"
  twin "$work/first-$n" "$work/first-$n-floor"
  write_prep "$work/first-$n-floor"
  add_case "first push of $n commits" "$work/first-$n" "$work/home-first-$n" "$work/first-$n-floor" push -q origin main
done

# New branches, and one branch: main pushed first; the topic of the one-branch case pushed with 5
# commits fewer, which it then sends.
if want branches; then
make_repo "$work/refs" "$work/home-refs" 200 "$branches"
git -C "$work/refs" -c core.hooksPath=/dev/null push -q origin main
specs=$(git -C "$work/refs" for-each-ref --format='%(refname)' 'refs/heads/topic/*' | tr '\n' ' ')
echo "$specs" >"$work/refs.specs"
write_prep "$work/refs"
snapshot "$work/home-refs"
twin "$work/refs" "$work/refs-floor"
cp "$work/refs.specs" "$work/refs-floor.specs"
write_prep "$work/refs-floor"
# shellcheck disable=SC2086 # one word per ref
add_case "$branches new branches" "$work/refs" "$work/home-refs" "$work/refs-floor" push -q origin $specs
fi

# A topic of 10 commits through vorn's hooks, 5 of them pushed: the one branch the push sends.
topic_of_ten() {  # topic_of_ten <repo> <home>
  git -C "$1" -c core.hooksPath=/dev/null push -q origin main
  git -C "$1" checkout -q -b topic
  for i in $(seq 1 10); do
    mkdir -p "$1/src/topic"
    for j in $(seq 1 30); do echo "export const t${i}_$j = $i * $j;"; done >"$1/src/topic/t$i.ts"
    git -C "$1" add -A
    in_home "$2" git -C "$1" commit -q -m "topic $i"
    if [ "$i" = 5 ]; then git -C "$1" -c core.hooksPath=/dev/null push -q origin topic; fi
  done
}

if want one; then
make_repo "$work/one" "$work/home-one" 200 0
topic_of_ten "$work/one" "$work/home-one"
write_prep "$work/one"
snapshot "$work/home-one"
# The same store, its log checkpointed into the file and removed by sqlite3's close.
mkdir -p "$work/home-one-checkpointed"
cp -a "$work/home-one/.vorn" "$work/home-one-checkpointed/.vorn"
sqlite3 "$work/home-one-checkpointed/.vorn/vorn.db" 'PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null
[ ! -e "$work/home-one-checkpointed/.vorn/vorn.db-wal" ] ||
  { echo "first_push: the checkpointed store kept its log" >&2; exit 1; }
snapshot "$work/home-one-checkpointed"
twin "$work/one" "$work/one-floor"
write_prep "$work/one-floor"
add_case "one branch of 5 commits" "$work/one" "$work/home-one" "$work/one-floor" push -q origin topic
add_case "one branch of 5 commits, log checkpointed" "$work/one" "$work/home-one-checkpointed" "$work/one-floor" \
  push -q origin topic
fi

# A colleague's topic of $colleague commits on the pushed main, pushed by them (fetched here as
# origin/colleague, no branch of its own), and a new branch of one commit on it through vorn's hooks.
if want colleague; then
make_repo "$work/colleague" "$work/home-colleague" 200 0
git -C "$work/colleague" -c core.hooksPath=/dev/null push -q origin main
gen "$colleague" 0 "$(git -C "$work/colleague" rev-parse main)" refs/heads/colleague |
  git -C "$work/colleague" fast-import --quiet
git -C "$work/colleague" -c core.hooksPath=/dev/null push -q origin colleague
git -C "$work/colleague" branch -q -D colleague
git -C "$work/colleague" checkout -q -b mine origin/colleague
mkdir -p "$work/colleague/src/mine"
for j in $(seq 1 30); do echo "export const m$j = $j;"; done >"$work/colleague/src/mine/m.ts"
git -C "$work/colleague" add -A
in_home "$work/home-colleague" git -C "$work/colleague" commit -q -m "mine"
write_prep "$work/colleague"
snapshot "$work/home-colleague"
twin "$work/colleague" "$work/colleague-floor"
write_prep "$work/colleague-floor"
add_case "one commit on a colleague's $colleague-commit topic" "$work/colleague" "$work/home-colleague" \
  "$work/colleague-floor" push -q origin mine
fi

# History from before `vorn init`: $preinit commits made here (the reflog says so) with no trailer
# and no record, then vorn's hooks, and the one branch of 5 commits.
if want preinit; then
mkdir -p "$work/home-preinit"
git init -q -b main "$work/preinit"
NO_TRAILERS=1 gen "$preinit" 0 | git -C "$work/preinit" fast-import --quiet
git -C "$work/preinit" reset -q --hard main
python3 - "$work/preinit" <<'PY'
import subprocess, sys
repo = sys.argv[1]
out = subprocess.run(["git", "-C", repo, "log", "--reverse", "--format=%H %ct %s", "main"], capture_output=True,
                     text=True, check=True).stdout.splitlines()
old, lines = "0" * 40, []
for line in out:
    sha, when, subject = line.split(" ", 2)
    lines.append(f"{old} {sha} bench <bench@example.com> {when} +0000\tcommit: {subject}\n")
    old = sha
for log in ("logs/HEAD", "logs/refs/heads/main"):
    with open(f"{repo}/.git/{log}", "w") as f:
        f.writelines(lines)
PY
(cd "$work/preinit" && in_home "$work/home-preinit" "$vorn" init --yes --name bench --email bench@example.com >/dev/null 2>&1)
git init -q --bare -b main "$work/preinit.remote.git"
git -C "$work/preinit" remote add origin "$work/preinit.remote.git"
topic_of_ten "$work/preinit" "$work/home-preinit"
write_prep "$work/preinit"
snapshot "$work/home-preinit"
twin "$work/preinit" "$work/preinit-floor"
write_prep "$work/preinit-floor"
add_case "one branch of 5 commits after $preinit commits from before vorn init" "$work/preinit" \
  "$work/home-preinit" "$work/preinit-floor" push -q origin topic
fi

# The bytes one push adds to the store, and what each costs once, measured before the runs.
: >"$work/growth.txt"
# A push of under a second runs short_runs times: it moves with the machine more than it and its
# floor stand apart.
short_runs=${SHORT_RUNS:-$((4 * runs))}
long=()
short=()
for c in "${cases[@]}"; do
  IFS='|' read -r name repo home tw args <<<"$c"
  sh "$repo.prep" "$home"
  before=$(store_bytes "$home")
  t0=$(date +%s%N)
  # shellcheck disable=SC2086
  in_home "$home" git -C "$repo" $args
  t=$(python3 -c "print(($(date +%s%N) - $t0) / 1e9)")
  after=$(store_bytes "$home")
  rows=$(sqlite3 "$home/.vorn/vorn.db" 'select count(*) from capture_extracts')
  # Hooks never run a vorn from a shared temp folder: a build there leaves nothing staged.
  [ "$rows" -gt 0 ] || { echo "first_push: $name staged no capture row (is $vorn under /tmp?)" >&2; exit 1; }
  payload=$(sqlite3 "$home/.vorn/vorn.db" 'select coalesce(max(length(payload_json)), 0) from capture_extracts_full')
  echo "$name|$((after - before))|$rows|$t|$payload" >>"$work/growth.txt"
  pair=(-n "vorn, $name" --prepare "sh $repo.prep $home" "env HOME=$home VORN_HOME=$home/.vorn git -C $repo $args"
        -n "floor, $name" --prepare "sh $tw.prep"
        "env HOME=$work/home-floor VORN_HOME=$work/home-floor/.vorn git -C $tw $args")
  if python3 -c "import sys; sys.exit(float(sys.argv[1]) >= 1)" "$t"; then short+=("${pair[@]}"); else long+=("${pair[@]}"); fi
done

[ ${#long[@]} -eq 0 ] ||
  python3 "$here/interleave.py" --warmup 1 --runs "$runs" --export-json "$work/long.json" "${long[@]}"
[ ${#short[@]} -eq 0 ] ||
  python3 "$here/interleave.py" --warmup 1 --runs "$short_runs" --export-json "$work/short.json" "${short[@]}"

python3 - "$work" "$work/growth.txt" "$branches" "${commits[*]}" <<'PY'
import json, os, sys
r = {}
for part in ("long.json", "short.json"):
    if os.path.exists(os.path.join(sys.argv[1], part)):
        r.update({x["command"]: x["median"] for x in json.load(open(os.path.join(sys.argv[1], part)))["results"]})
growth = {l.split("|")[0]: l.strip().split("|")[1:] for l in open(sys.argv[2])}
branches, commits = sys.argv[3], sys.argv[4].split()
ms = lambda s: f"{s*1e3:.1f} ms"
verdict = lambda ok: "PASS" if ok else "FAIL"
born = "one branch of 5 commits"
for name in growth:
    m, floor = r[f"vorn, {name}"], r[f"floor, {name}"]
    goal = 1.3 if name.startswith("one branch") else 2.0 if "new branches" in name else 1.5
    grew, rows, once, payload = growth[name]
    more = f", payload {int(payload):,} bytes" if "colleague" in name else ""
    if "before vorn init" in name and f"vorn, {born}" in r:
        more = f"; born under vorn {r[f'vorn, {born}'] / r[f'floor, {born}']:.2f}"
    print(f"first_push: {name}: median {ms(m)}, floor {ms(floor)}, ratio {m/floor:.2f} (goal {goal}x): "
          f"{verdict(m <= goal * floor)}; the store grew {int(grew):,} bytes, {rows} extract rows; one push {float(once):.2f} s{more}")
if "1000" in commits and "10000" in commits:
    g1, g10 = int(growth["first push of 1000 commits"][0]), int(growth["first push of 10000 commits"][0])
    print(f"first_push: store growth 10,000 commits / 1,000 commits = {g10 / max(g1, 1):.1f} (goal <= 20): {verdict(g10 <= 20 * g1)}")
PY
echo "first_push: ($(($(date +%s) - start)) s)"
