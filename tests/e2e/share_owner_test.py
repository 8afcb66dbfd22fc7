#!/usr/bin/env python3
"""The owner's side of sharing a session, end to end: `varnel-node run` signed in through a
remembered sign-in at the hosted service's stand-in (tests/hosted), a python `websockets`
client as the owner. Adding a guest looks the address up and then sends the session's list
(the session id in lower case); refusals of the service come back as their reasons;
`shares.json` is the owner's only; a save that fails is told to the owner, written again, and
told again when it lands. What the owner's node sends is what the guest's side of the service
lists: the guest's received row follows the owner's add, role change and removal."""

import asyncio
import json
import os
import signal
import stat
import sys
import time
import unittest
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "hosted"))
import client_socket_test  # noqa: E402  (makes sure python's websockets is there)
from client_socket_test import websockets  # noqa: E402
from hosted import KEY, HostedStandin  # noqa: E402
from node_books_test import Client, write_stand_in  # noqa: E402
from node_program_test import NODE, Sandbox  # noqa: E402

WAIT = 60
SAVE_FAILED = "공유 목록을 저장하지 못했어요. 저장될 때까지 다시 해 볼게요: "
SAVED_AGAIN = "공유 목록을 다시 저장했어요"


class ShareOwnerTest(unittest.TestCase):
    def setUp(self):
        if not os.access(NODE, os.X_OK):
            self.fail(f"{NODE} is not built")
        self.service = HostedStandin()
        self.addCleanup(self.service.close)
        self.box = Sandbox()
        self.addCleanup(self.box.close)
        self.service.control("account", {"email": "owner@example.com", "name": "주인"})
        self.guest = self.service.control("account", {"email": "guest@example.com", "name": "손님"})
        self.service.control("account", {"email": "waiting@example.com", "state": "pending"})
        refresh = self.service.control("session", {"email": "owner@example.com"})["refresh_token"]
        os.makedirs(self.box.data, mode=0o700)
        remembered = os.path.join(self.box.data, "account-session.json")
        with open(remembered, "w") as f:
            json.dump({"service": self.service.origin, "supabase": self.service.origin, "key": KEY,
                       "refresh": refresh, "email": "owner@example.com"}, f)
        os.chmod(remembered, 0o600)
        # Browser access is set up: a guest could come through the relay.
        with open(os.path.join(self.box.data, "relay.cert"), "w") as f:
            f.write("standin-certificate\n")
        claude = os.path.join(self.box.root, "claude")
        self.exit_flag = os.path.join(self.box.root, "claude-exit")
        write_stand_in(claude, "2.1.349", self.exit_flag)
        self.box.env["VARNEL_CLAUDE_PATH"] = claude
        self.folder = os.path.join(self.box.root, "project")
        os.makedirs(self.folder)
        self.node = self.box.start("--port", "0", "--web", self.box.web)
        self.port = self.box.wait_listening(self.node)

    def tearDown(self):
        with open(self.exit_flag, "w"):
            pass
        if self.node.poll() is None:
            self.node.send_signal(signal.SIGTERM)
            self.node.wait(timeout=30)

    pair = client_socket_test.ClientSocketTest.pair

    def received_by_guest(self):
        """The guest's received rows, as the guest's own node would ask the service for them."""
        access = self.service.control("session", {"email": "guest@example.com"})["access_token"]
        request = urllib.request.Request(self.service.origin + "/api/app/shares/received",
                                         headers={"Authorization": "Bearer " + access})
        with urllib.request.urlopen(request, timeout=WAIT) as answer:
            return json.loads(answer.read())["shares"]

    async def connect(self, token):
        ws = await websockets.connect(f"ws://127.0.0.1:{self.port}/ws", max_size=None)
        client = Client(ws)
        await client.send({"type": "auth", "token": token})
        hello = await client.next("hello", time.monotonic() + WAIT)
        await client.next("state", time.monotonic() + WAIT)
        return client, hello

    def test_owner_adds_a_guest_and_a_failed_save_is_told_and_written_again(self):
        token = self.pair()
        shares_file = os.path.join(self.box.data, "shares.json")

        async def check():
            client, hello = await self.connect(token)
            self.assertIn("sessionSharing", hello["hello"]["features"])
            await client.send({"type": "workspace.add", "path": self.folder, "title": "project"})
            state = await client.state_where(lambda s: s.get("workspaces"), "a workspace")
            session = self.session = state["workspaces"][0]["sessions"][0]["id"]
            self.service.control("reset-log")

            # Refusals: the service's reasons; an address that is no e-mail never reaches it.
            for email, reason in (("nobody@example.com", "noAccount"), ("waiting@example.com", "pending"),
                                  ("owner@example.com", "self"), ("not an address", "noAccount")):
                await client.send({"type": "share.add", "session": session, "email": email, "role": "read"})
                result = await client.next("shareResult", time.monotonic() + WAIT)
                self.assertEqual((result["ok"], result.get("reason"), result["email"]), (False, reason, email))
            self.assertEqual(self.service.count("lookups"), 3)
            self.assertEqual(self.service.count("puts"), 0)
            self.service.control("reset-log")

            typed = "  Guest@Example.com "
            await client.send({"type": "share.add", "session": session, "email": typed, "role": "write"})
            result = await client.next("shareResult", time.monotonic() + WAIT)
            self.assertEqual((result["ok"], result["email"], result["session"]), (True, typed, session))
            self.assertNotIn("reason", result)
            # The lookup, then the session's list.
            calls = [(e["method"], e["path"]) for e in self.service.log() if e["path"].startswith("/api/app/shares")]
            self.assertEqual(calls, [("POST", "/api/app/shares/lookup"), ("PUT", "/api/app/shares")])
            sent = self.service._exchange("GET", "shares")
            [(key, held)] = sent.items()
            owner_id, node_id, sent_session = key.split("/")
            self.assertEqual(sent_session, session.lower())
            self.assertEqual(node_id, node_id.lower())
            self.assertEqual(held["shares"], [{"account": self.guest["id"], "role": "write"}])
            self.assertEqual(held["title"], "project")
            [row] = self.received_by_guest()
            self.assertEqual((row["owner"], row["node"], row["session"], row["title"], row["role"], row["state"]),
                             ("주인", node_id, session.lower(), "project", "write", "active"), row)

            # The owner's state lists the guest with the service's name for it.
            def guests(s):
                return [x for w in s.get("workspaces", []) for x in w["sessions"] if x["id"] == session][0].get("shares")
            state = await client.state_where(lambda s: guests(s), "the guest in the session's record")
            self.assertEqual([(g["account"], g["name"], g["email"], g["role"], g["state"]) for g in guests(state)],
                             [(self.guest["id"], "손님", "guest@example.com", "write", "active")])
            self.assertEqual(stat.S_IMODE(os.stat(shares_file).st_mode), 0o600)
            with open(shares_file) as f:
                book = json.load(f)
            self.assertEqual(list(book["sessions"]), [session.upper()])
            self.assertEqual(book["owner"], "주인")

            # shares.json cannot be replaced (a folder stands in its place, for root too): the
            # role change holds in memory and the owner is told.
            os.remove(shares_file)
            os.makedirs(os.path.join(shares_file, "blocker"))
            await client.send({"type": "share.role", "session": session, "account": self.guest["id"],
                               "role": "read"})
            notice = await client.next("notice", time.monotonic() + WAIT)
            self.assertTrue(notice["message"].startswith(SAVE_FAILED), notice)
            state = await client.state_where(lambda s: guests(s) and guests(s)[0]["role"] == "read", "the new role")
            # The way is clear again: the next try lands the book, and the owner hears it.
            os.rmdir(os.path.join(shares_file, "blocker"))
            os.rmdir(shares_file)
            notice = await client.next("notice", time.monotonic() + WAIT)
            self.assertEqual(notice["message"], SAVED_AGAIN)
            with open(shares_file) as f:
                self.assertEqual(json.load(f)["sessions"][session.upper()][0]["role"], "read")
            self.assertEqual(stat.S_IMODE(os.stat(shares_file).st_mode), 0o600)
            # The guest's row has the new role, under the same id.
            deadline = time.monotonic() + WAIT
            while [r["role"] for r in self.received_by_guest()] != ["read"] and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            self.assertEqual([(r["id"], r["role"]) for r in self.received_by_guest()], [(row["id"], "read")])

            # The owner removes the guest: the service gets the empty list.
            await client.send({"type": "share.remove", "session": session, "account": self.guest["id"].upper()})
            await client.state_where(lambda s: not guests(s), "no guests")
            deadline = time.monotonic() + WAIT
            while self.service._exchange("GET", "shares")[key]["shares"] and time.monotonic() < deadline:
                await asyncio.sleep(0.05)
            self.assertEqual(self.service._exchange("GET", "shares")[key]["shares"], [])
            self.assertEqual(self.received_by_guest(), [])
            await client.ws.close()

        asyncio.run(asyncio.wait_for(check(), 240))
        output = self.box.output(self.node)
        self.assertIn("공유 목록을 저장하지 못했어요: ", output)
        short = self.session.upper()[:8], self.guest["id"][:8]
        self.assertIn("공유 감사: 추가 세션 %s 계정 %s 쓰기" % short, output)
        self.assertIn("공유 감사: 권한 바꿈 세션 %s 계정 %s 읽기" % short, output)
        self.assertIn("공유 감사: 빼기 세션 %s 계정 %s" % short, output)
        # Audit lines name no one: no address reaches the log.
        self.assertNotIn("guest@example.com", output)


if __name__ == "__main__":
    unittest.main()
