#!/usr/bin/env bash
# Keeps every core of the machine busy twice over, to see how the suite
# fares beside other work.
#
#   scripts/load.sh              busy until stopped (Ctrl-C or SIGTERM)
#   scripts/load.sh CMD [ARG...]  runs CMD beside the load, ends the load
#                                 when CMD ends, and exits with its status
#
# LOAD_WORKERS sets the number of busy processes (default: twice the cores).
# Uses stress-ng when it is installed, plain shell busy loops otherwise.  The
# busy processes go when the script ends, however it ends short of SIGKILL;
# stress-ng's workers also go with their parent then.
set -euo pipefail

workers=${LOAD_WORKERS:-$((2 * $(nproc)))}
pids=()

stop_load() {
  trap - EXIT INT TERM
  if [ ${#pids[@]} -gt 0 ]; then
    kill "${pids[@]}" 2>/dev/null || true
    wait "${pids[@]}" 2>/dev/null || true
  fi
}
trap stop_load EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

if command -v stress-ng >/dev/null; then
  stress-ng --cpu "$workers" --cpu-method loop --timeout 0 --quiet &
  pids+=($!)
else
  for _ in $(seq "$workers"); do
    (
      trap 'exit 0' TERM
      while :; do :; done
    ) &
    pids+=($!)
  done
fi
echo "load: $workers busy processes (pid $$)" >&2

if [ $# -gt 0 ]; then
  rc=0
  "$@" || rc=$?
  exit "$rc"
fi
# Until a signal (the trap then exits) or the end of the busy processes.
wait
