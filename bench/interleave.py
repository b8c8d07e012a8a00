#!/usr/bin/env python3
"""Times commands as `hyperfine -N` does, but round by round: each round runs every command once,
starting one further along than the round before, so a machine that speeds up or slows down
during the run moves every command's figures alike and leaves their ratios alone.

interleave.py --warmup N --runs N --export-json FILE (-n NAME [--prepare CMD] CMD)...
Commands are split into words as a shell would and started without one; output is discarded.
A command that exits non-zero fails the run. The JSON holds each command's median and mean in
seconds, as hyperfine writes them."""
import json
import os
import shlex
import statistics
import sys
import time


def parse(argv):
    opts = {"warmup": 0, "runs": 10, "export": None}
    cmds, i, name, prepare = [], 0, None, None
    while i < len(argv):
        a = argv[i]
        if a == "--warmup":
            opts["warmup"] = int(argv[i + 1]); i += 2
        elif a == "--runs":
            opts["runs"] = int(argv[i + 1]); i += 2
        elif a == "--export-json":
            opts["export"] = argv[i + 1]; i += 2
        elif a == "-n":
            name = argv[i + 1]; i += 2
        elif a == "--prepare":
            prepare = argv[i + 1]; i += 2
        else:
            cmds.append({"name": name or a, "cmd": shlex.split(a),
                         "prepare": shlex.split(prepare) if prepare else None, "times": []})
            name, prepare = None, None
            i += 1
    if not cmds or not opts["export"]:
        sys.exit("usage: interleave.py --warmup N --runs N --export-json FILE (-n NAME [--prepare CMD] CMD)...")
    return opts, cmds


def run(argv, what):
    null = os.open(os.devnull, os.O_RDWR)
    try:
        start = time.perf_counter_ns()
        pid = os.posix_spawnp(argv[0], argv, os.environ,
                              file_actions=[(os.POSIX_SPAWN_DUP2, null, 0), (os.POSIX_SPAWN_DUP2, null, 1),
                                            (os.POSIX_SPAWN_DUP2, null, 2)])
        _, status = os.waitpid(pid, 0)
        took = time.perf_counter_ns() - start
    finally:
        os.close(null)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"{what} failed: {shlex.join(argv)}")
    return took / 1e9


def main():
    opts, cmds = parse(sys.argv[1:])
    total = opts["warmup"] + opts["runs"]
    for r in range(total):
        for k in range(len(cmds)):
            c = cmds[(r + k) % len(cmds)]
            if c["prepare"]:
                run(c["prepare"], f"prepare of {c['name']}")
            took = run(c["cmd"], c["name"])
            if r >= opts["warmup"]:
                c["times"].append(took)
    results = [{"command": c["name"], "median": statistics.median(c["times"]),
                "mean": statistics.fmean(c["times"]), "times": c["times"]} for c in cmds]
    with open(opts["export"], "w") as f:
        json.dump({"results": results}, f)


main()
