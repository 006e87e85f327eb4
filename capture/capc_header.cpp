// STUB: capture record header.
#include "capture/capc.h"

int cap_header_item_size(int) { return 0; }
int cap_add_header_item(capfil &, int &, int, int) { return 0; }
int cap_setup_header(capfil &, uint32_t) { return 0; }
void cap_header_put(capfil &, const fwlog_rec *) {}
void cap_header_put_item(capfil &, const cap_header_item &, const fwlog_rec *) {}
void cap_header_put_info(capfil &, const cap_header_item &) {}
void cap_header_put_value(capfil &, const char *, const cap_header_item &) {}
void cap_header_get_date(int32_t, char *out, int) { out[0] = 0; }
void moveprogname(char *, const char *, int) {}
void mov_progterm(const char *, const char *, char *, int) {}
int str_find(const char *, const char *) { return -1; }
int backfind(char, const char *, int pos) { return pos; }
int substr(char *, int, const char *, int, int) { return 0; }
int movefga(char *, const char *) { return 0; }
void movefgadots(char *out, const char *) { out[0] = 0; }
const char *hdroptsstr(uint32_t) { return ""; }
void show_session_data() {}
void cap_header_free_items(capfil &cf) { cf.items.clear(); }
