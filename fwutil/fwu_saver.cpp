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

StatusSaver::StatusSaver(std::string path, bool threaded)
    : path_(std::move(path)), threaded_(threaded) {}

StatusSaver::~StatusSaver() {
  std::unique_lock<std::mutex> l(mu_);
  idle_.wait(l, [this] { return !running_; });
  join();
}

bool StatusSaver::failed(std::string *err) {
  if (!failed_) return false;
  if (!reported_) {
    reported_ = true;
    *err = error_;
  }
  return true;
}

void StatusSaver::join() {
  // The thread has set running_ false under the lock and touches nothing
  // of this object after that: the join only waits for it to return.
  if (thread_.joinable()) thread_.join();
}

bool StatusSaver::start() {
  join();
  // Started with every signal blocked, so the thread inherits the mask and
  // process signals go to the loop's thread (a stop request, a terminal's
  // interrupt).
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    thread_ = std::thread([this] { loop(); });
    running_ = true;
  } catch (const std::system_error &) {
    // No thread now: this save runs inline.
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return running_;
}

void StatusSaver::save_inline() {
  Position p = *pending_;
  pending_.reset();
  if (!write_status(path_, p, &error_)) {
    failed_ = true;
    return;
  }
  saves_++;
  g_process_saves.fetch_add(1, std::memory_order_relaxed);
}

bool StatusSaver::post(const Position &pos, std::string *err) {
  std::lock_guard<std::mutex> l(mu_);
  if (failed(err)) return false;
  // A running thread looks for a pending position when its save is done.
  pending_ = pos;
  if (running_ || (threaded_ && start())) return true;
  save_inline();
  return !failed(err);
}

bool StatusSaver::flush(std::string *err) {
  std::unique_lock<std::mutex> l(mu_);
  idle_.wait(l, [this] { return !running_; });
  join();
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
  while (pending_ && !failed_) {
    Position p = *pending_;
    pending_.reset();
    l.unlock();
    std::string err;
    bool ok = write_status(path_, p, &err);
    l.lock();
    if (ok) {
      saves_++;
      g_process_saves.fetch_add(1, std::memory_order_relaxed);
    } else {
      failed_ = true;
      error_ = std::move(err);
    }
  }
  // Failed: what waits is never saved.
  pending_.reset();
  running_ = false;
  idle_.notify_all();
}

}  // namespace fwu
