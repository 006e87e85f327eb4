// log_line.h - recognising the log lines of this test process: the stamp
// "MM-DD-YY hh:mm:ss PID " that begins every line logmsg writes.
#ifndef QUILLON_TESTS_SUPPORT_LOG_LINE_H_
#define QUILLON_TESTS_SUPPORT_LOG_LINE_H_

#include <unistd.h>

#include <string>

namespace testsupport {

// True when s begins with a log stamp "MM-DD-YY hh:mm:ss PID " for this
// process; the rest of s is stored in rest.
inline bool split_log_line(const std::string &s, std::string &rest) {
  const std::string shape = "00-00-00 00:00:00 ";
  if (s.size() < shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool digit = s[i] >= '0' && s[i] <= '9';
    if (shape[i] == '0' ? !digit : s[i] != shape[i]) return false;
  }
  std::string pid = std::to_string(getpid()) + " ";
  if (s.compare(shape.size(), pid.size(), pid) != 0) return false;
  rest = s.substr(shape.size() + pid.size());
  return true;
}

}  // namespace testsupport

#endif  // QUILLON_TESTS_SUPPORT_LOG_LINE_H_
