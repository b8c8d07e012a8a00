#!/usr/bin/env bash
# Everyday git through the hook scripts `vorn init` installs: a commit, an amend, `git checkout
# -B`, a rebase of 100 commits, the same rebase of the default branch (which no stack lists, as
# after `git pull --rebase`) and a cherry-pick of 20, each hook-less, with scripts that only
# `exit 0` under the names vorn installs (the floor git sets for running hooks at all), and with
# vorn's scripts, per repository and machine-wide, in one run of interleaved rounds; medians and
# ratios against the hook-less run and against the floor. The commit is timed also in a plain clone
# of a $HISTORY-commit history (its objects packed) and in a `clone --shared` of it (its objects
# all the other repository's), each against the floor in a clone of its own kind. Machine-wide
# only: a bare repository receiving a push of 500 refs, whose `update` and `reference-transaction`
# run once per ref.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
vorn="$build/vorn"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/home/.vorn" "$root/tmp"
export HOME="$root/home" VORN_HOME="$root/home/.vorn" TMPDIR="$root/tmp" GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.com
export GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.com
unset VORN_POSTHOG_KEY VORN_POSTHOG_HOST VORN_LISKET_URL VORN_CLOUD_URL
plain_cfg="$root/plain.gitconfig" global_cfg="$root/global.gitconfig" gfloor_cfg="$root/gfloor.gitconfig"
: >"$plain_cfg"
: >"$global_cfg"
runs=${RUNS:-40}
rebase_runs=${REBASE_RUNS:-5}
picks=${PICKS:-100}
cherry_runs=${CHERRY_RUNS:-10}
cherries=${CHERRIES:-20}
refs=${REFS:-500}
history=${HISTORY:-3000}
receive_runs=${RECEIVE_RUNS:-10}
# none: no hooks; floor: `exit 0` scripts in .git/hooks; repo: `vorn init`; gfloor: a global
# core.hooksPath of `exit 0` scripts; global: behind `vorn init --global`, then `vorn init`,
# which writes no scripts there.
setups="none floor repo gfloor global"

cfg_of() { case "$1" in global) echo "$global_cfg" ;; gfloor) echo "$gfloor_cfg" ;; *) echo "$plain_cfg" ;; esac; }

exit0_scripts() {  # exit0_scripts <dir> <name>...
  local dir=$1 name
  shift
  mkdir -p "$dir"
  for name in "$@"; do
    printf '#!/bin/sh\nexit 0\n' >"$dir/$name"
    chmod +x "$dir/$name"
  done
}

# The names vorn installs: per repository, those `vorn init` writes into .git/hooks; machine-wide,
# those of the folder `vorn init --global` points core.hooksPath at.
GIT_CONFIG_GLOBAL=$global_cfg "$vorn" init --global --yes >/dev/null
global_hooks=$(git config -f "$global_cfg" core.hooksPath)
mapfile -t global_names < <(ls "$global_hooks")
GIT_CONFIG_GLOBAL=$plain_cfg git init -q -b main "$root/probe"
(cd "$root/probe" && GIT_CONFIG_GLOBAL=$plain_cfg "$vorn" init --yes --name Bench --email bench@example.com >/dev/null &&
  GIT_CONFIG_GLOBAL=$plain_cfg git commit -q --allow-empty -m probe)
mapfile -t repo_names < <(ls "$root/probe/.git/hooks" | grep -v '\.sample$')
# The trailer prefix, from a commit vorn stamped.
prefix=$(git -C "$root/probe" log -1 --format=%B | sed -n 's|^\(VORN: .*/r/\).*$|\1|p')
[ -n "$prefix" ] || { echo "probe commit not stamped" >&2; exit 1; }
[ "${#repo_names[@]}" -gt 0 ] && [ "${#global_names[@]}" -gt 0 ] || { echo "no hook names found" >&2; exit 1; }
exit0_scripts "$root/floor-hooks" "${global_names[@]}"
printf '[core]\n\thooksPath = %s\n' "$root/floor-hooks" >"$gfloor_cfg"

# The history the clones are made of: $history commits over a few hundred files, packed.
GIT_CONFIG_GLOBAL=$plain_cfg git init -q -b main "$root/upstream"
for i in $(seq "$history"); do
  printf 'commit refs/heads/main\ncommitter Bench <bench@example.com> %s +0000\ndata <<EOM\nupstream %s\nEOM\n' \
    "$((1600000000 + i))" "$i"
  printf 'M 100644 inline dir%s/file%s\ndata <<EOM\n%s\nEOM\n\n' "$((i % 40))" "$((i % 400))" "$i"
done | GIT_CONFIG_GLOBAL=$plain_cfg git -C "$root/upstream" fast-import --quiet
GIT_CONFIG_GLOBAL=$plain_cfg git -C "$root/upstream" reset -q --hard
GIT_CONFIG_GLOBAL=$plain_cfg git -C "$root/upstream" gc -q

# A repository for one setup: a new one, or a clone of the history (setup <setup> <dir> [clone
# options]).
setup() {  # setup <setup> <dir> [--no-local | --shared]
  local cfg
  cfg=$(cfg_of "$1")
  if [ $# -gt 2 ]; then
    GIT_CONFIG_GLOBAL=$cfg git clone -q "$3" "$root/upstream" "$2"
  else
    GIT_CONFIG_GLOBAL=$cfg git init -q -b main "$2"
    (cd "$2" && echo seed >seed && GIT_CONFIG_GLOBAL=$cfg git add seed && GIT_CONFIG_GLOBAL=$cfg git commit -q -m seed)
  fi
  case "$1" in
    floor) exit0_scripts "$2/.git/hooks" "${repo_names[@]}" ;;
    repo | global) (cd "$2" && GIT_CONFIG_GLOBAL=$cfg "$vorn" init --yes --name Bench --email bench@example.com >/dev/null) ;;
  esac
}

new_id() { head -c 16 /dev/urandom | base64 | tr '+/' '-_' | cut -c1-22; }

# A fast-import stream of one set of $cherries commits on <base> per cherry-pick run.
cherry_sets() {  # cherry_sets <base commit>
  local set i
  for set in $(seq $((cherry_runs + 2))); do
    printf 'reset refs/heads/set-%s\nfrom %s\n\n' "$set" "$1"
    for i in $(seq "$cherries"); do
      printf 'commit refs/heads/set-%s\ncommitter Bench <bench@example.com> %s +0000\n' "$set" "$((1700000000 + i))"
      printf 'data <<EOM\ncherry %s of %s\n\n%s%s\nEOM\nM 100644 inline set-%s-%s\ndata <<EOM\n%s\nEOM\n\n' \
        "$i" "$set" "$prefix" "$(new_id)" "$set" "$i" "$i"
    done
  done
}

# The pushing side of the receive rows: $refs branches at one commit, pushed with no hooks.
GIT_CONFIG_GLOBAL=$plain_cfg git init -q -b main "$root/sender"
(cd "$root/sender" && export GIT_CONFIG_GLOBAL=$plain_cfg && git commit -q --allow-empty -m sent &&
  for i in $(seq "$refs"); do echo "create refs/heads/r$i HEAD"; done | git update-ref --stdin)

cmds=() rcmds=() ccmds=() vcmds=()
for s in $setups; do
  cfg=$(cfg_of "$s")
  setup "$s" "$root/$s"
  # The rebase repository: a topic branch of $picks commits on a base; every run picks them all.
  setup "$s" "$root/$s-rebase"
  (cd "$root/$s-rebase" && export GIT_CONFIG_GLOBAL=$cfg && git checkout -q -b topic &&
    for i in $(seq "$picks"); do echo "$i" >"f$i" && git add "f$i" && git commit -q -m "pick $i"; done)
  # The cherry-pick repository: main moved on from the base; sets of $cherries commits from
  # elsewhere (stamped, with ids this store has not seen, each set its own files) branch off the
  # base, and every run picks the next set onto the branch.
  setup "$s" "$root/$s-cherry"
  (cd "$root/$s-cherry" && export GIT_CONFIG_GLOBAL=$cfg && git tag base &&
    echo onto >onto && git add onto && git -c core.hooksPath=/dev/null commit -q -m onto &&
    git checkout -q -b pick && cherry_sets "$(git rev-parse base)" | git fast-import --quiet)
  printf '#!/bin/sh\nn=$(cat .git/cherry-next 2>/dev/null || echo 1)\n%s\n' \
    'git update-ref refs/heads/cherries "refs/heads/set-$n" && echo $((n + 1)) >.git/cherry-next' \
    >"$root/$s-next-set"
  g="env GIT_CONFIG_GLOBAL=$cfg git -C $root/$s"
  cmds+=(-n "commit $s" "$g commit -q --allow-empty -m bench")
  cmds+=(-n "amend $s" "$g commit -q --amend --allow-empty --no-edit")
  cmds+=(-n "checkout $s" "$g checkout -q -B topic")
  # The clones: every run commits once more on top of the history.
  setup "$s" "$root/$s-clone" --no-local
  setup "$s" "$root/$s-shared" --shared
  cmds+=(-n "commit-clone $s" "env GIT_CONFIG_GLOBAL=$cfg git -C $root/$s-clone commit -q --allow-empty -m bench")
  cmds+=(-n "commit-shared $s" "env GIT_CONFIG_GLOBAL=$cfg git -C $root/$s-shared commit -q --allow-empty -m bench")
  rcmds+=(-n "rebase $s" "env GIT_CONFIG_GLOBAL=$cfg git -C $root/$s-rebase rebase -q --force-rebase main")
  # The default branch's own $picks commits, recorded and then listed by no stack.
  setup "$s" "$root/$s-main"
  (cd "$root/$s-main" && export GIT_CONFIG_GLOBAL=$cfg &&
    for i in $(seq "$picks"); do echo "$i" >"f$i" && git add "f$i" && git commit -q -m "main $i"; done)
  sqlite3 "$VORN_HOME/vorn.db" "delete from stack_changes where stack_id in (select s.id from stacks s join repos r
    on r.id = s.repo_id where r.root_path = '$root/$s-main'); delete from stacks where repo_id in
    (select id from repos where root_path = '$root/$s-main');" 2>/dev/null || true
  rcmds+=(-n "rebase-main $s" "env GIT_CONFIG_GLOBAL=$cfg git -C $root/$s-main rebase -q --force-rebase HEAD~$picks")
  # A bare repository under this setup's configuration, emptied of the pushed refs before each run.
  case "$s" in
    none | gfloor | global)
      GIT_CONFIG_GLOBAL=$cfg git init -q --bare "$root/$s-bare.git"
      printf '#!/bin/sh\nrm -rf "%s/refs/heads" "%s/packed-refs" && mkdir "%s/refs/heads"\n' \
        "$root/$s-bare.git" "$root/$s-bare.git" "$root/$s-bare.git" >"$root/$s-empty-bare"
      vcmds+=(-n "receive $s" --prepare "sh $root/$s-empty-bare"
        "env GIT_CONFIG_GLOBAL=$plain_cfg git -C $root/sender push -q --receive-pack='env GIT_CONFIG_GLOBAL=$cfg git-receive-pack' $root/$s-bare.git refs/heads/r*:refs/heads/r*")
      ;;
  esac
  ccmds+=(-n "cherry-pick $s" --prepare "sh -c 'cd $root/$s-cherry && sh $root/$s-next-set'"
    "env GIT_CONFIG_GLOBAL=$cfg git -C $root/$s-cherry cherry-pick base..cherries")
done
[ -f "$root/repo/.git/hooks/post-commit" ] || { echo "per-repository scripts missing" >&2; exit 1; }
[ -f "$root/none-shared/.git/objects/info/alternates" ] && [ ! -e "$root/none-clone/.git/objects/info/alternates" ] &&
  [ -n "$(ls "$root/none-clone/.git/objects/pack/"*.pack 2>/dev/null)" ] ||
  { echo "the clones are not of their kinds" >&2; exit 1; }
[ ! -f "$root/global/.git/hooks/post-commit" ] || { echo "machine-wide mode wrote repository scripts" >&2; exit 1; }
# The floors run where git looks for hooks.
[ "$(GIT_CONFIG_GLOBAL=$plain_cfg git -C "$root/floor" rev-parse --path-format=absolute --git-path hooks)" = "$root/floor/.git/hooks" ] &&
  [ "$(GIT_CONFIG_GLOBAL=$gfloor_cfg git -C "$root/gfloor" rev-parse --git-path hooks)" = "$root/floor-hooks" ] ||
  { echo "floor scripts are not where git runs hooks" >&2; exit 1; }

out="$root/scripts.json" rout="$root/rebase.json" cout="$root/cherry.json" vout="$root/receive.json"
# Round by round, so that a machine whose speed drifts during the run moves the floor and vorn
# alike.
python3 "$here/interleave.py" --warmup 3 --runs "$runs" --export-json "$out" "${cmds[@]}"
python3 "$here/interleave.py" --warmup 1 --runs "$rebase_runs" --export-json "$rout" "${rcmds[@]}"
python3 "$here/interleave.py" --warmup 1 --runs "$cherry_runs" --export-json "$cout" "${ccmds[@]}"
python3 "$here/interleave.py" --warmup 1 --runs "$receive_runs" --export-json "$vout" "${vcmds[@]}"
[ "$(git -C "$root/global-bare.git" for-each-ref refs/heads/ | wc -l)" = "$refs" ] ||
  { echo "the bare repository did not receive the refs" >&2; exit 1; }

# Every measured run went through the hooks: commits are stamped, the rebased and the
# cherry-picked commits recorded.
for s in repo global; do
  cfg=$(cfg_of "$s")
  for dir in "$s" "$s-clone" "$s-shared"; do
    GIT_CONFIG_GLOBAL=$cfg git -C "$root/$dir" log -1 --format=%B | grep -q '^VORN: ' ||
      { echo "$dir commit not stamped" >&2; exit 1; }
    head=$(GIT_CONFIG_GLOBAL=$cfg git -C "$root/$dir" rev-parse HEAD)
    [ "$(sqlite3 "$VORN_HOME/vorn.db" "select count(*) from changes where current_commit_id = '$head'")" = 1 ] ||
      { echo "$dir commit not recorded" >&2; exit 1; }
  done
  for kind in rebase cherry; do
    head=$(GIT_CONFIG_GLOBAL=$cfg git -C "$root/$s-$kind" rev-parse HEAD)
    [ "$(sqlite3 "$VORN_HOME/vorn.db" "select count(*) from changes where current_commit_id = '$head'")" = 1 ] ||
      { echo "$s $kind not recorded" >&2; exit 1; }
  done
done
python3 - "$out" "$rout" "$cout" "$vout" "$picks" "$cherries" "$refs" <<'PY'
import json, sys
r = {}
for f in sys.argv[1:5]:
    r.update({x["command"]: x["median"] for x in json.load(open(f))["results"]})
ops = (("commit", "commit"), ("commit-clone", "commit in a clone"), ("commit-shared", "commit in a `clone --shared`"),
       ("amend", "amend (--no-edit)"), ("checkout", "checkout -B"),
       ("rebase", f"{sys.argv[5]}-pick rebase"), ("rebase-main", f"{sys.argv[5]}-pick rebase of main"),
       ("cherry-pick", f"{sys.argv[6]}-commit cherry-pick"))
print("| operation | hook-less | `exit 0` scripts | vorn | vorn/hook-less | vorn/floor |")
print("|---|---|---|---|---|---|")
for where, floor, hooked in (("per repository", "floor", "repo"), ("machine-wide", "gfloor", "global")):
    for op, label in ops + ((("receive", f"bare repository receiving {sys.argv[7]} refs"),)
                            if where == "machine-wide" else ()):
        none, fl, v = r[f"{op} none"], r[f"{op} {floor}"], r[f"{op} {hooked}"]
        print(f"| {label}, {where} | {none*1e3:.1f} ms | {fl*1e3:.1f} ms ({fl/none:.2f}x) | "
              f"{v*1e3:.1f} ms | {v/none:.2f}x | {v/fl:.2f}x |")
PY
