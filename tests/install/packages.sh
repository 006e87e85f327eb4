#!/usr/bin/env bash
# packages.sh - the Debian packages as a site gets them.
#
# Builds the packages from a copy of the tree (dpkg-buildpackage -us -uc -b,
# so nothing lands in the tree or beside it), checks them (lintian
# --pedantic with no error, no warning and no override but the one kept on
# purpose; every ELF file with bind-now, PIE, the stack protector and
# fortified functions; each package's dependencies), installs them with
# dpkg and, with the installed programs alone, carries a capture of the
# sample forward log through a NATS JetStream stream into PostgreSQL:
#
#   fwlog append -> quillon --json -> mfbridge publish -> nats-server
#     -> mfbridge land -> mfapply pg -> postgres
#
# then builds a C program against the installed library, imports the
# Python package, purges the packages and checks that nothing of them is
# left but what policy keeps (the quillon system user).  The servers are
# its own: nats-server on a free port of 127.0.0.1 and PostgreSQL on a
# socket in the scratch folder, both stopped at the end, also on a failure.
# Every step has a time limit.
#
# Needs root (dpkg), and no other dpkg run at the same time.  Run by .ci/run;
# by hand:  sudo tests/install/packages.sh
# Ends with the line "packages: N passed, N failed"; exits 1 when a check
# failed.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=${PACKAGES_JOBS:-$(nproc)}
packages=(liboptionc2 liboptionc-dev python3-optionc quillon mfbridge mfapply)
passed=0
failed=0

pass() {
  echo "packages: ok: $*"
  passed=$((passed + 1))
}
fail() {
  echo "packages: FAILED: $*"
  failed=$((failed + 1))
}
# The end: the counts, and the status.
finish() {
  echo "packages: $passed passed, $failed failed"
  [ "$failed" -eq 0 ]
  exit
}

if [ "$(id -u)" -ne 0 ]; then
  fail "installing packages needs root"
  finish
fi

work=$(mktemp -d /tmp/quillon-packages.XXXXXX)
# The postgres user passes through the scratch folder to its own.
chmod 755 "$work"
user_existed=0
getent passwd quillon >/dev/null && user_existed=1
[ -e /var/lib/quillon ] && state_existed=1 || state_existed=0
[ -e /var/log/quillon ] && logs_existed=1 || logs_existed=0
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
installed=0

# Purges what is still installed and removes what this run made; runs at
# every end.
cleanup() {
  if [ "$installed" -eq 1 ]; then
    timeout 120 dpkg --purge "${packages[@]}" >/dev/null 2>&1
  fi
  if [ "$user_existed" -eq 0 ] && getent passwd quillon >/dev/null; then
    userdel quillon 2>/dev/null
    getent group quillon >/dev/null && groupdel quillon 2>/dev/null
  fi
  [ "$state_existed" -eq 0 ] && rm -rf /var/lib/quillon
  [ "$logs_existed" -eq 0 ] && rm -rf /var/log/quillon
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# ---- build ---------------------------------------------------------------

# The tree as git sees it (tracked files and new ones not ignored, without
# build folders), so a developer's uncommitted work is packaged too; a tree
# outside git (an unpacked tarball) without its build folders.
version=$(sed -n 's/^project(Quillon VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
src="$work/src/quillon-$version"
mkdir -p "$src"
copy_tree() {
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    (cd "$root" && git ls-files -co --exclude-standard -z | xargs -0 cp -P --parents -t "$src")
  else
    tar -C "$root" --exclude='./build*' --exclude=./debian/build -cf - . | tar -C "$src" -xf -
  fi
}
if ! copy_tree; then
  fail "copying the tree"
  finish
fi
echo "packages: building the packages of $version"
if ! (cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs" timeout 900 \
  dpkg-buildpackage -us -uc -b >"$work/build.log" 2>&1); then
  tail -40 "$work/build.log"
  fail "dpkg-buildpackage (log above)"
  finish
fi
pass "dpkg-buildpackage -us -uc -b"
out="$work/src"
debver=$(cd "$src" && dpkg-parsechangelog -SVersion)
changes="$out/quillon_${debver}_$(dpkg --print-architecture).changes"
debs=()
for p in "${packages[@]}"; do
  debs+=("$out/${p}_${debver}_$(dpkg --print-architecture).deb")
done
for d in "${debs[@]}"; do
  [ -f "$d" ] || fail "no package $(basename "$d")"
done
[ "$debver" = "$version-1" ] && pass "version $debver" || fail "version $debver, not $version-1"

# ---- checks of the packages ----------------------------------------------

# Debian's own checks, pedantic ones included: no error and no warning.
# Remarks kept on purpose are overrides in debian/*.lintian-overrides; one
# is allowed, for a case policy leaves open.
lint=$(timeout 300 lintian --pedantic --fail-on error,warning "$changes" 2>&1)
lint_rc=$?
lint=$(grep -v '^running with root privileges' <<<"$lint")
overrides=$(timeout 300 lintian --pedantic --show-overrides "$changes" 2>&1 | grep '^O: ' |
  sed -E 's/^O: [^:]+: ([^ ]+).*/\1/' | sort -u)
if [ "$lint_rc" -ne 0 ] || grep -q '^[EW]: ' <<<"$lint"; then
  echo "$lint"
  fail "lintian --pedantic"
elif [ -n "$overrides" ] && [ "$overrides" != "initial-upload-closes-no-bugs" ]; then
  echo "$lint"
  fail "lintian overrides other than initial-upload-closes-no-bugs: $overrides"
else
  [ -n "$lint" ] && echo "$lint"
  pass "lintian --pedantic"
fi

# Every ELF file: bind-now, PIE (for programs), the stack protector and
# fortified functions (hardening-check judges the last two by the symbols
# it finds), read-only relocations.  Control-flow and stack-clash
# protection are given by the flags too, but hardening-check cannot see
# them in the file.
elves=()
for d in "${debs[@]}"; do
  x="$work/x/$(basename "$d" .deb)"
  mkdir -p "$x" && dpkg-deb -x "$d" "$x"
  while IFS= read -r -d '' f; do
    file -b "$f" | grep -q '^ELF' && elves+=("$f")
  done < <(find "$x" -type f -print0)
done
if [ "${#elves[@]}" -lt 8 ]; then
  fail "only ${#elves[@]} ELF files in the packages"
elif report=$(hardening-check --nocfprotection "${elves[@]}" 2>&1); then
  pass "hardening of ${#elves[@]} ELF files"
else
  grep -B6 -E ': no|: unknown' <<<"$report" | sed "s|$work/x/||"
  fail "hardening-check"
fi

# Each program package needs its own client library and no other: a site
# without NATS or PostgreSQL installs neither.
depends() { dpkg-deb -f "$out/${1}_${debver}_$(dpkg --print-architecture).deb" Depends; }
deps_ok=1
check_deps() {
  local pkg=$1 want=$2 not=$3 d
  d=$(depends "$pkg")
  if [ -n "$want" ] && ! grep -q "$want" <<<"$d"; then
    echo "  $pkg does not depend on $want: $d"
    deps_ok=0
  fi
  if grep -qE "$not" <<<"$d"; then
    echo "  $pkg depends on $not: $d"
    deps_ok=0
  fi
}
check_deps quillon "libsystemd0" "libnats|libpq|liboptionc"
check_deps mfbridge "libnats" "libpq|libsimdjson|libsystemd"
check_deps mfapply "libpq5" "libnats|libsystemd"
check_deps liboptionc-dev "liboptionc2 (= $debver)" "libnats|libpq"
check_deps python3-optionc "python3" "libnats|libpq"
[ "$deps_ok" -eq 1 ] && pass "dependencies" || fail "dependencies"

# ---- installed -----------------------------------------------------------

echo "packages: installing ${packages[*]}"
if ! timeout 300 dpkg -i "${debs[@]}" >"$work/dpkg.log" 2>&1; then
  installed=1
  cat "$work/dpkg.log"
  fail "dpkg -i"
  finish
fi
installed=1
pass "dpkg -i"
getent passwd quillon >/dev/null && pass "the quillon user" || fail "no quillon user after the install"

# Runs a command with a time limit, its output in the scratch folder's
# log; the log is shown when it fails.
run() {
  local limit=$1
  shift
  if ! timeout -k 5 "$limit" "$@" >"$work/step.log" 2>&1; then
    echo "  failed: $*"
    sed 's/^/    /' "$work/step.log"
    return 1
  fi
}

# A free TCP port of 127.0.0.1.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Waits (at most $1 seconds) until the command succeeds.
wait_for() {
  local limit=$1 i
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# The servers of the pipeline, stopped when its subshell ends, however it
# ends.
nats_pid=""
pg_pid=""
stop_servers() {
  if [ -n "$nats_pid" ]; then
    kill -TERM "$nats_pid" 2>/dev/null
    wait "$nats_pid" 2>/dev/null
  fi
  if [ -n "$pg_pid" ]; then
    # An immediate stop: the cluster goes with the scratch folder.
    kill -QUIT "$pg_pid" 2>/dev/null
    wait "$pg_pid" 2>/dev/null
  fi
}

# Run in a subshell of its own.
pipeline() {
  trap stop_servers EXIT
  trap 'exit 1' INT TERM
  local d="$work/run" port pgbin sock
  mkdir -p "$d" && cd "$d" || return 1
  printf 'logdir = %s/fwlog\n' "$d" >eloq.cfg
  run 30 /usr/bin/fwlog append fwlog <"$root/samples/sales.jsonl" || return 1
  run 60 env TZ=UTC /usr/bin/quillon -synconly -cfg eloq.cfg -stat fw.status --json capture.msg ||
    return 1
  if ! grep -qx "6 records written to capture file capture.msg" "$work/step.log"; then
    echo "  quillon: $(cat "$work/step.log")"
    return 1
  fi

  port=$(free_port)
  nats-server -js -sd "$d/js" -a 127.0.0.1 -p "$port" >"$d/nats.log" 2>&1 &
  nats_pid=$!
  if ! wait_for 20 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port"; then
    echo "  nats-server did not listen on $port"
    cat "$d/nats.log"
    return 1
  fi
  run 60 /usr/bin/mfbridge publish --server "nats://127.0.0.1:$port" --json --capture sales \
    capture.msg || return 1
  run 60 /usr/bin/mfbridge land --server "nats://127.0.0.1:$port" --idle 2 landed.msg || return 1

  pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
  sock="$d/sock"
  mkdir -p "$d/pg" "$sock" && chown postgres: "$d/pg" "$sock"
  chmod 755 "$d"
  run 120 setpriv --reuid=postgres --regid=postgres --init-groups \
    "$pgbin/initdb" -D "$d/pg/data" -A trust -U postgres || return 1
  setpriv --reuid=postgres --regid=postgres --init-groups "$pgbin/postgres" -D "$d/pg/data" \
    -c fsync=off -c listen_addresses= -c unix_socket_directories="$sock" -p 5432 \
    >"$d/pg.log" 2>&1 &
  pg_pid=$!
  if ! wait_for 60 "$pgbin/pg_isready" -q -h "$sock" -p 5432; then
    echo "  postgres did not accept connections"
    cat "$d/pg.log"
    return 1
  fi
  local conn="host=$sock port=5432 user=postgres dbname=postgres"
  run 120 /usr/bin/mfapply pg --db "$conn" landed.msg || return 1

  # The sample's changes as they end: two customers, one order left.
  local got want
  got=$(timeout 30 psql "$conn" -Atc \
    "select custno, name, balance from sales.customers order by custno;
     select ordno, custno, qty, price, status from sales.orders order by ordno" 2>&1)
  want=$'1001|Acme Tools|10505\n5001|1001|{4,1}|19.95|2'
  if [ "$got" != "$want" ]; then
    printf '  the tables hold:\n%s\n  and not:\n%s\n' "$got" "$want"
    return 1
  fi
  # Every consumer consumed what it carried on.
  local f
  for f in capture.msg landed.msg; do
    if ! /usr/bin/mfutil info "$f" | grep -qE '^records +0$'; then
      echo "  $f still holds records:"
      /usr/bin/mfutil info "$f"
      return 1
    fi
  done
}
if (pipeline); then
  pass "capture -> publish -> land -> apply with the installed programs"
else
  fail "capture -> publish -> land -> apply with the installed programs"
fi

# The development package: a C program through pkg-config, linked to the
# shared library, writes a record and reads it back.
consumer() {
  local d="$work/consumer"
  mkdir -p "$d" && cd "$d" || return 1
  cat >consumer.c <<'EOF'
#include <optionc.h>
#include <stdio.h>

int main(int argc, char **argv) {
  char buf[64];
  tmf *w = tmf_fopen(argv[argc - 1], 0);
  if (!w || tmf_fwrite(w, "hello", 5) != 0 || tmf_fclose(w) != 0) return 1;
  tmf *r = tmf_fopen(argv[argc - 1], TMF_OPEN_READ);
  int n = r ? tmf_freadx(r, buf, sizeof buf, 0, 5) : -1;
  if (n <= 0) return 1;
  printf("%.*s\n", n, buf);
  return tmf_fclose(r) == 0 ? 0 : 1;
}
EOF
  # shellcheck disable=SC2046
  run 60 cc -Wall -Werror consumer.c -o consumer $(pkg-config --cflags --libs optionc) || return 1
  readelf -d consumer | grep -q 'NEEDED.*liboptionc.so.2' || {
    echo "  consumer does not load liboptionc.so.2"
    return 1
  }
  [ "$(timeout 30 ./consumer q.msg)" = hello ]
}
(consumer) && pass "a C program built through pkg-config" || fail "a C program built through pkg-config"

# The Python package, for Debian's interpreter, of the release built.
py=$(cd / && timeout 30 /usr/bin/python3 -c 'import optionc; print(optionc.__version__)' 2>&1)
[ "$py" = "$version" ] && pass "import optionc ($py)" || fail "import optionc: $py"

# ---- purged --------------------------------------------------------------

# A log as the quillon@ services write it: a purge removes the logs.
mkdir -p /var/log/quillon && echo "a line" >/var/log/quillon/check.log

# What the packages held, and the folders that only they make.
owned=()
for d in "${debs[@]}"; do
  while IFS= read -r f; do
    owned+=("/${f#./}")
  done < <(dpkg-deb --fsys-tarfile "$d" | tar -t | grep -v '/$')
done
echo "packages: purging ${packages[*]}"
if timeout 120 dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1; then
  installed=0
  pass "dpkg --purge"
else
  cat "$work/purge.log"
  fail "dpkg --purge"
fi
left=()
for f in "${owned[@]}" /etc/quillon /etc/logrotate.d/quillon /var/log/quillon /usr/lib/quillon \
  /usr/lib/python3/dist-packages/optionc /usr/lib/$multiarch/cmake/optionc; do
  [ -e "$f" ] || [ -L "$f" ] && left+=("$f")
done
for p in "${packages[@]}"; do
  dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null | grep -qv '^not-installed$' &&
    left+=("dpkg still knows $p")
  compgen -G "/var/lib/dpkg/info/$p.*" >/dev/null && left+=("/var/lib/dpkg/info/$p.*")
  compgen -G "/var/lib/dpkg/info/$p:*" >/dev/null && left+=("/var/lib/dpkg/info/$p:*")
done
if [ "${#left[@]}" -eq 0 ]; then
  # The system user stays (policy: a package never removes the users it
  # made); cleanup() removes it when this run made it.
  pass "nothing left after the purge but the quillon user"
else
  printf '  left: %s\n' "${left[@]}"
  fail "left after the purge"
fi
finish
