#!/usr/bin/env bash
# The agent lab's install-claude under one lock on the CLI cache, for everything here that
# installs the agent CLI (the test command and the end-to-end tests). Checkouts on one
# machine share the cache: a second install of a version that is being written rewrites the
# program under an agent already starting it (execve then fails with "Text file busy").
# Usage and output as install-claude's: scripts/install-claude.sh [DIR]; the version from
# VARNEL_CLAUDE_VERSION as there; the agent lab from VARNEL_SHARED_DIR (default ../shared).
set -euo pipefail
shared="${VARNEL_SHARED_DIR:-$(cd "$(dirname "$0")/../.." && pwd)/shared}"
root="${1:-${VARNEL_AGENT_LAB:-$HOME/.cache/varnel-agent-lab}}"
mkdir -p "${root}"
exec flock "${root}/.install-lock" "${shared}/agent-lab/install-claude" "$@"
