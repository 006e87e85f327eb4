/*
 * fwu_saver.cpp - the status file saver thread (see fwu_saver.h).
 */
#include "fwutil/fwu_saver.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <system_error>
#include <utility>

namespace fwu {

namespace {
// Saves completed by every saver of the process (Fwu_StatusSaves).
std::atomic<unsigned long> g_process_saves{0};
}  // namespace

StatusSaver::StatusSaver(std::string path, bool threaded) : path_(std::move(path)) {
  if (!threaded) return;
  // Started with every signal blocked, so the thread inherits the mask and
  // process signals go to the loop's thread (a stop request, a terminal's
  // interrupt).
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    thread_ = std::thread([this] { loop(); });
  } catch (const std::system_error &) {
    // No thread: post() saves inline.
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

StatusSaver::~StatusSaver() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    quit_ = true;
  }
  work_.notify_one();
  thread_.join();
}

bool StatusSaver::failed(std::string *err) {
  if (!failed_) return false;
  if (!reported_) {
    reported_ = true;
    *err = error_;
  }
  return true;
}

bool StatusSaver::post(const Position &pos, std::string *err) {
  if (!thread_.joinable()) {
    std::lock_guard<std::mutex> l(mu_);
    if (failed(err)) return false;
    if (!write_status(path_, pos, &error_)) {
      failed_ = true;
      return !failed(err);
    }
    saves_++;
    g_process_saves.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  bool wake;
  {
    std::lock_guard<std::mutex> l(mu_);
    if (failed(err)) return false;
    // A busy saver looks for a pending position when it is done.
    wake = !busy_ && !pending_;
    pending_ = pos;
  }
  if (wake) work_.notify_one();
  return true;
}

bool StatusSaver::flush(std::string *err) {
  std::unique_lock<std::mutex> l(mu_);
  idle_.wait(l, [this] { return failed_ || (!pending_ && !busy_); });
  return !failed(err);
}

unsigned long StatusSaver::process_saves() {
  return g_process_saves.load(std::memory_order_relaxed);
}

long StatusSaver::saves() const {
  std::lock_guard<std::mutex> l(mu_);
  return saves_;
}

void StatusSaver::loop() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    work_.wait(l, [this] { return quit_ || pending_; });
    if (!pending_ || failed_) {
      if (quit_) return;
      pending_.reset();
      continue;
    }
    Position p = *pending_;
    pending_.reset();
    busy_ = true;
    l.unlock();
    std::string err;
    bool ok = write_status(path_, p, &err);
    l.lock();
    busy_ = false;
    if (ok) {
      saves_++;
      g_process_saves.fetch_add(1, std::memory_order_relaxed);
    } else {
      failed_ = true;
      error_ = std::move(err);
    }
    if (!pending_ || failed_) idle_.notify_all();
  }
}

}  // namespace fwu
