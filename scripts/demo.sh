#!/usr/bin/env bash
# Builds Quillon and runs a capture on the sample forward log in samples/:
# one message capture file for every change, and one ASCII text file for the
# ORDERS dataset only.  Then reads the message file back, showing each record
# as its header (text) and its record image (hexadecimal), and shows that
# reading consumed the records.  Everything happens in a fresh directory
# under /tmp, which is removed at the end.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/deps.sh"

build="${DEMO_BUILD_DIR:-$root/build}"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target quillon fwlog mfutil >/dev/null
bin="$build/bin"

work=$(mktemp -d /tmp/quillon-demo.XXXXXX)
trap 'rm -rf "$work"' EXIT
cd "$work"

# A paragraph: an empty line, then each argument on a line of its own.
say() {
  printf '\n'
  printf '%s\n' "$@"
}
# Shows a command (the program by its name) and runs it.
run() {
  local prog=$1
  shift
  printf '$ %s %s\n' "$(basename "$prog")" "$*"
  "$prog" "$@"
}

say "Writing the sample forward log (the database side) into ./fwlog:"
printf '$ fwlog append fwlog < samples/sales.jsonl\n'
"$bin/fwlog" append fwlog <"$root/samples/sales.jsonl"

say "Capturing what is in the log: every change into the message file all.msg" \
  "(extended header), the ORDERS dataset also into the ASCII file orders.txt:"
run "$bin/quillon" -synconly -capstats -exthdr all.msg -ascii -dset SALES:ORDERS orders.txt

say "The ASCII capture file orders.txt, one line per change (header, then the" \
  "record image converted to text):"
cat orders.txt

say "The message file holds the records until a reader consumes them:"
run "$bin/mfutil" info all.msg | grep -E '^(records|readers|writers) '

# The length of the header written with the given option bits, summed from
# the item table of capture/include/capture_layout.h: a row counts when all
# its "with" bits are given and none of its "without" bits.
header_length() {
  local opts=$1 line rows=0 len=0 kind name width with without
  local -A bit=()
  # A field of the table: 0, a CAPL_OPT_ name, or names joined by "|".
  flags() {
    local v=0 p
    IFS='|' read -ra parts <<<"$1"
    for p in "${parts[@]}"; do v=$((v | ${bit[$p]:-$p})); done
    echo "$v"
  }
  while IFS= read -r line; do
    if [[ $line =~ ^#define\ (CAPL_OPT_[A-Z]+)\ ([0-9]+) ]]; then
      bit[${BASH_REMATCH[1]}]=${BASH_REMATCH[2]}
    elif [[ $line == *"capl_items[] = {"* ]]; then
      rows=1
    elif ((rows)) && [[ $line == "};"* ]]; then
      rows=0
    elif ((rows)) && [[ $line =~ ^\ *\{(.*)\}, ]]; then
      IFS=', ' read -r kind name width with without <<<"${BASH_REMATCH[1]}"
      with=$(flags "$with")
      without=$(flags "$without")
      if (((opts & with) == with && (opts & without) == 0)); then len=$((len + width)); fi
    fi
  done <"$root/capture/include/capture_layout.h"
  echo "$len"
}

# The -exthdr header is text; the record image behind it is raw bytes (binary
# numbers, packed decimals), so it is shown in hexadecimal.
hdr=$(header_length 1)
say "Reading the records with mfutil (header as text, image in hex):"
printf '$ %s\n' "mfutil read -x -n 6 -t 5 all.msg"
n=0
while read -r hex; do
  n=$((n + 1))
  header=$(printf '%b' "$(sed 's/../\\x&/g' <<<"${hex:0:$((2 * hdr))}")")
  printf 'record %d\n  header  %s\n  image   %s\n' "$n" "$header" \
    "$(sed 's/\(........\)/\1 /g' <<<"${hex:$((2 * hdr))}")"
done < <("$bin/mfutil" read -x -n 6 -t 5 all.msg)

say "Reading consumed them: a record read from a message file is gone for every" \
  "reader, so the file is now empty (write position back at the data start):"
run "$bin/mfutil" info all.msg | grep -E '^(records|read position|write position) '

say "Header layout: docs/capture-record.md; the message file: docs/message-file-format.md."
