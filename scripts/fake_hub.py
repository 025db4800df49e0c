#!/usr/bin/env python3
"""A stand-in for the Hugging Face Hub on 127.0.0.1, for tests that start the real binary.

Serves model repositories from local directories with the Hub's resolve protocol:
  HEAD/GET /{repo}/resolve/{revision}/{file}
answering X-Repo-Commit and ETag; *.safetensors files are answered with a 302 to a second
server (the storage host, another port) with X-Linked-Etag and X-Linked-Size, as the Hub does
for large files. GET honours "Range: bytes=N-".

Usage:
  fake_hub.py --repo org/name=/path/to/model_dir [--repo ...] [--token T] [--log FILE] [--lifetime S]

Prints one JSON line on standard output when ready: {"endpoint": "http://127.0.0.1:P", "storage": "..."}.
Point the binary at it with HF_ENDPOINT. Every request is appended to --log as a JSON line.
The process ends by itself after --lifetime seconds (default 120), or on SIGTERM/SIGINT.
"""
import argparse
import hashlib
import http.server
import json
import os
import signal
import sys
import threading
import urllib.parse


def load_repo(path):
    files = {}
    for root, _, names in os.walk(path):
        for name in names:
            full = os.path.join(root, name)
            rel = os.path.relpath(full, path).replace(os.sep, "/")
            with open(full, "rb") as f:
                files[rel] = f.read()
    commit = hashlib.sha1(b"".join(hashlib.sha1(files[k]).digest() for k in sorted(files))).hexdigest()
    return {"commit": commit, "files": files}


def git_blob_id(data):
    return hashlib.sha1(b"blob %d\0" % len(data) + data).hexdigest()


class State:
    def __init__(self, repos, token, log):
        self.repos = repos
        self.token = token
        self.log = log
        self.blobs = {}
        self.lock = threading.Lock()
        self.storage_url = ""
        for repo in repos.values():
            for data in repo["files"].values():
                self.blobs[hashlib.sha256(data).hexdigest()] = data

    def record(self, server, handler):
        if not self.log:
            return
        entry = {"server": server, "method": handler.command, "path": handler.path,
                 "range": handler.headers.get("Range"), "authorized": handler.headers.get("Authorization") is not None}
        with self.lock, open(self.log, "a") as f:
            f.write(json.dumps(entry) + "\n")


def make_handler(state, server_name):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def send(self, status, headers, body=b""):
            self.send_response(status)
            for k, v in headers:
                self.send_header(k, v)
            if not any(k.lower() == "content-length" for k, _ in headers):
                self.send_header("Content-Length", str(len(body)))
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
            self.close_connection = True

        def error(self, status, message):
            self.send(status, [("X-Error-Message", message)])

        def content(self, data, extra):
            rng = self.headers.get("Range", "")
            if rng.startswith("bytes=") and rng.endswith("-") and rng[6:-1].isdigit():
                start = int(rng[6:-1])
                if start >= len(data):
                    return self.send(416, [("Content-Range", "bytes */%d" % len(data))] + extra)
                return self.send(206, [("Content-Range", "bytes %d-%d/%d" % (start, len(data) - 1, len(data)))] + extra,
                                 data[start:])
            self.send(200, extra, data)

        def do_HEAD(self):
            self.do_GET()

        def do_GET(self):
            state.record(server_name, self)
            if server_name == "storage":
                blob = state.blobs.get(urllib.parse.urlsplit(self.path).path.rsplit("/", 1)[-1])
                return self.content(blob, []) if blob is not None else self.error(404, "No such blob")
            if state.token and self.headers.get("Authorization") != "Bearer " + state.token:
                return self.error(401, "Invalid credentials in Authorization header")
            path = urllib.parse.urlsplit(self.path).path
            if "/resolve/" not in path:
                return self.error(404, "Not a resolve path")
            repo_id, rest = path[1:].split("/resolve/", 1)
            revision, _, name = rest.partition("/")
            repo = state.repos.get(urllib.parse.unquote(repo_id))
            if repo is None:
                return self.error(404, "Repository not found")
            if urllib.parse.unquote(revision) not in ("main", repo["commit"]):
                return self.error(404, "Revision not found")
            data = repo["files"].get(urllib.parse.unquote(name))
            if data is None:
                return self.error(404, "Entry not found")
            if name.endswith(".safetensors"):
                sha = hashlib.sha256(data).hexdigest()
                return self.send(302, [("Location", "%s/blobs/%s" % (state.storage_url, sha)),
                                       ("X-Repo-Commit", repo["commit"]), ("X-Linked-Etag", '"%s"' % sha),
                                       ("X-Linked-Size", str(len(data)))])
            self.content(data, [("X-Repo-Commit", repo["commit"]), ("ETag", '"%s"' % git_blob_id(data))])

    return Handler


def main():
    ap = argparse.ArgumentParser(description="A fake Hugging Face Hub on 127.0.0.1 for tests.")
    ap.add_argument("--repo", action="append", default=[], help="org/name=DIRECTORY (repeatable)")
    ap.add_argument("--token", help="require this bearer token at the hub")
    ap.add_argument("--log", help="append every request to this file as JSON lines")
    ap.add_argument("--lifetime", type=float, default=120.0, help="seconds before the server ends by itself")
    args = ap.parse_args()

    repos = {}
    for entry in args.repo:
        repo_id, sep, directory = entry.partition("=")
        if not sep or not os.path.isdir(directory):
            ap.error("--repo wants org/name=DIRECTORY, got %r" % entry)
        repos[repo_id] = load_repo(directory)
    state = State(repos, args.token, args.log)

    hub = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(state, "hub"))
    storage = http.server.ThreadingHTTPServer(("127.0.0.1", 0), make_handler(state, "storage"))
    state.storage_url = "http://127.0.0.1:%d" % storage.server_address[1]
    for server in (hub, storage):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(json.dumps({"endpoint": "http://127.0.0.1:%d" % hub.server_address[1], "storage": state.storage_url,
                      "commits": {k: v["commit"] for k, v in repos.items()}}), flush=True)

    done = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: done.set())
    done.wait(args.lifetime)
    hub.shutdown()
    storage.shutdown()
    return 0


if __name__ == "__main__":
    sys.exit(main())
