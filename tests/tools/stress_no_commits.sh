#!/usr/bin/env bash
# bench/stress.sh against a "build" whose vorn sets repositories up and then does nothing in
# their hooks: no commit gets a trailer, so every row checks nothing, and the run must fail
# rather than print ok.   stress_no_commits.sh <source folder> <vorn>
set -uo pipefail
src=$1 vorn=$2
fake=$(mktemp -d)
trap 'rm -rf "$fake"' EXIT
# The real one lies in the temp folder too, so the scripts it writes call vorn from the search
# path, where stress.sh puts the fake first.
mkdir "$fake/real"
cp "$vorn" "$fake/real/vorn"
printf '#!/bin/sh\n[ "$1" = init ] && exec %s "$@"\nexit 0\n' "$fake/real/vorn" >"$fake/vorn"
chmod +x "$fake/vorn"
out=$(COMMITS=1 ROUNDS=1 SCENARIOS=hooks_away bash "$src/bench/stress.sh" "$fake" 2>&1)
status=$?
printf '%s\n' "$out"
if [ $status -eq 0 ]; then
  echo "stress.sh passed rows that checked no commit" >&2
  exit 1
fi
grep -Eq '^hooks away, then push \(main\) +0 ' <<<"$out" || { echo "no row of 0 commits shown" >&2; exit 1; }
echo "stress.sh failed on rows of 0 commits, as it should"
