// land.cpp - `mfbridge land`: the messages of a stream appended to a local
// message file through a durable pull consumer.
//
// Each message is appended with tmf_fwrite (waking the file's readers) and
// acknowledged after the append, so a crash leaves every message in the file
// at least once; a message appended but not yet acknowledged is delivered
// again, at most the window (the consumer's limit of unacknowledged
// messages).
//
// Order.  A pull consumer delivers an unacknowledged message again only when
// its acknowledgement wait has passed, after later messages.  To keep the
// file in stream order the consumer is rewound whenever that can happen: at
// start, and after every reconnection, a durable with messages delivered but
// not acknowledged is made again from the first unacknowledged one, so the
// replay comes first and in order.  Within a run, messages at or below the
// last stream sequence appended are acknowledged and not appended again.
//
// Threads: the main thread only (the C client's threads call Link's state
// callbacks).
#include <nats/nats.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "bridge/bridge.h"
#include "bridge/handles.h"
#include "bridge/nats_link.h"
#include "optionc.h"

namespace mfb {

namespace {

constexpr int kMaxMessage = 32761;  // the largest record a message file takes

struct MsgListCloser {
  void operator()(natsMsgList *l) const { natsMsgList_Destroy(l); }
};

class Lander {
 public:
  explicit Lander(const LandConfig &cfg) : cfg_(cfg) {}
  int run();

 private:
  // Makes or rewinds the durable and subscribes to it.  Returns an empty
  // string, "retry" for a passing failure, or the text of a fatal one.
  std::string attach();
  bool idle_over() const {
    return cfg_.idle >= 0 && now_ms() - last_msg_ms_ >= static_cast<int64_t>(cfg_.idle) * 1000;
  }
  bool pause(int64_t ms);

  const LandConfig &cfg_;
  Link link_;
  NatsPtr<natsSubscription> sub_;
  TmfPtr mf_;
  uint64_t last_seq_ = 0;  // stream sequence of the last message appended in this run
  int64_t last_msg_ms_ = 0;
  bool failing_ = false;
};

bool Lander::pause(int64_t ms) {
  for (int64_t w = 0; w < ms; w += 50) {
    if (stop_requested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

std::string Lander::attach() {
  sub_.reset();
  jsCtx *js = link_.js();
  jsErrCode jerr = static_cast<jsErrCode>(0);
  jsConsumerInfo *raw = nullptr;
  natsStatus s =
      js_GetConsumerInfo(&raw, js, cfg_.stream.c_str(), cfg_.durable.c_str(), nullptr, &jerr);
  NatsPtr<jsConsumerInfo> ci(raw);
  std::string filter = cfg_.filter;
  uint64_t start = 0;  // 0: deliver everything
  bool create = false;
  if (s == NATS_OK) {
    const char *had = ci->Config->FilterSubject;
    std::string existing = had != nullptr ? had : "";
    if (!cfg_.filter.empty() && cfg_.filter != existing)
      return "durable " + cfg_.durable + " of stream " + cfg_.stream + " filters \"" + existing +
             "\", not \"" + cfg_.filter + "\"; remove it or give its filter";
    filter = existing;
    if (ci->Delivered.Stream > ci->AckFloor.Stream) {
      // Delivered and unacknowledged: start again after the last message
      // acknowledged in order.
      start = ci->AckFloor.Stream + 1;
      s = js_DeleteConsumer(js, cfg_.stream.c_str(), cfg_.durable.c_str(), nullptr, &jerr);
      if (s != NATS_OK && jerr != JSConsumerNotFoundErr) return "retry";
      create = true;
    }
  } else if (jerr == JSConsumerNotFoundErr) {
    create = true;
  } else if (jerr == JSStreamNotFoundErr) {
    return "stream " + cfg_.stream + " not found";
  } else {
    return "retry";
  }
  if (create) {
    jsConsumerConfig cc;
    jsConsumerConfig_Init(&cc);
    cc.Durable = cfg_.durable.c_str();
    cc.AckPolicy = js_AckExplicit;
    cc.AckWait = static_cast<int64_t>(cfg_.ack_wait) * 1000000000;
    cc.MaxAckPending = cfg_.window;
    cc.FilterSubject = filter.empty() ? nullptr : filter.c_str();
    if (start > 0) {
      cc.DeliverPolicy = js_DeliverByStartSequence;
      cc.OptStartSeq = start;
    } else {
      cc.DeliverPolicy = js_DeliverAll;
    }
    raw = nullptr;
    s = js_AddConsumer(&raw, js, cfg_.stream.c_str(), &cc, nullptr, &jerr);
    NatsPtr<jsConsumerInfo> made(raw);
    if (s != NATS_OK) {
      if (jerr == JSStreamNotFoundErr) return "stream " + cfg_.stream + " not found";
      if (jerr != 0 && jerr != JSClusterNotAvailErr && jerr != JSInsufficientResourcesErr &&
          jerr != JSClusterNoPeersErr)
        return "cannot make durable " + cfg_.durable + ": " + nats_error_text(s);
      return "retry";
    }
  }
  jsSubOptions so;
  jsSubOptions_Init(&so);
  so.Stream = cfg_.stream.c_str();
  so.Consumer = cfg_.durable.c_str();
  natsSubscription *sub = nullptr;
  s = js_PullSubscribe(&sub, js, filter.empty() ? nullptr : filter.c_str(), cfg_.durable.c_str(),
                       nullptr, &so, &jerr);
  if (s != NATS_OK) {
    natsSubscription_Destroy(sub);
    if (jerr != 0 && jerr != JSClusterNotAvailErr)
      return "cannot read durable " + cfg_.durable + ": " + nats_error_text(s);
    return "retry";
  }
  sub_.reset(sub);
  return {};
}

int Lander::run() {
  mf_.reset(tmf_fopen(cfg_.file.c_str(), 0));
  if (!mf_) {
    char buf[512];
    tmf_geterrmsg(nullptr, buf, sizeof buf);
    status_line(cfg_.file + ": cannot open the message file for writing: " + buf);
    return 1;
  }
  Link::Settings settings;
  std::string err = link_.open(cfg_.conn, settings);
  if (err == "stop") return 0;
  if (!err.empty()) {
    status_line(err);
    return 1;
  }
  last_msg_ms_ = now_ms();
  uint64_t seen_reconnects = link_.reconnects();
  bool need_attach = true;
  int64_t backoff = 250;
  int batch = 1;
  int rc = 0;
  uint64_t landed = 0;
  while (!stop_requested()) {
    if (link_.reconnects() != seen_reconnects) {
      seen_reconnects = link_.reconnects();
      need_attach = true;
    }
    if (need_attach) {
      std::string why = attach();
      if (!why.empty() && why != "retry" && why.rfind("stream ", 0) != 0) {
        status_line(why);
        rc = 1;
        break;
      }
      if (!why.empty()) {
        if (!failing_) {
          status_line(why == "retry" ? "cannot reach durable " + cfg_.durable + " of stream " +
                                           cfg_.stream + "; retrying"
                                     : why + "; waiting for it");
          failing_ = true;
        }
        if (idle_over() || !pause(backoff)) break;
        backoff = std::min<int64_t>(backoff * 2, 5000);
        continue;
      }
      need_attach = false;
    }
    natsMsgList list = {nullptr, 0};
    jsErrCode jerr = static_cast<jsErrCode>(0);
    natsStatus s = natsSubscription_Fetch(&list, sub_.get(), batch, 1000, &jerr);
    std::unique_ptr<natsMsgList, MsgListCloser> hold(&list);
    if (s != NATS_OK && s != NATS_TIMEOUT) {
      if (!failing_) {
        status_line("fetching from durable " + cfg_.durable + " failed (" + nats_error_text(s) +
                    "); retrying");
        failing_ = true;
      }
      if (s == NATS_INVALID_SUBSCRIPTION || s == NATS_NOT_FOUND || jerr != 0) need_attach = true;
      if (idle_over() || !pause(backoff)) break;
      backoff = std::min<int64_t>(backoff * 2, 5000);
      continue;
    }
    if (failing_ && s == NATS_OK) {
      status_line("receiving again from durable " + cfg_.durable);
      failing_ = false;
    }
    backoff = 250;
    if (list.Count == 0) {
      batch = 1;  // a long wait for one message returns as soon as it comes
      if (idle_over()) break;
      continue;
    }
    batch = cfg_.window;  // a backlog is fetched at once
    for (int i = 0; i < list.Count && rc == 0; ++i) {
      natsMsg *m = list.Msgs[i];
      jsMsgMetaData *raw = nullptr;
      uint64_t seq = 0;
      if (natsMsg_GetMetaData(&raw, m) == NATS_OK) {
        NatsPtr<jsMsgMetaData> meta(raw);
        seq = meta->Sequence.Stream;
      }
      if (seq != 0 && seq <= last_seq_) {  // delivered again after a rewind
        natsMsg_Ack(m, nullptr);
        continue;
      }
      int len = natsMsg_GetDataLength(m);
      if (len < 1 || len > kMaxMessage) {
        status_line("message " + std::to_string(seq) + " of stream " + cfg_.stream + " (subject " +
                    natsMsg_GetSubject(m) + ") has " + std::to_string(len) +
                    " bytes; a message file takes 1 to " + std::to_string(kMaxMessage) +
                    "; stopping before it");
        rc = 1;
        break;
      }
      int w = tmf_fwrite(mf_.get(), natsMsg_GetData(m), len);
      if (w != 0) {
        char buf[512];
        tmf_geterrmsg(mf_.get(), buf, sizeof buf);
        status_line(cfg_.file + ": appending message " + std::to_string(seq) + " failed: " + buf);
        rc = 1;
        break;
      }
      last_seq_ = seq;
      ++landed;
      // Fire and forget: an acknowledgement lost with the connection only
      // makes the message come again, and the rewind puts it in order.
      natsMsg_Ack(m, nullptr);
    }
    last_msg_ms_ = now_ms();
    if (rc != 0) break;
  }
  sub_.reset();
  link_.close();
  int crc = tmf_fclose(mf_.release());
  if (crc != 0) {
    char buf[512];
    tmf_strerror(crc, buf, sizeof buf);
    status_line(cfg_.file + ": closing the message file failed: " + buf);
    rc = 1;
  }
  (void)landed;
  return rc;
}

}  // namespace

int run_land(const LandConfig &cfg) {
  Lander l(cfg);
  return l.run();
}

}  // namespace mfb
