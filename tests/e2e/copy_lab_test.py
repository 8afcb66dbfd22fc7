#!/usr/bin/env python3
"""Copies between PCs without a session, between real nodes in network namespaces (the
device-network lab of network_lab_test.py, ../shared/net-lab/topo.sh, root only; skipped
otherwise): the control PC, A and B join; the real agent CLI on A (scripted model in A's
namespace) puts a tree holding a 2,001-file folder and a 200 MB file on B with
mcp__varnel__varnel_put_files and gets it back with mcp__varnel__varnel_get_files; both copies
pass `sha256sum -c` against the tree's own list; a second put of a file B has already gets its
"(2)" name; with A's "Open terminals" off, B still reads a file outside A's roots through the
put's grant; a copy whose agent hangs up (the person interrupts it) is stopped on B with
no part file left there; and B's node killed with SIGKILL during a copy leaves its part file,
which B's next start removes (another program's part file there stays)."""

import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from network_lab_test import CONTROL_URL, PATIENCE, PC, build_lab, helpers_of  # noqa: E402
from node_program_test import scripted_agent  # noqa: E402
import remote_run_lab_test as run_lab  # noqa: E402

PUT = "mcp__varnel__varnel_put_files"
GET = "mcp__varnel__varnel_get_files"
WAIT = "mcp__varnel__varnel_files_wait"
B_NAME = "Bee"
A_NAME = "Ay"
TRANSFER = r'\\"transfer\\":\\"([0-9a-f-]{36})\\"'


def make_tree(top):
    """tree/many (2,001 small files), tree/big.bin (200 MB of random bytes), tree/note.txt; the
    list of their digests beside the tree, relative to it."""
    tree = os.path.join(top, "tree")
    os.makedirs(os.path.join(tree, "many"))
    for i in range(2001):
        with open(os.path.join(tree, "many", f"f{i:04}.txt"), "w") as f:
            f.write(f"file {i}\n" * (i % 7 + 1))
    with open(os.path.join(tree, "big.bin"), "wb") as f:
        for _ in range(200):
            f.write(os.urandom(1 << 20))
    with open(os.path.join(tree, "note.txt"), "w") as f:
        f.write("a note\n")
    listing = subprocess.run("find . -type f -print0 | sort -z | xargs -0 sha256sum", shell=True, cwd=tree,
                             capture_output=True, text=True, check=True)
    manifest = os.path.join(top, "tree.sha256")
    with open(manifest, "w") as f:
        f.write(listing.stdout)
    return tree, manifest


def checked(test, folder, manifest):
    """`sha256sum -c` of the list in `folder`."""
    run = subprocess.run(["sha256sum", "--quiet", "-c", manifest], cwd=folder, capture_output=True, text=True)
    test.assertEqual(run.returncode, 0, run.stdout[-2000:] + run.stderr[-2000:])


def parts_below(folder):
    return glob.glob(os.path.join(folder, "**", ".varnel-part-*"), recursive=True)


class CopyLabTest(unittest.TestCase):
    # Sends a text once the session is idle, allows the tool's cards, returns its result.
    ask = run_lab.RemoteRunLabTest.ask

    def setUp(self):
        build_lab(self, "vc")

    def test_the_agent_on_a_copies_a_tree_to_b_and_back(self):
        control, a, b = (PC(self, host) for host in ("lh", "a", "b"))
        control.start()
        started = control.command("control", "start", "--url", CONTROL_URL)
        self.assertEqual(started.returncode, 0, started.stderr)

        def invite():
            made = control.command("invite")
            self.assertEqual(made.returncode, 0, made.stderr)
            return made.stdout.split("초대 코드: ", 1)[1].split()[0]

        log = os.path.join(a.box.root, "model-requests.jsonl")
        huge = os.path.join(a.box.root, "huge.bin")
        # Outside A's roots: B reads it only through the grant of the put that sends it.
        outside = tempfile.mkdtemp(prefix="varnel-copy-outside-")
        self.addCleanup(shutil.rmtree, outside, True)
        granted = os.path.join(outside, "granted.txt")
        with open(granted, "w") as f:
            f.write("granted to B\n")
        folder, _ = scripted_agent(self, a.box, {
            "captures": {"TRANSFER": TRANSFER},
            "rules": [
                {"when": "put the tree", "steps": [
                    {"tool": PUT, "input": {"machine": B_NAME, "paths": ["tree"]}},
                    {"tool": WAIT, "input": {"transfer": "{{TRANSFER}}"}},
                    {"tool": WAIT, "input": {"transfer": "{{TRANSFER}}"}}], "final": "tree-put"},
                {"when": "put the note again", "tool": PUT,
                 "input": {"machine": B_NAME, "paths": ["tree/note.txt"]}, "final": "note-put"},
                {"when": "get the tree back", "steps": [
                    {"tool": GET, "input": {"machine": B_NAME, "paths": [f"Varnel Files/{A_NAME}/tree"]}},
                    {"tool": WAIT, "input": {"transfer": "{{TRANSFER}}"}},
                    {"tool": WAIT, "input": {"transfer": "{{TRANSFER}}"}}], "final": "tree-got"},
                {"when": "put the outside file", "tool": PUT, "input": {"machine": B_NAME, "paths": [granted]},
                 "final": "outside-put"},
                {"when": "put the huge file", "tool": PUT, "input": {"machine": B_NAME, "paths": [huge]},
                 "final": "huge-put"}],
            "default": "received"}, inside=a.inside, log=log)
        tree, manifest = make_tree(folder)
        with open(huge, "wb") as f:
            f.truncate(6 << 30)  # sparse: long to copy, nothing to write here
        watching, _, session = run_lab.bring_up(self, a, b, invite, [(a, A_NAME), (b, B_NAME)], folder)

        landed = None
        with self.subTest(step="the tree goes to B whole"):
            text, is_error = self.ask(watching, session, "put the tree there", log, WAIT, 2)
            result = json.loads(text)
            self.assertFalse(is_error, text)
            self.assertEqual((result["state"], result["direction"], result["machine"]), ("done", "put", B_NAME))
            landed = result["folder"]
            self.assertEqual(landed, os.path.join(b.box.root, "Varnel Files", A_NAME))
            self.assertEqual([f["path"] for f in result["files"]], [os.path.join(landed, "tree")])
            checked(self, os.path.join(landed, "tree"), manifest)
            checked(self, tree, manifest)

        with self.subTest(step="a clashing name gets its (2) name"):
            text, is_error = self.ask(watching, session, "put the note again", log, PUT, 2)
            result = json.loads(text)
            self.assertFalse(is_error, text)
            self.assertEqual([f["path"] for f in result["files"]], [os.path.join(landed, "note.txt")])
            text, is_error = self.ask(watching, session, "put the note again", log, PUT, 3)
            self.assertEqual([f["path"] for f in json.loads(text)["files"]], [os.path.join(landed, "note (2).txt")])

        with self.subTest(step="with A's shells off, B reads a file outside A's roots by the put's grant"):
            owner = a.client()
            owner.send({"type": "node.settings.set", "settings": {"allowShells": False}})
            owner.wait_for(lambda m: m.get("type") == "nodeSettings" and m["settings"].get("allowShells") is False)
            text, is_error = self.ask(watching, session, "put the outside file there", log, PUT, 4)
            self.assertFalse(is_error, text)
            result = json.loads(text)
            self.assertEqual([f["path"] for f in result["files"]], [os.path.join(landed, "granted.txt")], result)
            with open(os.path.join(landed, "granted.txt")) as f:
                self.assertEqual(f.read(), "granted to B\n")
            owner.send({"type": "node.settings.set", "settings": {"allowShells": True}})
            owner.wait_for(lambda m: m.get("type") == "nodeSettings" and m["settings"].get("allowShells") is True)

        with self.subTest(step="the tree comes back from B whole"):
            text, is_error = self.ask(watching, session, "get the tree back", log, WAIT, 4)
            result = json.loads(text)
            self.assertFalse(is_error, text)
            back = os.path.join(folder, ".varnel", "attachments", B_NAME, "tree")
            self.assertEqual([f["path"] for f in result["files"]], [back])
            checked(self, back, manifest)

        with self.subTest(step="an agent that hangs up stops the copy on B, leaving no part file"):
            watching.send({"type": "session.send", "session": session, "text": "put the huge file there"})
            deadline = time.monotonic() + 3 * PATIENCE
            after = 0
            while not parts_below(landed) and time.monotonic() < deadline:
                after = self.allow_cards(watching, session, after)
            self.assertTrue(parts_below(landed), "the huge file never started on B")
            watching.send({"type": "session.interrupt", "session": session})
            deadline = time.monotonic() + 2 * PATIENCE
            while (parts_below(landed) or os.path.exists(os.path.join(landed, "huge.bin"))) \
                    and time.monotonic() < deadline:
                time.sleep(0.1)  # the pace of looking at B's folder again
            self.assertEqual(parts_below(landed), [])
            self.assertFalse(os.path.exists(os.path.join(landed, "huge.bin")))

        with self.subTest(step="B's node killed during a copy: its next start removes the part file it left, "
                               "and only that"):
            foreign = os.path.join(landed, ".varnel-part-of-another-program")
            with open(foreign, "w") as f:
                f.write("not the node's\n")
            watching.send({"type": "session.send", "session": session, "text": "put the huge file there"})
            deadline = time.monotonic() + 3 * PATIENCE
            after = 0
            while parts_below(landed) == [foreign] and time.monotonic() < deadline:
                after = self.allow_cards(watching, session, after)
            left = [part for part in parts_below(landed) if part != foreign]
            self.assertTrue(left, "the huge file never started on B")
            b.node.kill()
            b.node.wait(PATIENCE)
            self.assertTrue(all(os.path.exists(part) for part in left))
            deadline = time.monotonic() + PATIENCE
            while helpers_of(b.box.data) and time.monotonic() < deadline:
                time.sleep(0.1)  # the killed node's helpers end once its pipes close
            b.start()
            self.assertEqual(parts_below(landed), [foreign])
            self.assertIn("끝나지 않은 복사가 남긴 파일 1개를 지웠어요", b.log())

        for pc in (a, b, control):
            pc.stop()

    def allow_cards(self, client, session, after):
        """Allows the cross-machine tools' cards of the message at `after`, if one comes within
        half a second; the index to look at next."""
        try:
            index, message = client.next(after, time.monotonic() + 0.5)
        except AssertionError:
            return after
        if message.get("type") == "session" and message["detail"].get("id") == session:
            for card in message["detail"].get("permissions") or []:
                if card.get("toolName", "").startswith("mcp__varnel__"):
                    client.send({"type": "permission.answer", "session": session, "request": card["id"],
                                 "decision": "allow"})
        return index + 1


if __name__ == "__main__":
    unittest.main(verbosity=2)
