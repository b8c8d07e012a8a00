#!/usr/bin/env bash
# The prepare-commit-msg adapter on a message file in a real repository, against
# `git --version` in the same run, and how many git processes one run starts.
set -euo pipefail
build=$(cd "$1" && pwd)
vorn="$build/vorn"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" VORN_HOME="$work/home/.vorn" GIT_CONFIG_GLOBAL="$work/gitconfig" GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.com GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.com
mkdir -p "$HOME"
repo="$work/repo"
git init -q -b main "$repo"
echo a >"$repo/a.txt"
git -C "$repo" add a.txt
git -C "$repo" commit -q -m first
printf 'subject\n\nbody line\n\nSigned-off-by: bench <bench@example.com>\n' >"$work/base-msg"
msg="$repo/.git/COMMIT_EDITMSG"
cp "$work/base-msg" "$msg"

# Count the git processes of one run with a logging wrapper first on the search path.
real_git=$(command -v git)
mkdir -p "$work/bin"
cat >"$work/bin/git" <<SH
#!/bin/sh
echo "\$*" >>"$work/git-calls.log"
exec "$real_git" "\$@"
SH
chmod +x "$work/bin/git"
: >"$work/git-calls.log"
(cd "$repo" && PATH="$work/bin:$PATH" "$vorn" __hooks prepare-commit-msg --repo "$repo" --message-path "$msg")
calls=$(wc -l <"$work/git-calls.log")
grep -q '^VORN: ' "$msg" || { echo "prepare-commit-msg did not stamp the message" >&2; exit 1; }

out="$work/prepare.json"
cd "$repo"
hyperfine -N --warmup 20 --runs 200 --export-json "$out" \
  --command-name "git --version" "git --version" \
  --prepare "cp $work/base-msg $msg" --command-name "vorn prepare-commit-msg" \
  "$vorn __hooks prepare-commit-msg --repo $repo --message-path $msg" >/dev/null
python3 - "$out" "$calls" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
git = r["git --version"]["median"]
hook = r["vorn prepare-commit-msg"]["median"]
print(f"prepare-commit-msg: median {hook*1e3:.3f} ms, git --version median {git*1e3:.3f} ms, "
      f"ratio {hook/git:.2f}; git processes per run: {sys.argv[2]}")
PY
