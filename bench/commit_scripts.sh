#!/usr/bin/env bash
# A commit through the hook scripts: per repository and machine-wide, each against the
# hook-less commit of the same run.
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

setup() {  # setup <dir> <gitconfig>
  GIT_CONFIG_GLOBAL=$2 git init -q -b main "$1"
  (cd "$1" && echo seed >seed && GIT_CONFIG_GLOBAL=$2 git add seed && GIT_CONFIG_GLOBAL=$2 git commit -q -m seed)
}
setup "$root/none" "$plain_cfg"
setup "$root/repo" "$plain_cfg"
setup "$root/global" "$global_cfg"
(cd "$root/repo" && GIT_CONFIG_GLOBAL=$plain_cfg "$vorn" init --yes --name Bench --email bench@example.com)
GIT_CONFIG_GLOBAL=$global_cfg "$vorn" init --global --yes
(cd "$root/global" && GIT_CONFIG_GLOBAL=$global_cfg "$vorn" init --yes --name Bench --email bench@example.com)
[ -f "$root/repo/.git/hooks/post-commit" ] || { echo "per-repository scripts missing" >&2; exit 1; }
[ ! -f "$root/global/.git/hooks/post-commit" ] || { echo "machine-wide mode wrote repository scripts" >&2; exit 1; }

commit() { echo "env GIT_CONFIG_GLOBAL=$2 git -C $1 commit -q --allow-empty -m bench"; }
out="$root/commit_scripts.json"
hyperfine -N --warmup 5 --runs "${RUNS:-60}" --export-json "$out" \
  -n none "$(commit "$root/none" "$plain_cfg")" \
  -n repo "$(commit "$root/repo" "$plain_cfg")" \
  -n global "$(commit "$root/global" "$global_cfg")" >/dev/null
# Every measured commit went through the hooks: the trailer is there.
git -C "$root/repo" log -1 --format=%B | grep -q '^VORN: ' || { echo "per-repository commit not stamped" >&2; exit 1; }
GIT_CONFIG_GLOBAL=$global_cfg git -C "$root/global" log -1 --format=%B | grep -q '^VORN: ' ||
  { echo "machine-wide commit not stamped" >&2; exit 1; }
python3 - "$out" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
none = r["none"]
for name, label in (("repo", "per-repository scripts"), ("global", "machine-wide scripts")):
    print(f"commit with {label}: median {r[name]*1e3:.2f} ms, hook-less {none*1e3:.2f} ms, ratio {r[name]/none:.2f}")
PY
