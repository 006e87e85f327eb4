/*
 * multiproc_test.cpp - message files shared by real processes: several
 * writers and readers with no record lost, duplicated or torn; a reader
 * woken by a writer's datagram; killed users swept; slot limits and
 * exclusive access; copy mode while a writer appends; readers taking the
 * same records with tmf_consume_at; a reader whose port is held by another
 * socket.  Children are forked; every wait is bounded
 * and a child still running at the end is killed.
 */
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>

#include "mf_test_util.h"

namespace {

using mft::bytes;

/* A forked child with a pipe each way.  The child function gets the read
 * end of the parent's messages and the write end of its own, and returns
 * the child's exit status. */
struct Proc {
  pid_t pid = -1;
  int from = -1;  // parent reads the child's messages
  int to = -1;    // parent writes to the child; closing it says "go on"

  ~Proc() {
    if (to >= 0) close(to);
    if (from >= 0) close(from);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  /* One line from the child, within the time; "" on time-out or EOF. */
  std::string line(int seconds = 20) {
    std::string s;
    for (;;) {
      pollfd p{from, POLLIN, 0};
      if (poll(&p, 1, seconds * 1000) != 1) return s;
      char c;
      if (read(from, &c, 1) != 1 || c == '\n') return s;
      s += c;
    }
  }
  /* Tells the child to go on (other children share the pipe's write end
   * through fork, so closing it alone would not reach this child). */
  void release() {
    if (to >= 0) {
      (void)!write(to, "g", 1);
      close(to);
    }
    to = -1;
  }
  /* Exit status, or -1 if the child did not end within the time. */
  int wait(int seconds = 30) {
    for (int i = 0; i < seconds * 100; ++i) {
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) {
        pid = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      usleep(10000);
    }
    return -1;
  }
  void kill9() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
};

void tell(int fd, const std::string &s) {
  std::string l = s + "\n";
  (void)!write(fd, l.data(), l.size());
}

/* Blocks until the parent says go (bounded). */
void wait_go(int fd) {
  pollfd p{fd, POLLIN, 0};
  char c;
  if (poll(&p, 1, 60000) == 1) (void)!read(fd, &c, 1);
}

std::unique_ptr<Proc> spawn(const std::function<int(int, int)> &fn) {
  int down[2], up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return nullptr;
  auto p = std::make_unique<Proc>();
  p->pid = fork();
  if (p->pid == 0) {
    close(down[1]);
    close(up[0]);
    int rc = fn(down[0], up[1]);
    _exit(rc);
  }
  close(down[0]);
  close(up[1]);
  p->from = up[0];
  p->to = down[1];
  return p;
}

/* A child that opens the file with the flags, reports the result ("ok" or
 * the code), holds the handle until released, then closes it. */
std::unique_ptr<Proc> holder(const std::string &path, int flags) {
  auto p = spawn([path, flags](int in, int out) {
    tmf *mf = tmf_fopen(path.c_str(), flags);
    tell(out, mf ? "ok" : std::to_string(tmf_geterrno(nullptr)));
    wait_go(in);
    if (mf) tmf_fclose(mf);
    return 0;
  });
  return p;
}

/* Waits until reader slot `slot` is on the waitlist of the file and its
 * stored (or default) port is bound: from then on a datagram wakes it. */
bool reader_waiting(const std::string &path, int slot) {
  return mft::wait_until(
      [&] {
        bytes b = mft::read_file(path);
        if (b.size() < 256 || !(b[124 + slot / 8] & (1 << (slot % 8)))) return false;
        int port = mft::stored_port(b, slot);
        return mft::port_bound(port ? port : 0xD000 + slot);
      },
      20);
}

class MultiProc : public mft::TempDir {
 protected:
  void SetUp() override {
    TempDir::SetUp();
    tmf *w = tmf_fopen(path().c_str(), 0);
    ASSERT_NE(w, nullptr);
    tmf_fclose(w);
    mft::spread_ports(path());
  }
};

/* The record writer w writes as its number seq: its length and bytes follow
 * from (w, seq), so a torn or mixed record shows. */
std::string record(int w, int seq) {
  std::string s = "w" + std::to_string(w) + ":" + std::to_string(seq) + ":";
  size_t len = static_cast<size_t>((seq * 37 + w * 11) % 700);
  for (size_t i = 0; i < len; ++i) s += static_cast<char>('a' + (w * 7 + seq + i) % 26);
  return s + "$";
}

TEST_F(MultiProc, WritersAndReadersLoseNothing) {
  constexpr int kWriters = 3, kReaders = 3, kPerWriter = 300;
  std::string file = path();
  std::string done = path("writers-done");
  std::vector<std::unique_ptr<Proc>> readers, writers;
  for (int r = 0; r < kReaders; ++r) {
    std::string out = path("out" + std::to_string(r));
    readers.push_back(spawn([file, done, out](int, int up) {
      tmf *mf = tmf_fopen(file.c_str(), TMF_OPEN_READ);
      if (!mf) return 10;
      tell(up, "ok");
      FILE *f = fopen(out.c_str(), "wb");
      std::vector<char> buf(2000);
      for (int rounds = 0; rounds < 40;) {
        int n = tmf_freadx(mf, buf.data(), static_cast<int>(buf.size()), 0, 2);
        if (n < 0) return 11;
        if (n > 0) {
          uint32_t len = static_cast<uint32_t>(n);
          fwrite(&len, 4, 1, f);
          fwrite(buf.data(), 1, static_cast<size_t>(n), f);
          continue;
        }
        if (tmf_geterrno(mf) != TMF_ETIMEOUT) break;  // end of file: writers gone
        if (access(done.c_str(), F_OK) == 0) break;   // never got a record
        ++rounds;
      }
      fclose(f);
      tmf_fclose(mf);
      return 0;
    }));
    ASSERT_EQ(readers.back()->line(), "ok");
  }
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(spawn([file, w](int in, int up) {
      tmf *mf = tmf_fopen(file.c_str(), 0);
      if (!mf) return 10;
      tell(up, "ok");
      wait_go(in);  // every writer registered before the first record
      for (int seq = 0; seq < kPerWriter; ++seq) {
        std::string r = record(w, seq);
        if (tmf_fwrite(mf, r.data(), static_cast<int>(r.size())) != 0) return 11;
      }
      return tmf_fclose(mf) == 0 ? 0 : 12;
    }));
    ASSERT_EQ(writers.back()->line(), "ok");
  }
  for (auto &w : writers) w->release();
  for (auto &w : writers) EXPECT_EQ(w->wait(60), 0);
  mft::write_file(done, {});
  for (auto &r : readers) EXPECT_EQ(r->wait(60), 0);

  std::map<std::string, int> seen;
  for (int r = 0; r < kReaders; ++r) {
    bytes b = mft::read_file(path("out" + std::to_string(r)));
    std::vector<int> last(kWriters, -1);
    for (size_t at = 0; at + 4 <= b.size();) {
      uint32_t len;
      std::memcpy(&len, b.data() + at, 4);
      std::string rec(b.begin() + static_cast<long>(at) + 4,
                      b.begin() + static_cast<long>(at + 4 + len));
      at += 4 + len;
      int w = -1, seq = -1;
      ASSERT_EQ(sscanf(rec.c_str(), "w%d:%d:", &w, &seq), 2) << rec;
      ASSERT_TRUE(w >= 0 && w < kWriters && seq >= 0 && seq < kPerWriter) << rec;
      EXPECT_EQ(rec, record(w, seq)) << "torn record";
      EXPECT_GT(seq, last[w]) << "out of order within one writer";
      last[w] = seq;
      ++seen[rec];
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kWriters * kPerWriter));
  for (auto &[rec, n] : seen) EXPECT_EQ(n, 1) << "duplicated: " << rec.substr(0, 20);
  bytes b = mft::read_file(file);
  EXPECT_EQ(mft::get32(b, 16), 0);
  EXPECT_EQ(mft::get16(b, 68), 0);
  EXPECT_EQ(mft::get16(b, 70), 0);
}

/* A reader waiting in a long pass returns as soon as a writer's datagram
 * comes; a later read returns end of file when the last writer closes. */
TEST_F(MultiProc, ReaderWokenByWriterAndByItsClose) {
  tmf *w = tmf_fopen(path().c_str(), 0);
  ASSERT_NE(w, nullptr);
  std::string file = path();
  auto r = spawn([file](int, int up) {
    tmf *mf = tmf_fopen(file.c_str(), TMF_OPEN_READ);
    if (!mf) return 10;
    char buf[32];
    int n = tmf_freadx(mf, buf, sizeof buf, 0, 45);  // a single 45-second pass
    // A read that returns has taken its slot off the waitlist in the file.
    bool listed = mft::listed(mft::read_file(file), 0);
    tell(up, (n > 0 ? std::string(buf, static_cast<size_t>(n)) : "rc" + std::to_string(n)) +
                 (listed ? " still listed" : ""));
    n = tmf_freadx(mf, buf, sizeof buf, 0, 45);
    tell(up, "rc" + std::to_string(n) + " err" + std::to_string(tmf_geterrno(mf)));
    tmf_fclose(mf);
    return 0;
  });
  ASSERT_TRUE(reader_waiting(file, 0));
  ASSERT_EQ(tmf_fwrite(w, "hello", 5), 0);
  EXPECT_EQ(r->line(30), "hello");
  ASSERT_TRUE(reader_waiting(file, 0));
  ASSERT_EQ(tmf_fclose(w), 0);  // sends "C"; no writer remains
  EXPECT_EQ(r->line(30), "rc0 err0");
  EXPECT_EQ(r->wait(), 0);
  EXPECT_FALSE(mft::listed(mft::read_file(file), 0));
}

/* Appends that find nobody waiting send nothing; a reader that lists
 * itself after them is still woken by the writer's next append. */
TEST_F(MultiProc, ReaderListedAfterAppendsWithNobodyWaitingIsWoken) {
  tmf *w = tmf_fopen(path().c_str(), 0);
  ASSERT_NE(w, nullptr);
  for (const char *rec : {"early", "early"}) ASSERT_EQ(tmf_fwrite(w, rec, 5), 0);
  std::string file = path();
  auto r = spawn([file](int, int up) {
    tmf *mf = tmf_fopen(file.c_str(), TMF_OPEN_READ);
    if (!mf) return 10;
    char buf[32];
    for (int i = 0; i < 2; ++i) {
      int n = tmf_freadx(mf, buf, sizeof buf, 0, 45);
      tell(up, n > 0 ? std::string(buf, static_cast<size_t>(n)) : "rc" + std::to_string(n));
    }
    int n = tmf_freadx(mf, buf, sizeof buf, 0, 45);  // a single 45-second pass
    tell(up, n > 0 ? std::string(buf, static_cast<size_t>(n)) : "rc" + std::to_string(n));
    tmf_fclose(mf);
    return 0;
  });
  EXPECT_EQ(r->line(30), "early");
  EXPECT_EQ(r->line(30), "early");
  ASSERT_TRUE(reader_waiting(file, 0));
  ASSERT_EQ(tmf_fwrite(w, "late", 4), 0);
  EXPECT_EQ(r->line(30), "late");
  EXPECT_EQ(r->wait(), 0);
  tmf_fclose(w);
}

/* A writer killed without closing leaves its slot; the next sweep by any
 * process frees it, and readers then see no writer. */
TEST_F(MultiProc, KilledWriterIsSweptAndReadersSeeNoWriter) {
  std::string file = path();
  auto writer = [file](const char *rec) {
    return spawn([file, rec](int in, int up) {
      tmf *mf = tmf_fopen(file.c_str(), 0);
      if (!mf || tmf_fwrite(mf, rec, static_cast<int>(strlen(rec))) != 0) return 10;
      tell(up, "ok");
      wait_go(in);
      return 0;  // exits without closing
    });
  };
  // A reader that has read one record and finds the file empty sweeps the
  // dead writer at the start of its wait and returns end of file at once.
  auto a = writer("r1");
  ASSERT_EQ(a->line(), "ok");
  tmf *r = tmf_fopen(file.c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr);
  char buf[8];
  ASSERT_EQ(tmf_fread(r, buf, sizeof buf, 0), 2);
  a->kill9();
  EXPECT_EQ(mft::get16(mft::read_file(file), 70), 1);  // still registered
  EXPECT_EQ(tmf_freadx(r, buf, sizeof buf, 0, 30), 0);
  EXPECT_EQ(tmf_geterrno(r), 0);
  bytes b = mft::read_file(file);
  EXPECT_EQ(mft::get16(b, 70), 0);
  EXPECT_EQ(b[128], 0);
  EXPECT_EQ(mft::get32(b, 320), 0);  // slot data zeroed
  tmf_fclose(r);

  // A reader already waiting when its writer dies: another process's open
  // sweeps the dead writer, its close wakes the reader, which sees none.
  auto b2 = writer("r2");
  ASSERT_EQ(b2->line(), "ok");
  auto rd = spawn([file](int, int up) {
    tmf *mf = tmf_fopen(file.c_str(), TMF_OPEN_READ);
    char buf2[8];
    if (!mf || tmf_fread(mf, buf2, sizeof buf2, 0) != 2) return 10;
    int n = tmf_freadx(mf, buf2, sizeof buf2, 0, 45);
    tell(up, "rc" + std::to_string(n) + " err" + std::to_string(tmf_geterrno(mf)));
    return 0;  // also dies registered
  });
  ASSERT_TRUE(reader_waiting(file, 0));
  b2->kill9();
  tmf *c = tmf_fopen(file.c_str(), 0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(mft::info(c, TMF_INFO_NWRITERS), 1);  // the dead one is gone
  ASSERT_EQ(tmf_fclose(c), 0);
  EXPECT_EQ(rd->line(30), "rc0 err0");
  EXPECT_EQ(rd->wait(), 0);

  // A reader killed while waiting leaves its slot on the waitlist; the next
  // sweep frees the slot and takes it off the waitlist.
  auto dr = spawn([file](int, int) {
    tmf *mf = tmf_fopen(file.c_str(), TMF_OPEN_READ);
    char buf2[8];
    return mf ? tmf_freadx(mf, buf2, sizeof buf2, 0, 45) : 10;
  });
  ASSERT_TRUE(reader_waiting(file, 0));
  dr->kill9();
  EXPECT_EQ(mft::read_file(file)[124] & 1, 1);
  tmf *s = tmf_fopen(file.c_str(), 0);
  ASSERT_NE(s, nullptr);
  b = mft::read_file(file);
  EXPECT_EQ(b[124], 0);
  EXPECT_EQ(b[126], 0);
  EXPECT_EQ(mft::get16(b, 68), 0);
  tmf_fclose(s);
}

TEST_F(MultiProc, SixteenReadersAtMost) {
  std::vector<std::unique_ptr<Proc>> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(holder(path(), TMF_OPEN_READ));
    ASSERT_EQ(held.back()->line(), "ok") << i;
  }
  bytes b = mft::read_file(path());
  EXPECT_EQ(b[126], 0xFF);
  EXPECT_EQ(b[127], 0xFF);
  for (int i = 0; i < 16; ++i) EXPECT_NE(mft::get32(b, 256 + 4 * static_cast<size_t>(i)), 0);
  EXPECT_EQ(tmf_fopen(path().c_str(), TMF_OPEN_READ), nullptr);
  EXPECT_EQ(tmf_geterrno(nullptr), TMF_EMAXREADERS);
  // Slots are reused lowest first.
  held[0]->release();
  EXPECT_EQ(held[0]->wait(), 0);
  auto again = holder(path(), TMF_OPEN_READ);
  ASSERT_EQ(again->line(), "ok");
  EXPECT_EQ(mft::read_file(path())[126], 0xFF);
}

/* The writer limit compares the count of registered writers with 1007: a
 * child holds the locks of the first `count` writer slots (one lock over
 * their range, so the sweep sees them alive) and the file lists them. */
TEST_F(MultiProc, WriterLimitCountsRegisteredWriters) {
  struct {
    int count;
    int code;
  } cases[] = {{1008, TMF_EMAXWRITERS}, {1007, 0}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.count);
    std::string file = path();
    auto locker = spawn([file, n = c.count](int in, int out) {
      int fd = open(file.c_str(), O_RDWR);
      struct flock fl {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 320;
      fl.l_len = 4 * n;
      tell(out, fd >= 0 && fcntl(fd, F_SETLK, &fl) == 0 ? "locked" : "no lock");
      wait_go(in);
      return 0;
    });
    ASSERT_EQ(locker->line(), "locked");
    bytes map(126, 0);
    for (int i = 0; i < c.count; ++i) map[static_cast<size_t>(i / 8)] |= 1 << (i % 8);
    mft::patch_file(path(), 128, map.data(), map.size());
    mft::patch16(path(), 70, c.count);
    tmf *w = tmf_fopen(path().c_str(), 0);
    EXPECT_EQ(w != nullptr, c.code == 0);
    if (!w) {
      EXPECT_EQ(tmf_geterrno(nullptr), c.code);
    } else {
      EXPECT_EQ(mft::info(w, TMF_INFO_NWRITERS), c.count + 1);
      tmf_fclose(w);
    }
    locker->release();
    EXPECT_EQ(locker->wait(), 0);
    // The locker's writers are gone: the next open sweeps them.
    mft::patch16(path(), 70, 0);
    mft::patch_file(path(), 128, bytes(126, 0).data(), 126);
  }
}

/* Exclusive access holds within one kind only. */
TEST_F(MultiProc, ExclusiveRules) {
  struct {
    const char *name;
    int held_flags;
    int flags;
    int code;
  } cases[] = {
      {"exclusive reader keeps readers out", 3, TMF_OPEN_READ, TMF_EXREAD_HELD},
      {"exclusive reader lets writers in", 3, 0, 0},
      {"exclusive reader asked while a reader is in", 1, 3, TMF_EXREAD_OPEN},
      {"exclusive writer keeps writers out", 2, 0, TMF_EXWRITE_HELD},
      {"exclusive writer lets readers in", 2, TMF_OPEN_READ, 0},
      {"exclusive writer asked while a writer is in", 0, 2, TMF_EXWRITE_OPEN},
      {"copy mode asked while a reader is in", 1, 7, TMF_EXREAD_OPEN},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    auto h = holder(path(), c.held_flags);
    ASSERT_EQ(h->line(), "ok");
    tmf *mf = tmf_fopen(path().c_str(), c.flags);
    EXPECT_EQ(mf != nullptr, c.code == 0);
    if (mf) tmf_fclose(mf);
    if (!mf) {
      EXPECT_EQ(tmf_geterrno(nullptr), c.code);
    }
    h->release();
    ASSERT_EQ(h->wait(), 0);
    // Once the holder has gone the same open succeeds.
    mf = tmf_fopen(path().c_str(), c.flags);
    EXPECT_NE(mf, nullptr) << mft::errmsg(nullptr);
    if (mf) tmf_fclose(mf);
    EXPECT_EQ(mft::get16(mft::read_file(path()), 72) & 6, 0);
  }
}

/* Copy mode reads records appended by a writer after the open, in turn,
 * and leaves them all in the file. */
TEST_F(MultiProc, CopyModeWithAWriter) {
  auto w = spawn([file = path()](int in, int up) {
    tmf *mf = tmf_fopen(file.c_str(), 0);
    if (!mf) return 10;
    tmf_fwrite(mf, "one", 3);
    tell(up, "ok");
    wait_go(in);
    tmf_fwrite(mf, "two", 3);
    tmf_fwrite(mf, "three", 5);
    tmf_fclose(mf);
    return 0;
  });
  ASSERT_EQ(w->line(), "ok");
  tmf *c = tmf_fopen(path().c_str(), 7);
  ASSERT_NE(c, nullptr);
  char buf[8];
  EXPECT_EQ(tmf_fread(c, buf, sizeof buf, 0), 3);
  EXPECT_EQ(tmf_fread(c, buf, sizeof buf, 0), 0);  // copy mode never waits
  w->release();
  ASSERT_EQ(w->wait(), 0);
  EXPECT_EQ(tmf_fread(c, buf, sizeof buf, 0), 3);
  EXPECT_EQ(std::string(buf, 3), "two");
  EXPECT_EQ(tmf_fread(c, buf, sizeof buf, 0), 5);
  EXPECT_EQ(tmf_fread(c, buf, sizeof buf, 0), 0);
  EXPECT_EQ(mft::info(c, TMF_INFO_NRECS), 3);
  tmf_fclose(c);
}

/* Three readers in their own processes take the same records off the head,
 * each by a keeping read and tmf_consume_at of the one record it saw: a
 * record another took meanwhile is refused (the read position moved), so
 * every record is consumed exactly once, by the reader that read it. */
TEST_F(MultiProc, ConsumeAtAmongReadersTakesEachRecordOnce) {
  constexpr int kRecords = 2000, kReaders = 3;
  {
    tmf *w = tmf_fopen(path().c_str(), 0);
    ASSERT_NE(w, nullptr);
    for (int i = 0; i < kRecords; ++i) {
      std::string r = record(0, i);
      ASSERT_EQ(tmf_fwrite(w, r.data(), static_cast<int>(r.size())), 0);
    }
    ASSERT_EQ(tmf_fclose(w), 0);
  }
  std::vector<std::unique_ptr<Proc>> readers;
  for (int k = 0; k < kReaders; ++k) {
    readers.push_back(spawn([file = path(), out = path("taken" + std::to_string(k))](int in, int) {
      tmf *r = tmf_fopen(file.c_str(), TMF_OPEN_READ);
      if (!r) return 10;
      wait_go(in);
      FILE *f = fopen(out.c_str(), "w");
      std::vector<char> buf(1024);
      int refused = 0;
      for (;;) {
        int n = tmf_freadx(r, buf.data(), static_cast<int>(buf.size()), TMF_READ_KEEP, 1);
        if (n < 0) return 11;
        if (n == 0) break;  // no writer and nothing left
        int32_t pos = 0;
        tmf_finfo(r, TMF_FINFO_LASTPOS, &pos, 4);
        int rc = tmf_consume_at(r, pos, 1, nullptr);
        if (rc == TMF_ECOMMIT) {
          ++refused;
          continue;
        }
        if (rc != 1) return 12;
        fprintf(f, "%.*s\n", n, buf.data());
      }
      fclose(f);
      return tmf_fclose(r) == 0 ? 0 : 13;
    }));
  }
  for (auto &p : readers) p->release();
  std::map<std::string, int> taken;
  for (int k = 0; k < kReaders; ++k) {
    ASSERT_EQ(readers[k]->wait(60), 0) << "reader " << k;
    std::ifstream in(path("taken" + std::to_string(k)));
    for (std::string line; std::getline(in, line);) ++taken[line];
  }
  ASSERT_EQ(taken.size(), static_cast<size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) EXPECT_EQ(taken[record(0, i)], 1) << i;
  EXPECT_EQ(mft::get32(mft::read_file(path()), TMC_NRECS), 0);
}

/* A timed read on an empty file whose writer lives in another process
 * gives up after its time, with the time-out recorded. */
TEST_F(MultiProc, TimedReadWithAWriterRegistered) {
  auto w = holder(path(), 0);
  ASSERT_EQ(w->line(), "ok");
  tmf *r = tmf_fopen(path().c_str(), TMF_OPEN_READ);
  ASSERT_NE(r, nullptr);
  char buf[8];
  EXPECT_EQ(tmf_freadx(r, buf, sizeof buf, 0, 1), 0);
  EXPECT_EQ(tmf_geterrno(r), TMF_ETIMEOUT);
  EXPECT_EQ(tmf_fread(r, buf, sizeof buf, TMF_READ_TIMED), TMF_ETIMEOUT);
  tmf_fclose(r);
}

/* A reader whose port is held by another socket binds 16 ports higher; the
 * new port is stored at its next pass, and writers then wake it there. */
/* A reader whose port is held by another socket moves 16 ports on before it
 * lists itself, and the moved port is in the file from that pass on: the
 * next write wakes it on the new port at once, the held port gets nothing. */
TEST_F(MultiProc, ReaderMovesOffAHeldPort) {
  std::string file = path();
  int port = mft::stored_port(mft::read_file(file), 0);
  int held = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Held by this test, or already by another process beside it: either way
  // the reader must move off it.
  const bool own = bind(held, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
  if (!own) {
    ASSERT_EQ(errno, EADDRINUSE);
  }

  tmf *w = tmf_fopen(file.c_str(), 0);
  ASSERT_NE(w, nullptr);
  auto r = spawn([file](int, int up) {
    tmf *mf = tmf_fopen(file.c_str(), TMF_OPEN_READ);
    char buf[8];
    for (int i = 0; i < 2 && mf; ++i) {
      int n = tmf_freadx(mf, buf, sizeof buf, 0, 45);
      tell(up, n > 0 ? std::string(buf, static_cast<size_t>(n)) : "rc" + std::to_string(n));
    }
    return 0;
  });
  int moved = -1;
  for (const char *rec : {"A", "B"}) {
    SCOPED_TRACE(rec);
    // Listed under the port it is bound to: a step of 16 (or more, when a
    // process beside the test holds the next one too) above the held one,
    // and the same for both waits.
    ASSERT_TRUE(mft::wait_until(
        [&] {
          bytes b = mft::read_file(file);
          int p = mft::stored_port(b, 0);
          return mft::listed(b, 0) && p > port && (p - port) % 16 == 0 && (moved < 0 || p == moved);
        },
        20));
    moved = mft::stored_port(mft::read_file(file), 0);
    ASSERT_TRUE(mft::port_bound(moved));
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(tmf_fwrite(w, rec, 1), 0);
    EXPECT_EQ(r->line(30), rec);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
  pollfd p{held, POLLIN, 0};
  if (own) {
    EXPECT_EQ(poll(&p, 1, 0), 0);  // nothing went to the held port
  }
  EXPECT_EQ(r->wait(), 0);
  close(held);
  tmf_fclose(w);
}

/* A real signal (SIGALRM, handler without restart) during a wait ends a
 * read with the signal flag at once. */
TEST_F(MultiProc, SignalEndsAWaitWithTheSignalFlag) {
  auto r = spawn([file = path()](int, int up) {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART
    tmf *mf = tmf_fopen(file.c_str(), TMF_OPEN_READ);
    if (!mf) return 10;
    alarm(1);
    char buf[8];
    int n = tmf_freadx(mf, buf, sizeof buf, 0, 40);
    tell(up, "rc" + std::to_string(n) + " err" + std::to_string(tmf_geterrno(mf)));
    tmf_fclose(mf);
    return 0;
  });
  EXPECT_EQ(r->line(30), "rc0 err" + std::to_string(TMF_ESIGNAL));
  EXPECT_EQ(r->wait(), 0);
}

}  // namespace
