// STUB: capture writing, handles and roll-over.
#include "capture/capc.h"

int fil_open_os_errno = 0;
ebmf::~ebmf() {}
int capture_write_insert(capinfo &, const fwlog_rec &) { return 0; }
int capture_write_update(capinfo &, const fwlog_rec &) { return 0; }
int capture_write_delete(capinfo &, const fwlog_rec &) { return 0; }
int cap_write_buf(capfil &, int) { return 0; }
int cap_open_capture_file(capfil &) { return 0; }
int check_msg_full(capfil &) { return 0; }
int cap_check_eof(capfil &) { return 0; }
int cap_rollover(capfil &) { return 0; }
std::optional<std::string> rollover_fname(const std::string &) { return std::nullopt; }
std::string calc_rollfname(const std::string &n) { return n; }
bool file_exists(const char *) { return false; }
int cap_close_capture_file(capfil &) { return 0; }
int capture_close(std::unique_ptr<capinfo> &ci) {
  ci.reset();
  return 0;
}
std::unique_ptr<ebmf> ebmf_fopen(const char *, int, uint32_t) { return nullptr; }
int ebmf_fwrite(ebmf &, const char *, int) { return 0; }
int ebmf_getfnum(ebmf &, int *) { return 0; }
int ebmf_fclose(std::unique_ptr<ebmf>) { return 0; }
int set_error_mf(tmf *, const char *, ...) { return -1; }
int set_error_emf(ebmf *, const char *, ...) { return -1; }
