// fwlib.cpp - the adapter over the linked libfwutil (fwlib.h).
//
// The extensions are looked up once, at the adapter's first use, in the
// whole process (RTLD_DEFAULT): whichever library provides the operations of
// fwutil.h provides them too, or nobody does.
#include "driver/fwlib.h"

#include <dlfcn.h>

#include "fwutil.h"

namespace {

// Passes the required operations straight to the linked library and answers the optional ones
// through five function pointers that are set in the constructor and const afterwards. A missing
// extension comes out as nullopt, or as a null stop function, so a caller can tell "the library
// cannot say" from a real answer of 0.
class linked_library final : public forward_log {
 public:
  // The casts are unchecked: each alias must match the signature of the symbol it is paired with,
  // or the call through it is undefined. A symbol that is not found gives null, which is a normal
  // result here.
  linked_library()
      : stop_(reinterpret_cast<stop_fn>(dlsym(RTLD_DEFAULT, "Fwu_stop"))),
        check_(reinterpret_cast<check_fn>(dlsym(RTLD_DEFAULT, "Fwu_check"))),
        saves_(reinterpret_cast<saves_fn>(dlsym(RTLD_DEFAULT, "Fwu_StatusSaves"))),
        start_point_(reinterpret_cast<start_fn>(dlsym(RTLD_DEFAULT, "Fwu_StartPoint"))),
        session_serial_(reinterpret_cast<serial_fn>(dlsym(RTLD_DEFAULT, "Fwu_SessionSerial"))) {}

  int version() override { return Fwu_version(); }
  int status(const char *statfile, int verbose) override { return Fwu_status(statfile, verbose); }
  void verbose(int on) override { Fwu_verbose(on); }
  void synconly(int on) override { Fwu_synconly(on); }
  int process(Fwu_callback cb, const char *cfg, const char *stat, const char *start) override {
    return Fwu_process(cb, cfg, stat, start);
  }
  int get_item(const char **name, int *type, int *size, int *count) override {
    int unused = 0;  // written by the library, never read
    return Fwu_get_item(name, type, size, count, &unused);
  }
  const char *session_entry(const char *name) override { return Fwu_get_session_entry(name); }
  int session_elements() override { return Fwu_get_session_elements(); }
  const char *session_data(int i) override { return Fwu_get_session_data(i); }
  fwlog_position position() override {
    // Three statements, so the library is asked in this order.
    fwlog_position p;
    p.generation = Fwu_CurrentLogGeneration();
    p.sequence = Fwu_CurrentLogSequence();
    p.tag = Fwu_CurrentTagSequence();
    return p;
  }

  stop_fn stop_function() override { return stop_; }
  std::optional<int> check(const char *cfg, const char *stat, const char *start) override {
    if (check_ == nullptr) return std::nullopt;
    return check_(cfg, stat, start);
  }
  std::optional<unsigned long> status_saves() override {
    if (saves_ == nullptr) return std::nullopt;
    return saves_();
  }
  std::optional<fwlog_start> start_point(const char *cfg, const char *stat,
                                         const char *start) override {
    if (start_point_ == nullptr) return std::nullopt;
    fwlog_start sp;
    int gen = 0, seq = 0, tag = 0;
    // Only codes 0, 1 and 2 go on to copy the position. For example, code 2 with 1, 7 and 0 filled
    // in gives kLogFile at generation 1, sequence 7, tag 0.
    switch (start_point_(cfg, stat, start, &gen, &seq, &tag)) {
      case 0:
        sp.kind = fwlog_start::kNoLogYet;
        break;
      case 1:
        sp.kind = fwlog_start::kAfterPosition;
        break;
      case 2:
        sp.kind = fwlog_start::kLogFile;
        break;
      default:
        // An engaged result with a zero position: the extension exists but could not tell, unlike
        // the nullopt above.
        return sp;  // kUnknown
    }
    sp.position = {gen, seq, tag};
    return sp;
  }

  std::optional<unsigned long> session_serial() override {
    if (session_serial_ == nullptr) return std::nullopt;
    return session_serial_();
  }

 private:
  using check_fn = int (*)(const char *, const char *, const char *);
  using saves_fn = unsigned long (*)(void);
  using start_fn = int (*)(const char *, const char *, const char *, int *, int *, int *);
  using serial_fn = unsigned long (*)(void);
  const stop_fn stop_;
  const check_fn check_;
  const saves_fn saves_;
  const start_fn start_point_;
  const serial_fn session_serial_;
};

// Not owned; null selects the linked library.
forward_log *g_replacement = nullptr;

}  // namespace

forward_log &fwlib() {
  if (g_replacement != nullptr) return *g_replacement;
  // Built at the first call that finds no replacement, so the symbol lookups do not run while a
  // replacement is in place.
  static linked_library linked;
  return linked;
}

// The caller keeps lib alive while it is in place. A reference taken from fwlib() earlier still
// names the previous object.
void fwlib_replace(forward_log *lib) {
  g_replacement = lib;
}
