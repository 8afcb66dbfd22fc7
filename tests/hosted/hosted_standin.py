#!/usr/bin/env python3
"""A loopback stand-in of the product's hosted service, for tests only (Python standard library).

It answers what the node's hosted-service client calls, as the node's client expects them:

  POST /auth/v1/token?grant_type=refresh_token   {"refresh_token"}      -> a session (rotated)
  POST /auth/v1/verify                           {"type": "magiclink", "token_hash"} -> a session
  POST /auth/v1/logout?scope=local               Bearer access          -> 204, session ended
  POST /api/app/connect                          Bearer, {"device", "key"?, "node"?, "os"?}
  POST /api/app/handoff                          Bearer, {"next"}       -> {"url"} on its own origin
  GET  /api/app/shares/received                  Bearer                 -> {"shares": [the guest's rows]}:
                                                 one per entry for the guest in the owners' lists
  POST /api/app/shares/pass                      Bearer, {"key"}        -> {"passes": [{"node", "cert"}]},
                                                 one per owner node of the guest's active shares
  DELETE /api/app/shares/received/<id>           Bearer                 -> {} (404 notFound: not the guest's);
                                                 the guest leaves the owner's list
  POST /api/app/shares/lookup                    Bearer, {"email"}      -> {"account" (UUID), "name"};
                                                 403 "noAccount", "pending", "self", "suspended"
  PUT  /api/app/shares                           Bearer, {"node", "session", "title", "machine",
                                                 "shares": [{"account", "role"}]} -> {"owner", "shares":
                                                 [{"account", "name", "email", "state"}]} (accounts
                                                 it does not know are left out)
  GET  /api/app/shares?node=ID                   Bearer -> {"shares": [{"session", "account", "name",
                                                 "email", "role", "state"}], "left": [{"session", "account"}]}
  POST /api/app/push                             Bearer, a push {"node", "kind", "session", ...} -> {"sent": 1};
                                                 {"node", "kind": "seen", "id"} -> {} (a seen mark)
  GET  /api/app/groups                           Bearer -> the account's {"version", "groups"} (version 0 at first)
  PUT  /api/app/groups                           Bearer, {"baseVersion", "groups"} -> the stored groups with the next
                                                 version; 409 {"current"} when baseVersion is not the current
                                                 version; 400 with a message for groups that are no list of groups
  POST /api/app/feedback                         Bearer, {"kind", "body", "platform", "appVersion"?, "os"?} -> 204
  GET  /health                                   -> {"ok": true} (a control server's check)

and, for the test that drives it, a control API under /_standin/ (never logged):

  POST /_standin/account   {"email", "network"?, "local"?, "state"?, "name"?}  make or change an
                           account (state "active", "pending" or "suspended"); its id is a UUID
  GET  /_standin/shares                       every list the owners sent: {"<owner id>/<node>/<session>":
                                              {"title", "machine", "shares"}}
  POST /_standin/share     {"session", "account", "state"?, "left"?}  a guest's share paused or
                           active again, or left on the service's side
  POST /_standin/session   {"email"}          -> a session {access_token, refresh_token, ...}
  POST /_standin/magiclink {"email"}          -> {"token_hash"}: a one-time sign-in code
  POST /_standin/revoke    {"email"}          every token of the account stops working
  POST /_standin/lifetime  {"seconds"}        lifetime of the access tokens issued from now on
  POST /_standin/clock     {"advance"}        moves the stand-in's clock on (expiry without waiting)
  POST /_standin/script    {"path", "status"?, "body"?, "headers"?, "delay"?, "noAnswer"?, "drop"?,
                            "times"?}         the next answers of a path (times: how many; absent:
                                              every one until cleared); "noAnswer" holds the
                                              request unanswered, "drop" closes without answer
  POST /_standin/clear     {"path"?}          removes scripts (all, or of one path)
  GET  /_standin/log                          every request so far: method, path, query, header
                                              names (lower case, sorted), body keys (sorted, or
                                              null when the body is no JSON object)
  POST /_standin/reset-log                    clears the log, counts, pushes, feedback and PUTs
  GET  /_standin/stats                        {"refreshes", "verifies", "logouts", ...} counts
  POST /_standin/received  {"owner", "guest", "node", "session", "machine"?, "title"?, "role"?,
                            "state"?, "id"?}  a share of the owner's session with the guest (e-mails;
                                              node and session UUID texts) as if the owner's node had
                                              put it in its list -> the share with its "id"
  GET  /_standin/received                     every guest's share as the owners' lists make them
                                              (a leave removes it)
  POST /_standin/passes    {"lifetime"}       seconds the share passes issued from now on last
  GET  /_standin/pushes                       the pushes taken, in order: {"kind", "session", "node", "id"?,
                                              "recipients"?, "at"} (the stand-in's clock), never a title or folder;
                                              seen marks as {"kind": "seen", "node", "id", "at"}
  POST /_standin/groups    {"email", "groups"} stores groups for the account as another device would (next version)
  GET  /_standin/feedback                     the feedback taken: {"kind", "platform", "account"}, never its text
  POST /_standin/pace      {"path", "seconds"}  the built-in answers of a path wait that long first
                                              (each request on its own; 0 ends it)
  GET  /_standin/puts                         every PUT of a session's list the built-in answer took, in order:
                                              {"session", "shares": [{"account", "role"}], "started",
                                              "answered"} (time.monotonic() of the stand-in: the request
                                              read, its answer about to be written; null until then)

Options:
  --key TEXT               the publishable key the sign-in paths want in `apikey` (default
                           "standin-publishable-key")
  --port-file PATH         also writes the port there (the first line of standard output is
                           always the port)
  --tls-cert/--tls-key     serve HTTPS with that certificate
  --manage URL --manage-secret-file PATH
                           mint the connect answer's invite with the real control server's
                           management API (POST URL/invite {"user": network, "expiresIn"});
                           without them the invite is "varnel1.standin-…", which joins nothing
  --until-stdin-closes     ends when its standard input closes (else on SIGTERM)
  --relay-standin PATH --relay-seed HEX
                           sign the connect answer's "web" and the share passes with the relay
                           test key (`relay_standin issue`); without them no "web" is sent and a
                           pass is a placeholder text no share client takes

Shares: one model. An owner's PUT of a session's list (or /_standin/received for an owner
without a node) is what the service holds; each guest's received rows, passes and leaves follow
from those lists (a row's id stays the same for the guest and the session). A pass names the
owner's node exactly as the node certificate the stand-in signed for it did.

Tokens: refresh tokens are used once (each refresh answers a new one; an old one is refused
with 400, as the real sign-in service does); access tokens expire after their lifetime on the
stand-in's clock. Adding a path: put a method `route_<verb>_<path with _>` beside the others,
or a branch in `answer()`; record it in tests/hosted/README.md.
"""
import argparse
import base64
import hashlib
import json
import os
import secrets
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class State:
    def __init__(self, options):
        self.options = options
        self.lock = threading.Lock()
        self.accounts = {}      # email -> {"id", "email", "network", "local", "state"}
        self.refresh = {}       # refresh token -> email (each used once)
        self.access = {}        # access token -> (email, expires at on the stand-in's clock)
        self.codes = {}         # token_hash -> email (each used once)
        self.lifetime = 3600
        self.offset = 0.0       # seconds the stand-in's clock runs ahead of the real one
        self.scripts = {}       # path -> list of scripted answers
        self.shares = {}        # (owner id, node, session) -> {"title", "machine", "shares"}
        self.share_states = {}  # (session, account) -> "active" or "paused"
        self.left = []          # [{"session", "account"}] guests who left on the service's side
        self.log = []
        self.stats = {}
        self.held = threading.Event()  # set at shutdown: releases requests held unanswered
        self.share_ids = {}     # (owner id, node, session, guest id) -> the guest's row id
        self.web_nodes = {}     # (account id, node in lower case) -> the node as its certificate names it
        self.pass_lifetime = 3600  # seconds of real time a share pass lasts
        self.pushes = []        # pushes and seen marks taken, without their texts
        self.groups = {}        # email -> {"version", "groups"}
        self.feedback = []      # feedback taken, without its text
        self.paces = {}         # path -> seconds its built-in answer waits first
        self.puts = []          # every PUT of a session's list: its session, list and times

    def now(self):
        return time.time() + self.offset

    def count(self, name):
        self.stats[name] = self.stats.get(name, 0) + 1

    def account(self, email):
        email = email.lower()
        if email not in self.accounts:
            self.accounts[email] = {"id": str(uuid.uuid4()), "email": email, "name": email.split("@")[0],
                                    "network": "net-" + hashlib.sha256(email.encode()).hexdigest()[:12],
                                    "local": False, "state": "active"}
        return self.accounts[email]

    def session(self, email):
        """A new session of the account (under the lock): tokens and the user record."""
        account = self.account(email)
        now = self.now()
        claims = {"sub": account["id"], "email": account["email"], "aud": "authenticated",
                  "role": "authenticated", "iat": int(now), "exp": int(now + self.lifetime),
                  "session_id": secrets.token_hex(8)}
        access = (b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode()) + "." +
                  b64url(json.dumps(claims).encode()) + "." + b64url(secrets.token_bytes(32)))
        refresh = secrets.token_urlsafe(24)
        self.access[access] = (account["email"], now + self.lifetime)
        self.refresh[refresh] = account["email"]
        return {"access_token": access, "token_type": "bearer", "expires_in": self.lifetime,
                "expires_at": int(now + self.lifetime), "refresh_token": refresh,
                "user": {"id": account["id"], "aud": "authenticated", "role": "authenticated",
                         "email": account["email"], "app_metadata": {"provider": "email"},
                         "user_metadata": {}, "created_at": "2026-01-01T00:00:00Z"}}

    def bearer(self, headers):
        """The account of a request's current access token, or None."""
        value = headers.get("authorization", "")
        if not value.startswith("Bearer "):
            return None
        found = self.access.get(value[len("Bearer "):])
        if not found or found[1] <= self.now():
            return None
        return self.accounts.get(found[0])

    def revoke(self, email):
        email = email.lower()
        for table in (self.refresh, self.codes):
            for token in [t for t, owner in table.items() if owner == email]:
                del table[token]
        for token in [t for t, (owner, _) in self.access.items() if owner == email]:
            del self.access[token]


def app_error(status, code, message):
    error = {}
    if code:
        error["code"] = code
    if message:
        error["message"] = message
    return status, {"error": error}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "hosted-standin"

    def log_message(self, *args):
        pass

    @property
    def state(self):
        return self.server.state

    def do_GET(self):
        self.handle_any("GET")

    def do_POST(self):
        self.handle_any("POST")

    def do_PUT(self):
        self.handle_any("PUT")

    def do_DELETE(self):
        self.handle_any("DELETE")

    def handle_any(self, method):
        started = time.monotonic()
        url = urllib.parse.urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        headers = {name.lower(): value for name, value in self.headers.items()}
        query = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        try:
            body = json.loads(raw) if raw else None
        except ValueError:
            body = None
        if url.path.startswith("/_standin/"):
            with self.state.lock:
                status, answer = self.control(method, url.path, body if isinstance(body, dict) else {})
            return self.send(status, answer)
        with self.state.lock:
            self.state.log.append({"method": method, "path": url.path, "query": query,
                                   "headers": sorted(headers), "hasBody": bool(raw),
                                   "bodyKeys": sorted(body) if isinstance(body, dict) else None})
            scripted = self.next_script(url.path)
        if scripted is not None:
            return self.play(scripted)
        put = None
        if method == "PUT" and url.path == "/api/app/shares":
            items = body.get("shares") if isinstance(body, dict) else None
            put = {"session": body.get("session") if isinstance(body, dict) else None,
                   "shares": [{"account": i.get("account"), "role": i.get("role")}
                              for i in items if isinstance(i, dict)] if isinstance(items, list) else None,
                   "started": started, "answered": None}
            with self.state.lock:
                self.state.puts.append(put)
        with self.state.lock:
            pace = self.state.paces.get(url.path, 0)
        if pace:
            self.state.held.wait(pace)
        with self.state.lock:
            status, answer = self.answer(method, url.path, query, headers, body)
            if put is not None:
                # Taken before the answer goes out: the node can send again only after it.
                put["answered"] = time.monotonic()
        self.send(status, answer)

    def next_script(self, path):
        queue = self.state.scripts.get(path)
        if not queue:
            return None
        script = queue[0]
        if script.get("times") is not None:
            script["times"] -= 1
            if script["times"] <= 0:
                queue.pop(0)
        return script

    def play(self, script):
        if script.get("delay"):
            self.state.held.wait(float(script["delay"]))
        if script.get("noAnswer"):
            # Held until the client gives up or the stand-in stops.
            self.state.held.wait()
            self.close_connection = True
            return
        if script.get("drop"):
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self.send(int(script.get("status", 200)), script.get("body", ""), script.get("headers") or {})

    def send(self, status, answer, headers=None):
        if answer is None:
            data = b""
        elif isinstance(answer, (bytes, bytearray)):
            data = bytes(answer)
        elif isinstance(answer, str):
            data = answer.encode()
        else:
            data = json.dumps(answer).encode()
        try:
            self.send_response(status)
            sent = {name.lower() for name in (headers or {})}
            for name, value in (headers or {}).items():
                self.send_header(name, value)
            if data and "content-type" not in sent:
                self.send_header("Content-Type", "application/json")
            if status != 204 and status >= 200:
                self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            if data and status != 204:
                self.wfile.write(data)
        except OSError:
            self.close_connection = True

    # ---- the hosted service ---------------------------------------------------------------

    def answer(self, method, path, query, headers, body):
        state = self.state
        if path.startswith("/auth/v1/"):
            if headers.get("apikey") != state.options.key:
                return 401, {"message": "Invalid API key"}
        body = body if isinstance(body, dict) else {}
        if method == "POST" and path == "/auth/v1/token":
            if query.get("grant_type") != "refresh_token":
                return 400, {"error": "unsupported_grant_type"}
            state.count("refreshes")
            email = state.refresh.pop(body.get("refresh_token", ""), None)
            if email is None:
                return 400, {"code": 400, "error_code": "refresh_token_not_found",
                             "msg": "Invalid Refresh Token: Refresh Token Not Found"}
            return 200, state.session(email)
        if method == "POST" and path == "/auth/v1/verify":
            state.count("verifies")
            if body.get("type") != "magiclink":
                return 400, {"code": 400, "error_code": "validation_failed", "msg": "Verify requires a type"}
            email = state.codes.pop(body.get("token_hash", ""), None)
            if email is None:
                return 403, {"code": 403, "error_code": "otp_expired", "msg": "Email link is invalid or has expired"}
            return 200, state.session(email)
        if method == "POST" and path == "/auth/v1/logout":
            state.count("logouts")
            value = headers.get("authorization", "")
            token = value[len("Bearer "):] if value.startswith("Bearer ") else ""
            found = state.access.pop(token, None)
            if found is None:
                return 401, {"code": 401, "error_code": "no_authorization", "msg": "This endpoint requires a Bearer token"}
            return 204, None
        if method == "GET" and path == "/health":
            return 200, {"ok": True}
        if path.startswith("/api/app/"):
            account = state.bearer(headers)
            if account is None:
                return app_error(401, "signIn", "로그인이 끝났어요.")
            if account["state"] in ("pending", "suspended"):
                return app_error(403, account["state"], None)
            if method == "POST" and path == "/api/app/connect":
                return self.connect(account, body)
            if method == "POST" and path == "/api/app/shares/lookup":
                return self.lookup(account, body)
            if method == "PUT" and path == "/api/app/shares":
                return self.put_shares(account, body)
            if method == "GET" and path == "/api/app/shares":
                return self.owner_shares(account, query.get("node", ""))
            if method == "POST" and path == "/api/app/push":
                return self.push(account, body)
            if path == "/api/app/groups" and method in ("GET", "PUT"):
                return self.groups(account, method, body)
            if method == "POST" and path == "/api/app/feedback":
                return self.take_feedback(account, body)
            if method == "POST" and path == "/api/app/handoff":
                state.count("handoffs")
                if not isinstance(body.get("next"), str):
                    return app_error(400, "badRequest", None)
                origin = ("https" if self.server.secure else "http") + "://" + headers.get("host", "")
                link = origin + "/auth/handoff?" + urllib.parse.urlencode(
                    {"next": body["next"], "t": secrets.token_urlsafe(12)})
                return 200, {"url": link}
            if method == "GET" and path == "/api/app/shares/received":
                state.count("received")
                return 200, {"shares": [self.received_row(share) for share in self.received_of(account)]}
            if method == "POST" and path == "/api/app/shares/pass":
                state.count("passes")
                if not isinstance(body.get("key"), str) or not body["key"]:
                    return app_error(400, "badRequest", None)
                return 200, {"passes": self.passes(account, body["key"])}
            prefix = "/api/app/shares/received/"
            if method == "DELETE" and path.startswith(prefix):
                state.count("leaves")
                mine = [s for s in self.received_of(account) if s["id"] == path[len(prefix):]]
                if not mine:
                    return app_error(404, "notFound", "공유를 찾지 못했어요")
                self.leave(mine[0])
                return 200, {}
        return 404, {"error": {"message": "없는 경로예요"}}

    def received_all(self):
        """Every guest's share as the owners' lists make them: {"id", "owner" (e-mail), "guest"
        (e-mail), "node", "session", "machine", "title", "role", "state"}, in the lists' order."""
        state = self.state
        out = []
        for (owner_id, node, session), held in state.shares.items():
            owner = self.account_by_id(owner_id)
            for item in held["shares"]:
                guest = self.account_by_id(item["account"])
                if owner is None or guest is None:
                    continue
                key = (owner_id, node, session, guest["id"])
                if key not in state.share_ids:
                    state.share_ids[key] = str(uuid.uuid4())
                out.append({"id": state.share_ids[key], "owner": owner["email"], "guest": guest["email"],
                            "node": node, "session": session, "machine": held.get("machine") or "",
                            "title": held.get("title") or "", "role": item["role"],
                            "state": state.share_states.get((session, guest["id"]), "active")})
        return out

    def received_of(self, account):
        return [share for share in self.received_all() if share["guest"] == account["email"]]

    def leave(self, share):
        """The guest leaves: out of the owner's list, and told to the owner's node as left."""
        state = self.state
        owner, guest = state.account(share["owner"]), state.account(share["guest"])
        held = state.shares.get((owner["id"], share["node"], share["session"]))
        if held is not None:
            held["shares"] = [i for i in held["shares"] if i["account"].lower() != guest["id"]]
        state.left.append({"session": share["session"], "account": guest["id"]})

    def received_row(self, share):
        owner = self.state.account(share["owner"])
        return {"id": share["id"], "owner": owner.get("name") or owner["email"].split("@")[0],
                "node": share["node"], "machine": share["machine"], "session": share["session"],
                "title": share["title"], "role": share["role"], "state": share["state"]}

    def passes(self, account, key):
        """One pass per owner node of the guest's active shares, for the guest's share key."""
        state = self.state
        out, nodes = [], set()
        for share in self.received_of(account):
            if share["state"] != "active" or share["node"].lower() in nodes:
                continue
            nodes.add(share["node"].lower())
            owner = state.account(share["owner"])
            exp = int(time.time() + state.pass_lifetime)
            # The relay and the owner's node compare the pass's node with the certificate's.
            node = state.web_nodes.get((owner["id"], share["node"].lower()), share["node"].lower())
            out.append({"node": share["node"], "cert": self.sign_pass(account, owner, node, key, exp)})
        return out

    def sign_pass(self, guest, owner, node, key, exp):
        options = self.state.options
        if not options.relay_standin:
            return "standin-pass-" + node.lower()
        done = subprocess.run([options.relay_standin, "issue", "--seed=" + options.relay_seed, "--typ=share",
                               "--sub=" + guest["id"], "--owner=" + owner["id"], "--node=" + node,
                               "--name=" + guest["name"], "--email=" + guest["email"], "--key=" + key,
                               "--exp=" + str(exp)],
                              capture_output=True, text=True, timeout=30)
        return done.stdout.strip() if done.returncode == 0 else ""

    def connect(self, account, body):
        state = self.state
        state.count("connects")
        if not isinstance(body.get("device"), str) or not body["device"]:
            return app_error(400, "badRequest", None)
        if account["local"]:
            return 200, {"account": account["email"], "local": True}
        invite = self.invite(account["network"])
        if invite is None:
            return app_error(503, None, None)
        answer = {"invite": invite, "account": account["email"], "network": account["network"]}
        web = body.get("key"), body.get("node"), body.get("os")
        if all(isinstance(v, str) and v for v in web) and state.options.relay_standin:
            answer["web"] = self.sign_web(account, body)
        return 200, answer

    # ---- shares ---------------------------------------------------------------------------

    def account_by_id(self, account_id):
        for account in self.state.accounts.values():
            if account["id"] == str(account_id).lower():
                return account
        return None

    def lookup(self, owner, body):
        self.state.count("lookups")
        email = body.get("email")
        if not isinstance(email, str):
            return app_error(400, "badRequest", None)
        found = self.state.accounts.get(email.lower())
        if found is None:
            return app_error(403, "noAccount", "계정이 없어요")
        if found["email"] == owner["email"]:
            return app_error(403, "self", None)
        if found["state"] in ("pending", "suspended"):
            return app_error(403, found["state"], None)
        return 200, {"account": found["id"].upper(), "name": found["name"]}

    def put_shares(self, owner, body):
        self.state.count("puts")
        items = body.get("shares")
        try:
            session = str(uuid.UUID(body.get("session")))
        except (TypeError, ValueError, AttributeError):
            return app_error(400, "badRequest", None)
        if not isinstance(body.get("node"), str) or not isinstance(items, list) or not all(
                isinstance(i, dict) and isinstance(i.get("account"), str) and i.get("role") in ("read", "write")
                for i in items):
            return app_error(400, "badRequest", None)
        key = (owner["id"], body["node"], session)
        known = [i for i in items if self.account_by_id(i["account"]) is not None]
        self.state.shares[key] = {"title": body.get("title"), "machine": body.get("machine"), "shares": known}
        answer = []
        for item in known:
            guest = self.account_by_id(item["account"])
            answer.append({"account": guest["id"], "name": guest["name"], "email": guest["email"],
                           "state": self.state.share_states.get((session, guest["id"]), "active")})
        return 200, {"owner": owner["name"], "shares": answer}

    def owner_shares(self, owner, node):
        self.state.count("ownerShares")
        rows = []
        for (owner_id, at, session), held in sorted(self.state.shares.items()):
            if owner_id != owner["id"] or at != node:
                continue
            for item in held["shares"]:
                guest = self.account_by_id(item["account"])
                rows.append({"session": session, "account": guest["id"], "name": guest["name"],
                             "email": guest["email"], "role": item["role"],
                             "state": self.state.share_states.get((session, guest["id"]), "active")})
        return 200, {"shares": rows, "left": list(self.state.left)}
    def push(self, account, body):
        state = self.state
        if body.get("kind") == "seen":
            state.count("pushSeen")
            if not isinstance(body.get("node"), str) or not isinstance(body.get("id"), str):
                return app_error(400, "badRequest", None)
            state.pushes.append({"kind": "seen", "node": body["node"], "id": body["id"], "at": state.now()})
            return 200, {}
        state.count("pushes")
        needed = ("node", "kind", "session", "title", "pc")
        if not all(isinstance(body.get(key), str) for key in needed) or \
                body["kind"] not in ("finished", "permission", "exited"):
            return app_error(400, "badRequest", None)
        taken = {"kind": body["kind"], "session": body["session"], "node": body["node"], "at": state.now(),
                 "account": account["email"]}
        if "id" in body:
            taken["id"] = body["id"]
        if "recipients" in body:
            taken["recipients"] = len(body["recipients"]) if isinstance(body["recipients"], list) else None
        state.pushes.append(taken)
        return 200, {"sent": 1}

    def groups(self, account, method, body):
        state = self.state
        current = state.groups.setdefault(account["email"], {"version": 0, "groups": []})
        if method == "GET":
            state.count("groupsReads")
            return 200, current
        state.count("groupsSaves")
        groups = body.get("groups")
        if not isinstance(body.get("baseVersion"), int) or not isinstance(groups, list) or \
                not all(isinstance(g, dict) and isinstance(g.get("id"), str) and isinstance(g.get("name"), str)
                        and isinstance(g.get("items"), list) for g in groups):
            return app_error(400, "badRequest", "그룹 정보를 읽지 못했어요.")
        if len(groups) > 50:
            return app_error(400, "badRequest", "그룹은 50개까지 만들 수 있어요.")
        if body["baseVersion"] != current["version"]:
            return 409, {"current": current}
        stored = {"version": current["version"] + 1, "groups": groups}
        state.groups[account["email"]] = stored
        return 200, stored

    def take_feedback(self, account, body):
        state = self.state
        state.count("feedbacks")
        if not all(isinstance(body.get(key), str) for key in ("kind", "body", "platform")):
            return app_error(400, "badRequest", None)
        state.feedback.append({"kind": body["kind"], "platform": body["platform"], "account": account["email"]})
        return 204, None

    def invite(self, network):
        options = self.state.options
        if not options.manage:
            return "varnel1.standin-" + secrets.token_urlsafe(16)
        request = urllib.request.Request(
            options.manage.rstrip("/") + "/invite", method="POST",
            data=json.dumps({"user": network, "expiresIn": 600}).encode(),
            headers={"Authorization": "Bearer " + options.manage_secret, "Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=30) as answer:
                return json.loads(answer.read())["code"]
        except (OSError, ValueError, KeyError):
            return None

    def sign_web(self, account, body):
        options = self.state.options
        self.state.web_nodes[(account["id"], body["node"].lower())] = body["node"]
        done = subprocess.run([options.relay_standin, "issue", "--seed=" + options.relay_seed, "--typ=node",
                               "--sub=" + account["id"], "--node=" + body["node"], "--name=" + body["device"],
                               "--email=" + account["email"], "--os=" + body["os"], "--key=" + body["key"]],
                              capture_output=True, text=True, timeout=30)
        return done.stdout.strip() if done.returncode == 0 else None

    # ---- the test's control API ----------------------------------------------------------

    def control(self, method, path, body):
        state = self.state
        name = path[len("/_standin/"):]
        if method == "GET" and name == "log":
            return 200, state.log
        if method == "GET" and name == "stats":
            return 200, state.stats
        if method == "GET" and name == "received":
            return 200, self.received_all()
        if method == "GET" and name == "shares":
            return 200, {"/".join(key): held for key, held in state.shares.items()}
        if method == "GET" and name == "pushes":
            return 200, state.pushes
        if method == "GET" and name == "feedback":
            return 200, state.feedback
        if method == "GET" and name == "puts":
            return 200, state.puts
        if method != "POST":
            return 405, {"error": "POST"}
        if name == "share":
            session, account = str(uuid.UUID(body["session"])), str(uuid.UUID(body["account"]))
            if body.get("left"):
                state.left.append({"session": session, "account": account})
                for held in state.shares.values():
                    held["shares"] = [i for i in held["shares"] if i["account"].lower() != account]
            if "state" in body:
                state.share_states[(session, account)] = body["state"]
            return 200, {}
        if name == "account":
            account = state.account(body["email"])
            for key in ("network", "local", "state", "name"):
                if key in body:
                    account[key] = body[key]
            return 200, account
        if name == "session":
            return 200, state.session(body["email"])
        if name == "magiclink":
            code = secrets.token_hex(28)
            state.account(body["email"])
            state.codes[code] = body["email"].lower()
            return 200, {"token_hash": code}
        if name == "groups":
            email = body["email"].lower()
            current = state.groups.get(email, {"version": 0, "groups": []})
            state.groups[email] = {"version": current["version"] + 1, "groups": body.get("groups", [])}
            return 200, state.groups[email]
        if name == "revoke":
            state.revoke(body["email"])
            return 200, {}
        if name == "lifetime":
            state.lifetime = body["seconds"]
            return 200, {}
        if name == "received":
            # As if the owner's node had put the guest in that session's list.
            owner, guest = state.account(body["owner"]), state.account(body["guest"])
            session = str(uuid.UUID(body["session"]))
            key = (owner["id"], body["node"], session)
            held = state.shares.setdefault(key, {"title": body.get("title", "shared session"),
                                                 "machine": body.get("machine", "owner-pc"), "shares": []})
            for field, default in (("title", "shared session"), ("machine", "owner-pc")):
                held[field] = body.get(field, held.get(field) or default)
            held["shares"] = [i for i in held["shares"] if i["account"].lower() != guest["id"]] + [
                {"account": guest["id"], "role": body.get("role", "read")}]
            state.share_states[(session, guest["id"])] = body.get("state", "active")
            if body.get("id"):
                state.share_ids[key + (guest["id"],)] = body["id"]
            return 200, next(s for s in self.received_all()
                             if s["guest"] == guest["email"] and s["session"] == session and s["node"] == body["node"])
        if name == "passes":
            state.pass_lifetime = body["lifetime"]
            return 200, {}
        if name == "pace":
            if float(body.get("seconds") or 0) > 0:
                state.paces[body["path"]] = float(body["seconds"])
            else:
                state.paces.pop(body["path"], None)
            return 200, {}
        if name == "clock":
            state.offset += float(body["advance"])
            return 200, {"offset": state.offset}
        if name == "script":
            state.scripts.setdefault(body["path"], []).append(dict(body))
            return 200, {}
        if name == "clear":
            if "path" in body:
                state.scripts.pop(body["path"], None)
            else:
                state.scripts.clear()
            return 200, {}
        if name == "reset-log":
            state.log.clear()
            state.stats.clear()
            state.pushes.clear()
            state.feedback.clear()
            state.puts.clear()
            return 200, {}
        return 404, {"error": "no such control"}


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--key", default="standin-publishable-key")
    parser.add_argument("--port-file")
    parser.add_argument("--tls-cert")
    parser.add_argument("--tls-key")
    parser.add_argument("--manage")
    parser.add_argument("--manage-secret-file")
    parser.add_argument("--relay-standin")
    parser.add_argument("--relay-seed")
    parser.add_argument("--until-stdin-closes", action="store_true")
    options = parser.parse_args()
    options.manage_secret = ""
    if options.manage_secret_file:
        with open(options.manage_secret_file) as f:
            options.manage_secret = f.read().strip()

    server = Server(("127.0.0.1", 0), Handler)
    server.state = State(options)
    server.secure = bool(options.tls_cert)
    if server.secure:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.tls_cert, options.tls_key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    if options.port_file:
        with open(options.port_file + ".part", "w") as f:
            f.write(f"{port}\n")
        os.replace(options.port_file + ".part", options.port_file)
    print(port, flush=True)
    if options.until_stdin_closes:
        # Its launcher holds the other end: when that goes away, so does the stand-in.
        threading.Thread(target=lambda: (sys.stdin.read(), server.shutdown()), daemon=True).start()
    try:
        server.serve_forever()
    finally:
        server.state.held.set()
        server.server_close()


if __name__ == "__main__":
    main()
