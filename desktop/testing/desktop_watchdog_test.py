#!/usr/bin/env python3
"""The watchdog's and the tray's real checks: the built varnel-desktop with the built
varnel-node under the private X server and session bus of ctest, in a temporary home, with
the silence before a hang record shortened to 6 s (VARNEL_DESKTOP_HANG_SECONDS), and a
StatusNotifierWatcher of the test (status_notifier_watcher.py) that the tray item registers
with; its menu is read over D-Bus (com.canonical.dbusmenu, by `gdbus`).

1. The tray's menu: open, the node's status (running, with its port), the version, quit.
   `kill -9` of the node the app started, once the 30 s after its start are over: the status
   says the node is off, app.log names the signal (node.log too, as an error) and the node
   is back within 6 s, and the status says so again.
2. `kill -STOP` of that node: after the 30 s after its start and 6 s of silence a hang record
   with its threads appears in the crash folder, app.log says so, and the node (stopped
   through its pidfd) is started again after the streak's next wait (30 s).
"""
import datetime
import json
import os
import signal
import time
import unittest
import urllib.request

import desktop_app_test
from desktop_app_test import NODE, free_port, wait_for, windows_named


class Watchdog(desktop_app_test.DesktopApp):
    """The app's fixture (its homes, processes and clean-up), with only the test below."""

    def node_pid(self, env):
        try:
            with open(os.path.join(env["HOME"], ".local/share/varnel-node/run.json")) as f:
                run = json.load(f)
            with urllib.request.urlopen(f"http://127.0.0.1:{run['port']}/api/info", timeout=2):
                pass
            if os.readlink(f"/proc/{run['pid']}/exe") == os.path.realpath(NODE):
                return run["pid"]
        except (OSError, KeyError, ValueError):
            pass
        return None

    def restart_delay(self, env, pid):
        """Seconds from the log line of node `pid`'s end to the next start's line."""
        ended = started = None
        for line in self.app_log(env).splitlines():
            stamp, _, text = line.partition(" ")
            if ended is None and text.startswith(f"노드(PID {pid})가 끝났어요"):
                ended = stamp
            elif ended is not None and text.startswith("노드를 켜요: "):
                started = stamp
                break
        self.assertIsNotNone(started, self.app_log(env))
        seconds = lambda s: datetime.datetime.strptime(s, "%Y-%m-%dT%H:%M:%SZ").timestamp()
        return seconds(started) - seconds(ended)

    def test_a_killed_node_comes_back_and_a_stopped_one_is_recorded(self):
        env = self.environment("watchdog", "ko_KR.UTF-8")
        env["VARNEL_DESKTOP_HANG_SECONDS"] = "6"
        desktop_app_test.write_node_entry(env, free_port())
        os.makedirs(os.path.dirname(env["VARNEL_NODE_PROGRAM"]))
        os.symlink(NODE, env["VARNEL_NODE_PROGRAM"])
        self.start_watcher()
        app = self.start(env)
        wait_for("the main window", lambda: windows_named("Varnel Code"))
        first = wait_for("the node's answer", lambda: self.node_pid(env))
        started = time.monotonic()  # the start was before its answer
        with open(os.path.join(env["HOME"], ".local/share/varnel-node/run.json")) as f:
            port = json.load(f)["port"]
        running = f"노드: 켜져 있어요 (포트 {port})"
        wait_for("the tray's status", self.tray_status(running), 20)
        self.assertEqual(self.tray_labels(), ["Varnel Code 열기", running, "Varnel Code 1.30.0", "끝내기"])
        self.assertIn("노드를 켜요: ", self.app_log(env))

        # The 30 s after a start are its grace: a node killed then would wait for their end.
        time.sleep(max(0.0, started + 31 - time.monotonic()))
        os.kill(first, signal.SIGKILL)
        killed = time.monotonic()
        wait_for("the tray's status off", self.tray_status("노드: 꺼져 있어요 (곧 다시 켜요)"), 20)
        second = wait_for("the node back", lambda: (self.node_pid(env) or first) != first and self.node_pid(env), 60)
        # The restart's own delay is read from the app's log (whole seconds): how soon the new
        # node answers after that depends on how loaded the machine is, not on the app.
        self.assertLessEqual(self.restart_delay(env, first), 6, self.app_log(env))
        wait_for("the tray's status running again", self.tray_status(running), 10)
        line = f"노드(PID {first})가 끝났어요 (시그널 9 SIGKILL)"
        self.assertIn(line, self.app_log(env))
        self.assertIn("노드가 꺼져 있어 다시 켰어요 (1번째, 잇따라 1번째)", self.app_log(env))
        with open(os.path.join(env["HOME"], ".local/state/varnel-node/node.log"), encoding="utf-8") as f:
            node_log = f.read()
        self.assertIn("ERROR Varnel Code 앱: " + line, node_log)

        # A node that lives but does not answer.
        time.sleep(max(0.0, killed + 5 + 31 - time.monotonic()))
        os.kill(second, signal.SIGSTOP)
        crash = os.path.join(env["HOME"], ".local/share/varnel-node/crash")
        record = wait_for("the hang record", lambda: os.path.isdir(crash) and [
            n for n in os.listdir(crash) if n.endswith(f"-{second}.hang")], 40)[0]
        text = wait_for("the record's backtraces",
                        lambda: "멈추라고 알려 끝났어요" in self.app_log(env) and
                        open(os.path.join(crash, record), encoding="utf-8").read(), 30)
        self.assertIn(f"{second} varnel-node state T (stopped)", text)
        self.assertIn("backtraces (gdb -batch):", text)
        self.assertIn("노드 프로세스는 살아 있는데 답하지 않아요 (6초까지 기다려요)", self.app_log(env))
        self.assertRegex(self.app_log(env),
                         r"노드가 [0-9]+초 동안 답하지 않아 기록을 남기고 다시 켜요: 기록 .*\.hang, 멈추라고 알려 끝났어요")
        third = wait_for("the node started again", lambda: (self.node_pid(env) or second) != second and self.node_pid(env), 60)
        self.assertNotEqual(third, first)
        self.assertIn("노드가 꺼져 있어 다시 켰어요 (2번째, 잇따라 2번째)", self.app_log(env))
        self.assertIsNone(app.poll())

        # Quitting: the node is left running and is not started again by a quitting app.
        self.quit_app(env, app)


if __name__ == "__main__":
    unittest.main(verbosity=2,
                  defaultTest=["Watchdog.test_a_killed_node_comes_back_and_a_stopped_one_is_recorded"])
