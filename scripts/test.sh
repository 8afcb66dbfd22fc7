#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tests, preset by preset:
#   programs every program, benchmark and end-to-end test, optimised, with the unit test
#            programs that have cases only such a build runs (base, platform, net); the
#            other unit test programs run under the sanitizers only;
#   asan     every target, every test but the end-to-end ones (label e2e: they drive
#            the real CLI and run in the programs preset), under AddressSanitizer +
#            UndefinedBehaviorSanitizer;
#   tsan     only the test programs of the threaded libraries that exist (base,
#            platform, http, kit, the node program's command line, screen, net and
#            its relay), their tests under ThreadSanitizer;
#   fuzz     only the client-message member fuzzer (clang, ASan + UBSan), run for
#            VARNEL_FUZZ_SECONDS (default 20) from its seed corpus, then the fuzzers of
#            the bytes a peer sends the HTTP server and client (requests and answers read
#            a piece at a time, WebSocket frames in both roles, the text codecs), each
#            for VARNEL_FUZZ_HTTP_SECONDS (default 5).
# The tests each preset runs are its test preset's (CMakePresets.json).
# After each preset it prints the CPU time (user + sys) and wall time of the build
# and of the tests, and the five slowest compile units of that build (.ninja_log),
# so a slow unit is seen when it lands.
# After each build, every program built is checked for code that an exception cannot
# unwind through (scripts/check_unwind_tables.py says why).
# Usage: scripts/test.sh [preset...]   (default: programs asan tsan fuzz; `default` builds and
# runs every test in the optimised build)
# Environment: VARNEL_JOBS (parallel jobs, default nproc; compiles also no more than
# the available memory holds), VARNEL_LOAD (no new job while the load average is
# above it; default none).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# Batched compiles merge the unnamed namespaces of a library's files: two helpers of one
# name would clash at some later merge, so any such pair fails here, before the build.
python3 scripts/check_unity_names.py
# Two types of one name in one namespace, in two headers, share their inline members in a
# program that links both: the check refuses such a pair (scripts/check_type_names.py says why).
python3 scripts/check_type_names.py --self-test
python3 scripts/check_type_names.py
# The libraries keep their order, each library and folder names in its README what it may
# include, a library's folders never include each other in a loop, and project headers are
# included in quotes by their repository path (scripts/check_includes.py says how).
python3 scripts/check_includes.py --self-test >/dev/null
python3 scripts/check_includes.py
# The README is a map of the manuals beside the code: every relative link in a Markdown file
# leads to a file, and to a heading where it names one (scripts/check_links.py says how).
python3 scripts/check_links.py --self-test 2>/dev/null
python3 scripts/check_links.py
# GCC 12 destroys a lambda temporary with copied captures twice inside a co_await
# expression: such lambdas are bound to a name first (the script says how).
python3 scripts/check_await_temporaries.py --self-test
python3 scripts/check_await_temporaries.py
# An empty cold part of a function can hide the next function from the unwinder; the
# programs are checked after each build, and the check itself on a program made to fail.
python3 scripts/check_unwind_tables.py --self-test >/dev/null
# The end-to-end tests share one install of the agent CLI, the peer tests one of the npm
# `ws` package; both are made here, once, before tests run in parallel, so that no two
# first installs race each other into one folder.
scripts/install-claude.sh >/dev/null
bash scripts/install-test-node-modules.sh >/dev/null

presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then presets=(programs asan tsan fuzz); fi
jobs="${VARNEL_JOBS:-$(nproc)}"
# A batch of thirty-two files takes the compiler up to about 2.9 GB (the sanitized kit
# test batches): compiles run no more at once than the available memory holds.
build_jobs="${jobs}"
available_kb="$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)"
if [ -n "${available_kb}" ]; then
  memory_jobs=$(( available_kb / (3200 * 1024) ))
  if [ "${memory_jobs}" -lt 1 ]; then memory_jobs=1; fi
  if [ "${memory_jobs}" -lt "${build_jobs}" ]; then build_jobs="${memory_jobs}"; fi
fi
ninja_args=()
if [ -n "${VARNEL_LOAD:-}" ]; then ninja_args=(-l "${VARNEL_LOAD}"); fi
# Lets ccache share results between checkouts in different folders.
export CCACHE_BASEDIR="$PWD"

tsan_targets=(varnel_base_tests varnel_platform_tests varnel_http_tests varnel_kit_tests varnel_node_main_tests varnel_screen_tests varnel_net_tests varnel_net_relay_tests)
fuzz_seconds="${VARNEL_FUZZ_SECONDS:-20}"
fuzz_http_seconds="${VARNEL_FUZZ_HTTP_SECONDS:-5}"
timing="$(mktemp)"
fuzz_out="$(mktemp -d)"
trap 'rm -rf "${timing}" "${fuzz_out}"' EXIT
total_cpu=0

# timed LABEL COMMAND...: runs the command, prints its CPU minutes and wall time.
timed() {
  local label="$1" status=0
  shift
  /usr/bin/time -f '%U %S %e' -o "${timing}" "$@" || status=$?
  read -r user sys wall < <(tail -n 1 "${timing}")
  local cpu
  cpu=$(awk -v u="${user}" -v s="${sys}" 'BEGIN { printf "%.2f", (u + s) / 60 }')
  total_cpu=$(awk -v a="${total_cpu}" -v b="${cpu}" 'BEGIN { printf "%.2f", a + b }')
  printf '== %s: %s CPU-minutes (user %ss + sys %ss), %ss wall\n' \
    "${label}" "${cpu}" "${user}" "${sys}" "${wall}"
  return "${status}"
}

# slowest LOG FROM_LINE: the five slowest outputs logged after line FROM_LINE (all
# of them when ninja compacted the log meanwhile), each output's last entry.
slowest() {
  local log="$1" from="$2"
  [ -f "${log}" ] || return 0
  if [ "$(wc -l < "${log}")" -lt "${from}" ]; then from=1; fi
  echo "== five slowest units:"
  # sed reads to the end: head would leave sort writing into a closed pipe, and
  # pipefail would turn that SIGPIPE into a failed run.
  local line unit
  tail -n +"$((from + 1))" "${log}" | awk -F'\t' '!/^#/ { ms[$4] = $2 - $1 }
    END { for (o in ms) printf "%8.1fs  %s\n", ms[o] / 1000, o }' | sort -rn | sed -n '1,5p' |
    while IFS= read -r line; do
      echo "${line}"
      # A unity batch: name the files it compiles.
      unit="$(dirname "${log}")/${line##* }"
      unit="${unit%.o}"
      if [[ "${unit}" == */Unity/* && -f "${unit}" ]]; then
        echo "            $(sed -n 's|^#include "\(.*\)"$|\1|p' "${unit}" | xargs -n 1 basename | tr '\n' ' ')"
      fi
    done
}

for preset in "${presets[@]}"; do
  echo "== preset ${preset}"
  build_dir="build/${preset}"
  cmake --preset "${preset}" >/dev/null
  targets=()
  if [ "${preset}" = tsan ]; then
    available="$(ninja -C "${build_dir}" -t targets all)"
    for t in "${tsan_targets[@]}"; do
      if grep -q "^${t}:" <<<"${available}"; then targets+=(--target "${t}"); fi
    done
  elif [ "${preset}" = fuzz ]; then
    targets=(--target client_message_members_fuzz http_stream_fuzz websocket_frame_fuzz text_codec_fuzz)
  fi
  log="${build_dir}/.ninja_log"
  from=0
  if [ -f "${log}" ]; then from=$(wc -l < "${log}"); fi
  timed "${preset} build" \
    cmake --build --preset "${preset}" -j "${build_jobs}" "${targets[@]}" -- "${ninja_args[@]}"
  slowest "${log}" "${from}"
  python3 scripts/check_unwind_tables.py "${build_dir}"
  if [ "${preset}" = fuzz ]; then
    # New inputs and any crash go to a temporary folder, never into the seed corpus.
    timed "fuzz run" "${build_dir}/fuzz/client_message_members_fuzz" \
      -max_total_time="${fuzz_seconds}" -print_final_stats=1 -artifact_prefix="${fuzz_out}/" \
      "${fuzz_out}" fuzz/corpus/client_message_members
    # Each with the command line fuzz/CMakeLists.txt gives it: the lengths reach past the
    # head and chunk-line limits. New inputs go to a folder of their own, never the seeds.
    for spec in "http_stream_fuzz http_stream -dict=fuzz/http.dict -max_len=70000" \
                "websocket_frame_fuzz websocket_frame -max_len=70000" \
                "text_codec_fuzz text_codec -max_len=8192"; do
      read -r name corpus flags <<<"${spec}"
      mkdir -p "${fuzz_out}/${name}"
      # shellcheck disable=SC2086 # flags are words
      timed "fuzz run ${name}" "${build_dir}/fuzz/${name}" \
        -max_total_time="${fuzz_http_seconds}" -print_final_stats=1 \
        -artifact_prefix="${fuzz_out}/${name}/" ${flags} "${fuzz_out}/${name}" "fuzz/corpus/${corpus}"
    done
  else
    timed "${preset} tests" ctest --preset "${preset}" -j "${jobs}"
  fi
done
echo "== total: ${total_cpu} CPU-minutes"
