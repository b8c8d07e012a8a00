#!/usr/bin/env bash
# PushedCommitsInGitRange for 10, 50 and 200 pushed commits: median wall time of several runs
# and the number of git processes started (counted by a logging git first on PATH), against
# describing the same commits with one git call per field (rev-list, then log, diff-tree and
# show per commit) in the same run.
# Usage: bench/push_services.sh <builddir>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
bin="$build/bench/bench_push_services"
if [ ! -x "$bin" ]; then
  cmake --build "$build" --target bench_push_services >/dev/null
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work" GIT_CONFIG_GLOBAL="$work/gitconfig" GIT_CONFIG_NOSYSTEM=1
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE
real_git=$(command -v git)

# 210 commits, each rewriting a 60-line file of its own and carrying a revision trailer.
repo="$work/repo"
git init -q -b main "$repo"
python3 - <<'PY' | git -C "$repo" fast-import --quiet
import sys
out = sys.stdout
for i in range(210):
    msg = f"change {i}\n\nsome body text for change {i}\n\nVORN: https://vorn.invalid/r/rev{i:019d}\n"
    body = "".join(f"line {j} of file {i}: the quick brown fox jumps over the lazy dog\n" for j in range(60))
    out.write("commit refs/heads/main\n")
    out.write(f"committer Bench <bench@example.com> {1700000000 + i} +0000\n")
    out.write(f"data {len(msg.encode())}\n{msg}")
    out.write(f"M 100644 inline src/file{i % 40}.txt\n")
    out.write(f"data {len(body.encode())}\n{body}\n")
PY
git -C "$repo" reset -q --hard main

mkdir -p "$work/bin"
cat >"$work/bin/git" <<SH
#!/bin/sh
echo x >>"$work/git.log"
exec "$real_git" "\$@"
SH
chmod +x "$work/bin/git"
count() {  # git processes of one run
  : >"$work/git.log"
  PATH="$work/bin:$PATH" "$bin" "$repo" "$1" 1 ${2:-} >/dev/null
  wc -l <"$work/git.log" | tr -d ' '
}

for n in 10 50 200; do
  range="HEAD~$n..HEAD"
  read -r batched got < <("$bin" "$repo" "$range" 15)
  read -r naive _ < <("$bin" "$repo" "$range" 5 per-commit)
  procs=$(count "$range")
  naive_procs=$(count "$range" per-commit)
  python3 - "$n" "$got" "$batched" "$procs" "$naive" "$naive_procs" <<'PY'
import sys
n, got, ours, procs, naive, naive_procs = sys.argv[1:]
print(f"push_services {int(n):>3} commits ({got} described): median {float(ours):8.2f} ms, "
      f"{procs} git processes; per-commit calls {float(naive):8.2f} ms, {naive_procs} git processes; "
      f"ratio {float(ours)/float(naive):.2f}")
PY
done
