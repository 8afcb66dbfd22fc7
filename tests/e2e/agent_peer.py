#!/usr/bin/env python3
"""A small recording stand-in for the node's hook, status-line and MCP routes, used by
the agent launch checks. It writes every request as one JSON line and answers:

  POST /hook/<route>        200; a PermissionRequest gets the reply body named for the
                            tool input's "file_path" in the replies file (else empty)
  POST /statusline/<route>  200, empty
  /mcp/<route>              a minimal MCP server over streamable HTTP (initialize,
                            notifications, tools/list with no tools)

usage: agent_peer.py --out FILE --replies FILE   (prints its port on the first line)
Line: {"method", "path", "headers": {lower-case name: value}, "body": text}
"""
import argparse, json, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--out", required=True)
parser.add_argument("--replies", required=True)
args = parser.parse_args()
lock = threading.Lock()


def replies():
    try:
        with open(args.replies) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Peer(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def record(self, body):
        line = {"method": self.command, "path": self.path,
                "headers": {k.lower(): v for k, v in self.headers.items()},
                "body": body.decode("utf-8", "replace")}
        with lock, open(args.out, "a") as f:
            f.write(json.dumps(line, ensure_ascii=False) + "\n")

    def answer(self, status, body=b"", kind="application/json"):
        self.send_response(status)
        if body:
            self.send_header("content-type", kind)
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.record(b"")
        self.answer(405)

    def do_DELETE(self):
        self.record(b"")
        self.answer(200)

    def do_POST(self):
        raw = self.rfile.read(int(self.headers.get("content-length", 0)))
        self.record(raw)
        if self.path.startswith("/hook/"):
            reply = b""
            try:
                payload = json.loads(raw)
                if payload.get("hook_event_name") == "PermissionRequest":
                    path = (payload.get("tool_input") or {}).get("file_path", "")
                    reply = replies().get(path, "").encode()
            except ValueError:
                pass
            self.answer(200, reply)
        elif self.path.startswith("/statusline/"):
            self.answer(200)
        elif self.path.startswith("/mcp/"):
            self.mcp(raw)
        else:
            self.answer(404)

    def mcp(self, raw):
        try:
            request = json.loads(raw)
        except ValueError:
            return self.answer(400)
        if "id" not in request:
            return self.answer(202)
        method = request.get("method")
        if method == "initialize":
            result = {"protocolVersion": request.get("params", {}).get("protocolVersion", "2025-06-18"),
                      "capabilities": {"tools": {}},
                      "serverInfo": {"name": "varnel", "version": "0"}}
        elif method == "tools/list":
            result = {"tools": []}
        else:
            result = {}
        body = json.dumps({"jsonrpc": "2.0", "id": request["id"], "result": result}).encode()
        self.answer(200, body)


server = ThreadingHTTPServer(("127.0.0.1", 0), Peer)
server.daemon_threads = True
print(server.server_address[1], flush=True)
server.serve_forever()
