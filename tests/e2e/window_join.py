#!/usr/bin/env python3
"""The `join` a node launches, standing in for a member of the device network on loopback
(VARNEL_NET_PATH names this file). The real join needs the whole network (a control server,
nebula, a TUN device); this one only hands the node its local window: a test-run server whose
address is in <dir>/window.json ({"local", "id", "hostname"}). It keeps the mesh secret the
node gives it on standard input in <dir>/secret (owner only), where that server reads it to
check the node's own requests and to mark what other PCs send to this node, then says
"ready" and lives until its input closes (the node's stop), as the real one does.

usage: window_join.py join --dir=DIR ... (the arguments of the node's join; others ignored)"""
import json
import os
import sys

if len(sys.argv) < 2 or sys.argv[1] != "join":
    sys.stderr.write("window_join.py: only join is stood in for\n")
    sys.exit(2)
folder = next(a.split("=", 1)[1] for a in sys.argv[2:] if a.startswith("--dir="))
secret = sys.stdin.readline().strip()
sys.stdin.readline()  # an invite: none on a member that already joined
with open(os.path.join(folder, "window.json")) as f:
    window = json.load(f)
made = os.open(os.path.join(folder, "secret.new"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(made, "w") as f:
    f.write(secret)
os.replace(os.path.join(folder, "secret.new"), os.path.join(folder, "secret"))
print(json.dumps({"event": "ready", "local": window["local"], "id": window["id"], "hostname": window["hostname"]}),
      flush=True)
sys.stdin.read()
