#!/usr/bin/env bash
# Builds Quillon and runs a capture on the sample forward log in samples/:
# one message capture file for every change, and one ASCII text file for the
# ORDERS dataset only.  Everything happens in a fresh directory under /tmp.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"

cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$root/build" -j"$(nproc)" --target quillon fwlog mfutil >/dev/null
bin="$root/build/bin"

work=$(mktemp -d /tmp/quillon-demo.XXXXXX)
cd "$work"
echo "Demo directory: $work"
echo
echo "Writing the sample forward log (database side) into $work/fwlog"
"$bin/fwlog" append fwlog < "$root/samples/sales.jsonl"
echo
echo "\$ quillon -synconly -capstats -exthdr all.msg -ascii -dset SALES:ORDERS orders.txt"
"$bin/quillon" -synconly -capstats -exthdr all.msg -ascii -dset SALES:ORDERS orders.txt
echo
echo "ASCII capture file orders.txt:"
cat orders.txt
echo
if [ -x "$bin/mfutil" ]; then
  echo "Records of the message capture file all.msg, consumed with mfutil"
  echo "(header as text; binary image bytes shown by cat -v):"
  "$bin/mfutil" read -n 6 -t 5 all.msg | cat -v || true
  echo
  "$bin/mfutil" info all.msg || true
fi
