// unit_sandbox.cpp - runs a program under the restrictions of a systemd
// unit's sandbox, where no systemd runs to apply them (build machines,
// containers), so that a unit's ExecStart= can be shown to work under its
// settings.  A test tool, run as root by tests/install/packages.sh:
//
//   unit_sandbox --user NAME [--cwd DIR] [--rw DIR]... [--allow FILE]
//                [--families AF_UNIX,AF_INET,...] [--no-wx] -- PROGRAM ARGS...
//
// In a mount namespace of its own it makes the whole file system read-only
// (ProtectSystem=strict, ProtectHome=read-only) but for each --rw folder
// (ReadWritePaths=, StateDirectory=, LogsDirectory=), mounts an empty /tmp
// and /var/tmp (PrivateTmp=) and a /proc that shows the user's processes
// alone (ProtectProc=invisible); then it drops every capability from the
// bounding set (CapabilityBoundingSet=), takes the user's ids and groups
// (User=, Group=), sets no_new_privs (NoNewPrivileges=) and loads two
// seccomp filters: the system calls named in --allow one a line, any other
// failing with EPERM (SystemCallFilter=, SystemCallErrorNumber=EPERM), and
// socket() of an address family not in --families failing with
// EAFNOSUPPORT (RestrictAddressFamilies=), with --no-wx mappings both
// writable and executable failing with EPERM (MemoryDenyWriteExecute=).
// Then it executes PROGRAM.  What it cannot apply without systemd (the
// IPAddressDeny= cgroup filter, PrivateDevices=, RestrictNamespaces= and
// the like) it leaves alone.
//
// Errors before the program runs are reported on standard error with exit
// status 125; after that the status is the program's.
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "unit_sandbox: %s\n", what.c_str());
  std::exit(125);
}

[[noreturn]] void die_errno(const std::string &what) {
  die(what + ": " + std::strerror(errno));
}

struct Options {
  std::string user, cwd, allow;
  std::vector<std::string> calls;  // read before the file system changes
  std::vector<std::string> rw;
  std::set<int> families;
  bool families_given = false, no_wx = false;
  std::vector<char *> argv;
};

int family(const std::string &name) {
  static const struct {
    const char *name;
    int value;
  } known[] = {{"AF_UNIX", AF_UNIX},
               {"AF_INET", AF_INET},
               {"AF_INET6", AF_INET6},
               {"AF_NETLINK", AF_NETLINK},
               {"AF_PACKET", AF_PACKET}};
  for (const auto &k : known)
    if (name == k.name) return k.value;
  die("unknown address family " + name);
}

Options parse(int argc, char **argv) {
  Options o;
  int i = 1;
  for (; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(a + " needs a value");
      return argv[++i];
    };
    if (a == "--") {
      i++;
      break;
    } else if (a == "--user") {
      o.user = value();
    } else if (a == "--cwd") {
      o.cwd = value();
    } else if (a == "--rw") {
      o.rw.push_back(value());
    } else if (a == "--allow") {
      o.allow = value();
    } else if (a == "--families") {
      std::stringstream list(value());
      o.families_given = true;
      for (std::string f; std::getline(list, f, ',');) o.families.insert(family(f));
    } else if (a == "--no-wx") {
      o.no_wx = true;
    } else {
      die("unknown option " + a);
    }
  }
  if (o.user.empty() || i >= argc)
    die("usage: unit_sandbox --user NAME [options] -- PROGRAM ARGS...");
  if (!o.allow.empty()) {
    std::ifstream in(o.allow);
    if (!in) die("cannot read " + o.allow);
    for (std::string name; std::getline(in, name);)
      if (!name.empty()) o.calls.push_back(name);
  }
  for (; i < argc; i++) o.argv.push_back(argv[i]);
  o.argv.push_back(nullptr);
  return o;
}

void set_readonly(const char *path, bool readonly) {
  struct mount_attr attr {};
  if (readonly)
    attr.attr_set = MOUNT_ATTR_RDONLY;
  else
    attr.attr_clr = MOUNT_ATTR_RDONLY;
  if (mount_setattr(AT_FDCWD, path, AT_RECURSIVE, &attr, sizeof attr) != 0)
    die_errno(std::string("read-only flag of ") + path);
}

void file_system(const Options &o) {
  if (unshare(CLONE_NEWNS) != 0) die_errno("unshare(CLONE_NEWNS)");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    die_errno("making / private");
  for (const char *tmp : {"/tmp", "/var/tmp"}) {
    if (mount("tmpfs", tmp, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0)
      die_errno(std::string("tmpfs on ") + tmp);
  }
  if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, "hidepid=invisible") != 0)
    die_errno("proc with hidepid=invisible");
  for (const auto &dir : o.rw) {
    if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
      die_errno("bind mount of " + dir);
  }
  set_readonly("/", true);
  for (const auto &dir : o.rw) set_readonly(dir.c_str(), false);
  // The temporary folders stay writable, as private ones are.
  for (const char *tmp : {"/tmp", "/var/tmp"}) set_readonly(tmp, false);
}

void credentials(const Options &o) {
  struct passwd *pw = getpwnam(o.user.c_str());
  if (!pw) die("no user " + o.user);
  for (int cap = 0; cap <= 63; cap++) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0 && errno != EINVAL)
      die_errno("dropping capability " + std::to_string(cap));
  }
  if (initgroups(pw->pw_name, pw->pw_gid) != 0) die_errno("initgroups");
  if (setgid(pw->pw_gid) != 0) die_errno("setgid");
  if (setuid(pw->pw_uid) != 0) die_errno("setuid");
  if (!o.cwd.empty() && chdir(o.cwd.c_str()) != 0) die_errno("chdir " + o.cwd);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) die_errno("no_new_privs");
}

void load(scmp_filter_ctx ctx, const char *what) {
  int rc = seccomp_load(ctx);
  seccomp_release(ctx);
  if (rc != 0) die(std::string("loading the ") + what + " filter: " + std::strerror(-rc));
}

// A comparison of argument `n` of a call, all four fields given.
scmp_arg_cmp arg(unsigned n, scmp_compare op, scmp_datum_t a, scmp_datum_t b = 0) {
  return scmp_arg_cmp{n, op, a, b};
}

void socket_and_memory(const Options &o) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (!ctx) die("seccomp_init");
  if (o.families_given) {
    // Every family below AF_MAX that is not allowed, one rule each.
    for (int f = 0; f < AF_MAX; f++) {
      if (o.families.count(f)) continue;
      if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                           arg(0, SCMP_CMP_EQ, static_cast<scmp_datum_t>(f))) != 0)
        die("a socket rule");
    }
    if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EAFNOSUPPORT), SCMP_SYS(socket), 1,
                         arg(0, SCMP_CMP_GE, AF_MAX)) != 0)
      die("a socket rule");
  }
  if (o.no_wx) {
    const scmp_datum_t wx = PROT_WRITE | PROT_EXEC;
    if (seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(mmap), 1,
                         arg(2, SCMP_CMP_MASKED_EQ, wx, wx)) != 0 ||
        seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(mprotect), 1,
                         arg(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC)) != 0 ||
        seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(pkey_mprotect), 1,
                         arg(2, SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC)) != 0 ||
        seccomp_rule_add(ctx, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(shmat), 1,
                         arg(2, SCMP_CMP_MASKED_EQ, SHM_EXEC, SHM_EXEC)) != 0)
      die("a memory rule");
  }
  load(ctx, "socket and memory");
}

// The socket and memory filter first: the system-call list may refuse
// seccomp() itself.
void system_calls(const Options &o) {
  if (o.families_given || o.no_wx) socket_and_memory(o);
  if (!o.allow.empty()) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (!ctx) die("seccomp_init");
    int allowed = 0;
    for (const auto &name : o.calls) {
      int nr = seccomp_syscall_resolve_name(name.c_str());
      if (nr == __NR_SCMP_ERROR) continue;  // not a call of this architecture
      if (seccomp_rule_add(ctx, SCMP_ACT_ALLOW, nr, 0) == 0) allowed++;
    }
    if (allowed == 0) die(o.allow + " names no system call");
    load(ctx, "system-call");
  }
}

}  // namespace

int main(int argc, char **argv) {
  Options o = parse(argc, argv);
  if (geteuid() != 0) die("needs root (mount namespace, user switch)");
  file_system(o);
  credentials(o);
  system_calls(o);
  execv(o.argv[0], o.argv.data());
  die_errno(std::string("exec ") + o.argv[0]);
}
