#!/usr/bin/env bash
# `vorn review --json --no-publish` with models off on synthetic repositories of 1,000 and 10,000
# tracked files with 10 and 100 changed files, against the git floor of the same run:
# `git status --porcelain && git ls-files && git diff`.
set -euo pipefail
build=$(cd "$1" && pwd)
vorn="$build/vorn"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" VORN_HOME="$work/home/.vorn" TMPDIR="$work/tmp"
export GIT_CONFIG_GLOBAL="$work/gitconfig" GIT_CONFIG_NOSYSTEM=1 VORN_REVIEW_AI=0 NO_COLOR=1
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.com GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.com
mkdir -p "$HOME" "$TMPDIR"
runs=${RUNS:-30}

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
