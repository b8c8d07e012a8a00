#!/usr/bin/env python3
"""Runs a command under strace and prints, as JSON, the pages it wrote to one SQLite database:
the bytes of every write call to the database file and to its write-ahead log, over the page size
its header names (frame headers are counted as the bytes they are). Threads and children count.
Usage: page_writes.py <database path> <command> [args...]"""
import json
import os
import re
import subprocess
import sys
import tempfile

db = os.path.realpath(sys.argv[1])
with tempfile.NamedTemporaryFile(suffix=".strace") as trace:
    subprocess.run(["strace", "-f", "-qq", "-y", "-e", "trace=write,pwrite64,pwritev,pwritev2",
                    "-o", trace.name] + sys.argv[2:], check=True, stdout=subprocess.DEVNULL)
    written = {"db": 0, "wal": 0}
    call = re.compile(r'^(?:\d+\s+)?\w+\(\d+<([^>]*)>.*\)\s+=\s+(\d+)$')
    for line in open(trace.name, errors="replace"):
        m = call.match(line.rstrip("\n"))
        if not m:
            continue
        path, n = m.group(1), int(m.group(2))
        if path == db:
            written["db"] += n
        elif path == db + "-wal":
            written["wal"] += n
with open(db, "rb") as f:
    f.seek(16)
    raw = int.from_bytes(f.read(2), "big")
page = 65536 if raw == 1 else raw
print(json.dumps({"page": page, "db": written["db"] / page, "wal": written["wal"] / page,
                  "pages": (written["db"] + written["wal"]) / page}))
