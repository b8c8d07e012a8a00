#!/usr/bin/env bash
# Everyday git through the hook scripts `vorn init` installs: a commit, an amend, a rebase of
# 100 commits and `git checkout -B`, each hook-less, with the per-repository scripts and with
# the machine-wide ones, in one run; medians and ratios against the hook-less run.
set -euo pipefail
build=$(cd "$1" && pwd)
vorn="$build/vorn"
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/home/.vorn" "$root/tmp"
export HOME="$root/home" VORN_HOME="$root/home/.vorn" TMPDIR="$root/tmp" GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME=Bench GIT_AUTHOR_EMAIL=bench@example.com
export GIT_COMMITTER_NAME=Bench GIT_COMMITTER_EMAIL=bench@example.com
unset VORN_POSTHOG_KEY VORN_POSTHOG_HOST VORN_LISKET_URL VORN_CLOUD_URL
plain_cfg="$root/plain.gitconfig" global_cfg="$root/global.gitconfig"
: >"$plain_cfg"
: >"$global_cfg"
runs=${RUNS:-40}
rebase_runs=${REBASE_RUNS:-5}
picks=${PICKS:-100}

cfg_of() { case "$1" in global) echo "$global_cfg" ;; *) echo "$plain_cfg" ;; esac; }

# A repository for one setup: "none" (no hooks), "repo" (`vorn init`), "global" (behind
# `vorn init --global`, then `vorn init`, which writes no scripts there).
setup() {  # setup <setup> <dir>
  local cfg
  cfg=$(cfg_of "$1")
  GIT_CONFIG_GLOBAL=$cfg git init -q -b main "$2"
  (cd "$2" && echo seed >seed && GIT_CONFIG_GLOBAL=$cfg git add seed && GIT_CONFIG_GLOBAL=$cfg git commit -q -m seed)
  if [ "$1" != none ]; then
    (cd "$2" && GIT_CONFIG_GLOBAL=$cfg "$vorn" init --yes --name Bench --email bench@example.com >/dev/null)
  fi
}

GIT_CONFIG_GLOBAL=$global_cfg "$vorn" init --global --yes >/dev/null
cmds=()
for s in none repo global; do
  cfg=$(cfg_of "$s")
  setup "$s" "$root/$s"
  # The rebase repository: a topic branch of $picks commits on a base; every run picks them all.
  setup "$s" "$root/$s-rebase"
  (cd "$root/$s-rebase" && export GIT_CONFIG_GLOBAL=$cfg && git checkout -q -b topic &&
    for i in $(seq "$picks"); do echo "$i" >"f$i" && git add "f$i" && git commit -q -m "pick $i"; done)
  g="env GIT_CONFIG_GLOBAL=$cfg git -C $root/$s"
  cmds+=(-n "commit $s" "$g commit -q --allow-empty -m bench")
  cmds+=(-n "amend $s" "$g commit -q --amend --allow-empty --no-edit")
  cmds+=(-n "checkout $s" "$g checkout -q -B topic")
  rcmds+=(-n "rebase $s" "env GIT_CONFIG_GLOBAL=$cfg git -C $root/$s-rebase rebase -q --force-rebase main")
done
[ -f "$root/repo/.git/hooks/post-commit" ] || { echo "per-repository scripts missing" >&2; exit 1; }
[ ! -f "$root/global/.git/hooks/post-commit" ] || { echo "machine-wide mode wrote repository scripts" >&2; exit 1; }

out="$root/scripts.json" rout="$root/rebase.json"
hyperfine -N --warmup 3 --runs "$runs" --export-json "$out" "${cmds[@]}" >/dev/null
hyperfine -N --warmup 1 --runs "$rebase_runs" --export-json "$rout" "${rcmds[@]}" >/dev/null

# Every measured run went through the hooks: commits are stamped and the rebased picks recorded.
for s in repo global; do
  cfg=$(cfg_of "$s")
  GIT_CONFIG_GLOBAL=$cfg git -C "$root/$s" log -1 --format=%B | grep -q '^VORN: ' ||
    { echo "$s commit not stamped" >&2; exit 1; }
  head=$(GIT_CONFIG_GLOBAL=$cfg git -C "$root/$s-rebase" rev-parse HEAD)
  [ "$(sqlite3 "$VORN_HOME/vorn.db" "select count(*) from changes where current_commit_id = '$head'")" = 1 ] ||
    { echo "$s rebase not recorded" >&2; exit 1; }
done
python3 - "$out" "$rout" "$picks" <<'PY'
import json, sys
r = {}
for f in sys.argv[1:3]:
    r.update({x["command"]: x["median"] for x in json.load(open(f))["results"]})
for op, label in (("commit", "commit"), ("amend", "commit --amend"), ("rebase", f"rebase of {sys.argv[3]} commits"),
                  ("checkout", "checkout -B")):
    none = r[f"{op} none"]
    parts = [f"hook-less {none*1e3:.1f} ms"]
    for s, name in (("repo", "per-repository"), ("global", "machine-wide")):
        parts.append(f"{name} {r[f'{op} {s}']*1e3:.1f} ms ({r[f'{op} {s}']/none:.2f}x)")
    print(f"{label}: " + ", ".join(parts))
PY
