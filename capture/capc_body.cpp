// capc_body.cpp - the two body formats behind the fixed header: the images
// as they come (message files) and their ASCII text (text files), and the
// choice of a capture file's format.  The JSON format is capc_json.cpp's.
//
// Both write into the capture file's record buffer behind the header the
// writer has just filled: an insert's after image, a delete's before image,
// an update's before image directly followed by its after image.
//
// One thread at a time (capture.h).  The buffer is reused from record to record and only grown.
#include <cstdint>
#include <cstring>

#include "capture/ascc.h"
#include "capture/capc_sink.h"

namespace {

// The image an operation's record begins with (an update has both, before
// first).
const char *first_image(const fwlog_rec &rec, cap_op op) {
  return op == cap_op::insert ? rec.after : rec.before;
}

class raw_body final : public cap_body {
 public:
  bool has_header() const override { return true; }

  int build(capfil &cf, const fwlog_rec &rec, cap_op op, int &len) override {
    // The usual change: an insert or a delete with its image, into room the
    // buffer has.
    const char *const one = op == cap_op::insert   ? rec.after
                            : op == cap_op::remove ? rec.before
                                                   : nullptr;
    if (one != nullptr && rec.reclen > 0 && rec.reclen <= cf.bufsize - cf.hdrsize &&
        cf.hdrsize >= 0 && static_cast<size_t>(cf.bufsize) <= cf.buf.size()) {
      len = cf.hdrsize + rec.reclen;
      std::memcpy(cf.buf.data() + cf.hdrsize, one, static_cast<size_t>(rec.reclen));
      return 0;
    }
    const int reclen = rec.reclen > 0 ? rec.reclen : 0;
    const int nimages = op == cap_op::update ? 2 : 1;
    int64_t need = static_cast<int64_t>(cf.hdrsize) + static_cast<int64_t>(nimages) * reclen;
    if (need > INT32_MAX) need = INT32_MAX;  // tmf_fwrite refuses it as too large
    len = static_cast<int>(need);
    if (len > cf.bufsize) {
      if (cf.buf.size() < static_cast<size_t>(len)) cf.buf.resize(static_cast<size_t>(len));
      cf.bufsize = len;
    }
    const char *images[2] = {first_image(rec, op), rec.after};
    size_t at = static_cast<size_t>(cf.hdrsize);
    for (int i = 0; i < nimages && at + static_cast<size_t>(reclen) <= cf.buf.size(); i++) {
      if (reclen == 0) break;
      if (images[i])
        std::memcpy(cf.buf.data() + at, images[i], static_cast<size_t>(reclen));
      else
        std::memset(cf.buf.data() + at, 0, static_cast<size_t>(reclen));
      at += static_cast<size_t>(reclen);
    }
    return 0;
  }
};

class ascii_body final : public cap_body {
 public:
  bool has_header() const override { return true; }

  // The status is that of the first conversion that failed; the record is
  // written with the text made so far.
  int build(capfil &cf, const fwlog_rec &rec, cap_op op, int &len) override {
    static const dsetinfo kNoItems;
    const dsetinfo &di = rec.items ? *rec.items : kNoItems;
    len = cf.hdrsize;
    int st = put_ascii(cf.ascii, cf.buf, len, cf.bufsize, first_image(rec, op), rec.reclen, di);
    if (op == cap_op::update) {
      int st2 = put_ascii(cf.ascii, cf.buf, len, cf.bufsize, rec.after, rec.reclen, di);
      if (st == 0) st = st2;
    }
    return st;
  }
};

}  // namespace

std::unique_ptr<cap_body> new_raw_body() {
  return std::make_unique<raw_body>();
}

std::unique_ptr<cap_body> new_ascii_body() {
  return std::make_unique<ascii_body>();
}

std::unique_ptr<cap_body> cap_body_for(uint32_t ascii, bool json) {
  if (json) return new_json_body();
  if (ascii != 0) return new_ascii_body();
  return new_raw_body();
}
