#!/usr/bin/env bash
# Joining a team that uses vorn, on a generated history: COMMITS commits (20,000) on BRANCHES
# branches (2,000, each forked from an old point of main), TRAILERS (5,000) of them carrying a
# teammate's trailers. Times, interleaved, each step with the hooks `vorn init` installs against
# the same step with hooks that only `exit 0` (a twin clone with the same commits): clone and
# init, commit, amend, a rebase of 50 picks, a push of one and of 10 branches forked from old
# points of main; and init alone against the same init on a history of one commit. The doctor on the fresh clone and `doctor --fix` after a full-disk
# spell of SPELL commits (1,000; pushed while nothing could be recorded) have no floor: they run
# in a home with STACKS open stacks (1,000) and REPOS registered repositories (100). Checks that
# the fresh clone's doctor is green, that nothing of the teammate's is recorded and that the fix
# recorded the whole spell. Goals: every step at most 1.5x its floor; doctor and fix at most 2 s.
# Usage: bench/team.sh <builddir>   (the sizes above, and RUNS, from the environment)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
vorn="$build/vorn"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" VORN_HOME="$work/home/.vorn" GIT_CONFIG_GLOBAL="$work/gitconfig" GIT_CONFIG_NOSYSTEM=1
export VORN_DISABLE_BACKGROUND_WORKERS=1 NO_COLOR=1
export GIT_AUTHOR_NAME=Ada GIT_AUTHOR_EMAIL=ada@example.com GIT_COMMITTER_NAME=Ada GIT_COMMITTER_EMAIL=ada@example.com
export GIT_EDITOR=true GIT_SEQUENCE_EDITOR=true
unset GH_TOKEN GITHUB_TOKEN AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN OPENAI_API_KEY ANTHROPIC_API_KEY
mkdir -p "$HOME"
printf '[user]\n\tname = Ada\n\temail = ada@example.com\n[init]\n\tdefaultBranch = main\n' >"$GIT_CONFIG_GLOBAL"
commits=${COMMITS:-20000}
branches=${BRANCHES:-2000}
trailers=${TRAILERS:-5000}
stacks=${STACKS:-1000}
repos=${REPOS:-100}
spell=${SPELL:-1000}
runs=${RUNS:-5}
start=$(date +%s)

# A fast-import stream of <main> commits on main (after <from>, when given), then
# refs/heads/<prefix><i>, one commit each, forked from old points of main (marks of the stream,
# or the commits listed in <forks>); the last <trailers> commits carry a trailer (ids as vorn
# makes them, written to <ids>). Main is dated an hour apart in the past, the branches now.
gen() {  # gen <main> <branches> <trailers> <prefix> <ids> <author> [<from> <forks>]
  python3 - "$@" <<'PY'
import base64, os, random, sys, time
main, branches, trailers, prefix, ids_file, author = (int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]),
                                                      sys.argv[4], sys.argv[5], sys.argv[6])
start = sys.argv[7] if len(sys.argv) > 7 else None
forks = open(sys.argv[8]).read().split() if len(sys.argv) > 8 else [f":{i + 1}" for i in range(main)]
rng = random.Random(7)
out, ids = sys.stdout, open(ids_file, "w")
total = main + branches
def commit(ref, mark, parent, n, when, name):
    msg = f"{name} {n}"
    if n >= total - trailers:
        rid = base64.urlsafe_b64encode(os.urandom(16)).rstrip(b"=").decode()
        ids.write(rid + "\n")
        msg += f"\n\nVORN: https://vorn.invalid/r/{rid}\n"
    data = msg.encode()
    out.write(f"commit {ref}\nmark :{mark}\ncommitter {author} {when} +0000\n")
    out.write(f"data {len(data)}\n{msg}\n")
    if parent:
        out.write(f"from {parent}\n")
    body = f"{n}\n"
    out.write(f"M 100644 inline f{n % 500}.txt\ndata {len(body)}\n{body}\n")
now = int(time.time())
t0 = now - 3600 * (main + 10)
for i in range(main):
    commit("refs/heads/main", i + 1, f":{i}" if i else start, i, t0 + 3600 * i, "Team")
# Old points: neither the newest tenth nor the oldest.
lo, hi = len(forks) // 10, max(len(forks) // 10 + 1, len(forks) - len(forks) // 10)
for b in range(branches):
    commit(f"refs/heads/{prefix}{b}", main + b + 1, forks[rng.randrange(lo, hi)], main + b, now - branches + b, "Topic")
PY
}

# The team's repository: main and its branches, published.
team="$work/team.git"
git init -q --bare -b main "$team"
gen $((commits - branches)) "$branches" "$trailers" "team/" "$work/team.ids" "Mate <mate@example.com>" |
  git -C "$team" fast-import --quiet
git -C "$team" repack -adq

# Two homes: the steps run in one, the doctor's in the other, whose store the fix's runs reset.
steps="$work/steps" doc="$work/doc"
mkdir -p "$steps/home" "$doc/home"
in_home() {  # in_home <dir> <command...>
  local dir=$1
  shift
  HOME="$dir/home" VORN_HOME="$dir/home/.vorn" "$@"
}
hook_names() {  # hook_names <repo>: the hooks vorn wrote there
  for h in "$1"/.git/hooks/*; do
    case "$h" in *.sample) continue ;; esac
    if grep -qs vorn "$h"; then basename "$h"; fi
  done
}
floor_hooks() {  # floor_hooks <repo>: the same hook names, each a script that only exits 0
  for h in $(cat "$work/hook.names"); do
    printf '#!/bin/sh\nexit 0\n' >"$1/.git/hooks/$h"
    chmod +x "$1/.git/hooks/$h"
  done
}
join() {  # join <home dir> <clone dir> [--shared]: a clone set up by `vorn init`
  git clone -q ${3:-} "$team" "$2"
  (cd "$2" && in_home "$1" "$vorn" init --yes --name Ada --email ada@example.com >/dev/null 2>&1)
}

# The fresh clone: a green doctor, nothing recorded.
fresh="$doc/fresh"
join "$doc" "$fresh"
hook_names "$fresh" >"$work/hook.names"
[ -s "$work/hook.names" ] || { echo "vorn init installed no hooks" >&2; exit 1; }
if ! (cd "$fresh" && in_home "$doc" "$vorn" doctor >"$work/fresh.doctor" 2>&1); then
  cat "$work/fresh.doctor" >&2
  echo "team: the doctor fails on a fresh clone" >&2
  exit 1
fi
grep -q "ok: every branch matches git" "$work/fresh.doctor" || { cat "$work/fresh.doctor" >&2; exit 1; }

# The doctor's home: a clone with open stacks (topic branches of one commit each, forked from
# old points of main; recorded by one doctor --fix, as fast-import made them without the hooks),
# the other registered clones, and the spell: commits whose post-commit could not record,
# pushed all the same, so only the reflog shows they were made here.
st="$doc/stacks"
join "$doc" "$st"
git -C "$st" rev-list --first-parent main >"$work/main.commits"
gen 0 "$stacks" "$stacks" "topic/" "$work/st.ids" "Ada <ada@example.com>" "" "$work/main.commits" |
  git -C "$st" fast-import --quiet
# One push records them (each under a stack of its own); their tracking refs dropped again, they
# are the user's unpublished work.
git clone -q --bare --shared "$team" "$st.target.git"
git -C "$st" remote add t "$st.target.git"
VORN_SUPPRESS_ADOPTED_PUBLICATION=1 in_home "$doc" git -C "$st" push -q t 'refs/heads/topic/*:refs/heads/topic/*' 2>/dev/null
git -C "$st" for-each-ref --format='delete %(refname)' refs/remotes/t/ | git -C "$st" update-ref --stdin
# (sharing the team's objects: what the doctor reads of them is their refs and reflogs)
for i in $(seq 1 $((repos - 3))); do join "$doc" "$doc/r$i" --shared; done
sp="$doc/spell"
join "$doc" "$sp"
git clone -q --bare --shared "$team" "$sp.target.git"
git -C "$sp" remote add t "$sp.target.git"
mkdir -p "$work/away"
mv "$sp/.git/hooks/post-commit" "$sp/.git/hooks/pre-push" "$work/away/"
for i in $(seq 1 "$spell"); do in_home "$doc" git -C "$sp" commit -q --allow-empty -m "spell $i"; done
in_home "$doc" git -C "$sp" push -q t main 2>/dev/null
mv "$work/away/post-commit" "$work/away/pre-push" "$sp/.git/hooks/"
(cd "$sp" && in_home "$doc" "$vorn" doctor >"$work/spell.doctor" 2>&1) || true
sqlite3 "$doc/home/.vorn/vorn.db" 'PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null
cp "$doc/home/.vorn/vorn.db" "$work/before-fix.db"

# The steps' home: the user's clone, and its twin with hooks that only exit 0. A branch of 50
# commits to rebase and branches to push, made through the hooks and fetched into the twin.
me="$steps/me" tw="$steps/twin"
join "$steps" "$me"
git clone -q "$team" "$tw"
floor_hooks "$tw"
old=$(git -C "$me" rev-parse "main~$(( (commits - branches) / 2 ))")
mk_branch() {  # mk_branch <name> <from> <n>
  git -C "$me" checkout -q -b "$1" "$2"
  for i in $(seq 1 "$3"); do
    echo "$1 $i" >"$me/$1-$i.txt"
    git -C "$me" add "$1-$i.txt"
    in_home "$steps" git -C "$me" commit -q -m "$1 $i"
  done
}
mk_branch r50 "main~20" 50
p10=$(seq -s ' ' -f 'p10-%g' 0 9)
for b in p1 $p10; do mk_branch "$b" "$old" 2; done
git -C "$me" checkout -q main
git -C "$tw" fetch -q "$me" 'refs/heads/r50:refs/heads/r50' 'refs/heads/p*:refs/heads/p*'
r50=$(git -C "$me" rev-parse r50)
for r in "$me" "$tw"; do
  git clone -q --bare --shared "$team" "$r.target.git"
  git -C "$r" remote add t "$r.target.git"
  {
    echo "git -C $r checkout -q main"
    for b in p1 $p10; do echo "git -C $r.target.git update-ref -d refs/heads/$b; git -C $r update-ref -d refs/remotes/t/$b"; done
    echo true
  } >"$r.prep-push"
done

stacks_open=$(sqlite3 "$doc/home/.vorn/vorn.db" "select count(*) from stacks s join repos r on r.id = s.repo_id where r.root_path = '$st' and s.bookmark_name like 'topic/%' and s.status = 'draft'")
[ "$stacks_open" = "$stacks" ] || { echo "team: $stacks_open of the $stacks stacks were recorded" >&2; exit 1; }
echo "team: set up in $(($(date +%s) - start)) s: $commits commits on $branches branches, $trailers with a teammate's trailers; $stacks open stacks, $repos registered repositories, a spell of $spell commits"
grep -o "[0-9]* commits of \`main\` in $sp are not recorded" "$work/spell.doctor" | head -1 | sed 's/^/team: the doctor before the fix: /' || true

# Each step with vorn's hooks and with the floor's, as the steps' home runs them.
S="env HOME=$steps/home VORN_HOME=$steps/home/.vorn"
D="env HOME=$doc/home VORN_HOME=$doc/home/.vorn"
cmds=()
step() {  # step <name> <prepare vorn> <command vorn> <prepare floor> <command floor>
  cmds+=(-n "vorn: $1" --prepare "$2" "$3" -n "floor: $1" --prepare "$4" "$5")
}
cat >"$work/clone-v" <<SH
rm -rf "$steps/c-v" && git clone -q "$team" "$steps/c-v" && cd "$steps/c-v" && "$vorn" init --yes --name Ada --email ada@example.com >/dev/null 2>&1
SH
cat >"$work/clone-f" <<SH
rm -rf "$steps/c-f" && git clone -q "$team" "$steps/c-f" && for h in \$(cat "$work/hook.names"); do printf '#!/bin/sh\nexit 0\n' >"$steps/c-f/.git/hooks/\$h"; chmod +x "$steps/c-f/.git/hooks/\$h"; done
SH
# init has no hooks to run: its floor is the same init on a history of one commit.
short="$work/short.git"
git init -q --bare -b main "$short"
printf 'commit refs/heads/main\ncommitter Mate <mate@example.com> 1700000000 +0000\ndata 3\none\nM 100644 inline a.txt\ndata 2\na\n\n' |
  git -C "$short" fast-import --quiet
step "clone and init" "true" "$S sh $work/clone-v" "true" "$S sh $work/clone-f"
step "init" "sh -c 'rm -rf $steps/i-v && git clone -q --shared $team $steps/i-v'" \
  "$S sh -c 'cd $steps/i-v && $vorn init --yes --name Ada --email ada@example.com'" \
  "sh -c 'rm -rf $steps/i-f && git clone -q --shared $short $steps/i-f'" \
  "$S sh -c 'cd $steps/i-f && $vorn init --yes --name Ada --email ada@example.com'"
step "commit" "true" "$S git -C $me commit -q --allow-empty -m commit" "true" "$S git -C $tw commit -q --allow-empty -m commit"
step "amend" "true" "$S git -C $me commit -q --amend --allow-empty --no-edit" \
  "true" "$S git -C $tw commit -q --amend --allow-empty --no-edit"
step "rebase of 50 picks" "git -C $me checkout -q -B r50 $r50" "$S git -C $me rebase -q main" \
  "git -C $tw checkout -q -B r50 $r50" "$S git -C $tw rebase -q main"
step "push of 1 branch" "sh $me.prep-push" "$S git -C $me push -q t p1" "sh $tw.prep-push" "$S git -C $tw push -q t p1"
step "push of 10 branches" "sh $me.prep-push" "$S git -C $me push -q t $p10" "sh $tw.prep-push" "$S git -C $tw push -q t $p10"
# Machine-wide, the doctor sees the spell until a fix's run has recorded it: its status is no
# part of the timing.
cmds+=(-n "doctor on the fresh clone" "$D sh -c 'cd $fresh && $vorn doctor >/dev/null; true'")
printf 'cp %s %s && rm -f %s-wal %s-shm\n' "$work/before-fix.db" "$doc/home/.vorn/vorn.db" "$doc/home/.vorn/vorn.db" \
  "$doc/home/.vorn/vorn.db" >"$work/prep-fix"
cmds+=(-n "doctor --fix after the spell" --prepare "sh $work/prep-fix" "$D sh -c 'cd $sp && $vorn doctor --fix >/dev/null'")

python3 "$here/interleave.py" --warmup 1 --runs "$runs" --export-json "$work/team.json" "${cmds[@]}"

# What the fix left, and what the stores hold of the teammate's.
fixed=$(sqlite3 "$doc/home/.vorn/vorn.db" "select count(*) from changes c join repos r on r.id = c.repo_id where r.root_path = '$sp' and c.description like 'spell %'")
theirs=$(python3 - "$work/team.ids" "$doc/home/.vorn/vorn.db" "$steps/home/.vorn/vorn.db" <<'PY'
import sqlite3, sys
ids = set(open(sys.argv[1]).read().split())
n = 0
for db in sys.argv[2:]:
    con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
    n += sum(1 for (i,) in con.execute("select jj_change_id from changes") if i in ids)
print(n)
PY
)
python3 - "$work/team.json" "$fixed" "$spell" "$theirs" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
for name in ["clone and init", "init", "commit", "amend", "rebase of 50 picks", "push of 1 branch", "push of 10 branches"]:
    v, f = r["vorn: " + name], r["floor: " + name]
    print(f"team: {name:<20} median {v*1e3:8.1f} ms, floor {f*1e3:8.1f} ms, ratio {v/f:5.2f} "
          f"(goal 1.5: {'met' if v <= 1.5 * f else 'missed'})")
for name in ["doctor on the fresh clone", "doctor --fix after the spell"]:
    m = r[name]
    print(f"team: {name:<29} median {m*1e3:8.1f} ms (goal 2 s: {'met' if m <= 2.0 else 'missed'})")
fixed, spell, theirs = int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
print(f"team: the fix recorded {fixed} of the spell's {spell} commits; the teammate's commits recorded: {theirs}")
sys.exit(1 if fixed != spell or theirs != 0 else 0)
PY
echo "team: ($(($(date +%s) - start)) s)"
