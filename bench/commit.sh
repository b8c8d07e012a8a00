#!/usr/bin/env bash
# `git commit` with the prepare-commit-msg, post-commit and post-rewrite adapters installed,
# against the same commit without hooks, in one run, with 0, 1,000 and 10,000 changes already
# in vorn.db. Also counts the git processes the adapters start for one commit.
set -euo pipefail
build=$(cd "$1" && pwd)
vorn="$build/vorn"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" GIT_CONFIG_GLOBAL="$work/gitconfig" GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.com GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.com
mkdir -p "$HOME"
runs=${RUNS:-100}

make_repo() {  # make_repo <dir>
  git init -q -b main "$1"
  echo a >"$1/a.txt"
  git -C "$1" add a.txt
}

# A repository whose hooks run the adapters against the vorn home $2, from the top of the work
# tree where git runs them, as the installed scripts do.
hooked_repo() {  # hooked_repo <dir> <vorn home>
  make_repo "$1"
  for hook in prepare-commit-msg post-commit post-rewrite; do
    extra=""
    [ "$hook" = prepare-commit-msg ] && extra=' --message-path "$1"'
    printf '#!/bin/sh\nVORN_HOME=%s exec %s __hooks %s%s\n' \
      "$2" "$vorn" "$hook" "$extra" >"$1/.git/hooks/$hook"
    chmod +x "$1/.git/hooks/$hook"
  done
  git -C "$1" commit -q -m first
}

# Seeds n changes of the repository (with a revision each, all in the main stack).
seed() {  # seed <vorn home> <n>
  [ "$2" -gt 0 ] || return 0
  sqlite3 "$1/vorn.db" <<SQL
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $2)
INSERT INTO changes (repo_id, jj_change_id, current_commit_id, description, parent_change_id, status, first_seen_at, updated_at)
SELECT 1, printf('seed%018d', i), printf('%040x', i), 'seeded change', NULL, 'draft', 1, 1 FROM n;
INSERT INTO change_revisions (change_id, jj_commit_id, jj_operation_id, changed_files_json, created_at)
SELECT id, current_commit_id, current_commit_id, '["a.txt"]', 1 FROM changes WHERE jj_change_id LIKE 'seed%';
INSERT INTO stack_changes (stack_id, change_id, jj_change_id, commit_id, position, created_at)
SELECT 1, id, jj_change_id, current_commit_id, 1000 + id, 1 FROM changes WHERE jj_change_id LIKE 'seed%';
COMMIT;
SQL
}

plain="$work/plain"
make_repo "$plain"
git -C "$plain" commit -q -m first
cmds=(--command-name "no hooks" "git -C $plain commit --allow-empty -q -m x")
for n in 0 1000 10000; do
  vh="$work/vorn-$n"
  hooked_repo "$work/repo-$n" "$vh"
  seed "$vh" "$n"
  got=$(sqlite3 "$vh/vorn.db" "select count(*) from changes")
  [ "$got" -ge "$n" ] || { echo "seeding $n changes failed" >&2; exit 1; }
  cmds+=(--command-name "hooks, $n changes" "git -C $work/repo-$n commit --allow-empty -q -m x")
done

# git processes the adapters start for one commit: git's trace, without the commit itself and
# its automatic maintenance.
GIT_TRACE="$work/trace.log" git -C "$work/repo-0" commit --allow-empty -q -m counted
calls=$(grep 'trace: built-in: git' "$work/trace.log" |
  grep -cv -e "built-in: git commit" -e "built-in: git maintenance" || true)
[ "$(sqlite3 "$work/vorn-0/vorn.db" "select count(*) from changes")" -ge 2 ] || { echo "commits were not recorded" >&2; exit 1; }

out="$work/commit.json"
hyperfine -N --warmup 10 --runs "$runs" --export-json "$out" "${cmds[@]}" >/dev/null
python3 - "$out" "$calls" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
base = r["no hooks"]
print(f"commit: no hooks median {base*1e3:.2f} ms")
for n in (0, 1000, 10000):
    m = r[f"hooks, {n} changes"]
    print(f"commit: hooks with {n:>5} changes median {m*1e3:.2f} ms, ratio {m/base:.2f}")
print(f"commit: git processes started by the adapters per commit: {sys.argv[2]}")
PY
