#!/usr/bin/env python3
"""Writes a Claude Code transcript of about N MB: user prompts, assistant text, edits, whole-file
writes, reads and shell calls with long tool results (code and logs), the odd secret and
non-ASCII text. Deterministic for a given size. Usage: gen_claude_transcript.py [--shape S] <out>
<MB> [<project root> [<first time, Unix ms>]]
Shapes: plain (the default); nested, whose tool results hold JSON inside JSON two and three levels
deep, as command outputs and API replies do; backslashes, whose tool results hold runs of 64
backslashes before "u0025" as written."""
import json, random, sys

args = sys.argv[1:]
shape = "plain"
if args[:1] == ["--shape"]:
    shape, args = args[1], args[2:]
if shape not in ("plain", "nested", "backslashes"):
    sys.exit(f"unknown shape {shape}")
sys.argv = sys.argv[:1] + args
out_path, mb = sys.argv[1], float(sys.argv[2])
root = sys.argv[3] if len(sys.argv) > 3 else "/home/dev/project"
rng = random.Random(20)
words = ("the of to and a in is it you that he was for on are with as I his they be at one have this from "
         "or had by hot word but what some we can out other were all there when up use your how said an each "
         "she which do their time if will way about many then them write would like so these her long make "
         "thing see him two has look more day could go come did number sound no most people my over know").split()
code_tokens = ["func", "return", "if", "err", "!=", "nil", "{", "}", "(", ")", "\"value\"", "x", ":=", "for",
               "i", "range", "items", "const", "let", "=>", "await", "fetch(url)", "self.", "def", "class",
               "\\n", "'quoted'", "std::string", "#include", "<vector>", "&&", "||", "->", "[i]", ";", "0x1f"]

def sentence(n):
    return " ".join(rng.choice(words) for _ in range(n)).capitalize() + "."

def code(lines):
    out = []
    for _ in range(lines):
        indent = "    " * rng.randint(0, 3)
        out.append(indent + " ".join(rng.choice(code_tokens) for _ in range(rng.randint(3, 12))))
    return "\n".join(out) + "\n"

def api_reply(items):
    # A reply whose body is JSON text holding JSON text: three levels of quoting.
    meta = json.dumps({"request": f"req-{rng.randint(1, 10**9)}", "took_ms": rng.randint(1, 900),
                       "note": sentence(rng.randint(3, 9))})
    body = json.dumps({"items": [{"id": i, "name": rng.choice(words), "text": sentence(rng.randint(3, 12)),
                                  "path": f"{root}/src/mod{rng.randint(1, 80)}/file{i}.go"} for i in range(items)],
                       "meta": meta})
    return json.dumps({"status": 200, "headers": {"content-type": "application/json"}, "body": body}, indent=2)

def backslashes(runs):
    return " ".join("\\" * 32 + "u0025" for _ in range(runs)) + "\n"

def log(lines):
    return "\n".join(f"2025-03-01T10:{rng.randint(0,59):02d}:{rng.randint(0,59):02d}Z INFO "
                     f"worker[{rng.randint(1,64)}] {sentence(rng.randint(4, 14))} took={rng.random():.3f}s"
                     for _ in range(lines)) + "\n"

session = "0b8c7f6e-3d2a-4c1b-9e8f-7a6b5c4d3e2f"
t = int(sys.argv[4]) if len(sys.argv) > 4 else 1740823200000
uid = 0
target = int(mb * 1024 * 1024)
written = 0

def ts():
    global t
    t += rng.randint(50, 5000)
    s, ms = divmod(t, 1000)
    import time
    return time.strftime("%Y-%m-%dT%H:%M:%S", time.gmtime(s)) + f".{ms:03d}Z"

def line(obj):
    global uid
    uid += 1
    obj.update({"uuid": f"u-{uid:08d}", "parentUuid": f"u-{uid-1:08d}", "sessionId": session,
                "timestamp": ts(), "cwd": root, "version": "2.0.14", "gitBranch": "main"})
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":"))

def assistant(blocks):
    return line({"type": "assistant", "message": {"model": "claude-sonnet-4-5", "role": "assistant",
                 "content": blocks, "usage": {"input_tokens": rng.randint(10, 9000), "output_tokens": 120}}})

def user(content):
    return line({"type": "user", "message": {"role": "user", "content": content}})

with open(out_path, "w", encoding="utf-8") as f:
    while written < target:
        r = rng.random()
        if r < 0.08:
            s = user(sentence(rng.randint(5, 60)) + (" Grüße, ünïcödé ✓" if rng.random() < 0.2 else ""))
        elif r < 0.30:
            s = assistant([{"type": "text", "text": " ".join(sentence(rng.randint(6, 25)) for _ in range(rng.randint(1, 12)))}])
        elif r < 0.45:
            path = f"{root}/src/mod{rng.randint(1,80)}/file{rng.randint(1,40)}.go"
            s = assistant([{"type": "text", "text": sentence(12)},
                           {"type": "tool_use", "id": f"toolu_{uid:06d}", "name": "Edit",
                            "input": {"file_path": path, "old_string": code(rng.randint(1, 30)), "new_string": code(rng.randint(1, 40))}}])
        elif r < 0.52:
            path = f"{root}/src/mod{rng.randint(1,80)}/new{rng.randint(1,40)}.ts"
            body = code(rng.randint(20, 400))
            if rng.random() < 0.05:
                body += "const key = \"AKIAQ7VR2MK9XT4WL8NB\"; // password: hunter2hunter2\n"
            s = assistant([{"type": "tool_use", "id": f"toolu_{uid:06d}", "name": "Write",
                            "input": {"file_path": path, "content": body}}])
        elif r < 0.62:
            s = assistant([{"type": "tool_use", "id": f"toolu_{uid:06d}", "name": rng.choice(["Read", "Bash", "Grep"]),
                            "input": {"file_path": f"{root}/go.mod", "command": "go test ./... -run TestX"}}])
        else:
            big = rng.random()
            n = rng.randint(400, 2500) if big < 0.02 else rng.randint(5, 300)
            if shape == "nested":
                content = api_reply(max(1, n // 6))
            elif shape == "backslashes":
                content = backslashes(n)
            else:
                content = code(n) if rng.random() < 0.6 else log(n)
            if rng.random() < 0.03:
                content += "Authorization: Bearer abcdefghijklmnopqrstuvwxyz0123456789\n"
            s = user([{"type": "tool_result", "tool_use_id": f"toolu_{uid:06d}", "content": content}])
        f.write(s + "\n")
        written += len(s.encode()) + 1
