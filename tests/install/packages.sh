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
  # As scripts/deps.sh does: sudo where it asks for no password.
  if command -v sudo >/dev/null && sudo -n true 2>/dev/null; then
    exec sudo -n env PACKAGES_JOBS="$jobs" QUILLON_CI_RUN="${QUILLON_CI_RUN:-}" "$0" "$@"
  fi
  fail "installing packages needs root (or sudo without a password)"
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
nats_pid=""
nats_url=""
pg_pid=""
pg_sock=""
pg_conn=""

# Purges what is still installed and removes what this run made; runs at
# every end.
cleanup() {
  if [ -n "$nats_pid" ]; then
    kill -TERM "$nats_pid" 2>/dev/null
    wait "$nats_pid" 2>/dev/null
  fi
  if [ -n "$pg_pid" ]; then
    # An immediate stop: the cluster goes with the scratch folder.
    kill -QUIT "$pg_pid" 2>/dev/null
    wait "$pg_pid" 2>/dev/null
  fi
  [ -n "$pg_sock" ] && rm -rf "$pg_sock"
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

# The servers: nats-server with JetStream on a free port of 127.0.0.1, and
# PostgreSQL on a socket only, in a folder outside /tmp (which a unit's
# sandbox replaces).  cleanup() stops them.
servers() {
  local port pgbin
  port=$(free_port)
  nats_url="nats://127.0.0.1:$port"
  nats-server -js -sd "$work/js" -a 127.0.0.1 -p "$port" >"$work/nats.log" 2>&1 &
  nats_pid=$!
  if ! wait_for 20 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port"; then
    echo "  nats-server did not listen on $port"
    cat "$work/nats.log"
    return 1
  fi
  pgbin=$(ls -d /usr/lib/postgresql/*/bin | sort -V | tail -1)
  pg_sock=$(mktemp -d /run/quillon-packages-pg.XXXXXX)
  chmod 755 "$pg_sock"
  mkdir -p "$work/pg" && chown postgres: "$work/pg" "$pg_sock"
  run 120 setpriv --reuid=postgres --regid=postgres --init-groups \
    "$pgbin/initdb" -D "$work/pg/data" -A trust -U postgres || return 1
  setpriv --reuid=postgres --regid=postgres --init-groups "$pgbin/postgres" -D "$work/pg/data" \
    -c fsync=off -c listen_addresses= -c unix_socket_directories="$pg_sock" -p 5432 \
    >"$work/pg.log" 2>&1 &
  pg_pid=$!
  if ! wait_for 60 "$pgbin/pg_isready" -q -h "$pg_sock" -p 5432; then
    echo "  postgres did not accept connections"
    cat "$work/pg.log"
    return 1
  fi
  pg_conn="host=$pg_sock port=5432 user=postgres"
}

# The sample's changes as they end in database $1: two customers, one
# order left.
tables_hold_the_sample() {
  local got want
  got=$(timeout 30 psql "$pg_conn dbname=$1" -Atc \
    "select custno, name, balance from sales.customers order by custno;
     select ordno, custno, qty, price, status from sales.orders order by ordno" 2>&1)
  want=$'1001|Acme Tools|10505\n5001|1001|{4,1}|19.95|2'
  if [ "$got" != "$want" ]; then
    printf '  the tables of %s hold:\n%s\n  and not:\n%s\n' "$1" "$got" "$want"
    return 1
  fi
}

# The number of records message file $1 holds.
records() {
  /usr/bin/mfutil info "$1" 2>/dev/null | sed -nE 's/^records +([0-9]+)$/\1/p'
}

# Run in a subshell of its own.
pipeline() {
  local d="$work/run"
  mkdir -p "$d" && cd "$d" || return 1
  printf 'logdir = %s/fwlog\n' "$d" >eloq.cfg
  run 30 /usr/bin/fwlog append fwlog <"$root/samples/sales.jsonl" || return 1
  run 60 env TZ=UTC /usr/bin/quillon -synconly -cfg eloq.cfg -stat fw.status --json capture.msg ||
    return 1
  if ! grep -qx "6 records written to capture file capture.msg" "$work/step.log"; then
    echo "  quillon: $(cat "$work/step.log")"
    return 1
  fi
  run 60 /usr/bin/mfbridge publish --server "$nats_url" --json --capture sales capture.msg ||
    return 1
  run 60 /usr/bin/mfbridge land --server "$nats_url" --idle 2 landed.msg || return 1
  run 30 psql "$pg_conn dbname=postgres" -qc "create database pipeline" || return 1
  run 120 /usr/bin/mfapply pg --db "$pg_conn dbname=pipeline" landed.msg || return 1
  tables_hold_the_sample pipeline || return 1
  # Every consumer consumed what it carried on.
  local f
  for f in capture.msg landed.msg; do
    if [ "$(records "$f")" != 0 ]; then
      echo "  $f still holds records:"
      /usr/bin/mfutil info "$f"
      return 1
    fi
  done
}

# ---- the units under their sandboxes --------------------------------------
#
# No systemd runs here, so each installed unit's ExecStart= runs under the
# unit's own settings as tests/install/unit_sandbox.cpp applies them (see
# there), with the instance's configuration file, as the unit's user, in
# its working directory; it must do its work and end with status 0 on
# SIGTERM.  The files are the real ones (/etc/quillon, /var/lib/quillon/NAME).

# The names in a system-call group, groups expanded.
calls_of() {
  systemd-analyze syscall-filter "$1" | tail -n +2 | sed 's/^ *//' | while read -r n; do
    case $n in
    '#'* | '') ;;
    @*) calls_of "$n" ;;
    *) echo "$n" ;;
    esac
  done
}

# The value of setting $2 in unit file $1 (the last one), %i as $3.
setting() {
  sed -n "s/^$2=//p" "$1" | tail -1 | sed "s/%i/$3/g"
}

# Starts unit $1 (a template of /lib/systemd/system) as instance $2 in the
# background under its sandbox; its pid in unit_pid.  The environment file
# of the unit is read as systemd reads it: NAME=VALUE lines, $NAME in
# ExecStart= split at blanks.
start_unit() {
  local unit=/lib/systemd/system/$1 inst=$2 exec user cwd envfile allow families line
  local -a argv sandbox
  exec=$(setting "$unit" ExecStart "$inst")
  user=$(setting "$unit" User "$inst")
  cwd=$(setting "$unit" WorkingDirectory "$inst")
  envfile=$(setting "$unit" EnvironmentFile "$inst")
  sandbox=(--user "$user" --cwd "$cwd")
  # ReadWritePaths=, and the folders systemd makes for the unit.
  for line in $(setting "$unit" ReadWritePaths "$inst"); do sandbox+=(--rw "$line"); done
  line=$(setting "$unit" StateDirectory "$inst")
  [ -n "$line" ] && install -d -o "$user" -g "$user" -m 0750 "/var/lib/$line" &&
    sandbox+=(--rw "/var/lib/$line")
  line=$(setting "$unit" LogsDirectory "$inst")
  [ -n "$line" ] && install -d -o "$user" -g "$user" -m 0750 "/var/log/$line" &&
    sandbox+=(--rw "/var/log/$line")
  # SystemCallFilter=: the first line's groups, less the ~ lines' groups.
  allow="$work/calls.$1.allow"
  : >"$allow.deny"
  : >"$allow.want"
  while IFS= read -r line; do
    local g
    for g in ${line#\~}; do
      if [ "${line:0:1}" = "~" ]; then calls_of "$g" >>"$allow.deny"; else calls_of "$g" >>"$allow.want"; fi
    done
  done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
  if [ -s "$allow.want" ]; then
    comm -23 <(sort -u "$allow.want") <(sort -u "$allow.deny") >"$allow"
    sandbox+=(--allow "$allow")
  fi
  families=$(setting "$unit" RestrictAddressFamilies "$inst")
  [ -n "$families" ] && sandbox+=(--families "${families// /,}")
  [ "$(setting "$unit" MemoryDenyWriteExecute "$inst")" = yes ] && sandbox+=(--no-wx)
  if [ -n "$envfile" ]; then
    local name value
    while IFS='=' read -r name value; do
      case $name in '#'* | '') continue ;; esac
      exec=${exec//\$$name/$value}
    done <"$envfile"
  fi
  read -ra argv <<<"$exec"
  echo "  $1 ($inst): ${argv[*]}"
  "$work/unit_sandbox" "${sandbox[@]}" -- "${argv[@]}" >"$work/unit.$1.log" 2>&1 &
  unit_pid=$!
}

# Stops the unit started last as systemd does (SIGTERM), and expects it to
# end with status 0 within its TimeoutStopSec= of 30 seconds.
stop_unit() {
  local rc i
  kill -TERM "$unit_pid" 2>/dev/null
  for ((i = 0; i < 300; i++)); do
    kill -0 "$unit_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$unit_pid" 2>/dev/null; then
    kill -KILL "$unit_pid"
    wait "$unit_pid" 2>/dev/null
    echo "  $1 did not end within 30 s of SIGTERM"
    return 1
  fi
  wait "$unit_pid"
  rc=$?
  unit_pid=""
  if [ "$rc" -ne 0 ]; then
    echo "  $1 ended with status $rc:"
    sed 's/^/    /' "$work/unit.$1.log"
    return 1
  fi
}

# Waits up to $1 seconds until `$2` (a shell test) holds, while the unit
# runs; shows the unit's output when it does not.
unit_reaches() {
  local limit=$1 what=$2 unit=$3 i
  for ((i = 0; i < limit * 10; i++)); do
    eval "$what" && return 0
    if ! kill -0 "$unit_pid" 2>/dev/null; then
      wait "$unit_pid"
      echo "  $unit ended (status $?) before: $what"
      sed 's/^/    /' "$work/unit.$unit.log"
      return 1
    fi
    sleep 0.1
  done
  echo "  $unit did not reach within $limit s: $what"
  sed 's/^/    /' "$work/unit.$unit.log"
  stop_unit "$unit" >/dev/null
  return 1
}

unit_pid=""
sandboxed_units() {
  trap '[ -n "$unit_pid" ] && kill -KILL "$unit_pid" 2>/dev/null' EXIT
  local st=/var/lib/quillon
  if ! run 120 g++ -std=c++20 -O2 -Wall -Wextra -Werror "$root/tests/install/unit_sandbox.cpp" \
    -o "$work/unit_sandbox" -lseccomp; then
    return 1
  fi
  # quillon@sbx: the sample forward log captured with the example's header
  # options into sbx.msg.
  install -d -o quillon -g quillon -m 0750 "$st/sbx"
  printf 'logdir = %s/sbx/fwlog\n' "$st" >"$st/sbx/eloq.cfg"
  run 30 /usr/bin/fwlog append "$st/sbx/fwlog" <"$root/samples/sales.jsonl" || return 1
  chown -R quillon: "$st/sbx"
  echo "QUILLON_ARGS=-cfg $st/sbx/eloq.cfg -exthdr --logpos sbx.msg" >/etc/quillon/sbx.conf
  start_unit quillon@.service sbx
  unit_reaches 30 '[ "$(records '"$st"'/sbx/sbx.msg)" = 6 ]' quillon@.service || return 1
  stop_unit quillon@.service || return 1
  [ -s /var/log/quillon/sbx.log ] || {
    echo "  quillon@sbx wrote no /var/log/quillon/sbx.log"
    return 1
  }
  # mfbridge-publish@sbx carries sbx.msg to the stream, consuming it;
  # mfbridge-land@sbx writes it back into sbx.msg.
  echo "MFBRIDGE_ARGS=--server $nats_url --stream SBX --prefix sbx" \
    >/etc/quillon/mfbridge-publish-sbx.conf
  start_unit mfbridge-publish@.service sbx
  unit_reaches 60 '[ "$(records '"$st"'/sbx/sbx.msg)" = 0 ]' mfbridge-publish@.service || return 1
  stop_unit mfbridge-publish@.service || return 1
  echo "MFBRIDGE_ARGS=--server $nats_url --stream SBX" >/etc/quillon/mfbridge-land-sbx.conf
  start_unit mfbridge-land@.service sbx
  unit_reaches 60 '[ "$(records '"$st"'/sbx/sbx.msg)" = 6 ]' mfbridge-land@.service || return 1
  stop_unit mfbridge-land@.service || return 1
  # mfapply-pg@sbxj applies a JSON capture to database sbxj.
  install -d -o quillon -g quillon -m 0750 "$st/sbxj"
  run 60 env TZ=UTC /usr/bin/quillon -synconly -cfg "$st/sbx/eloq.cfg" -stat "$work/sbxj.status" \
    --json "$st/sbxj/sbxj.msg" || return 1
  chown quillon: "$st/sbxj/sbxj.msg"
  run 30 psql "$pg_conn dbname=postgres" -qc "create database sbxj" || return 1
  printf '# written by tests/install/packages.sh\n--db %s dbname=sbxj\n' "$pg_conn" \
    >/etc/quillon/mfapply-sbxj.conf
  start_unit mfapply-pg@.service sbxj
  unit_reaches 60 '[ "$(records '"$st"'/sbxj/sbxj.msg)" = 0 ]' mfapply-pg@.service || return 1
  stop_unit mfapply-pg@.service || return 1
  tables_hold_the_sample sbxj
}

if servers; then
  pass "nats-server and PostgreSQL started"
  if (pipeline); then
    pass "capture -> publish -> land -> apply with the installed programs"
  else
    fail "capture -> publish -> land -> apply with the installed programs"
  fi
  if (sandboxed_units); then
    pass "each unit's ExecStart under the unit's sandbox"
  else
    fail "each unit's ExecStart under the unit's sandbox"
  fi
else
  fail "starting nats-server and PostgreSQL"
fi
rm -f /etc/quillon/sbx.conf /etc/quillon/mfbridge-publish-sbx.conf \
  /etc/quillon/mfbridge-land-sbx.conf /etc/quillon/mfapply-sbxj.conf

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
