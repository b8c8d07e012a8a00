#!/usr/bin/env bash
# A `vorn index` that finds nothing changed, over 1,000 and 10,000 files, against the floor of
# reading and hashing the same files (`git ls-files -z | xargs -0 sha256sum`), in one run. The
# first index of each repository goes to a loopback fake of the embeddings API and vector store.
# Then the peak memory of a first index of each at 1536 dimensions, which must stay bounded
# however many files there are.
set -euo pipefail
build=$(cd "$1" && pwd)
vorn="$build/vorn"
work=$(mktemp -d)
fake_pid=""
trap '[ -n "$fake_pid" ] && kill "$fake_pid" 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work/home" VORN_HOME="$work/home/.vorn" GIT_CONFIG_GLOBAL="$work/gitconfig" GIT_CONFIG_NOSYSTEM=1
export GIT_AUTHOR_NAME=bench GIT_AUTHOR_EMAIL=bench@example.com GIT_COMMITTER_NAME=bench GIT_COMMITTER_EMAIL=bench@example.com
export NO_COLOR=1 no_proxy=127.0.0.1 NO_PROXY=127.0.0.1
mkdir -p "$HOME"
runs=${RUNS:-20}

# The fake answers embeddings with vectors made from the text's hash and takes every write.
cat >"$work/fake.py" <<'PY'
import hashlib, json, sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

class H(BaseHTTPRequestHandler):
    def log_message(self, *a):
        pass
    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("Content-Length", 0)))
        out = {}
        # Only the embeddings are read: the writes are taken unread, so a large run is not
        # limited by this server.
        if self.path == "/v1/embeddings":
            body = json.loads(raw or b"{}")
            dims = body.get("dimensions") or 1536
            data = []
            for i, text in enumerate(body.get("input", [])):
                h = hashlib.sha256(text.encode()).digest()
                base = [(b - 127.5) / 128 for b in h]
                data.append({"index": i, "embedding": (base * (dims // 32 + 1))[:dims]})
            out = {"data": data}
        raw = json.dumps(out).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(raw)))
        self.end_headers()
        self.wfile.write(raw)

srv = ThreadingHTTPServer(("127.0.0.1", 0), H)
print(srv.server_address[1], flush=True)
srv.serve_forever()
PY
python3 "$work/fake.py" >"$work/port" &
fake_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(cat "$work/port")
export OPENAI_API_KEY=bench TURBOPUFFER_API_KEY=bench VORN_EMBEDDING_DIMENSIONS=64
export VORN_OPENAI_BASE_URL="http://127.0.0.1:$port" VORN_TPUF_BASE_URL="http://127.0.0.1:$port"

# n Go files of about 60 lines in folders of 100.
make_repo() {  # make_repo <dir> <n>
  git init -q -b main "$1"
  git -C "$1" remote add origin "https://github.com/bench/repo-$2.git"
  python3 - "$1" "$2" <<'PY'
import os, sys
root, n = sys.argv[1], int(sys.argv[2])
for i in range(n):
    d = os.path.join(root, "pkg%03d" % (i // 100))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "file%05d.go" % i), "w") as f:
        f.write("// Package pkg%03d holds generated code for the benchmark.\npackage pkg%03d\n\n" % (i // 100, i // 100))
        for k in range(4):
            f.write("// Func%d_%d adds numbers.\nfunc Func%d_%d(a, b int) int {\n" % (i, k, i, k))
            for j in range(10):
                f.write("\ta += b * %d\n" % (i * 7 + k * 3 + j))
            f.write("\treturn a\n}\n\n")
PY
  git -C "$1" add -A
  git -C "$1" commit -q -m files
}

cmds=()
for n in 1000 10000; do
  repo="$work/repo-$n"
  make_repo "$repo" "$n"
  (cd "$repo" && "$vorn" index --quiet)
  (cd "$repo" && "$vorn" index --json) | python3 -c 'import json,sys; r=json.load(sys.stdin); sys.exit(0 if r["ChunksUpserted"]==0 and r["FilesSkipped"]=='"$n"' else 1)' ||
    { echo "the second index of $n files was not a no-op" >&2; exit 1; }
  cmds+=(--command-name "sha256sum, $n files" "cd $repo && git ls-files -z | xargs -0 sha256sum >/dev/null")
  cmds+=(--command-name "vorn index, $n files" "cd $repo && $vorn index --quiet")
done

out="$work/index.json"
hyperfine --warmup 3 --runs "$runs" --export-json "$out" "${cmds[@]}" >/dev/null
python3 - "$out" <<'PY'
import json, sys
r = {x["command"]: x["median"] for x in json.load(open(sys.argv[1]))["results"]}
for n in (1000, 10000):
    floor, vorn = r[f"sha256sum, {n} files"], r[f"vorn index, {n} files"]
    print(f"index: {n:>5} files unchanged: sha256sum floor median {floor*1e3:.1f} ms, vorn index median {vorn*1e3:.1f} ms, ratio {vorn/floor:.2f}")
PY

# PEER=<another vorn> measures that build too, in the same run.
peak_mb() {  # peak_mb <vorn> <n>
  local kb
  kb=$(cd "$work/repo-$2" && VORN_HOME=$(mktemp -d "$work/mem.XXXX") VORN_EMBEDDING_DIMENSIONS=1536 python3 -c '
import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$1" index --quiet)
  echo $((kb / 1024))
}
for n in 1000 10000; do
  line="index: $n files first index at 1536 dimensions: peak memory $(peak_mb "$vorn" "$n") MB"
  [ -n "${PEER:-}" ] && line="$line (peer $(peak_mb "$PEER" "$n") MB)"
  echo "$line"
done
