// stop.cpp - SIGTERM/SIGINT handling and the stop fallback (stop.h).
//
// The handler runs on whatever thread the signal lands on; it touches only a
// lock-free atomic flag and calls Fwu_stop, which the stand-in documents as
// safe in a signal handler, and service_stopping (an atomic and a write to a
// pipe).  The fallback thread exists only when the library
// has no Fwu_stop and a stop was asked for.
#include "driver/stop.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include "driver/fwlib.h"
#include "driver/service.h"

namespace {

using stop_fn = void (*)();

std::atomic<bool> g_requested{false};
static_assert(std::atomic<bool>::is_always_lock_free);
std::atomic<stop_fn> g_library_stop{nullptr};
static_assert(std::atomic<stop_fn>::is_always_lock_free);

std::mutex g_callback_lock;
std::atomic<bool> g_callback_lock_on{false};

// Fallback state.
std::mutex g_fallback_mutex;
std::condition_variable g_fallback_cv;
bool g_loop_returned = false;
std::thread g_fallback;

void on_stop_signal(int) {
  g_requested.store(true);
  if (stop_fn f = g_library_stop.load()) f();
  service_stopping();  // STOPPING=1 to a service manager, from its thread
}

void set_handler(int sig, void (*fn)(int)) {
  struct sigaction sa {};
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait in the library sees EINTR
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void stop_install() {
  g_library_stop.store(fwlib().stop_function());
  set_handler(SIGTERM, on_stop_signal);
  set_handler(SIGINT, on_stop_signal);
}

void stop_uninstall() {
  set_handler(SIGTERM, SIG_DFL);
  set_handler(SIGINT, SIG_DFL);
  stop_loop_returned();
  if (g_fallback.joinable()) g_fallback.join();
  g_requested.store(false);
  std::lock_guard<std::mutex> lk(g_fallback_mutex);
  g_loop_returned = false;
}

bool stop_requested() {
  return g_requested.load(std::memory_order_relaxed);
}

bool stop_by_library() {
  return g_library_stop.load() != nullptr;
}

void stop_request() {
  on_stop_signal(0);
}

std::mutex &callback_lock() {
  return g_callback_lock;
}

void callback_lock_enable() {
  g_callback_lock_on.store(true);
}

bool callback_lock_enabled() {
  return g_callback_lock_on.load(std::memory_order_relaxed);
}

void stop_start_fallback(int grace_ms, std::function<int()> finish) {
  {
    std::lock_guard<std::mutex> lk(g_fallback_mutex);
    g_loop_returned = false;
  }
  callback_lock_enable();
  g_fallback = std::thread([grace_ms, finish = std::move(finish)] {
    // Wait for a stop request (polled: a condition variable cannot be
    // signalled from a handler), then for the loop to answer it.
    std::unique_lock<std::mutex> lk(g_fallback_mutex);
    while (!g_loop_returned && !stop_requested())
      g_fallback_cv.wait_for(lk, std::chrono::milliseconds(50));
    if (g_loop_returned) return;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(grace_ms);
    while (!g_loop_returned && std::chrono::steady_clock::now() < deadline)
      g_fallback_cv.wait_until(lk, deadline);
    if (g_loop_returned) return;
    lk.unlock();
    // The loop did not end: finish the run here.  The callback lock keeps
    // the change in hand whole and every later one out; a loop that
    // returned meanwhile ends the run on the main thread instead.
    std::lock_guard<std::mutex> cb(g_callback_lock);
    {
      std::lock_guard<std::mutex> again(g_fallback_mutex);
      if (g_loop_returned) return;
    }
    int result = finish();
    std::fflush(nullptr);
    _exit(result != 0 ? 1 : 0);
  });
}

void stop_loop_returned() {
  {
    // Under the callback lock when the fallback runs, so the run is ended
    // either here (by the caller) or by the fallback, never by both.
    std::unique_lock<std::mutex> cb;
    if (g_fallback.joinable()) cb = std::unique_lock<std::mutex>(g_callback_lock);
    std::lock_guard<std::mutex> lk(g_fallback_mutex);
    g_loop_returned = true;
  }
  g_fallback_cv.notify_all();
}
