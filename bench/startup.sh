#!/usr/bin/env bash
# Start-up cost: `vorn version` against `git --version`, in the same run.
set -euo pipefail
build=$1
vorn="$build/vorn"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
out="$home/startup.json"
VORN_HOME="$home" hyperfine -N --warmup 20 --runs 300 --export-json "$out" \
  "git --version" "$vorn version" >/dev/null
python3 - "$out" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
git = r["git --version"]["median"]
vorn = [v for k, v in r.items() if k.endswith("version") and not k.startswith("git")][0]["median"]
print(f"startup: git --version median {git*1e3:.3f} ms, vorn version median {vorn*1e3:.3f} ms, ratio {vorn/git:.2f}")
PY
