#!/usr/bin/env python3
"""scripts/run-node.sh as a new user meets it, in a copy of the script beside stand-ins for
what it runs (the package installer, cmake, the built varnel-node, which prints the node's
own start lines): the build takes VARNEL_JOBS, every step is said in one line, and the last
line gives the node's address and a pairing code, from the node's start line when no device
is paired and from `varnel-node pair` when one is; SIGTERM ends the node."""

import os
import select
import shutil
import signal
import stat
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("VARNEL_SOURCE_DIR", os.path.join(HERE, "..", ".."))
PATIENCE = 30

NODE = r"""#!/usr/bin/env bash
case "$1" in
  run)
    echo "[INFO] Varnel Code 노드 'pc'가 127.0.0.1:7783에서 듣고 있어요. 데이터: /tmp/d, 화면: 없음" >&2
    [ -n "${PAIRED:-}" ] || echo "[INFO] 짝지은 기기가 없어요. 화면에서 이 코드를 입력하세요: 123456 (5분)" >&2
    trap 'exit 0' TERM
    while :; do sleep 0.1; done ;;
  pair)
    [ "$2 $3" = "--port 7783" ] || exit 9
    echo "짝짓기 코드: 654321 (5분 동안 한 번)"
    echo "이 노드 화면: http://127.0.0.1:7783" ;;
esac
"""


def executable(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


class RunNodeScriptTest(unittest.TestCase):
    def run_script(self, paired):
        root = tempfile.mkdtemp(prefix="varnel-run-node-")
        self.addCleanup(shutil.rmtree, root)
        os.makedirs(os.path.join(root, "scripts"))
        shutil.copy(os.path.join(SOURCE, "scripts", "run-node.sh"), os.path.join(root, "scripts", "run-node.sh"))
        executable(os.path.join(root, "scripts", "install-deps.sh"), "exit 0\n")
        calls = os.path.join(root, "cmake-calls")
        executable(os.path.join(root, "bin", "cmake"), f'#!/bin/sh\necho "$*" >> {calls}\n')
        executable(os.path.join(root, "build", "default", "node", "main", "varnel-node"), NODE)
        env = dict(os.environ, PATH=os.path.join(root, "bin") + ":" + os.environ["PATH"], VARNEL_JOBS="3")
        env.pop("PAIRED", None)
        if paired:
            env["PAIRED"] = "1"
        script = subprocess.Popen(["bash", os.path.join(root, "scripts", "run-node.sh")], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        lines = []
        deadline = time.monotonic() + PATIENCE
        try:
            pending = ""
            while time.monotonic() < deadline and not any(l.startswith("run-node: the node is at") for l in lines):
                ready, _, _ = select.select([script.stderr], [], [], max(0.0, deadline - time.monotonic()))
                if not ready:
                    break
                chunk = os.read(script.stderr.fileno(), 4096).decode()
                if not chunk:
                    break
                pending += chunk
                *whole, pending = pending.split("\n")
                lines.extend(whole)
        finally:
            script.send_signal(signal.SIGTERM)
            script.wait(timeout=PATIENCE)
            script.stderr.close()
        self.assertEqual(script.returncode, 0, lines)
        with open(calls) as f:
            return lines, f.read().splitlines()

    def test_each_step_is_said_and_the_last_line_gives_the_address_and_a_code(self):
        for paired, code in ((False, "123456"), (True, "654321")):
            with self.subTest(paired=paired):
                lines, cmake = self.run_script(paired)
                own = [line for line in lines if line.startswith("run-node: ")]
                self.assertEqual([line.split()[1] for line in own[:4]], ["1/4", "2/4", "3/4", "4/4"], lines)
                self.assertEqual(own[-1], f"run-node: the node is at http://127.0.0.1:7783 (pairing code: {code}, "
                                          "for 5 minutes); Ctrl+C stops it", lines)
                build = [call for call in cmake if call.startswith("--build")]
                self.assertEqual(len(build), 1, cmake)
                self.assertIn("-j 3", build[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
