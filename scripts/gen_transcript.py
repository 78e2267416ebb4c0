#!/usr/bin/env python3
"""Writes a synthetic Claude Code transcript (JSON Lines) for the storage benchmark.

Usage: gen_transcript.py OUTPUT [--messages N] [--seed S]

The records cycle through a user prompt, an assistant text reply with token
usage, an assistant tool call and the user's tool result, so every message
kind the parser stores appears. Output is deterministic for a given seed.
"""
import argparse
import datetime
import json
import random
import uuid

WORDS = ("build test parser session storage index query commit error function class "
         "const import export config watcher server request response memory skill "
         "transcript message offset sequence project folder database schema").split()


def sentence(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("output")
    ap.add_argument("--messages", type=int, default=100_000)
    ap.add_argument("--seed", type=int, default=7)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    session = str(uuid.UUID(int=rng.getrandbits(128), version=4))
    start = datetime.datetime(2024, 5, 1, 9, 0, 0, tzinfo=datetime.timezone.utc)
    parent = None
    tool_id = None
    with open(args.output, "w", encoding="utf-8") as out:
        for i in range(args.messages):
            stamp = (start + datetime.timedelta(seconds=3 * i)).isoformat(timespec="milliseconds")
            stamp = stamp.replace("+00:00", "Z")
            rid = str(uuid.UUID(int=rng.getrandbits(128), version=4))
            kind = i % 4
            if kind == 0:
                message = {"role": "user", "content": sentence(rng, rng.randint(5, 40))}
                rtype = "user"
            elif kind == 1:
                text = sentence(rng, rng.randint(10, 80))
                if rng.random() < 0.3:
                    text += "\n```python\nconst x = 1\n```"
                message = {
                    "model": "claude-opus-4-6", "id": f"msg_{i:08d}", "type": "message",
                    "role": "assistant", "content": [{"type": "text", "text": text}],
                    "usage": {"input_tokens": rng.randint(1, 500),
                              "cache_creation_input_tokens": rng.randint(0, 20000),
                              "cache_read_input_tokens": rng.randint(0, 20000),
                              "output_tokens": rng.randint(1, 2000)},
                }
                rtype = "assistant"
            elif kind == 2:
                tool_id = f"toolu_{i:020d}"
                message = {
                    "model": "claude-opus-4-6", "id": f"msg_{i:08d}", "type": "message",
                    "role": "assistant",
                    "content": [{"type": "tool_use", "id": tool_id, "name": "Bash",
                                 "input": {"command": "make " + rng.choice(WORDS)}}],
                    "usage": {"input_tokens": 3, "output_tokens": 13},
                }
                rtype = "assistant"
            else:
                failed = rng.random() < 0.1
                message = {"role": "user", "content": [{
                    "type": "tool_result", "tool_use_id": tool_id, "is_error": failed,
                    "content": ("error: " if failed else "") + sentence(rng, rng.randint(5, 60)),
                }]}
                rtype = "user"
            record = {"parentUuid": parent, "isSidechain": False, "userType": "external",
                      "cwd": "/home/bench/project", "sessionId": session, "version": "2.1.38",
                      "type": rtype, "message": message, "uuid": rid, "timestamp": stamp}
            out.write(json.dumps(record, separators=(",", ":")) + "\n")
            parent = rid


if __name__ == "__main__":
    main()
