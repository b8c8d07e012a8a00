#!/usr/bin/env bash
# `git push` to a local bare remote through the hooks `vorn init` installs, old build beside new,
# against the floor: the same push with scripts that only `exit 0` under the names vorn installs.
# In one interleaved run: a push of one branch of COMMITS new commits (5) with no transcript in
# the window and with SIZES MB (50) of Claude Code transcript in it (one whole-file write per
# pushed commit, so the capture links every hunk), one `vorn capture transcript --path` of each
# transcript (new build), and pushes of 1 and of 1,000 refs (REFS; half branches, half tags, at
# one commit) into an empty remote. Every run starts from the same remote and the same store.
# Goals for the new build: a push without transcript at most 1.3x the floor; one with a
# transcript at most the floor plus one capture of it; 1,000 refs at most twice their floor plus
# what vorn adds to a push of 1. Traced with strace, per build: the git processes the pre-push
# hook starts and the opens of the store (vorn.db) in one push, with and without a transcript;
# goals at most 4 and at most 2.
# Usage: [OLD=<old build's vorn>] bench/push.sh <builddir>   (COMMITS, SIZES, REFS, RUNS)
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export GIT_CONFIG_GLOBAL="$work/gitconfig" GIT_CONFIG_NOSYSTEM=1 VORN_DISABLE_BACKGROUND_WORKERS=1 NO_COLOR=1
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.com GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.com
unset GH_TOKEN GITHUB_TOKEN AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN OPENAI_API_KEY ANTHROPIC_API_KEY
unset VORN_POSTHOG_KEY VORN_POSTHOG_HOST VORN_LISKET_URL VORN_CLOUD_URL
touch "$GIT_CONFIG_GLOBAL"
runs=${RUNS:-5}
read -r -a commits <<<"${COMMITS:-5}"
read -r -a sizes <<<"${SIZES:-50}"
read -r -a refcounts <<<"${REFS:-1 1000}"
start=$(date +%s)
# The builds, each with the vorn whose hooks its repositories get.
builds=(new)
declare -A bin=([new]="$build/vorn")
if [ -n "${OLD:-}" ]; then
  old=$OLD
  [ -d "$old" ] && old="$old/vorn"
  [ -x "$old" ] || { echo "push: OLD=$OLD is no vorn executable" >&2; exit 1; }
  builds=(old new)
  bin[old]=$(cd "$(dirname "$old")" && pwd)/$(basename "$old")
fi
# A search path per build, with that build's vorn first: where a build lies in a shared temp
# folder, the hooks `vorn init` writes call vorn from the search path.
declare -A path_of
for b in "${builds[@]}"; do
  mkdir -p "$work/bin-$b"
  ln -s "${bin[$b]}" "$work/bin-$b/vorn"
  path_of[$b]="$work/bin-$b:$PATH"
done

in_home() {  # in_home <home> <command...>, with the search path of the build in $b
  local home=$1
  shift
  HOME=$home VORN_HOME=$home/.vorn PATH=${path_of[${b:-new}]} "$@"
}

# A repository set up by `vorn init` of the given vorn in the home $3, with its own bare remote;
# the remote holds its base, and n commits on top each add one file (listed in <repo>.files).
make_repo() {  # make_repo <dir> <vorn> <home> <n>
  local dir=$1 vorn=$2 home=$3 n=$4 i j f
  mkdir -p "$home"
  git init -q -b main "$dir"
  git -C "$dir" config user.name bench
  git -C "$dir" config user.email bench@example.com
  (cd "$dir" && in_home "$home" "$vorn" init --yes --name bench --email bench@example.com >/dev/null 2>&1)
  grep -qsF "capture push" "$dir/.git/hooks/pre-push" || { echo "push: $vorn init wrote no pre-push hook of its own" >&2; exit 1; }
  echo base >"$dir/README.md"
  git -C "$dir" add README.md
  in_home "$home" git -C "$dir" commit -q -m base
  git init -q --bare -b main "$dir.remote.git"
  git -C "$dir" remote add origin "$dir.remote.git"
  in_home "$home" git -C "$dir" -c core.hooksPath=/dev/null push -q origin main
  git -C "$dir" rev-parse HEAD >"$dir.base"
  : >"$dir.files"
  for i in $(seq 1 "$n"); do
    f="src/bench/c$i.ts"
    mkdir -p "$dir/src/bench"
    for j in $(seq 1 30); do echo "export const value${i}_$j = computeSomething($i, $j, \"line $j of commit $i\");"; done >"$dir/$f"
    git -C "$dir" add "$f"
    in_home "$home" git -C "$dir" commit -q -m "commit $i"
    echo "$f" >>"$dir.files"
  done
}

# The floor's twin of a repository: the same objects and refs, a remote of its own, and in place of
# each hook vorn wrote a script that only exits 0.
floor_twin() {  # floor_twin <repo> <twin>
  local h
  cp -a "$1" "$2"
  cp -a "$1.remote.git" "$2.remote.git"
  cp "$1.base" "$2.base"
  git -C "$2" remote set-url origin "$2.remote.git"
  for h in "$2"/.git/hooks/*; do
    case "$h" in *.sample) continue ;; esac
    if grep -qs vorn "$h"; then printf '#!/bin/sh\nexit 0\n' >"$h"; fi
  done
  ! grep -rqs vorn "$2/.git/hooks" --exclude='*.sample' || { echo "push: vorn hooks left in the floor's twin" >&2; exit 1; }
}

# The store of a home as it is now, restored before every run (by <repo>.prep <home>).
snapshot() {  # snapshot <home>
  sqlite3 "$1/.vorn/vorn.db" 'PRAGMA wal_checkpoint(TRUNCATE);' >/dev/null
  cp -a "$1/.vorn" "$1/vorn.snap"
}

# Puts the remote and its tracking ref back at the base, and the home's store, when named, back
# at its snapshot.
write_prep() {  # write_prep <repo>
  local base
  base=$(cat "$1.base")
  printf '%s\n' "git -C $1.remote.git update-ref refs/heads/main $base" \
    "git -C $1 update-ref refs/remotes/origin/main $base" \
    '[ -z "${1:-}" ] || { rm -rf "$1/.vorn" && cp -a "$1/vorn.snap" "$1/.vorn"; }' >"$1.prep"
}

# Claude Code transcripts of each size, made once with a stand-in root: about mb MB from 23 hours
# back, so nearly all of it lies in the window of the pushed commits.
marker=/vorn-bench-root
for mb in "${sizes[@]}"; do
  python3 "$here/gen_claude_transcript.py" "$work/transcript-$mb.jsonl" "$mb" "$marker" \
    "$(( ($(date +%s) - 23 * 3600) * 1000 ))"
done

# A transcript for a repository in the home's Claude Code project folder: the generated one with
# the repository's root, plus one write of each pushed file.
transcript() {  # transcript <repo> <home> <mb>
  local dir=$1 home=$2 mb=$3
  local folder="$home/.claude/projects/${dir//\//-}"
  mkdir -p "$folder"
  sed "s|$marker|$dir|g" "$work/transcript-$mb.jsonl" >"$folder/session.jsonl"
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

mkdir -p "$work/home-floor"
cmds=()
for n in "${commits[@]}"; do
  for b in "${builds[@]}"; do
    repo="$work/$b-$n"
    make_repo "$repo" "${bin[$b]}" "$work/home-$b-$n-0" "$n"
    write_prep "$repo"
    homes=("$work/home-$b-$n-0")
    for mb in "${sizes[@]}"; do
      home="$work/home-$b-$n-$mb"
      mkdir -p "$home"
      cp -a "$work/home-$b-$n-0/.vorn" "$home/.vorn"
      transcript "$repo" "$home" "$mb"
      homes+=("$home")
    done
    if [ "$b" = new ]; then
      floor_twin "$repo" "$work/floor-$n"
      write_prep "$work/floor-$n"
      cmds+=(-n "floor, $n commits" --prepare "sh $work/floor-$n.prep"
             "env HOME=$work/home-floor VORN_HOME=$work/home-floor/.vorn git -C $work/floor-$n push -q origin main")
      # The capture alone, in a home of its own holding the same store.
      for mb in "${sizes[@]}"; do
        home="$work/home-capture-$n-$mb"
        mkdir -p "$home"
        cp -a "$work/home-$b-$n-0/.vorn" "$home/.vorn"
        homes+=("$home")
        cmds+=(-n "capture transcript, $n commits, $mb MB" --prepare "sh $repo.prep $home"
               "env HOME=$home VORN_HOME=$home/.vorn ${bin[$b]} capture transcript --repo $repo --path $(ls "$work/home-$b-$n-$mb"/.claude/projects/*/session.jsonl)")
      done
    fi
    for home in "${homes[@]}"; do snapshot "$home"; done
    cmds+=(-n "$b, $n commits, no transcript" --prepare "sh $repo.prep $work/home-$b-$n-0"
           "env HOME=$work/home-$b-$n-0 VORN_HOME=$work/home-$b-$n-0/.vorn PATH=${path_of[$b]} git -C $repo push -q origin main")
    for mb in "${sizes[@]}"; do
      home="$work/home-$b-$n-$mb"
      cmds+=(-n "$b, $n commits, $mb MB" --prepare "sh $repo.prep $home"
             "env HOME=$home VORN_HOME=$home/.vorn PATH=${path_of[$b]} git -C $repo push -q origin main")
    done
  done
done

# Pushes of many refs: refs/heads/b/<i> and refs/tags/t/<i> at the tip of a history of 20 commits,
# pushed into an emptied remote (its tracking refs gone too) before every run.
max=0
for c in "${refcounts[@]}"; do [ "$c" -gt "$max" ] && max=$c; done
refs_setup() {  # refs_setup <repo>: the refs, the specs of each count, and the prep
  local r=$1 i c specs
  for i in $(seq 1 $(( (max + 1) / 2 ))); do
    echo "update refs/heads/b/$i HEAD"
    echo "update refs/tags/t/$i HEAD"
  done | git -C "$r" update-ref --stdin
  for c in "${refcounts[@]}"; do
    # c refs: the first c/2 branches and c/2 tags; 1 ref: main.
    specs=main
    if [ "$c" -gt 1 ]; then
      specs=""
      for i in $(seq 1 $(( c / 2 ))); do specs="$specs refs/heads/b/$i refs/tags/t/$i"; done
    fi
    echo "$specs" >"$r.specs-$c"
  done
  printf '%s\n' "rm -rf $r.remote.git && git init -q --bare -b main $r.remote.git" \
    "git -C $r for-each-ref --format='delete %(refname)' refs/remotes | git -C $r update-ref --stdin" \
    '[ -z "${1:-}" ] || { rm -rf "$1/.vorn" && cp -a "$1/vorn.snap" "$1/.vorn"; }' >"$r.prep"
}
refs_cmds() {  # refs_cmds <name> <repo> <home> [<home whose store to restore>]
  local c
  for c in "${refcounts[@]}"; do
    cmds+=(-n "$1, $c refs" --prepare "sh $2.prep ${4:-}"
           "env HOME=$3 VORN_HOME=$3/.vorn PATH=${path_of[$b]} sh -c 'git -C $2 push -q origin \$(cat $2.specs-$c)'")
  done
}
for b in "${builds[@]}"; do
  make_repo "$work/refs-$b" "${bin[$b]}" "$work/home-refs-$b" 20
  refs_setup "$work/refs-$b"
  snapshot "$work/home-refs-$b"
  refs_cmds "$b" "$work/refs-$b" "$work/home-refs-$b" "$work/home-refs-$b"
  if [ "$b" = new ]; then
    floor_twin "$work/refs-$b" "$work/refs-floor"
    refs_setup "$work/refs-floor"
    refs_cmds floor "$work/refs-floor" "$work/home-floor"
  fi
done

# Per build, one push without and one with the last transcript, traced: the git processes the
# pre-push hook starts, told apart by their ancestry (neither the push's own git work nor what
# those git processes start themselves is counted), and the connections SQLite opens on the store
# in any process of the push (its -wal and -shm files aside).
n=${commits[-1]} mb=${sizes[-1]}
: >"$work/counts.txt"
for b in "${builds[@]}"; do
  for home in "$work/home-$b-$n-0" "$work/home-$b-$n-$mb"; do
    sh "$work/$b-$n.prep" "$home"
    in_home "$home" strace -f -qq --seccomp-bpf -s 256 -e trace=execve,clone,clone3,fork,vfork,open,openat \
      -e signal=none -o "$work/trace.log" git -C "$work/$b-$n" push origin main >"$work/push.out" 2>&1 ||
      { cat "$work/push.out" >&2; exit 1; }
    [ "$(git -C "$work/$b-$n.remote.git" rev-parse main)" = "$(git -C "$work/$b-$n" rev-parse main)" ] ||
      { echo "push: the traced push of $b pushed nothing" >&2; exit 1; }
    echo "$b ${home##*-} $(python3 - "$work/trace.log" <<'PY'
import re, sys
parent, execs, opens = {}, [], 0
for line in open(sys.argv[1]):
    pid, _, rest = line.strip().partition(" ")
    rest = rest.lstrip()  # strace pads short pids
    m = re.search(r"^(?:clone3?|v?fork)\(.*= (\d+)$", rest) or re.search(r"^<\.\.\. (?:clone3?|v?fork) resumed>.*= (\d+)$", rest)
    if m:
        parent[m.group(1)] = pid
        continue
    # SQLite opens the file with O_NOFOLLOW; the store's look at the file before it does not.
    if re.match(r'open(?:at)?\((?:[^,]*, )?"[^"]*/vorn\.db", [^)]*O_NOFOLLOW', rest) and not re.search(r"= -1 ", rest):
        opens += 1
        continue
    m = re.match(r'execve\("([^"]+)", \[(.*?)\], ', rest)
    if m and not re.search(r"= -1 ", rest):
        execs.append((pid, m.group(1), re.findall(r'"((?:[^"\\]|\\.)*)"', m.group(2))))
hook = {pid for pid, path, argv in execs if path.endswith("/hooks/pre-push")}
gits = {pid for pid, path, argv in execs if path.endswith("/git") or path.split("/")[-1].startswith("git-")}
def under_hook(pid):
    while pid in parent:
        pid = parent[pid]
        if pid in hook:
            return True
    return False
def child(pid):  # started under the hook, and not by a git process itself
    while pid in parent:
        pid = parent[pid]
        if pid in hook:
            return True
        if pid in gits:
            return False
    return False
def sub(argv):
    args = iter(argv[1:])
    for a in args:
        if a in ("-C", "-c"):
            next(args, None)
        elif not a.startswith("-"):
            return a
    return "?"
if not any(path.endswith("/vorn") and (pid in hook or under_hook(pid)) for pid, path, argv in execs):
    sys.exit("the pre-push hook started no vorn")
subs = [sub(argv) for pid, path, argv in execs if pid in gits and child(pid)]
print(len(subs), opens, ",".join(subs) or "-")
PY
)" >>"$work/counts.txt"
  done
done

out="$work/push.json"
python3 "$here/interleave.py" --warmup 1 --runs "$runs" --export-json "$out" "${cmds[@]}"

# The last run of each push did the work: the remote holds the commits, the refs all arrived,
# and each transcript's capture linked the pushed hunks.
: >"$work/linked.txt"
for b in "${builds[@]}"; do
  [ "$(git -C "$work/refs-$b.remote.git" for-each-ref | wc -l)" -ge "$max" ] ||
    { echo "push: the ref pushes of $b pushed too little" >&2; exit 1; }
  for n in "${commits[@]}"; do
    [ "$(git -C "$work/$b-$n.remote.git" rev-parse main)" = "$(git -C "$work/$b-$n" rev-parse main)" ] ||
      { echo "push: the pushes of $b pushed nothing" >&2; exit 1; }
    for mb in "${sizes[@]}"; do
      linked=$(sqlite3 "$work/home-$b-$n-$mb/.vorn/vorn.db" \
        "SELECT count(*) FROM (SELECT DISTINCT json_extract(l.value, '\$.hunkID') FROM capture_extracts_full, json_each(payload_json, '\$.hunkLinks') AS l WHERE json_extract(l.value, '\$.tier') = 1)")
      echo "$b $n $mb $linked" >>"$work/linked.txt"
    done
  done
done
python3 - "$out" "$work/linked.txt" "$work/counts.txt" "${builds[*]}" "${commits[*]}" "${sizes[*]}" "${refcounts[*]}" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
linked = {tuple(l.split()[:3]): l.split()[3] for l in open(sys.argv[2])}
builds, commits, sizes, refs = (a.split() for a in sys.argv[4:8])
ms = lambda s: f"{s*1e3:.1f} ms"
verdict = lambda ok: "PASS" if ok else "FAIL"
for n in commits:
    floor = r[f"floor, {n} commits"]
    print(f"push: {n} commits, floor (exit 0 hooks): median {ms(floor)}")
    for b in builds:
        m = r[f"{b}, {n} commits, no transcript"]
        print(f"push: {n} commits, {b}, no transcript: median {ms(m)}, ratio {m/floor:.2f} to the floor")
    m = r[f"new, {n} commits, no transcript"]
    print(f"push: {verdict(m <= 1.3 * floor)}: new, {n} commits, no transcript, {ms(m)} <= 1.3x floor = {ms(1.3 * floor)}")
    for mb in sizes:
        cap = r[f"capture transcript, {n} commits, {mb} MB"]
        print(f"push: {n} commits, capture transcript of {mb} MB alone (new): median {ms(cap)}")
        for b in builds:
            m = r[f"{b}, {n} commits, {mb} MB"]
            print(f"push: {n} commits, {b}, {mb} MB: median {ms(m)}, ratio {m/floor:.2f} to the floor, "
                  f"{m/(floor+cap):.2f} to floor + capture; tier-1 hunks {linked[(b, n, mb)]}")
        m = r[f"new, {n} commits, {mb} MB"]
        print(f"push: {verdict(m <= floor + cap)}: new, {n} commits, {mb} MB, {ms(m)} <= floor + capture = {ms(floor + cap)}")
if refs:
    for b in builds:
        one = r[f"{b}, {refs[0]} refs"] - r[f"floor, {refs[0]} refs"]
        for c in refs:
            floor, m = r[f"floor, {c} refs"], r[f"{b}, {c} refs"]
            goal = 2 * floor + one
            print(f"push: {c} refs, {b}: median {ms(m)}, floor {ms(floor)}, ratio {m/floor:.2f}; "
                  f"goal 2x floor + vorn's part of {refs[0]} ref = {ms(goal)}: {verdict(m <= goal)}")
for line in open(sys.argv[3]):
    b, mb, git, opens, kinds = line.split()
    what = "no transcript" if mb == "0" else f"{mb} MB"
    print(f"push: {b}, {what}: git children of the pre-push hook {git} ({kinds}) {verdict(int(git) <= 4)}; "
          f"store opens {opens} {verdict(int(opens) <= 2)}")
PY
echo "push: ($(($(date +%s) - start)) s)"
