// progs.h - small pieces the helper programs (mfbridge, mfapply) share: the
// status line on standard error, stop signals taken synchronously, the
// monotonic clock their waits are measured on, whole numbers of a command
// line, and the outcomes of a command-line parse other than a program's own
// settings.  (What they share around message files: acked_reader.h and
// msgfile_handle.h.)
#ifndef QUILLON_PROGS_H_
#define QUILLON_PROGS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace progs {

// Writes program + ": " + text + "\n" to standard error in one write (taken
// up again after a signal).
void status_line(const char *program, const std::string &text);

// SIGTERM, SIGINT and SIGHUP are blocked from here on, in the calling thread
// and in every thread it starts afterwards (they inherit the mask), and
// picked up by stop_requested, which never blocks.  Any thread.
void start_signal_watch();
bool stop_requested();

// Milliseconds on the monotonic clock.
inline int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// A whole decimal number from lo to hi with nothing before or after it.
std::optional<int> to_int(const std::string &s, int lo, int hi);

struct HelpRequest {
  std::string text;
};
struct VersionRequest {};
struct UsageError {
  std::string message;  // one line, without the program name
};

}  // namespace progs

#endif  // QUILLON_PROGS_H_
