#!/usr/bin/env python3
"""Files moved with a session opened on another PC, between real nodes in network namespaces
(the device-network lab of network_lab_test.py, ../shared/net-lab/topo.sh, root only; skipped
otherwise), the real agent CLI on both PCs against scripted models. A's agent opens a session
on B with a task and two files of its folder (one of 96 MB): B's join is killed while the files
move, the link is opened again and what had not arrived is sent again; the task reaches B's
model only after the files, with their mentions, and B's copies match A's. Then A's agent sends
a file from outside its folder: the file card shows in A's session detail, is allowed over
A's /ws, and the file lands in B's session folder."""

import hashlib
import json
import os
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from network_lab_test import PATIENCE, PC, build_lab  # noqa: E402
from node_program_test import scripted_agent  # noqa: E402
from remote_run_lab_test import bring_up, drive_agent, kill_join_when, start_control, tool_results  # noqa: E402
from remote_session_lab_test import a_name  # noqa: E402
from remote_tools_lab_test import requests_of  # noqa: E402

OPEN = "mcp__varnel__varnel_open_session"
WAIT = "mcp__varnel__varnel_wait"
SEND_FILES = "mcp__varnel__varnel_send_files"
B_NAME = "Bee"
HANDLE = {"session": "{{SESSION}}"}
BIG = 96 * 1024 * 1024


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class RemoteTransferLabTest(unittest.TestCase):
    def setUp(self):
        build_lab(self, "vt")

    def drive(self, client, session, text, log, tool, count):
        """Sends `text` once A's session is idle, allows every card of its detail (recording the
        file cards) and returns the tool's result #`count` once the model has it."""
        def answer(card):
            if card.get("toolName") == "remoteFiles":
                self.file_cards.append(card)
                self.landed_before_card |= bool(self.watched) and os.path.exists(self.watched)
            return "allow"

        return drive_agent(client, session, text, log, tool, count, 4 * PATIENCE, answer)

    def test_files_go_with_a_session_on_b_through_a_restarted_join(self):
        self.file_cards = []
        self.watched, self.landed_before_card = None, False  # a file that must not land before its card
        control, a, b = (PC(self, host) for host in ("lh", "a", "b"))
        invite = start_control(self, control)

        b_log = os.path.join(b.box.root, "model-requests.jsonl")
        b_folder, _ = scripted_agent(self, b.box, {
            "rules": [{"when": "use the files", "text": "files-used-on-b"}], "default": "b-received"},
            inside=b.inside, log=b_log)
        a_log = os.path.join(a.box.root, "model-requests.jsonl")
        folder_a = os.path.realpath(os.path.join(a.box.root, "project"))
        big, small = os.path.join(folder_a, "big.bin"), os.path.join(folder_a, "small.txt")
        outside = os.path.join(a.box.root, "notes.txt")
        opening = {"machine": B_NAME, "folder": b_folder, "task": "use the files", "files": [big, small]}
        folder, _ = scripted_agent(self, a.box, {
            "captures": {"SESSION": r'\\"session\\":\\"([0-9A-F-]{36})\\"',
                         "TRANSFER": r'\\"transfer\\":\\"([0-9a-f-]{36})\\"'},
            "rules": [
                {"when": "open b with files", "steps": [
                    {"tool": OPEN, "input": opening}] + [{"tool": WAIT, "input": HANDLE}] * 6,
                 "final": "opened-b"},
                {"when": "send the notes", "steps": [
                    {"tool": SEND_FILES, "input": dict(HANDLE, paths=[outside])}] +
                    [{"tool": SEND_FILES, "input": dict(HANDLE, transfer="{{TRANSFER}}")}] * 4,
                 "final": "notes-sent"}],
            "default": "received"}, inside=a.inside, log=a_log)
        self.assertEqual(folder, folder_a)
        with open(big, "wb") as f:
            f.write(os.urandom(BIG))
        with open(small, "w") as f:
            f.write("small file\n")
        with open(outside, "w") as f:
            f.write("notes from outside the folder\n")
        watching, _, session = bring_up(self, a, b, invite, [(b, B_NAME)], folder)
        here = a_name(a)
        placed = os.path.join(b_folder, ".varnel", "attachments", here)

        with self.subTest(step="B's join killed mid-transfer: the rest is resent, the task follows the files"):
            killed = []

            # Once A asked B to pull, B's join is killed (looking at A's log every 50 ms).
            restarting = threading.Thread(target=kill_join_when, args=(
                b, lambda: " 세션에 파일 2개를 보내요" in a.log(), 4 * PATIENCE, 0.05, killed))
            restarting.start()
            self.drive(watching, session, "open b with files", a_log, OPEN, 1)
            deadline = time.monotonic() + 4 * PATIENCE
            found = None
            while found is None and time.monotonic() < deadline:
                found = next((body for body in requests_of(b_log) if "use the files" in json.dumps(body)), None)
                time.sleep(0.2)  # the pace of reading B's model log again
            restarting.join()
            self.assertEqual(len(killed), 1)
            self.assertIsNotNone(found, "B's model never got the task")
            self.assertIn("다시 보내요", a.log())
            asked = json.dumps(found, ensure_ascii=False)
            self.assertIn(f".varnel/attachments/{here}/big.bin", asked)
            self.assertIn(f".varnel/attachments/{here}/small.txt", asked)
            self.assertEqual(sha256(os.path.join(placed, "big.bin")), sha256(big))
            self.assertEqual(sha256(os.path.join(placed, "small.txt")), sha256(small))

        with self.subTest(step="a file from outside A's folder waits for the card answered over /ws"):
            # The card is allowed as soon as it shows, so the first call may already end with the
            # files placed: what shows the rule is the card itself, shown before the file reached B.
            self.watched = os.path.join(placed, "notes.txt")
            self.drive(watching, session, "send the notes", a_log, SEND_FILES, 1)
            results = [json.loads(t) for t, e in tool_results(a_log, SEND_FILES) if not e]
            self.assertEqual(len(self.file_cards), 1, self.file_cards)
            self.assertIn("notes.txt", self.file_cards[0].get("detail") or "", self.file_cards[0])
            self.assertFalse(self.landed_before_card)
            self.assertEqual(self.file_cards[0]["title"], f"{B_NAME} 세션에 파일을 보낼까요?")
            deadline = time.monotonic() + PATIENCE
            while not any(r["state"] == "done" for r in results) and time.monotonic() < deadline:
                time.sleep(0.2)  # the pace of reading A's model log again
                results = [json.loads(t) for t, e in tool_results(a_log, SEND_FILES) if not e]
            done = next(r for r in results if r["state"] == "done")
            self.assertEqual(done["files"][0]["from"], outside, done)
            self.assertEqual(sha256(os.path.join(placed, "notes.txt")), sha256(outside))

        for pc in (a, b, control):
            pc.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
