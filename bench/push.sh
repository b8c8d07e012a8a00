#!/usr/bin/env bash
# `git push` of 1, 20 and 200 new commits to a local bare remote through the hooks `vorn init`
# installs, with 1, 10 and 100 MB of Claude Code transcripts in the window, against the same push
# without hooks, in one run. Each transcript holds one whole-file write per pushed commit, so the
# capture links every hunk and stages the session. Also counts and names the git processes that
# `vorn capture push` starts for a push with no transcript in the window (needs strace), and
# times a push of 1 and of 1,000 refs (half branches, half tags, at one commit) into an empty
# remote against the same pushes without hooks: one capture serves the whole push.
# Usage: bench/push.sh <builddir>   (COMMITS, SIZES, REFS and RUNS choose the cases)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
vorn="$build/vorn"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GIT_CONFIG_GLOBAL="$work/gitconfig" GIT_CONFIG_NOSYSTEM=1 VORN_DISABLE_BACKGROUND_WORKERS=1
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.com GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.com
touch "$GIT_CONFIG_GLOBAL"
runs=${RUNS:-5}
read -r -a commits <<<"${COMMITS:-1 20 200}"
read -r -a sizes <<<"${SIZES:-1 10 100}"
read -r -a refcounts <<<"${REFS:-1 1000}"

# A repository set up by `vorn init` in the home $2, pushed once at its base, with n commits on
# top that each add one file; their contents are kept in <repo>.files for the transcripts.
make_repo() {  # make_repo <dir> <home> <n>
  local dir=$1 home=$2 n=$3
  mkdir -p "$home"
  git init -q -b main "$dir"
  git -C "$dir" config user.name bench
  git -C "$dir" config user.email bench@example.com
  (cd "$dir" && HOME=$home VORN_HOME=$home/.vorn "$vorn" init --name bench --email bench@example.com >/dev/null 2>&1)
  echo base >"$dir/README.md"
  git -C "$dir" add README.md
  HOME=$home VORN_HOME=$home/.vorn git -C "$dir" commit -q -m base
  git init -q --bare -b main "$dir.remote.git"
  git -C "$dir" remote add origin "$dir.remote.git"
  HOME=$home VORN_HOME=$home/.vorn git -C "$dir" -c core.hooksPath=/dev/null push -q origin main
  git -C "$dir" rev-parse HEAD >"$dir.base"
  : >"$dir.files"
  for i in $(seq 1 "$n"); do
    f="src/bench/c$i.ts"
    mkdir -p "$dir/src/bench"
    for j in $(seq 1 30); do echo "export const value${i}_$j = computeSomething($i, $j, \"line $j of commit $i\");"; done >"$dir/$f"
    git -C "$dir" add "$f"
    HOME=$home VORN_HOME=$home/.vorn git -C "$dir" commit -q -m "commit $i"
    echo "$f" >>"$dir.files"
  done
}

# Transcripts of about mb MB in the repository's Claude Code project folder of home, plus one
# write of each pushed file. The transcript starts 23 hours back, so nearly all of its edits lie in
# the window of the pushed commits.
transcripts() {  # transcripts <repo> <home> <mb>
  local dir=$1 home=$2 mb=$3
  local slug=${dir//\//-}
  local folder="$home/.claude/projects/$slug"
  mkdir -p "$folder"
  python3 "$here/gen_claude_transcript.py" "$folder/session.jsonl" "$mb" "$dir" "$(( ($(date +%s) - 23 * 3600) * 1000 ))"
  python3 - "$dir" "$folder/session.jsonl" <<'PY'
import json, sys, time
root, out = sys.argv[1], sys.argv[2]
stamp = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime())
with open(out, "a") as f:
    for n, rel in enumerate(open(root + ".files").read().split()):
        body = open(f"{root}/{rel}").read()
        block = {"type": "tool_use", "id": f"toolu_push_{n}", "name": "Write",
                 "input": {"file_path": f"{root}/{rel}", "content": body}}
        f.write(json.dumps({"type": "assistant", "sessionId": "bench", "timestamp": stamp,
                            "message": {"model": "claude-bench", "content": [block]}}) + "\n")
PY
}

cmds=()
for n in "${commits[@]}"; do
  repo="$work/repo-$n"
  make_repo "$repo" "$work/home-$n-0" "$n"
  # The remote and its tracking ref back at the base before every run.
  printf 'git -C %s.remote.git update-ref refs/heads/main %s\ngit -C %s update-ref refs/remotes/origin/main %s\n' \
    "$repo" "$(cat "$repo.base")" "$repo" "$(cat "$repo.base")" >"$repo.prep"
  cmds+=(--command-name "no hooks, $n commits" --prepare "sh $repo.prep"
         "env HOME=$work/home-$n-0 VORN_HOME=$work/home-$n-0/.vorn git -C $repo -c core.hooksPath=/dev/null push -q origin main")
  for mb in "${sizes[@]}"; do
    home="$work/home-$n-$mb"
    mkdir -p "$home"
    cp -r "$work/home-$n-0/.vorn" "$home/.vorn"
    transcripts "$repo" "$home" "$mb"
    cmds+=(--command-name "hooks, $n commits, $mb MB" --prepare "sh $repo.prep"
           "env HOME=$home VORN_HOME=$home/.vorn git -C $repo push -q origin main")
  done
done

# One push with the hooks and no transcript: the git processes that `vorn capture push` starts,
# traced with strace and told apart by their ancestry (the push's own git work is not counted).
repo="$work/repo-${commits[-1]}"
sh "$repo.prep"
HOME="$work/home-${commits[-1]}-0" VORN_HOME="$work/home-${commits[-1]}-0/.vorn" \
  strace -f -qq -s 64 -e trace=execve,clone,clone3,fork,vfork -e signal=none -o "$work/trace.log" \
  git -C "$repo" push -q origin main >"$work/push.out" 2>&1
grep -q "capture staged" "$work/push.out" || { cat "$work/push.out" >&2; exit 1; }
read -r total kinds < <(python3 - "$work/trace.log" <<'PY'
import re, sys
parent, execs = {}, []
for line in open(sys.argv[1]):
    pid, _, rest = line.strip().partition(" ")
    rest = rest.lstrip()  # strace pads short pids
    m = re.search(r"^(?:clone3?|v?fork)\(.*= (\d+)$", rest) or re.search(r"^<\.\.\. (?:clone3?|v?fork) resumed>.*= (\d+)$", rest)
    if m:
        parent[m.group(1)] = pid
        continue
    m = re.match(r'execve\("([^"]+)", \[(.*?)\], ', rest)
    if m and not re.search(r"= -1 ", rest):
        execs.append((pid, m.group(1), re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(2))))
vorn = {pid for pid, path, argv in execs if path.endswith("/vorn") and argv[1:3] == ["capture", "push"]}
def under_vorn(pid):
    while pid in parent:
        pid = parent[pid]
        if pid in vorn:
            return True
    return False
def sub(argv):
    args = iter(argv[1:])
    for a in args:
        if a in ("-C", "-c"):
            next(args, None)
        elif not a.startswith("-"):
            return a
    return "?"
subs = [sub(argv) for pid, path, argv in execs if path.endswith("/git") and under_vorn(pid)]
print(len(subs), ",".join(subs) or "-")
PY
)
# Pushes of many refs: refs/heads/b/<i> and refs/tags/t/<i> at the tip of a history of 20 commits,
# pushed into an emptied remote (its tracking refs gone too) before every run.
refs_repo="$work/refs"
make_repo "$refs_repo" "$work/home-refs" 20
max=0
for c in "${refcounts[@]}"; do [ "$c" -gt "$max" ] && max=$c; done
for i in $(seq 1 $(( (max + 1) / 2 ))); do
  echo "create refs/heads/b/$i HEAD"
  echo "create refs/tags/t/$i HEAD"
done | git -C "$refs_repo" update-ref --stdin
printf '%s\n' "rm -rf $refs_repo.remote.git && git init -q --bare -b main $refs_repo.remote.git" \
  "git -C $refs_repo for-each-ref --format='delete %(refname)' refs/remotes | git -C $refs_repo update-ref --stdin" \
  >"$refs_repo.prep"
for c in "${refcounts[@]}"; do
  if [ "$c" -gt 1 ]; then
    # c refs: the first c/2 branches and c/2 tags.
    specs=""
    for i in $(seq 1 $(( c / 2 ))); do specs="$specs refs/heads/b/$i refs/tags/t/$i"; done
    echo "$specs" >"$refs_repo.specs-$c"
  fi
  for hooks in no yes; do
    cfg=""
    [ "$hooks" = no ] && cfg="-c core.hooksPath=/dev/null"
    if [ "$c" -le 1 ]; then
      cmd="git -C $refs_repo $cfg push -q origin main"
    else
      cmd="sh -c 'git -C $refs_repo $cfg push -q origin \$(cat $refs_repo.specs-$c)'"
    fi
    label="hooks"
    [ "$hooks" = no ] && label="no hooks"
    cmds+=(--command-name "$label, $c refs" --prepare "sh $refs_repo.prep"
           "env HOME=$work/home-refs VORN_HOME=$work/home-refs/.vorn $cmd")
  done
done

out="$work/push.json"
hyperfine -N --warmup 1 --runs "$runs" --export-json "$out" "${cmds[@]}" >/dev/null 2>"$work/hyperfine.err" ||
  { cat "$work/hyperfine.err" >&2; exit 1; }
[ "$(git -C "$refs_repo.remote.git" for-each-ref | wc -l)" -ge "$max" ] || { echo "the ref pushes pushed too little" >&2; exit 1; }
for n in "${commits[@]}"; do
  for mb in "${sizes[@]}"; do
    linked=$(sqlite3 "$work/home-$n-$mb/.vorn/vorn.db" \
      "SELECT count(*) FROM (SELECT DISTINCT json_extract(l.value, '\$.hunkID') FROM capture_extracts, json_each(payload_json, '\$.hunkLinks') AS l WHERE json_extract(l.value, '\$.tier') = 1)")
    echo "$n $mb $linked" >>"$work/linked.txt"
  done
done
python3 - "$out" "$work/linked.txt" "$total" "$kinds" "${commits[*]}" "${sizes[*]}" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
linked = {tuple(l.split()[:2]): l.split()[2] for l in open(sys.argv[2])}
for n in map(int, sys.argv[5].split()):
    base = r[f"no hooks, {n} commits"]
    print(f"push: {n:>3} commits, no hooks median {base*1e3:.1f} ms")
    for mb in map(int, sys.argv[6].split()):
        m = r[f"hooks, {n} commits, {mb} MB"]
        print(f"push: {n:>3} commits, {mb:>3} MB of transcripts: median {m*1e3:.1f} ms, "
              f"added {(m-base)*1e3:.1f} ms, ratio {m/base:.2f}, tier-1 hunks {linked[(str(n), str(mb))]}")
print(f"push: git processes of `vorn capture push` without transcripts: {sys.argv[3]} ({sys.argv[4]})")
refs = sorted({int(k.split(", ")[1].split()[0]) for k in r if k.endswith(" refs")})
if refs:
    one = r[f"hooks, {refs[0]} refs"] - r[f"no hooks, {refs[0]} refs"]
    for c in refs:
        plain, hooked = r[f"no hooks, {c} refs"], r[f"hooks, {c} refs"]
        goal = 2 * plain + one
        print(f"push: {c:>4} refs, no hooks median {plain*1e3:.1f} ms, hooks {hooked*1e3:.1f} ms, "
              f"ratio {hooked/plain:.2f}; goal 2x hook-less + one capture = {goal*1e3:.1f} ms: "
              f"{'met' if hooked <= goal else 'missed'}")
PY
