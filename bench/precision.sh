#!/usr/bin/env bash
# How precise the review's rules are on code nobody here wrote: real sources from Debian's
# packages (Go modules, Python packages, Node packages, Rust crates, and C from the tarballs of
# the *-source packages), each committed as a repository of its own, then reviewed rules only:
#   (a) `vorn review --repo`;
#   (b) one commit of one-line edits in the middle of the package's largest files of its
#       language, reviewed as a range (`--base HEAD~1`).
# Lists every finding (package, language, run, file, line, rule, strength, title) and counts
# them per language. A finding in (b) on a line the commit did not edit is a fault by
# construction: the review speaks of the change only; it fails the run when it is Strong or
# Blocking. A finding of (b) with no place at all is counted beside them. Every other Strong or Blocking finding is for a person to read and judge.
# Installs the packages it lacks (apt-get, as root or through sudo); not part of `make test`.
# Usage: bench/precision.sh <builddir>   (PRECISION_UNITS picks units by name, PRECISION_EDITS
# sets the edits per package (3), PRECISION_OUT names the findings file (TSV, kept))
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
vorn="$build/vorn"
edits=${PRECISION_EDITS:-3}

# name|language|Debian package|where its source lies (a folder, or tarball!folder inside it)
units=(
  "cobra|go|golang-github-spf13-cobra-dev|/usr/share/gocode/src/github.com/spf13/cobra"
  "pflag|go|golang-github-spf13-pflag-dev|/usr/share/gocode/src/github.com/spf13/pflag"
  "logrus|go|golang-github-sirupsen-logrus-dev|/usr/share/gocode/src/github.com/sirupsen/logrus"
  "mux|go|golang-github-gorilla-mux-dev|/usr/share/gocode/src/github.com/gorilla/mux"
  "uuid|go|golang-github-google-uuid-dev|/usr/share/gocode/src/github.com/google/uuid"
  "yaml.v3|go|golang-gopkg-yaml.v3-dev|/usr/share/gocode/src/gopkg.in/yaml.v3"
  "go-toml|go|golang-github-pelletier-go-toml-dev|/usr/share/gocode/src/github.com/pelletier/go-toml"
  "requests|python|python3-requests|/usr/lib/python3/dist-packages/requests"
  "click|python|python3-click|/usr/lib/python3/dist-packages/click"
  "jinja2|python|python3-jinja2|/usr/lib/python3/dist-packages/jinja2"
  "pyyaml|python|python3-yaml|/usr/lib/python3/dist-packages/yaml"
  "urllib3|python|python3-urllib3|/usr/lib/python3/dist-packages/urllib3"
  "attr|python|python3-attr|/usr/lib/python3/dist-packages/attr"
  "express|javascript|node-express|/usr/share/nodejs/express"
  "commander|javascript|node-commander|/usr/share/nodejs/commander"
  "semver|javascript|node-semver|/usr/share/nodejs/semver"
  "debug|javascript|node-debug|/usr/share/nodejs/debug"
  "yargs|javascript|node-yargs|/usr/share/nodejs/yargs"
  "minimatch|javascript|node-minimatch|/usr/share/nodejs/minimatch"
  "regex|rust|librust-regex-dev|/usr/share/cargo/registry/regex-1*"
  "serde|rust|librust-serde-dev|/usr/share/cargo/registry/serde-1*"
  "anyhow|rust|librust-anyhow-dev|/usr/share/cargo/registry/anyhow-1*"
  "log|rust|librust-log-dev|/usr/share/cargo/registry/log-0*"
  "memchr|rust|librust-memchr-dev|/usr/share/cargo/registry/memchr-2*"
  "clap|rust|librust-clap-dev|/usr/share/cargo/registry/clap-4*"
  "binutils|c|binutils-source|/usr/src/binutils/binutils-*.tar.xz!binutils"
  "libiberty|c|binutils-source|/usr/src/binutils/binutils-*.tar.xz!libiberty"
  "glibc-string|c|glibc-source|/usr/src/glibc/glibc-*.tar.xz!string"
  "glibc-stdio|c|glibc-source|/usr/src/glibc/glibc-*.tar.xz!stdio-common"
  "libxcrypt|c|libxcrypt-source|/usr/src/libxcrypt"
  "bluez-tools|c|bluez-source|/usr/src/bluez.tar.bz2!tools"
)
if [ -n "${PRECISION_UNITS:-}" ]; then
  picked=()
  for u in "${units[@]}"; do
    case " $PRECISION_UNITS " in *" ${u%%|*} "*) picked+=("$u") ;; esac
  done
  units=("${picked[@]}")
fi

missing=()
for u in "${units[@]}"; do
  IFS='|' read -r _ _ pkg _ <<<"$u"
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}" >&2
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | sort -u)
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export HOME="$work/home" VORN_HOME="$work/home/.vorn" TMPDIR="$work/tmp"
export GIT_CONFIG_GLOBAL="$work/gitconfig" GIT_CONFIG_NOSYSTEM=1 VORN_REVIEW_AI=0 NO_COLOR=1
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.com GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.com
unset GIT_DIR GIT_WORK_TREE GIT_INDEX_FILE AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN AWS_PROFILE
unset VORN_CLOUD_URL GH_TOKEN GITHUB_TOKEN OPENAI_API_KEY TURBOPUFFER_API_KEY
mkdir -p "$HOME" "$TMPDIR"
touch "$GIT_CONFIG_GLOBAL"
out=${PRECISION_OUT:-$work/findings.tsv}
printf 'package\tlanguage\trun\tfile\tline\trule\tstrength\toff_edit\ttitle\n' >"$out"

# place <source> <dest>: a folder copied, or a folder taken out of a tarball.
place() {
  local src=$1 dest=$2
  mkdir -p "$dest"
  if [[ $src == *'!'* ]]; then
    local tarball inner top
    # shellcheck disable=SC2086
    tarball=$(ls -d ${src%%!*} 2>/dev/null | sort -V | tail -1)
    inner=${src#*!}
    [ -n "$tarball" ] || return 1
    top=$(tar -tf "$tarball" | head -1 | cut -d/ -f1)
    tar -xf "$tarball" -C "$dest" --strip-components=2 "$top/$inner" || return 1
  else
    local dir
    # shellcheck disable=SC2086
    dir=$(ls -d $src 2>/dev/null | sort -V | tail -1)
    [ -n "$dir" ] && [ -d "$dir" ] || return 1
    cp -rL "$dir/." "$dest/"
  fi
  find "$dest" -name __pycache__ -prune -exec rm -rf {} + 2>/dev/null || true
}

# The edits: in each of the largest files of the language, the middle code line gets a comment
# at its end. Prints "<file>:<line>" per edit.
edit_middle() {  # edit_middle <repo> <language> <count>
  python3 - "$@" <<'PY'
import os, subprocess, sys
repo, lang, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
ext = {"go": (".go",), "python": (".py",), "javascript": (".js", ".mjs", ".cjs", ".ts"),
       "rust": (".rs",), "c": (".c",)}[lang]
comment = {"python": "  # edited"}.get(lang, "  // edited" if lang != "c" else "  /* edited */")
files = subprocess.run(["git", "-C", repo, "ls-files", "-z"], capture_output=True, text=True).stdout.split("\0")
sized = []
for f in files:
    if f.endswith(ext) and "test" not in f.lower():
        try:
            with open(os.path.join(repo, f), encoding="utf-8") as fh:
                sized.append((sum(1 for _ in fh), f))
        except (OSError, UnicodeDecodeError):
            pass
sized.sort(reverse=True)
for _, f in sized[:count]:
    path = os.path.join(repo, f)
    with open(path, encoding="utf-8") as fh:
        lines = fh.read().split("\n")
    mid = len(lines) // 2
    # The nearest line below the middle that is code: not blank, no comment, no continuation, no
    # string that could run on.
    for i in list(range(mid, len(lines))) + list(range(mid - 1, -1, -1)):
        t = lines[i].strip()
        if (len(t) > 3 and t.endswith((";", ")", "{", "}", ",", ":")) and not t.startswith(("#", "/", "*"))
                and "\\" not in t and '"""' not in t and "'''" not in t and "`" not in t and "/*" not in t):
            lines[i] += comment
            with open(path, "w", encoding="utf-8") as fh:
                fh.write("\n".join(lines))
            print(f"{f}:{i + 1}")
            break
PY
}

# record <package> <language> <run> <report.json> <edited lines>: the findings as TSV rows.
record() {
  python3 - "$@" >>"$out" <<'PY'
import json, sys
pkg, lang, run, report, edited = sys.argv[1:6]
edited = set(edited.split()) if edited else set()
try:
    with open(report) as fh:
        doc = json.load(fh)
except (OSError, ValueError) as e:
    print(f"{pkg}\t{lang}\t{run}\t\t\treview-failed\t\t\t{e}")
    sys.exit(0)
for f in doc.get("findings") or []:
    file, line = f.get("file") or "", f.get("line")
    places = {f"{a.get('file')}:{a.get('line')}" for a in f.get("anchors") or [] if a.get("line")}
    if file and line:
        places.add(f"{file}:{line}")
    off = ""
    if run == "range" and places and not places & edited:
        off = "yes"
    elif run == "range" and not places:
        off = "no place"
    clean = lambda s: str(s or "").replace("\t", " ").replace("\n", " ")
    print("\t".join([pkg, lang, run, clean(file), clean(line or ""), clean(f.get("id")),
                     clean(f.get("strength")), off, clean(f.get("title"))]))
PY
}

for u in "${units[@]}"; do
  IFS='|' read -r name lang _ src <<<"$u"
  repo="$work/repos/$name"
  if ! place "$src" "$repo"; then
    printf '%s\t%s\tsetup\t\t\tno-source\t\t\t%s\n' "$name" "$lang" "$src" >>"$out"
    continue
  fi
  git init -q -b main "$repo"
  git -C "$repo" add -A
  git -C "$repo" commit -q -m "import $name" --no-verify
  (cd "$repo" && "$vorn" review --repo --json --no-publish >"$work/$name.repo.json" 2>"$work/$name.repo.err") || true
  record "$name" "$lang" repo "$work/$name.repo.json" ""
  changed=$(edit_middle "$repo" "$lang" "$edits" | tr '\n' ' ')
  git -C "$repo" commit -q -am "edit $name" --no-verify
  (cd "$repo" && "$vorn" review --base HEAD~1 --json --no-publish >"$work/$name.range.json" 2>"$work/$name.range.err") || true
  record "$name" "$lang" range "$work/$name.range.json" "$changed"
  echo "$name: edited $changed" >&2
done

echo "== findings (rules only, ${#units[@]} packages)"
python3 - "$out" <<'PY'
import collections, csv, sys
rows = list(csv.DictReader(open(sys.argv[1]), delimiter="\t"))
langs = collections.OrderedDict()
for r in rows:
    s = langs.setdefault(r["language"], collections.Counter())
    s["packages"] += 0
    if r["rule"] in ("review-failed", "no-source"):
        s["failed"] += 1
        continue
    s[r["run"]] += 1
    if r["strength"] in ("Strong", "Blocking"):
        s[r["run"] + " strong+"] += 1
    if r["off_edit"] == "no place":
        s["range, no place"] += 1
    if r["off_edit"] == "yes":
        s["off-edit"] += 1
        if r["strength"] in ("Strong", "Blocking"):
            s["off-edit strong+"] += 1
pk = collections.defaultdict(set)
for r in rows:
    pk[r["language"]].add(r["package"])
cols = ["repo", "repo strong+", "range", "range strong+", "range, no place", "off-edit", "off-edit strong+", "failed"]
print("language".ljust(12) + "packages".rjust(9) + "".join(c.rjust(18) for c in cols))
for lang, s in langs.items():
    print(lang.ljust(12) + str(len(pk[lang])).rjust(9) + "".join(str(s[c]).rjust(18) for c in cols))
print()
print("Strong and Blocking findings, to read:")
for r in rows:
    if r["strength"] in ("Strong", "Blocking"):
        where = f"{r['file']}:{r['line']}" if r["file"] else "(no place)"
        flag = {"yes": "  OFF-EDIT", "no place": "  NO PLACE"}.get(r["off_edit"], "")
        print(f"  {r['package']:<13} {r['run']:<5} {r['strength']:<8} {r['rule']:<34} {where}  {r['title']}{flag}")
failed = [r for r in rows if r["rule"] in ("review-failed", "no-source")]
for r in failed:
    print(f"  {r['package']}: {r['rule']} {r['title']}")
bad = any(r["off_edit"] == "yes" and r["strength"] in ("Strong", "Blocking") for r in rows) or failed
sys.exit(1 if bad else 0)
PY
status=$?
[ -n "${PRECISION_OUT:-}" ] || cp "$out" "$build/precision-findings.tsv"
echo "(every finding: ${PRECISION_OUT:-$build/precision-findings.tsv})"
exit $status
