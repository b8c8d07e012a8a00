#!/usr/bin/env bash
# The store under load and faults, through the hooks `vorn init` installs: committers at once
# with pushes, hooks that did not run, a rebase without post-rewrite, `kill -9` of hook
# processes, vorn.db made immutable for a while, a push recording many missed commits while the
# doctor runs in a loop, a write lock held past the busy limit, a full disk, and a team of two
# clones that pull, rebase and force-push. Each scenario ends with the next push (or
# `vorn doctor --fix`) and the check that every trailer id this clone made maps to a change at
# the commit that carries it, that every stack lists its branch, that `pragma integrity_check`
# is ok and that no step hung (every step runs under `timeout`). Only the commits this clone
# made count, as the store heals them: those its reflog shows made here (a commit, amend,
# merge, revert, pick, cherry-pick, rebase pick or am); a teammate's, brought by a fetch or
# pull, are history, and neither a change nor a captured row nor a payload's hunk link may name
# one ("theirs"). The doctor is asked after the scenario (and in the team's after every push)
# and must say ok ("doctor" counts the times it did not). Prints one table: scenario, commits,
# lost, wrong, theirs, doctor, integrity, hung; a row that checked no commit fails, since it
# proved nothing.
# Usage: bench/stress.sh <builddir>   (COMMITS, SECONDS_UNDER_FAULT and ROUNDS size the runs;
# STRESS_VERBOSE=1 names what each count counted, STRESS_KEEP=1 keeps the folder; SCENARIOS
# picks some of: concurrent hooks_away rebase_unrecorded kill_nine read_only
# recovery_race write_lock full_disk team)
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
vorn="$build/vorn"
# The hooks `vorn init` writes call vorn from the search path where the build lies in a shared
# temp folder: this build comes first there.
export PATH="$build:$PATH"
commits=${COMMITS:-15}
fault_seconds=${SECONDS_UNDER_FAULT:-3}
rounds=${ROUNDS:-2}
step=${STEP_TIMEOUT:-60}

work=$(mktemp -d)
cleanup() {
  chattr -R -i "$work" 2>/dev/null
  if [ -n "${STRESS_KEEP:-}" ]; then echo "kept: $work" >&2; else rm -rf "$work"; fi
}
trap cleanup EXIT
export GIT_CONFIG_GLOBAL="$work/gitconfig" GIT_CONFIG_NOSYSTEM=1 VORN_DISABLE_BACKGROUND_WORKERS=1
export GIT_AUTHOR_NAME=stress GIT_AUTHOR_EMAIL=stress@example.com GIT_COMMITTER_NAME=stress GIT_COMMITTER_EMAIL=stress@example.com
export GIT_EDITOR=true GIT_SEQUENCE_EDITOR=true
unset GH_TOKEN GITHUB_TOKEN AWS_ACCESS_KEY_ID AWS_SECRET_ACCESS_KEY AWS_SESSION_TOKEN OPENAI_API_KEY ANTHROPIC_API_KEY
touch "$GIT_CONFIG_GLOBAL"
hung_file="$work/hung"
: >"$hung_file"

# A step that may not hang: its exit status, and a note when the time ran out.
t() {
  timeout -k 5 "$step" "$@"
  local rc=$?
  [ $rc -eq 124 ] || [ $rc -eq 137 ] && echo "$*" >>"$hung_file"
  return $rc
}

# A home with a repository set up by `vorn init`, one commit on main pushed to a bare remote.
setup() {  # setup <name> -> sets $home $repo
  home="$work/$1/home"
  repo="$work/$1/repo"
  mkdir -p "$home"
  export HOME="$home" VORN_HOME="$home/.vorn"
  git init -q -b main "$repo"
  (cd "$repo" && t "$vorn" init --yes --name stress --email stress@example.com >/dev/null 2>&1)
  git init -q --bare -b main "$repo.remote.git"
  git -C "$repo" remote add origin "$repo.remote.git"
  echo base >"$repo/README.md"
  git -C "$repo" add README.md
  t git -C "$repo" commit -q -m base
  t git -C "$repo" push -q origin main 2>/dev/null
}

commit_in() {  # commit_in <dir> <label>: one new file, one commit
  local dir=$1 label=$2
  echo "$label" >"$dir/$label.txt"
  git -C "$dir" add "$label.txt" 2>/dev/null
  t git -C "$dir" commit -q -m "$label" >/dev/null 2>&1
}

push_all() {  # push_all <dir>: every local branch, forced
  local dir=$1
  for b in $(git -C "$dir" for-each-ref --format='%(refname:short)' refs/heads/); do
    t git -C "$dir" push -q -f origin "$b" >/dev/null 2>&1
  done
}

# "<commits> <lost> <wrong> <integrity>" for the repository and its store.
check() {  # check <repo> <db>
  python3 - "$1" "$2" <<'PY'
import os, sqlite3, subprocess, sys
repo, db = sys.argv[1], sys.argv[2]
def say(*a):  # STRESS_VERBOSE=1 names each commit or row counted against the store
    if os.environ.get("STRESS_VERBOSE"):
        print(os.path.basename(os.path.dirname(repo)) + ":", *a, file=sys.stderr)
def git(*a):
    return subprocess.run(["git", "-C", repo, *a], capture_output=True, text=True, check=True).stdout
def trailer(msg):
    found = ""
    for line in msg.splitlines():
        line = line.rstrip()
        if line.startswith("VORN: https://") and "/r/" in line:
            found = line[line.rfind("/r/") + 3:]
    return found
con = sqlite3.connect(f"file:{db}?mode=ro", uri=True)
integrity = con.execute("pragma integrity_check").fetchone()[0]
def made_here():
    # The reflogs of every HEAD and branch: the commits a commit, amend, merge, pick, revert or
    # am made. What a fetch, pull (fast-forward), checkout, reset or clone brought is not.
    import glob, os, re
    common = git("rev-parse", "--git-common-dir").strip()
    common = common if os.path.isabs(common) else os.path.join(repo, common)
    logs = glob.glob(os.path.join(common, "logs", "HEAD"))
    logs += glob.glob(os.path.join(common, "worktrees", "*", "logs", "HEAD"))
    for root, _, files in os.walk(os.path.join(common, "logs", "refs", "heads")):
        logs += [os.path.join(root, f) for f in files]
    # "rebase (pick)", "rebase -i (squash)", "pull -q --rebase origin main (pick)", …
    step = re.compile(r"^(?:rebase|pull)\b[^(]*\((?:pick|reword|edit|squash|fixup|continue)\)")
    made = set()
    for log in logs:
        with open(log, errors="replace") as f:
            for line in f:
                head, _, message = line.rstrip("\n").partition("\t")
                fields = head.split(" ")
                action, _, detail = message.partition(":")
                if len(fields) < 2:
                    continue
                # "merge topic: Merge made by the 'ort' strategy.", "pull --no-rebase: Merge made by …"
                merged = detail.strip().startswith("Merge made by")
                if action.split(" ")[0] in ("commit", "cherry-pick", "revert", "am") or step.match(action) or merged:
                    made.add(fields[1])
    return made
made = made_here()
remote = set(git("rev-list", "--remotes").split())
roots = [r[0] for r in con.execute("select id from repos where root_path = ?", (repo,))]
at = {}
for cid, commit in con.execute(
        "select jj_change_id, current_commit_id from changes where repo_id in (%s)" % ",".join("?" * len(roots)), roots):
    at.setdefault(cid, set()).add(commit)
commits = lost = wrong = theirs = 0
seen = set()
for branch in git("for-each-ref", "--format=%(refname:short)", "refs/heads/").split():
    rng = [branch] if branch == "main" else [branch, "^main"]
    out = git("log", "--first-parent", "--reverse", "-z", "--format=%H%x00%B", *rng)
    tokens = out.split("\0")
    ids = []
    for i in range(0, len(tokens) - 1, 2):
        commit, rid = tokens[i].strip(), trailer(tokens[i + 1])
        if not rid or (commit in remote and commit not in made):
            continue
        ids.append(rid)
        if (commit, rid) in seen:
            continue
        seen.add((commit, rid))
        commits += 1
        if rid not in at:
            lost += 1
            say("lost:", branch, commit, rid)
        elif commit not in at[rid]:
            wrong += 1
            say("wrong:", branch, commit, rid, "at", *at[rid])
    listed = [r[0] for r in con.execute(
        "select c.jj_change_id from stack_changes sc join stacks s on s.id = sc.stack_id "
        "join changes c on c.id = sc.change_id where s.bookmark_name = ? and s.repo_id in (%s) "
        "order by sc.position" % ",".join("?" * len(roots)), [branch, *roots])]
    if listed != ids:
        wrong += max(1, len(set(ids) ^ set(listed)))
        say("wrong: stack of", branch, "lists", listed, "git has", ids)
# A teammate's commit is history: no change is at it and no captured row or hunk link names it.
theirs_ids = set()
theirs_commits = set()
out = git("log", "--all", "-z", "--format=%H%x00%B")
tokens = out.split("\0")
for i in range(0, len(tokens) - 1, 2):
    commit, rid = tokens[i].strip(), trailer(tokens[i + 1])
    if commit and commit not in made:
        theirs_commits.add(commit)
        if rid:
            theirs_ids.add(rid)
mine_ids = {trailer(tokens[i + 1]) for i in range(0, len(tokens) - 1, 2) if tokens[i].strip() in made}
theirs_ids -= mine_ids  # an id the user's own rewrite carries over stays the user's
for cid, commits_at in at.items():
    if cid in theirs_ids or commits_at & theirs_commits:
        theirs += 1
        say("theirs: change", cid, "at", *commits_at)
import json
tables = {r[0] for r in con.execute("select name from sqlite_master where type in ('table','view')")}
source = "capture_extracts_full" if "capture_extracts_full" in tables else "capture_extracts"
if source in tables:
    for rid, payload in con.execute(
            "select revision_id, payload_json from %s where repo_root = ?" % source, (repo,)):
        if rid and rid in theirs_ids:
            theirs += 1
            say("theirs: captured row of", rid)
        try:
            links = json.loads(payload or b"{}").get("hunkLinks") or []
        except ValueError:
            links = []
        for link in links:
            if link.get("hunkID", "").split(":", 1)[0] in theirs_commits:
                theirs += 1
                say("theirs: hunk link", link.get("hunkID"))
print(commits, lost, wrong, theirs, integrity)
PY
}

rows=()
doctor_file="$work/doctor"
: >"$doctor_file"
# The doctor in <repo> for the home given (the current one by default) must say ok; each time
# it does not is noted with its failing lines.
doctor_ok() {  # doctor_ok <repo> [home]
  local h=${2:-$HOME} out
  out=$(cd "$1" && HOME="$h" VORN_HOME="$h/.vorn" t "$vorn" doctor 2>&1) && return 0
  { echo "doctor in $1:"; printf '%s\n' "$out" | grep -v '^ *ok\b' | grep -iE 'fail|not recorded|warn|error' | head -5; } >>"$doctor_file"
  return 1
}
row() {  # row <scenario> <repo> <db> [no-doctor]
  local result
  [ "${4:-}" = no-doctor ] || doctor_ok "$2" "$(dirname "$(dirname "$3")")"
  result=$(check "$2" "$3") || result="? ? ? ? check-failed"
  rows+=("$1|$result|$(grep -c '^doctor in' "$doctor_file")|$(wc -l <"$hung_file")")
  [ -s "$doctor_file" ] && cat "$doctor_file" >&2
  : >"$hung_file"
  : >"$doctor_file"
}

# Committers in their own worktrees and branches at once, each pushing as it goes.
concurrent() {
  setup concurrent
  local pids=()
  for w in 1 2 3 4; do
    git -C "$repo" worktree add -q -b "topic/$w" "$work/concurrent/wt$w" main
    (for i in $(seq 1 "$commits"); do
       commit_in "$work/concurrent/wt$w" "w$w-$i"
       [ $((i % 10)) -eq 0 ] && t git -C "$work/concurrent/wt$w" push -q origin "topic/$w" >/dev/null 2>&1
     done) &
    pids+=($!)
  done
  wait "${pids[@]}"
  push_all "$repo"
  row "concurrent (4 x $commits, pushes)" "$repo" "$VORN_HOME/vorn.db"
}

# post-commit and pre-push away for five commits that are pushed, then back: the next push.
hooks_away() {
  for branch in main topic; do
    setup "away-$branch"
    [ "$branch" = main ] || git -C "$repo" checkout -q -b "$branch"
    mv "$repo/.git/hooks/post-commit" "$repo/.git/hooks/pre-push" "$work/away-$branch/"
    for i in 1 2 3 4 5; do commit_in "$repo" "away$i"; done
    t git -C "$repo" push -q origin "$branch" >/dev/null 2>&1
    mv "$work/away-$branch/post-commit" "$work/away-$branch/pre-push" "$repo/.git/hooks/"
    commit_in "$repo" back
    t git -C "$repo" push -q origin "$branch" >/dev/null 2>&1
    row "hooks away, then push ($branch)" "$repo" "$VORN_HOME/vorn.db"
  done
}

# A rebase without post-rewrite; mended by the next push, or by the doctor.
rebase_unrecorded() {
  for mend in push doctor; do
    setup "rebase-$mend"
    git -C "$repo" checkout -q -b feat
    for i in $(seq 1 7); do commit_in "$repo" "feat$i"; done
    t git -C "$repo" push -q origin feat >/dev/null 2>&1
    git -C "$repo" checkout -q main
    commit_in "$repo" main-moves
    git -C "$repo" checkout -q feat
    mv "$repo/.git/hooks/post-rewrite" "$work/rebase-$mend/"
    t git -C "$repo" rebase -q main >/dev/null 2>&1
    mv "$work/rebase-$mend/post-rewrite" "$repo/.git/hooks/"
    if [ "$mend" = push ]; then
      t git -C "$repo" push -q -f origin feat >/dev/null 2>&1
    else
      (cd "$repo" && t "$vorn" doctor --fix >/dev/null 2>&1)
    fi
    row "rebase without post-rewrite, then $mend" "$repo" "$VORN_HOME/vorn.db"
  done
}

# Every vorn process under the pids given, killed with SIGKILL.
kill_vorn_under() {
  local roots=" $* "
  ps -e -o pid=,ppid=,comm= | awk -v roots="$roots" '
    { parent[$1] = $2; name[$1] = $3 }
    END {
      for (p in parent) {
        if (name[p] != "vorn") continue
        for (q = parent[p]; q != "" && q != 0 && q != 1; q = parent[q])
          if (index(roots, " " q " ")) { print p; break }
      }
    }' | xargs -r kill -9 2>/dev/null
}

# Two committers while hook processes are killed at random, then a rebase of each branch with
# its picks killed too; the next pushes mend what was lost.
kill_nine() {
  setup kill
  local pids=()
  for w in 1 2; do
    git -C "$repo" worktree add -q -b "k/$w" "$work/kill/wt$w" main
    (for i in $(seq 1 "$commits"); do commit_in "$work/kill/wt$w" "k$w-$i"; done
     git -C "$work/kill/wt$w" commit -q --amend -m "k$w amended" >/dev/null 2>&1
     t git -C "$work/kill/wt$w" rebase -q -f main >/dev/null 2>&1 || git -C "$work/kill/wt$w" rebase --abort 2>/dev/null) &
    pids+=($!)
  done
  while kill -0 "${pids[@]}" 2>/dev/null; do
    sleep 0.$((RANDOM % 3 + 1))
    kill_vorn_under "${pids[@]}"
  done
  wait "${pids[@]}"
  for w in 1 2; do t git -C "$work/kill/wt$w" push -q -f origin "k/$w" >/dev/null 2>&1; done
  row "kill -9 of hooks (2 x $commits, rebase), then push" "$repo" "$VORN_HOME/vorn.db"
}

# vorn.db immutable for a while under two committing repositories (one home); a push in both
# a second after it is writable again.
read_only() {
  for r in $(seq 1 "$rounds"); do
    setup "ro-$r"
    local first=$repo
    local second="$work/ro-$r/repo2"
    git init -q -b main "$second"
    (cd "$second" && t "$vorn" init --yes --name stress --email stress@example.com >/dev/null 2>&1)
    git init -q --bare -b main "$second.remote.git"
    git -C "$second" remote add origin "$second.remote.git"
    local pids=()
    for dir in "$first" "$second"; do
      (for i in $(seq 1 "$commits"); do commit_in "$dir" "ro-$(basename "$dir")-$i"; done) &
      pids+=($!)
    done
    sleep 1
    if chattr +i "$VORN_HOME/vorn.db" 2>/dev/null; then
      sleep "$fault_seconds"
      chattr -i "$VORN_HOME/vorn.db"
    else
      chmod 0400 "$VORN_HOME/vorn.db"; sleep "$fault_seconds"; chmod 0600 "$VORN_HOME/vorn.db"
    fi
    sleep 1
    for dir in "$first" "$second"; do (t git -C "$dir" push -q origin main >/dev/null 2>&1) & done
    wait
    row "vorn.db immutable ${fault_seconds}s, round $r (repo 1)" "$first" "$VORN_HOME/vorn.db"
    row "vorn.db immutable ${fault_seconds}s, round $r (repo 2)" "$second" "$VORN_HOME/vorn.db"
  done
}

# A push that records many commits its hooks missed (each record opens the store once more
# in the push's process) while the doctor runs in a loop and another repository commits.
recovery_race() {
  for r in $(seq 1 "$rounds"); do
    setup "race-$r"
    local first=$repo second="$work/race-$r/repo2" stop="$work/race-$r/stop"
    git init -q -b main "$second"
    (cd "$second" && t "$vorn" init --yes --name stress --email stress@example.com >/dev/null 2>&1)
    mv "$first/.git/hooks/post-commit" "$work/race-$r/"
    for i in $(seq 1 $((commits * 2))); do commit_in "$first" "race$i"; done
    mv "$work/race-$r/post-commit" "$first/.git/hooks/"
    (while [ ! -e "$stop" ]; do (cd "$second" && t "$vorn" doctor --json >/dev/null 2>&1); done) &
    local doctor=$!
    (i=0; while [ ! -e "$stop" ]; do i=$((i + 1)); commit_in "$second" "other$i"; done) &
    local other=$!
    sleep 1
    t git -C "$first" push -q origin main >/dev/null 2>&1
    touch "$stop"
    wait "$doctor" "$other"
    # What the push under load could not record within its wait, the next one does.
    commit_in "$first" "after-race"
    t git -C "$first" push -q origin main >/dev/null 2>&1
    row "push recording $((commits * 2)) missed, doctor loop, round $r, then push" "$first" "$VORN_HOME/vorn.db"
  done
}

# A write lock held past the busy limit while committing, then a push.
write_lock() {
  setup lock
  (printf 'BEGIN IMMEDIATE;\n'; sleep $((fault_seconds + 4)); printf 'COMMIT;\n') | sqlite3 "$VORN_HOME/vorn.db" &
  local holder=$!
  sleep 0.5
  for i in $(seq 1 5); do commit_in "$repo" "locked$i"; done
  wait "$holder"
  commit_in "$repo" unlocked
  t git -C "$repo" push -q origin main >/dev/null 2>&1
  row "write lock held $((fault_seconds + 4))s, then push" "$repo" "$VORN_HOME/vorn.db"
}

# A 3 MB home that fills up while commits are made and pushed; space comes back, one commit and
# a push. Runs in a mount namespace of its own (skipped where there is none).
full_disk() {
  setup full
  if ! unshare -rm true 2>/dev/null; then
    rows+=("full disk (no mount namespace here)|- - - - -|0|0")
    return
  fi
  local out
  out=$(unshare -rm bash -s "$repo" "$home" "$vorn" "$step" <<'SH'
set -u
repo=$1 home=$2 vorn=$3 step=$4
export HOME=$home VORN_HOME=$home/.vorn
cp -a "$VORN_HOME" "$home/.vorn-copy"
mount -t tmpfs -o size=3m tmpfs "$VORN_HOME"
cp -a "$home/.vorn-copy/." "$VORN_HOME/"
dd if=/dev/zero of="$VORN_HOME/fill" bs=64k 2>/dev/null
for i in $(seq 1 10); do
  echo "$i" >"$repo/full$i.txt"; git -C "$repo" add "full$i.txt"
  timeout "$step" git -C "$repo" commit -q -m "full $i" >/dev/null 2>&1
done
timeout "$step" git -C "$repo" push -q origin main >/dev/null 2>&1
rm -f "$VORN_HOME/fill"
echo back >"$repo/back.txt"; git -C "$repo" add back.txt
timeout "$step" git -C "$repo" commit -q -m back >/dev/null 2>&1
timeout "$step" git -C "$repo" push -q origin main >/dev/null 2>&1
mkdir -p "$home/.vorn-after"
cp -a "$VORN_HOME/." "$home/.vorn-after/"
SH
)
  row "full disk (3 MB home), then push" "$repo" "$home/.vorn-after/vorn.db" no-doctor
}

# Two teammates, each with a home and a clone of one remote: commits on main and on topics,
# pulls of each other's work (with a rebase of what was not pushed yet, and with a merge), a
# topic rebased onto the moved main and forced out again, a branch off the teammate's topic
# (pushed, and one kept local), and that topic squash-merged into main and deleted, then
# `fetch --prune` and the local branch rebased onto main. Each store holds what its own clone
# made; the other's commits are history there. The doctor is asked after every push.
team() {
  setup team-a
  local a_home=$home a_repo=$repo remote="$repo.remote.git"
  local b_home="$work/team-b/home" b_repo="$work/team-b/repo"
  mkdir -p "$b_home"
  as() {  # as <home> <command...>
    local h=$1
    shift
    HOME="$h" VORN_HOME="$h/.vorn" "$@"
  }
  push_as() {  # push_as <home> <repo> <push arguments...>: the push, then the doctor there
    local h=$1 dir=$2
    shift 2
    as "$h" t git -C "$dir" push -q "$@" >/dev/null 2>&1
    doctor_ok "$dir" "$h"
  }
  as "$b_home" t git clone -q "$remote" "$b_repo" 2>/dev/null
  (cd "$b_repo" && as "$b_home" t "$vorn" init --yes --name b --email b@example.com >/dev/null 2>&1)
  for r in $(seq 1 "$rounds"); do
    for i in $(seq 1 "$commits"); do as "$a_home" commit_in "$a_repo" "a$r-$i"; done
    push_as "$a_home" "$a_repo" origin main
    as "$b_home" t git -C "$b_repo" fetch -q origin 2>/dev/null
    as "$b_home" t git -C "$b_repo" checkout -q -b "topic$r" origin/main 2>/dev/null
    for i in $(seq 1 "$commits"); do as "$b_home" commit_in "$b_repo" "b$r-$i"; done
    push_as "$b_home" "$b_repo" -u origin "topic$r"
    # main moves on under the topic: B rebases onto it and forces the topic out again.
    as "$a_home" commit_in "$a_repo" "a$r-more"
    push_as "$a_home" "$a_repo" origin main
    as "$b_home" t git -C "$b_repo" fetch -q origin 2>/dev/null
    as "$b_home" t git -C "$b_repo" rebase -q origin/main >/dev/null 2>&1
    push_as "$b_home" "$b_repo" -f origin "topic$r"
    # A builds on B's topic and pushes that branch.
    as "$a_home" t git -C "$a_repo" fetch -q origin 2>/dev/null
    as "$a_home" t git -C "$a_repo" checkout -q -b "on-b$r" "origin/topic$r" 2>/dev/null
    as "$a_home" commit_in "$a_repo" "a$r-on-b"
    push_as "$a_home" "$a_repo" -u origin "on-b$r"
    # A builds on another topic of B's, locally; B squash-merges that topic into main and
    # deletes it; A prunes it (so no remote-tracking branch holds B's commits any more), asks
    # the doctor, and rebases its branch onto main.
    as "$b_home" t git -C "$b_repo" checkout -q -b "squash$r" main 2>/dev/null
    for i in 1 2 3; do as "$b_home" commit_in "$b_repo" "b$r-squash$i"; done
    push_as "$b_home" "$b_repo" -u origin "squash$r"
    as "$a_home" t git -C "$a_repo" fetch -q origin 2>/dev/null
    as "$a_home" t git -C "$a_repo" checkout -q -b "on-squash$r" "origin/squash$r" 2>/dev/null
    as "$a_home" commit_in "$a_repo" "a$r-on-squash"
    as "$b_home" t git -C "$b_repo" checkout -q main 2>/dev/null
    as "$b_home" t git -C "$b_repo" pull -q --rebase origin main >/dev/null 2>&1
    as "$b_home" t git -C "$b_repo" merge -q --squash "squash$r" >/dev/null 2>&1
    as "$b_home" t git -C "$b_repo" commit -q -m "squash$r squashed" >/dev/null 2>&1
    push_as "$b_home" "$b_repo" origin main ":squash$r"
    as "$b_home" t git -C "$b_repo" branch -q -D "squash$r" 2>/dev/null
    as "$a_home" t git -C "$a_repo" fetch -q --prune origin 2>/dev/null
    doctor_ok "$a_repo" "$a_home"
    (cd "$a_repo" && as "$a_home" t "$vorn" doctor --fix >/dev/null 2>&1)
    as "$a_home" t git -C "$a_repo" rebase -q origin/main >/dev/null 2>&1 || as "$a_home" git -C "$a_repo" rebase --abort 2>/dev/null
    push_as "$a_home" "$a_repo" -u origin "on-squash$r"
    as "$a_home" t git -C "$a_repo" checkout -q main 2>/dev/null
    # Both commit on main; A's commit, not pushed yet, is rebased onto B's by the pull.
    as "$b_home" commit_in "$b_repo" "b$r-main"
    push_as "$b_home" "$b_repo" origin main
    as "$a_home" commit_in "$a_repo" "a$r-after"
    as "$a_home" t git -C "$a_repo" pull -q --rebase origin main >/dev/null 2>&1
    push_as "$a_home" "$a_repo" origin main
    # Once more, joined by a merge: B's pull merges A's pushed work into B's own commit.
    as "$b_home" commit_in "$b_repo" "b$r-merged"
    as "$b_home" t git -C "$b_repo" pull -q --no-rebase --no-edit origin main >/dev/null 2>&1
    push_as "$b_home" "$b_repo" origin main
    as "$a_home" t git -C "$a_repo" pull -q --rebase origin main >/dev/null 2>&1
    as "$b_home" t git -C "$b_repo" pull -q --rebase origin main >/dev/null 2>&1
  done
  # Like every scenario, the team's ends with the next push of each clone.
  as "$a_home" commit_in "$a_repo" "a-last"
  push_as "$a_home" "$a_repo" origin main
  as "$b_home" t git -C "$b_repo" pull -q --rebase origin main >/dev/null 2>&1
  as "$b_home" commit_in "$b_repo" "b-last"
  push_as "$b_home" "$b_repo" origin main
  row "team of two clones ($rounds rounds), clone a" "$a_repo" "$a_home/.vorn/vorn.db"
  row "team of two clones ($rounds rounds), clone b" "$b_repo" "$b_home/.vorn/vorn.db"
}

start=$(date +%s)
for scenario in ${SCENARIOS:-concurrent hooks_away rebase_unrecorded kill_nine read_only recovery_race write_lock full_disk team}; do
  "$scenario"
done

{
  echo "scenario|commits|lost|wrong|theirs|doctor|integrity|hung"
  for r in "${rows[@]}"; do
    IFS='|' read -r name result doctor hung <<<"$r"
    read -r c l w th i <<<"$result"
    echo "$name|$c|$l|$w|$th|$doctor|$i|$hung"
  done
} | column -t -s '|'
echo "($(($(date +%s) - start)) s)"
bad=0
for r in "${rows[@]}"; do
  IFS='|' read -r name result doctor hung <<<"$r"
  read -r c l w th i <<<"$result"
  [ "$c" = "-" ] && continue
  { [ "$c" != 0 ] && [ "$l" = 0 ] && [ "$w" = 0 ] && [ "$th" = 0 ] && [ "$doctor" = 0 ] && [ "$i" = ok ] && [ "$hung" = 0 ]; } || bad=1
done
exit $bad
