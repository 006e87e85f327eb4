/*
 * tmf_internal.h - internal types and operations of the message-file library.
 *
 * The handle `tmf`, access to the fields of the 256-byte common area `tmc`
 * (their offsets are in tmf_format.h), and the internal operations shared by
 * the translation units of the library (tmf_error.cpp, tmf_common.cpp,
 * tmf_users.cpp, tmf_open.cpp, tmf_read.cpp).  The layout of the file is
 * described in docs/message-file-format.md.
 *
 * Contract: a handle belongs to one process and is used from one thread at a
 * time; the library keeps a little process-wide error state (tmf_open_errno).
 * Internal operations return 0 or a negative TMF_E* code and record nothing;
 * the public operations record the code they return.
 */
#ifndef QUILLON_MSGFILE_TMF_INTERNAL_H_
#define QUILLON_MSGFILE_TMF_INTERNAL_H_

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "msgfile/tmf_format.h"
#include "optionc.h"

constexpr int TMF_RECBUF_INITIAL = 1024; /* staging buffer of a new handle */

/* Native-order access to the numeric fields of a common area. */
inline int32_t tmc_get32(const unsigned char *tmc, int off) {
  int32_t v;
  std::memcpy(&v, tmc + off, 4);
  return v;
}
inline void tmc_put32(unsigned char *tmc, int off, int32_t v) {
  std::memcpy(tmc + off, &v, 4);
}
inline int tmc_get16(const unsigned char *tmc, int off) {
  int16_t v;
  std::memcpy(&v, tmc + off, 2);
  return v;
}
inline unsigned tmc_getu16(const unsigned char *tmc, int off) {
  uint16_t v;
  std::memcpy(&v, tmc + off, 2);
  return v;
}
inline void tmc_put16(unsigned char *tmc, int off, int v) {
  uint16_t u = static_cast<uint16_t>(v);
  std::memcpy(tmc + off, &u, 2);
}

/* Positions in the file are signed 32-bit fields.  A record that ends past
 * 2^31-1 leaves a negative position, as the field holds it: a writer that
 * checks the size takes that as a full file, and the next write or read at
 * it is refused with TMF_EDATA_SEEKERR.  The sum wraps instead of
 * overflowing. */
inline int32_t tmc_advance(int32_t pos, int32_t n) {
  return static_cast<int32_t>(static_cast<uint32_t>(pos) + static_cast<uint32_t>(n));
}

/* The handle.  Made zero-filled by tmf_new, owned by the caller of tmf_fopen
 * until tmf_fclose frees it. */
struct tmf {
  int fd = -1;
  int errcode = 0;
  int oserr = 0;
  char errtext[128] = {};
  int is_reader = 0;
  int copy_mode = 0;
  std::string fname;
  int common_locked = 0;
  int slot_locked = 0;
  int slot_lock_pos = 0;
  unsigned char common[TMC_SIZE] = {};
  int max_recsize = 0;
  int slot = -1;
  uint16_t signal_port = 0;
  int rec_overhead = 0;
  std::unique_ptr<unsigned char[]> recbuf;
  int recbuf_size = 0;
  int nread = 0;
  int copy_pos = 0;
  int copy_nread = 0;
  int last_pos = 0;
  int send_port = 0;
  int send_sock = 0;
  struct sockaddr_in send_addr = {};
  int recv_port = 0;
  int recv_sock = 0;
  /* Beyond the format's handle: the field of the common area that the last
   * recorded code is about (tmf_geterrfield), and the one an internal
   * operation named with its code before a public one recorded it. */
  const char *errfield = nullptr;
  int fault_code = 0;
  const char *fault_field = nullptr;
};

/* Process-wide error state of failed opens. */
extern "C" int tmf_open_errno;
extern "C" int tmf_open_os_errno;

/* Errors (tmf_error.cpp).  An internal operation that fails because of one
 * field of the common area returns tmf_field_error(mf, code, field); the
 * public operation's tmf_set_error then records the field with the code.  A
 * failed open records its code with tmf_set_open_error, which takes the
 * field from the handle it had made. */
void tmf_set_error(tmf *mf, int code);
int tmf_field_error(tmf *mf, int code, const char *field);
void tmf_set_open_error(const tmf *mf, int code);
int tmf_os_error(tmf *mf, int code, int oserr);
int tmf_network_error(tmf *mf, int code, const char *call, int oserr);
const char *tmf_code_text(int code); /* fixed text of a code, or nullptr */

/* Byte-range lock primitives: 0 done, 1 busy (another process), <0 code. */
int tf_lock_file_wait(int fd, long off, long len);
int tf_lock_file_nowait(int fd, long off, long len);
int tf_lock_file_test(int fd, long off, long len);
int tf_unlock_file(int fd, long off, long len);

/* Bitmaps: bit i is bit (i mod 8) of byte (i div 8).  Inline: the sweep and
 * the waitlist test them bit by bit. */
inline int tmu_get_bit(const unsigned char *map, int i) {
  return (map[i >> 3] >> (i & 7)) & 1;
}
inline void tmu_set_bit(unsigned char *map, int i) {
  map[i >> 3] = static_cast<unsigned char>(map[i >> 3] | (1u << (i & 7)));
}
inline void tmu_clear_bit(unsigned char *map, int i) {
  map[i >> 3] = static_cast<unsigned char>(map[i >> 3] & ~(1u << (i & 7)));
}
void tmu_reverse(void *p, int n);

/* The copy of the common area. */
void tmfc_init_tmc(unsigned char *tmc);
/* The change mark, bit value 1 of the flags (inline: every change sets it). */
inline void tmfc_set_dirty(unsigned char *tmc, int on) {
  unsigned f = tmc_getu16(tmc, TMC_FLAGS);
  tmc_put16(tmc, TMC_FLAGS, on ? (f | TMC_FLAG_DIRTY) : (f & ~TMC_FLAG_DIRTY));
}
inline int tmfc_is_dirty(const unsigned char *tmc) {
  return tmc_getu16(tmc, TMC_FLAGS) & TMC_FLAG_DIRTY;
}
void tmfc_reverse_common_byte_order(unsigned char *tmc);
void tmfc_first_user_setup(unsigned char *tmc);
int tmc_get_signal_port(const unsigned char *tmc, int slot);
void tmc_set_signal_port(unsigned char *tmc, int slot, int port);
int tmc_new_signal_port(const unsigned char *tmc, int port);
void tmc_add_waitlist(unsigned char *tmc, int slot, int port);
void tmc_remove_waitlist(unsigned char *tmc, int slot);
/* The reader slots on the waitlist below max_readers (at most 16), as a
 * mask whose bit i is slot i: the two bytes of the list, the first the low
 * eight slots.  0 when nobody waits. */
inline unsigned tmc_waiting_slots(const unsigned char *tmc) {
  unsigned list = tmc[TMC_WAITLIST] | (tmc[TMC_WAITLIST + 1] << 8);
  if (list == 0) return 0;
  int n = tmc_get16(tmc, TMC_MAX_READERS);
  if (n >= TMC_READER_SLOTS) return list;
  return n > 0 ? list & ((1u << n) - 1) : 0;
}

/* A value of a common area that no correct writer leaves. */
struct tmc_fault {
  int code;          /* what an open refuses the area with */
  const char *field; /* the field, as docs/message-file-format.md names it;
                        nullptr when it is the file's size */
  std::string what;  /* the value, and what it should be */
};
/* Every such value of the area `c` (this machine's byte order, magic, mark
 * and record format already tested) of a file of `size` bytes, in the order
 * an open checks them; empty for an area every open accepts. */
std::vector<tmc_fault> tmfc_area_faults(const unsigned char *c, int64_t size);
/* Whether a record ends exactly at the write position of the area `c` of the
 * file `fd` (true when no record is there), as a writer's open requires: the
 * trailing length before it names a record whose leading length is the
 * same, or the end mark FF FF follows it.  Reads a few bytes of the file. */
bool tmfc_ends_at_write_pos(int fd, const unsigned char *c);

/* The common area on the file. */
int tmf_lock_common_area(tmf *mf);
int tmf_unlock_common_area(tmf *mf);
int tmf_ensure_common(tmf *mf);
int tmf_get_common(tmf *mf);
int tmf_release_common(tmf *mf);
int tmf_reset(tmf *mf);
int tmf_write_lock_area(tmf *mf);

/* User slots (tmf_users.cpp). */
long tmfc_calc_user_lock_offset(const unsigned char *tmc, int slot, int is_reader);
int tmfc_get_reader_user_id(unsigned char *tmc, int flags);
int tmfc_get_writer_user_id(unsigned char *tmc, int flags);
int tmfc_clear_reader_user_id(unsigned char *tmc, int slot);
int tmfc_clear_writer_user_id(unsigned char *tmc, int slot);
int tmf_lock_user_reader(tmf *mf);
int tmf_lock_user_writer(tmf *mf);
int tmf_unlock_user_reader(tmf *mf);
int tmf_unlock_user_writer(tmf *mf);
int tmf_check_reader(tmf *mf, int slot);
int tmf_check_writer(tmf *mf, int slot);
int tmf_update_reader_info(tmf *mf);
int tmf_update_writer_info(tmf *mf);
int tmf_update_users(tmf *mf);
int get_mypid();

/* Opening, writing, closing (tmf_open.cpp). */
int tmf_grow_recbuf(tmf *mf, int size);
int tmfc_calc_msg(const unsigned char *tmc, int kind, unsigned char *msg);
/* The datagram of a write or a writer's close and the ports of the readers
 * waiting at that moment, collected under the common-area lock and sent
 * after its release. */
struct tmf_signals {
  unsigned char msg[TMF_MSG_LEN];
  int len = 0;
  int ports[TMC_READER_SLOTS];
  int nports = 0;
};
void tmf_collect_signals(const tmf *mf, int kind, tmf_signals *sig);
int tmf_signal_readers(tmf *mf, const tmf_signals *sig);
int tmf_udp_send(tmf *mf, const unsigned char *addr, int port, const void *data, int len);
void tmf_close_socket(int *sock);
void tmf_net_close(tmf *mf);

/* Reading and waiting (tmf_read.cpp). */
int tmfc_need_to_wait(const unsigned char *tmc, int flags);
/* Takes the `n` oldest records, `bytes` framed bytes in all, off the copy of
 * the common area.  When the count reaches 0 the file is reset, unless bytes
 * remain before the write position: a count that was short then leaves the
 * rest in place for the next read to refuse. */
int tmf_delete_records(tmf *mf, int32_t bytes, int n);
int tmf_fread_record(tmf *mf, void *buf, int size, int flags, int seconds);
int tmf_udp_bind(tmf *mf, int port, int seconds);
int tmf_bind_signal_port(tmf *mf);
int tmf_udp_recv(tmf *mf, int port, int seconds, unsigned char *buf, int len);
int tmf_wait(tmf *mf, int seconds);

#endif /* QUILLON_MSGFILE_TMF_INTERNAL_H_ */
