#!/usr/bin/env python3
"""Writes a synthetic Claude Code history for the ingestion benchmark.

Usage: gen_history.py OUTPUT [--sessions N] [--megabytes M] [--projects P] [--seed S]

OUTPUT becomes a projects tree like ~/.claude/projects: one folder per project
("-home-bench-projects-<name>") holding <session-uuid>.jsonl transcripts, and
for some sessions a <session-uuid>/subagents/ folder with agent-*.jsonl files
(which ingestion must skip). The records follow real transcripts: hook
progress records, user prompts, assistant thinking, text and tool calls with
token usage, tool results (some large, some failed), system summaries, file
history snapshots and queue operations, with timestamps a few seconds apart.
Session sizes vary around the mean so that the total reaches M megabytes.
Output is deterministic for a given seed.
"""
import argparse
import datetime
import json
import os
import random
import uuid
from pathlib import Path

WORDS = ("build test parser session storage index query commit error function class "
         "const import export config watcher server request response memory skill "
         "transcript message offset sequence project folder database schema phoenix "
         "render component socket stream channel token usage model prompt reply "
         "résumé naïve café → ○ ● — “quoted” 数据 ✓").split()
PROJECTS = ("spotter atlas borealis cinder dovetail ember fjord garnet harbor isotope "
            "juniper kestrel lumen meridian nimbus").split()
TOOLS = ("Bash", "Read", "Edit", "Write", "Grep", "Glob", "Task")
CODE = ("```elixir\ndefmodule Spotter.Session do\n  def start(x), do: {:ok, x}\nend\n```",
        "```python\nclass Parser:\n    def run(self):\n        return 1\n```",
        "Use `mix test` and then `git status`.")


class Gen:
    def __init__(self, rng):
        self.rng = rng
        # A pool of ready sentences keeps generation fast.
        self.pool = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 30)))
                     for _ in range(4000)]

    def uid(self):
        return str(uuid.UUID(int=self.rng.getrandbits(128), version=4))

    def text(self, sentences):
        return ". ".join(self.rng.choice(self.pool) for _ in range(sentences))

    def numbered(self, lines):
        return "\n".join(f"{i + 1:>6}\u2192{self.rng.choice(self.pool)}" for i in range(lines))


def stamp(t):
    return t.isoformat(timespec="milliseconds").replace("+00:00", "Z")


def write_session(path, g, session, cwd, target_bytes, start, agent=False):
    rng = g.rng
    t = start
    parent = None
    written = 0
    base = {"isSidechain": agent, "userType": "external", "cwd": cwd, "sessionId": session,
            "version": "2.1.39", "gitBranch": "main"}
    if agent:
        base["agentId"] = path.stem.removeprefix("agent-")

    def emit(out, record):
        nonlocal written, parent, t
        t += datetime.timedelta(milliseconds=rng.randint(40, 9000))
        record["timestamp"] = stamp(t)
        if "uuid" not in record and record.get("type") not in (
                "file-history-snapshot", "queue-operation"):
            record["parentUuid"] = parent
            record["uuid"] = g.uid()
            parent = record["uuid"]
        line = json.dumps(record, ensure_ascii=False, separators=(",", ":")) + "\n"
        data = line.encode("utf-8")
        out.write(data)
        written += len(data)

    def usage():
        return {"input_tokens": rng.randint(1, 500),
                "cache_creation_input_tokens": rng.randint(0, 30000),
                "cache_read_input_tokens": rng.randint(0, 90000),
                "output_tokens": rng.randint(1, 3000), "service_tier": "standard"}

    def assistant(content):
        return dict(base, type="assistant", requestId="req_" + g.uid()[:20], message={
            "model": "claude-opus-4-6", "id": "msg_" + g.uid()[:24], "type": "message",
            "role": "assistant", "content": content, "stop_reason": None,
            "stop_sequence": None, "usage": usage()})

    with open(path, "wb") as out:
        emit(out, {"type": "file-history-snapshot", "messageId": g.uid(),
                   "snapshot": {"messageId": g.uid(), "trackedFileBackups": {},
                                "timestamp": stamp(t)}, "isSnapshotUpdate": False})
        while written < target_bytes:
            for hook in ("SessionStart:startup", "UserPromptSubmit"):
                emit(out, dict(base, type="progress", data={
                    "type": "hook_progress", "hookEvent": hook.split(":")[0], "hookName": hook,
                    "command": "/home/bench/.claude/hooks/notify.sh"},
                    parentToolUseID=g.uid(), toolUseID=g.uid()))
            prompt = g.text(rng.randint(1, 6))
            if rng.random() < 0.15:
                prompt += "\n" + rng.choice(CODE)
            emit(out, dict(base, type="user", message={"role": "user", "content": prompt}))
            for _ in range(rng.randint(1, 8)):
                if rng.random() < 0.3:
                    emit(out, assistant([{"type": "thinking", "thinking": g.text(rng.randint(2, 8)),
                                          "signature": g.uid() * 4}]))
                if rng.random() < 0.5:
                    reply = g.text(rng.randint(1, 10))
                    if rng.random() < 0.25:
                        reply += "\n" + rng.choice(CODE)
                    emit(out, assistant([{"type": "text", "text": reply}]))
                tool = rng.choice(TOOLS)
                tool_id = "toolu_" + g.uid().replace("-", "")[:24]
                file_path = f"{cwd}/lib/{rng.choice(WORDS)}.ex"
                if tool == "Bash":
                    tinput = {"command": "mix " + rng.choice(WORDS), "description": g.text(1)}
                elif tool in ("Edit", "Write"):
                    tinput = {"file_path": file_path, "old_string": g.text(2),
                              "new_string": g.text(3)} if tool == "Edit" else {
                        "file_path": file_path, "content": g.text(rng.randint(5, 40))}
                elif tool == "Task":
                    tinput = {"description": g.text(1), "prompt": g.text(4),
                              "subagent_type": "general-purpose"}
                else:
                    tinput = {"pattern": rng.choice(WORDS), "path": cwd} if tool != "Read" else {
                        "file_path": file_path}
                emit(out, assistant([{"type": "tool_use", "id": tool_id, "name": tool,
                                      "input": tinput}]))
                failed = rng.random() < 0.08
                size = rng.choice((2, 5, 20, 60, 200)) if tool in ("Read", "Bash", "Grep") else 2
                body = g.numbered(size) if tool == "Read" else g.text(size)
                if failed:
                    body = "Error: command failed with exit code 1\n" + body
                result = {"tool_use_id": tool_id, "type": "tool_result", "content": body}
                if failed:
                    result["is_error"] = True
                emit(out, dict(base, type="user", message={"role": "user", "content": [result]},
                               toolUseResult={"stdout": body[:2000], "stderr": "",
                                              "interrupted": False, "isImage": False}))
            emit(out, dict(base, type="system", subtype="stop_hook_summary", hookCount=1,
                           hookInfos=[{"command": "/home/bench/.claude/hooks/stop.sh"}],
                           hookErrors=[], preventedContinuation=False, stopReason="",
                           hasOutput=True, level="suggestion", toolUseID=g.uid()))
            if rng.random() < 0.05:
                emit(out, {"type": "queue-operation", "operation": "enqueue",
                           "sessionId": session, "content": g.text(1)})
    return written


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("output")
    ap.add_argument("--sessions", type=int, default=320)
    ap.add_argument("--megabytes", type=float, default=320)
    ap.add_argument("--projects", type=int, default=12)
    ap.add_argument("--seed", type=int, default=11)
    args = ap.parse_args()

    rng = random.Random(args.seed)
    g = Gen(rng)
    mean = args.megabytes * 1e6 / args.sessions
    # Sizes from 0.05 to 1.95 times the mean, rescaled to the requested total.
    weights = [rng.uniform(0.05, 1.95) for _ in range(args.sessions)]
    scale = args.megabytes * 1e6 / sum(weights)
    start = datetime.datetime(2025, 11, 1, 8, 0, 0, tzinfo=datetime.timezone.utc)
    total = 0
    agents = 0
    for i, weight in enumerate(weights):
        name = PROJECTS[i % min(args.projects, len(PROJECTS))]
        folder = os.path.join(args.output, f"-home-bench-projects-{name}")
        os.makedirs(folder, exist_ok=True)
        session = g.uid()
        cwd = f"/home/bench/projects/{name}"
        begin = start + datetime.timedelta(hours=7 * i)
        total += write_session(
            Path(folder, session + ".jsonl"), g, session, cwd,
            int(weight * scale), begin)
        if i % 10 == 0:
            sub = os.path.join(folder, session, "subagents")
            os.makedirs(sub, exist_ok=True)
            agent = Path(sub, f"agent-a{i:06x}.jsonl")
            write_session(agent, g, session, cwd, int(mean * 0.05), begin, agent=True)
            agents += 1
    print(f"{args.sessions} sessions ({agents} with a sub-agent file), "
          f"{total / 1e6:.1f} MB of session transcripts in {args.output}")


if __name__ == "__main__":
    main()
