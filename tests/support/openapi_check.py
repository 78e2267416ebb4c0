#!/usr/bin/python3
"""Checks docs/openapi.yaml against the router and the running service.

Usage:
  openapi_check.py routes DOC ROUTES
      ROUTES holds "METHOD PATH" lines, the router's route table. Fails unless
      the document's operations are exactly those (a GET's HEAD aside).
  openapi_check.py answers DOC PORT HOME
      Drives the service on 127.0.0.1:PORT, whose HOME holds the fixture
      transcripts under .claude/projects, not yet stored: takes them in the
      way the README says, seeds memories, markers, skills and a session
      context into HOME/data/dovra.db, then sends a success and a refusal to
      every operation of the document and validates each answer (status,
      content type, body) and every event the event stream sent against it.

Also checks the document itself: every schema is valid JSON Schema 2020-12,
holds no key outside the JSON Schema and OpenAPI vocabulary, and every object
schema says what it allows beyond its properties.
Prints what is wrong and exits 1; exits 0 when all holds.
"""
import http.client
import json
import os
import re
import socket
import sqlite3
import subprocess
import sys
import time
import urllib.parse

import jsonschema
import yaml

METHODS = ("get", "put", "post", "delete", "patch")
failures = []


def fail(text):
    failures.append(text)


def finish():
    for text in failures:
        print("FAIL:", text)
    sys.exit(1 if failures else 0)


def load(doc_path):
    with open(doc_path, encoding="utf-8") as f:
        return yaml.safe_load(f)


def operations(doc):
    """{"GET /api/projects/:id": operation} for every operation."""
    ops = {}
    for path, item in doc.get("paths", {}).items():
        pattern = re.sub(r"\{([^}]+)\}", r":\1", path)
        for method in METHODS:
            if method in item:
                ops[method.upper() + " " + pattern] = item[method]
    return ops


# --- the document itself ----------------------------------------------------


def walk_schemas(node, where):
    """Every schema object below `node` (components and inline ones)."""
    if isinstance(node, dict):
        if "type" in node or "properties" in node or "$ref" in node or "oneOf" in node:
            yield where, node
        for key, value in node.items():
            if key in ("example", "examples"):
                continue
            yield from walk_schemas(value, where + "/" + str(key))
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from walk_schemas(value, where + "/" + str(i))


# The keywords a schema object may hold: JSON Schema 2020-12's (core,
# applicator, validation, meta-data, format, content, unevaluated) and the
# few OpenAPI 3.1 adds. Anything else is a typing slip (a comma inside a flow
# mapping makes one) or a member no standard tool reads.
SCHEMA_KEYWORDS = {
    "$schema", "$id", "$ref", "$anchor", "$dynamicRef", "$dynamicAnchor", "$vocabulary",
    "$comment", "$defs",
    "allOf", "anyOf", "oneOf", "not", "if", "then", "else", "dependentSchemas",
    "prefixItems", "items", "contains", "properties", "patternProperties",
    "additionalProperties", "propertyNames", "unevaluatedItems", "unevaluatedProperties",
    "type", "enum", "const", "multipleOf", "maximum", "exclusiveMaximum", "minimum",
    "exclusiveMinimum", "maxLength", "minLength", "pattern", "maxItems", "minItems",
    "uniqueItems", "maxContains", "minContains", "maxProperties", "minProperties",
    "required", "dependentRequired",
    "title", "description", "default", "deprecated", "readOnly", "writeOnly", "examples",
    "format", "contentEncoding", "contentMediaType", "contentSchema",
    "discriminator", "xml", "externalDocs", "example",
}
SUBSCHEMA = ("not", "if", "then", "else", "items", "contains", "additionalProperties",
             "propertyNames", "unevaluatedItems", "unevaluatedProperties", "contentSchema")
SUBSCHEMA_LISTS = ("allOf", "anyOf", "oneOf", "prefixItems")
SUBSCHEMA_MAPS = ("properties", "patternProperties", "dependentSchemas", "$defs")


def schema_keys(schema, where):
    """Fails on every key of `schema` and of the schemas inside it that is no
    schema keyword."""
    if isinstance(schema, bool):
        return
    if not isinstance(schema, dict):
        fail("%s: a schema must be an object, not %r" % (where, schema))
        return
    for key in schema:
        if key not in SCHEMA_KEYWORDS:
            fail("%s: %r is no schema keyword" % (where, key))
    for key in SUBSCHEMA:
        if key in schema:
            schema_keys(schema[key], where + "/" + key)
    for key in SUBSCHEMA_LISTS:
        for i, sub in enumerate(schema.get(key) or []):
            schema_keys(sub, "%s/%s/%d" % (where, key, i))
    for key in SUBSCHEMA_MAPS:
        for name, sub in (schema.get(key) or {}).items():
            schema_keys(sub, "%s/%s/%s" % (where, key, name))


def media_schemas(content, where):
    for media, entry in (content or {}).items():
        if "schema" in entry:
            yield "%s/content/%s/schema" % (where, media), entry["schema"]


def document_schemas(doc):
    """Every schema in its place: components, parameters, bodies, answers
    and their headers."""
    components = doc.get("components", {})
    for name, schema in components.get("schemas", {}).items():
        yield "components/schemas/" + name, schema

    def parameters(items, where):
        for i, p in enumerate(items or []):
            if "schema" in p:
                yield "%s/parameters/%d/schema" % (where, i), p["schema"]

    def responses(items, where):
        for status, answer in (items or {}).items():
            w = "%s/responses/%s" % (where, status)
            yield from media_schemas(answer.get("content"), w)
            for header, h in (answer.get("headers") or {}).items():
                if "schema" in h:
                    yield "%s/headers/%s/schema" % (w, header), h["schema"]

    for name, p in components.get("parameters", {}).items():
        if "schema" in p:
            yield "components/parameters/%s/schema" % name, p["schema"]
    yield from responses(components.get("responses"), "components")
    for name, body in components.get("requestBodies", {}).items():
        yield from media_schemas(body.get("content"), "components/requestBodies/" + name)
    for path, item in doc.get("paths", {}).items():
        where = "paths/" + path
        yield from parameters(item.get("parameters"), where)
        for method in METHODS:
            op = item.get(method)
            if not op:
                continue
            w = where + "/" + method
            yield from parameters(op.get("parameters"), w)
            yield from media_schemas((op.get("requestBody") or {}).get("content"), w + "/requestBody")
            yield from responses(op.get("responses"), w)


def check_document(doc):
    for where, schema in document_schemas(doc):
        schema_keys(schema, where)
    if not str(doc.get("openapi", "")).startswith("3.1"):
        fail("openapi is not 3.1: %r" % doc.get("openapi"))
    for name, schema in doc.get("components", {}).get("schemas", {}).items():
        try:
            jsonschema.Draft202012Validator.check_schema(schema)
        except jsonschema.SchemaError as e:
            fail("components/schemas/%s is not a valid schema: %s" % (name, e.message))
    for where, schema in walk_schemas(doc.get("paths", {}), "paths"):
        if "properties" in schema and "additionalProperties" not in schema:
            fail("%s: object schema without additionalProperties" % where)
    for where, schema in walk_schemas(doc.get("components", {}), "components"):
        if "properties" in schema and "additionalProperties" not in schema:
            fail("%s: object schema without additionalProperties" % where)
    security = doc.get("components", {}).get("securitySchemes", {})
    if not any(s.get("type") == "http" and s.get("scheme") == "bearer" for s in security.values()):
        fail("no bearer security scheme")


# --- routes -----------------------------------------------------------------


def check_routes(doc, routes_path):
    registered = set()
    with open(routes_path, encoding="utf-8") as f:
        for line in f:
            if line.strip():
                method, path = line.split()
                registered.add(method + " " + path)
    # GET serves HEAD as well; the document lists the GET.
    registered = {r for r in registered if not (r.startswith("HEAD ") and "GET " + r[5:] in registered)}
    documented = set(operations(doc))
    for r in sorted(registered - documented):
        fail("registered, not in the document: " + r)
    for r in sorted(documented - registered):
        fail("in the document, not registered: " + r)


# --- answers ----------------------------------------------------------------


class Answers:
    def __init__(self, doc, port):
        self.doc = doc
        self.port = port
        self.ops = operations(doc)
        self.seen = {key: set() for key in self.ops}
        self.registry = doc  # $ref targets resolve inside the document

    def validator(self, schema):
        resolver = jsonschema.RefResolver("", self.doc)
        return jsonschema.Draft202012Validator(schema, resolver=resolver)

    def send(self, method, target, body=None, headers=None, raw=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        headers = dict(headers or {})
        data = raw
        if body is not None:
            data = json.dumps(body).encode()
            headers.setdefault("Content-Type", "application/json")
        if method in ("POST", "PUT", "PATCH") and data is None:
            data = b""
        conn.request(method, target, body=data, headers=headers)
        response = conn.getresponse()
        payload = response.read()
        conn.close()
        return response.status, response.getheader("content-type", ""), payload

    def check(self, op, target, status, body=None, headers=None, raw=None, filled=None):
        """Sends one request to operation `op`, wants `status`, validates the
        answer against the document; gives the parsed JSON body (or None).
        `filled` names a list member that must not be empty, so that its
        items were validated too."""
        got, ctype, payload = self.send(op.split()[0], target, body, headers, raw)
        label = "%s (%s)" % (op, target)
        if os.environ.get("OPENAPI_DUMP"):
            with open(os.environ["OPENAPI_DUMP"], "a", encoding="utf-8") as f:
                f.write("### %s %d %s\n%s\n" % (label, got, ctype, payload[:3000].decode("utf-8", "replace")))
        try:
            value = json.loads(payload) if ctype.startswith("application/json") else None
        except ValueError:
            value = None
        if op not in self.ops:
            fail("%s: not in the document" % op)
            return value
        if got != status:
            fail("%s: status %d, wanted %d: %s" % (label, got, status, payload[:300]))
        self.seen[op].add(got)
        self.validate(label, self.ops[op], got, ctype, payload)
        if filled and not (isinstance(value, dict) and value.get(filled)):
            fail("%s: %r is empty, nothing of it was checked" % (label, filled))
        return value

    def validate(self, label, op, status, ctype, payload):
        responses = op.get("responses", {})
        answer = responses.get(str(status))
        if answer is None:
            fail("%s: status %d not documented" % (label, status))
            return None
        if "$ref" in answer:
            answer = self.resolve(answer["$ref"])
        content = answer.get("content")
        if not content:
            if payload:
                fail("%s: %d documented without a body, got %r" % (label, status, payload[:200]))
            return None
        media = ctype.split(";")[0].strip().lower()
        if media not in content:
            fail("%s: %d answered %r, documented %s" % (label, status, ctype, sorted(content)))
            return None
        schema = content[media].get("schema", {})
        if media == "application/json" and schema.get("contentMediaType") is None:
            try:
                value = json.loads(payload)
            except ValueError as e:
                fail("%s: body is not JSON (%s): %r" % (label, e, payload[:200]))
                return None
        else:
            value = payload.decode("utf-8", "replace")
        for error in self.validator(schema).iter_errors(value):
            path = "/".join(str(p) for p in error.absolute_path)
            fail("%s: %d body at /%s: %s" % (label, status, path, error.message[:300]))
        return value

    def resolve(self, ref):
        node = self.doc
        for part in ref.lstrip("#/").split("/"):
            node = node[part]
        return node

    def coverage(self):
        for op, statuses in sorted(self.seen.items()):
            if not any(200 <= s < 300 for s in statuses):
                fail("%s: no success answer checked" % op)
            if not any(s >= 400 for s in statuses):
                fail("%s: no error answer checked" % op)


class EventStream:
    """GET /api/events on a socket of its own; frames as they arrive."""

    def __init__(self, port, headers=""):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
        self.sock.sendall(
            ("GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % headers).encode())
        self.buffer = b""
        while b"\r\n\r\n" not in self.buffer:
            self.more()
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        self.status = int(lines[0].split()[1])
        self.headers = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:]}
        self.chunked = self.headers.get("transfer-encoding", "") == "chunked"
        self.text = ""

    def more(self):
        data = self.sock.recv(65536)
        if not data:
            raise EOFError("event stream closed")
        self.buffer += data

    def dechunk(self):
        if not self.chunked:
            self.text += self.buffer.decode()
            self.buffer = b""
            return
        while b"\r\n" in self.buffer:
            size_line, rest = self.buffer.split(b"\r\n", 1)
            size = int(size_line, 16)
            if len(rest) < size + 2:
                return
            self.text += rest[:size].decode()
            self.buffer = rest[size + 2:]

    def frame(self):
        """The next frame: {"event": name, "data": text}, comments skipped."""
        while True:
            self.dechunk()
            while "\n\n" in self.text:
                block, self.text = self.text.split("\n\n", 1)
                fields = {}
                for line in block.split("\n"):
                    if line.startswith(":") or not line:
                        continue
                    key, _, value = line.partition(":")
                    fields[key] = value[1:] if value.startswith(" ") else value
                if fields:
                    return fields
            self.more()

    def close(self):
        self.sock.close()


def event_schemas(doc):
    """{event name: schema of its data} from the documented frames."""
    op = doc["paths"]["/api/events"]["get"]
    media = op["responses"]["200"]["content"]["text/event-stream"]
    frame = media["schema"]["items"]["$ref"].split("/")[-1]
    schemas = {}
    for branch in doc["components"]["schemas"][frame]["oneOf"]:
        schemas[branch["properties"]["event"]["const"]] = branch["properties"]["data"]
    return schemas


def check_events(answers, stream, want_parsed):
    """Reads frames until every session in `want_parsed` was parsed,
    validating each against its documented event."""
    schemas = event_schemas(answers.doc)
    parsed = set()
    names = set()
    while not want_parsed <= parsed:
        frame = stream.frame()
        name = frame.get("event")
        names.add(name)
        if name not in schemas:
            fail("event %r not documented" % name)
            continue
        try:
            data = json.loads(frame.get("data", ""))
        except ValueError:
            fail("event %s: data is not JSON: %r" % (name, frame.get("data")))
            continue
        for error in answers.validator(schemas[name]).iter_errors(data):
            fail("event %s: %s" % (name, error.message[:300]))
        if name == "session:parsed":
            parsed.add(data.get("session_id"))
    return names


def seed(db_path, project, sessions):
    """Memories, markers, skills and a session context beside the service."""
    c = sqlite3.connect(db_path, timeout=30)
    now = time.strftime("%Y-%m-%dT%H:%M:%S+00:00", time.gmtime())
    ids = {}
    rows = [
        ("decision", "Database uses WAL", "The database runs in WAL journal mode.", '["db","wal"]', now),
        ("fact", "Default port", "The service listens on port 19420.", '["config"]', now),
        ("task", "Tidy the logs", "Remove the noisy log lines.", "[]", now),
        # Old and never used: the ranking removes it.
        ("fact", "An old note", "Nobody read this.", "[]", "2020-01-01T00:00:00+00:00"),
    ]
    memory_ids = []
    for kind, title, content, tags, *at in rows:
        cur = c.execute(
            "INSERT INTO memories (project_id, session_id, memory_type, title, content, tags, "
            "confidence, extracted_at, state) VALUES (?, ?, ?, ?, ?, ?, 0.8, ?, 'new')",
            (project, sessions[0], kind, title, content, tags, at[0] if at else now))
        memory_ids.append(cur.lastrowid)
    ids["memories"] = memory_ids
    marker_ids = []
    for kind in ("decision", "bug"):
        cur = c.execute(
            "INSERT INTO session_markers (session_id, event_index, marker_type, label, "
            "description, created_at) VALUES (?, 1, ?, 'A moment', 'What happened', ?)",
            (sessions[0], kind, now))
        marker_ids.append(cur.lastrowid)
    ids["markers"] = marker_ids
    skill_ids = []
    for name in ("Run the tests", "Build the release"):
        cur = c.execute(
            "INSERT INTO skills (project_id, session_id, name, description, steps, confidence, "
            "extracted_at) VALUES (?, ?, ?, 'How it is done', '[\"one\",\"two\"]', 0.7, ?)",
            (project, sessions[0], name, now))
        c.execute("INSERT INTO skill_sessions (skill_id, session_id, added_at) VALUES (?, ?, ?)",
                  (cur.lastrowid, sessions[0], now))
        skill_ids.append(cur.lastrowid)
    ids["skills"] = skill_ids
    c.execute(
        "INSERT INTO session_context (session_id, project_id, active_task, recent_decisions, "
        "open_questions, resume_context, source, created_at, updated_at) "
        "VALUES (?, ?, 'Fixing the parser', '[\"keep WAL\"]', '[\"why?\"]', NULL, 'startup', ?, ?)",
        (sessions[0], project, now, now))
    c.commit()
    c.close()
    return ids


def take_in_history(home):
    """The README's command; the modification times must stay as they were."""
    root = os.path.join(home, ".claude", "projects")
    files = []
    for folder, _, names in os.walk(root):
        files += [os.path.join(folder, n) for n in names if n.endswith(".jsonl")]
    before = {f: os.stat(f).st_mtime_ns for f in files}
    env = dict(os.environ, HOME=home)
    subprocess.run(["sh", "-c", "find ~/.claude/projects -name '*.jsonl' -exec touch -c -r {} {} \\;"],
                   env=env, check=True)
    for f in files:
        if os.stat(f).st_mtime_ns != before[f]:
            fail("taking in the history changed the modification time of " + f)


def run_answers(doc, port, home):
    a = Answers(doc, port)
    q = urllib.parse.quote
    bad_host = {"Host": "dash.example:3000"}

    # The event stream first, then the history taken in while it listens.
    stream = EventStream(port)
    if stream.status != 200 or not stream.headers.get("content-type", "").startswith("text/event-stream"):
        fail("GET /api/events: %d %s" % (stream.status, stream.headers))
    a.seen["GET /api/events"].add(stream.status)
    root = os.path.join(home, ".claude", "projects")
    sessions = sorted(
        n[:-6] for n in os.listdir(os.path.join(root, os.listdir(root)[0])) if n.endswith(".jsonl"))
    take_in_history(home)
    check_events(a, stream, set(sessions))
    stream.close()
    a.check("GET /api/events", "/api/events", 403, headers=bad_host)

    s1, s2, s3 = sessions
    listed = a.check("GET /api/projects", "/api/projects", 200)
    project = listed["projects"][0]
    pid, folder = project["id"], project["folder_path"]
    ids = seed(os.path.join(home, "data", "dovra.db"), pid, sessions)
    m1, m2, m3, _ = ids["memories"]
    k1, _ = ids["markers"]
    sk1, _ = ids["skills"]

    a.check("GET /health", "/health", 200)
    a.check("GET /health", "/health", 403, headers=bad_host)

    # Configuration.
    a.check("GET /api/config", "/api/config", 200)
    a.check("GET /api/config", "/api/config", 403, headers=bad_host)
    a.check("PUT /api/config", "/api/config", 200, {"ai": {"provider": "claude_code"}})
    a.check("PUT /api/config", "/api/config", 415, raw=b'{"ai":{}}')
    a.check("GET /api/config/ai", "/api/config/ai", 200)
    a.check("GET /api/config/ai", "/api/config/ai", 403, headers=bad_host)
    a.check("PUT /api/config/ai", "/api/config/ai", 200, {"provider": "claude_code"})
    a.check("PUT /api/config/ai", "/api/config/ai", 422, {"provider": 5})
    a.check("GET /api/config/watch", "/api/config/watch", 200)
    a.check("GET /api/config/watch", "/api/config/watch", 403, headers=bad_host)
    extra = os.path.join(home, "more-transcripts")
    a.check("POST /api/config/watch", "/api/config/watch", 201, {"path": extra, "enabled": False})
    a.check("POST /api/config/watch", "/api/config/watch", 409, {"path": extra})
    a.check("POST /api/config/watch", "/api/config/watch", 400, raw=b"{", headers={"Content-Type": "application/json"})
    a.check("DELETE /api/config/watch/:index", "/api/config/watch/1", 204)
    a.check("DELETE /api/config/watch/:index", "/api/config/watch/7", 404)
    a.check("DELETE /api/config/watch/:index", "/api/config/watch/first", 400)

    # Sessions and messages.
    a.check("GET /api/sessions", "/api/sessions?limit=2&offset=0", 200, filled='sessions')
    a.check("GET /api/sessions", "/api/sessions?limit=two", 400)
    a.check("GET /api/sessions/limit", "/api/sessions/limit", 200)
    a.check("GET /api/sessions/limit", "/api/sessions/limit", 403, headers=bad_host)
    a.check("GET /api/sessions/:id", "/api/sessions/" + s1, 200)
    a.check("GET /api/sessions/:id", "/api/sessions/missing", 404)
    a.check("PATCH /api/sessions/:id", "/api/sessions/" + s2, 200, {"title": "Renamed", "is_hidden": False})
    a.check("PATCH /api/sessions/:id", "/api/sessions/missing", 404, {"title": "x"})
    messages = a.check("GET /api/sessions/:id/messages", "/api/sessions/%s/messages?limit=5" % s1, 200, filled='messages')
    a.check("GET /api/sessions/:id/messages", "/api/sessions/%s/messages?offset=first" % s1, 400)
    seq = messages["messages"][0]["sequence_num"] if messages and messages.get("messages") else 1
    a.check("GET /api/sessions/:id/messages/:seq/content",
            "/api/sessions/%s/messages/%d/content" % (s1, seq), 200)
    a.check("GET /api/sessions/:id/messages/:seq/content",
            "/api/sessions/%s/messages/999999/content" % s1, 404)
    a.check("GET /api/sessions/:id/messages/:seq/content",
            "/api/sessions/%s/messages/first/content" % s1, 400)
    appended = {
        "messages": [{"role": "user", "content_preview": "appended", "has_code": False,
                      "has_error": False, "has_file_changes": False, "byte_offset": 0,
                      "byte_length": 10, "timestamp": "2026-01-01T00:00:00Z"}],
        "new_file_size": 10, "new_file_modified": "2026-01-01T00:00:00Z"}
    a.check("POST /api/sessions/:id/messages/append", "/api/sessions/%s/messages/append" % s3, 200, appended)
    a.check("POST /api/sessions/:id/messages/append", "/api/sessions/missing/messages/append", 404, appended)
    a.check("POST /api/sessions/:id/messages/append", "/api/sessions/%s/messages/append" % s3, 422, {"messages": []})
    summary = {"agent_file_path": "/tmp/agent-1.jsonl", "input_tokens": 10, "output_tokens": 5,
               "cache_read_tokens": 0, "cache_creation_tokens": 0, "model": "claude-x"}
    a.check("POST /api/sessions/:id/agent-summary", "/api/sessions/%s/agent-summary" % s1, 200, summary)
    a.check("POST /api/sessions/:id/agent-summary", "/api/sessions/missing/agent-summary", 404, summary)
    a.check("GET /api/sessions/:id/bytes", "/api/sessions/%s/bytes" % s1, 200, filled='lines')
    a.check("GET /api/sessions/:id/bytes", "/api/sessions/missing/bytes", 404)
    a.check("GET /api/sessions/:id/search", "/api/sessions/%s/search?q=test&limit=3" % s1, 200, filled='results')
    a.check("GET /api/sessions/:id/search", "/api/sessions/%s/search" % s1, 400)
    a.check("GET /api/sessions/:id/markers", "/api/sessions/%s/markers" % s1, 200, filled='markers')
    a.check("GET /api/sessions/:id/markers", "/api/sessions/%s/markers" % s1, 403, headers=bad_host)
    a.check("DELETE /api/markers/:id", "/api/markers/%d" % k1, 204)
    a.check("DELETE /api/markers/:id", "/api/markers/%d" % k1, 404)

    # Projects.
    a.check("GET /api/projects", "/api/projects?offset=none", 400)
    created = a.check("POST /api/projects", "/api/projects", 200,
                      {"name": "extra", "folder_path": "/srv/extra", "language": "C++"})
    a.check("POST /api/projects", "/api/projects", 409, {"name": "extra", "folder_path": "/srv/extra"})
    a.check("GET /api/projects/resolve", "/api/projects/resolve?path=" + q(folder), 200)
    a.check("GET /api/projects/resolve", "/api/projects/resolve?path=/nowhere/at/all", 404)
    a.check("GET /api/projects/resolve", "/api/projects/resolve", 400)
    a.check("GET /api/projects/:id", "/api/projects/" + pid, 200)
    a.check("GET /api/projects/:id", "/api/projects/missing", 404)
    a.check("PATCH /api/projects/:id", "/api/projects/" + pid, 200, {"description": "The spotter"})
    a.check("PATCH /api/projects/:id", "/api/projects/missing", 404, {"description": "x"})
    a.check("GET /api/projects/:id/analytics", "/api/projects/%s/analytics" % pid, 200, filled='session_metrics')
    a.check("GET /api/projects/:id/analytics", "/api/projects/%s/analytics" % pid, 403, headers=bad_host)
    a.check("GET /api/projects/:id/ranking-stats", "/api/projects/%s/ranking-stats" % pid, 200)
    a.check("GET /api/projects/:id/ranking-stats", "/api/projects/missing/ranking-stats", 404)
    a.check("GET /api/projects/:id/skills", "/api/projects/%s/skills?sort_by=frequency&limit=5" % pid, 200, filled='skills')
    a.check("GET /api/projects/:id/skills", "/api/projects/%s/skills?limit=many" % pid, 400)
    a.check("GET /api/projects/:id/skills/stats", "/api/projects/%s/skills/stats" % pid, 200)
    a.check("GET /api/projects/:id/skills/stats", "/api/projects/%s/skills/stats" % pid, 403, headers=bad_host)
    a.check("DELETE /api/skills/:id", "/api/skills/%d" % sk1, 204)
    a.check("DELETE /api/skills/:id", "/api/skills/%d" % sk1, 404)
    a.check("GET /api/projects/:id/memory-stats", "/api/projects/%s/memory-stats" % pid, 200, filled='by_type')
    a.check("GET /api/projects/:id/memory-stats", "/api/projects/%s/memory-stats" % pid, 403, headers=bad_host)
    a.check("GET /api/projects/:id/memory-tags", "/api/projects/%s/memory-tags" % pid, 200, filled='tags')
    a.check("GET /api/projects/:id/memory-tags", "/api/projects/%s/memory-tags" % pid, 403, headers=bad_host)

    # Memories and searches.
    a.check("GET /api/memories", "/api/memories?project_id=%s&limit=10&sort_by=confidence" % pid, 200, filled='memories')
    a.check("GET /api/memories", "/api/memories?limit=ten", 400)
    a.check("POST /api/memories/search", "/api/memories/search", 200, {"query": "database", "project_id": pid}, filled='memories')
    a.check("POST /api/memories/search", "/api/memories/search", 400, {"query": "database", "limit": -1})
    a.check("GET /api/memories/:id", "/api/memories/%d" % m1, 200)
    a.check("GET /api/memories/:id", "/api/memories/999999", 404)
    a.check("GET /api/memories/:id", "/api/memories/first", 400)
    a.check("PATCH /api/memories/:id", "/api/memories/%d" % m1, 200, {"state": "high", "is_validated": True})
    a.check("PATCH /api/memories/:id", "/api/memories/%d" % m1, 422, {"state": "bogus"})
    a.check("DELETE /api/memories/:id", "/api/memories/%d" % m3, 204)
    a.check("DELETE /api/memories/:id", "/api/memories/999999", 404)
    a.check("POST /api/search", "/api/search", 200, {"query": "test", "limit": 3}, filled='results')
    a.check("POST /api/search", "/api/search", 422, {"limit": 3})
    a.check("POST /api/projects/:id/rank-memories", "/api/projects/%s/rank-memories?batch_size=10" % pid, 200, filled='transitions')
    a.check("POST /api/projects/:id/rank-memories", "/api/projects/missing/rank-memories", 404)
    a.check("POST /api/embeddings/backfill", "/api/embeddings/backfill", 200)
    a.check("POST /api/embeddings/backfill", "/api/embeddings/backfill", 403, headers=bad_host)

    # Context.
    a.check("POST /api/context/search", "/api/context/search", 200, {"project_path": folder, "query": "database"}, filled='memories')
    a.check("POST /api/context/search", "/api/context/search", 404, {"project_path": "/nowhere", "query": "x"})
    a.check("GET /api/context/project", "/api/context/project?project_path=" + q(folder), 200, filled='decisions')
    a.check("GET /api/context/project", "/api/context/project", 400)
    a.check("GET /api/context/recent-memories",
            "/api/context/recent-memories?sessions=2&limit=5&project_path=" + q(folder), 200)
    a.check("GET /api/context/recent-memories", "/api/context/recent-memories?project_path=/nowhere", 404)
    a.check("POST /api/context/session", "/api/context/session", 200, {"session_id": s1, "project_path": folder}, filled='session_memories')
    a.check("POST /api/context/session", "/api/context/session", 422, {"project_path": folder})
    a.check("POST /api/context/lifeboat", "/api/context/lifeboat", 200, {"session_id": s1, "summary": "Resume here"})
    a.check("POST /api/context/lifeboat", "/api/context/lifeboat", 404, {"session_id": s2})

    # AI routes (the fake CLI answers), the features switched on now: the
    # routes read the section afresh.
    switched = {"title_generation": True, "marker_detection": True, "memory_extraction": True,
                "skills_discovery": True}
    a.check("PUT /api/config/ai", "/api/config/ai", 200, switched)
    a.check("GET /api/ai/cli/status", "/api/ai/cli/status", 200)
    a.check("GET /api/ai/cli/status", "/api/ai/cli/status", 403, headers=bad_host)
    a.check("GET /api/ai/pending-sessions", "/api/ai/pending-sessions", 200, filled='sessions')
    a.check("GET /api/ai/pending-sessions", "/api/ai/pending-sessions", 403, headers=bad_host)
    for kind in ("title", "memories", "skills", "markers"):
        op = "POST /api/ai/sessions/:id/" + kind
        a.check(op, "/api/ai/sessions/%s/%s" % (s2, kind), 202, {"force": True})
        a.check(op, "/api/ai/sessions/missing/" + kind, 404)
    a.check("GET /api/ai/export/capabilities", "/api/ai/export/capabilities", 200)
    a.check("GET /api/ai/export/capabilities", "/api/ai/export/capabilities", 403, headers=bad_host)
    a.check("POST /api/ai/export/generate", "/api/ai/export/generate", 200,
            {"session_id": s1, "format": "raw", "raw_content": "user: hello\nassistant: hi"})
    a.check("POST /api/ai/export/generate", "/api/ai/export/generate", 202,
            {"session_id": s1, "format": "highlight-reel", "raw_content": "user: hello\nassistant: hi"})
    a.check("POST /api/ai/export/generate", "/api/ai/export/generate", 400,
            {"session_id": s1, "format": "poem", "raw_content": "x"})
    a.check("POST /api/ai/export/chunk", "/api/ai/export/chunk", 200,
            {"format": "technical-summary", "chunk_content": "user: hello", "chunk_index": 0, "total_chunks": 2,
             "is_first": True, "is_last": False, "target_output_chars": 2000})
    a.check("POST /api/ai/export/chunk", "/api/ai/export/chunk", 422, {"format": "technical-summary"})
    a.check("POST /api/ai/export/merge", "/api/ai/export/merge", 200,
            {"format": "technical-summary", "partial_results": ["one part", "another part"]})
    a.check("POST /api/ai/export/merge", "/api/ai/export/merge", 422, {"format": "technical-summary", "partial_results": "x"})

    # Deletions last.
    a.check("DELETE /api/sessions/:id", "/api/sessions/" + s3, 204)
    a.check("DELETE /api/sessions/:id", "/api/sessions/" + s3, 404)
    a.check("DELETE /api/projects/:id", "/api/projects/" + created["id"], 204)
    a.check("DELETE /api/projects/:id", "/api/projects/" + created["id"], 404)

    a.coverage()


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        sys.exit(2)
    doc = load(sys.argv[2])
    check_document(doc)
    if sys.argv[1] == "routes":
        check_routes(doc, sys.argv[3])
    elif sys.argv[1] == "answers":
        run_answers(doc, int(sys.argv[3]), sys.argv[4])
    else:
        print(__doc__)
        sys.exit(2)
    finish()


if __name__ == "__main__":
    main()
