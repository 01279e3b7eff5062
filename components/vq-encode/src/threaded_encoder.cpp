#include "vq-encode/threaded_encoder.hpp"

#include <malloc.h>
#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <variant>

#include "vq-core/thread_names.hpp"
#include "vq-core/thread_slice.hpp"

namespace vq::media {

namespace detail {

struct EncoderDescription {
  EncoderInfo info;
  uint32_t width = 0;
  uint32_t height = 0;
  QualityState quality;
  bool av1 = false;
};

struct EncodeRequest {
  CapturedFrame frame;
  bool force_key = false;
};
struct PollRequest {};
struct BitrateRequest {
  uint32_t bitrate = 0;
};
struct AdaptRequest {
  Instant now;
};
using Request = std::variant<EncodeRequest, PollRequest, BitrateRequest, AdaptRequest>;

struct FramesReply {
  std::vector<AccessUnit> units;
  std::optional<EncoderError> error;
};
struct EncodedReply {
  Result<bool, EncoderError> result;
  // What the encoder gave out right after taking the frame, so that the caller has it without
  // another round trip (an encoder without frame delay has the picture ready by then).
  FramesReply output;
};
struct BitrateReply {
  Result<void, EncoderError> result;
};
struct AdaptedReply {
  bool changed = false;
};
struct Reply {
  std::variant<FramesReply, EncodedReply, BitrateReply, AdaptedReply> body;
  uint64_t pending = 0;
  QualityState quality;
};

// Shared by the caller's side and the worker: the startup message, the requests and the
// replies, and whether either side is gone.
struct EncoderLink {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<Result<EncoderDescription, EncoderError>> startup;
  std::deque<Request> requests;
  std::deque<Reply> replies;
  bool caller_gone = false;
  bool worker_gone = false;
};

}  // namespace detail

namespace {

using namespace detail;

class ThreadedEncoder final : public VideoEncoder {
 public:
  ThreadedEncoder(std::shared_ptr<EncoderLink> link, std::thread thread, EncoderDescription d, Duration reply_limit)
      : link_(std::move(link)),
        thread_(std::move(thread)),
        reply_limit_(reply_limit),
        info_(std::move(d.info)),
        quality_(d.quality),
        width_(d.width),
        height_(d.height),
        av1_(d.av1) {}

  ~ThreadedEncoder() override {
    {
      std::lock_guard lock(link_->mutex);
      link_->caller_gone = true;
    }
    link_->cv.notify_all();
    // The worker ends after the request in hand; the encoder is dropped on its thread. A worker
    // that stopped answering is not waited for.
    if (!thread_.joinable()) return;
    if (hung_) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  const EncoderInfo& encoder_info() const override { return info_; }
  std::pair<uint32_t, uint32_t> frame_size() const override { return {width_, height_}; }

  Result<bool, EncoderError> encode_frame(const CapturedFrame& frame, bool force_key) override {
    auto reply = round_trip(EncodeRequest{frame, force_key});
    if (!reply) return err(std::move(reply).error());
    auto* encoded = std::get_if<EncodedReply>(&reply->body);
    if (!encoded) return err(EncoderError::worker_gone());
    take_output(encoded->output);
    return std::move(encoded->result);
  }

  Result<std::optional<AccessUnit>, EncoderError> poll_output() override {
    // The worker acts only on requests: when its last reply said nothing was pending, asking
    // again cannot find anything, and the worker is left asleep.
    if (queued_.empty() && !deferred_error_ && (remote_pending_ != 0 || gone_)) {
      auto reply = round_trip(PollRequest{});
      if (!reply) return err(std::move(reply).error());
      auto* frames = std::get_if<FramesReply>(&reply->body);
      if (!frames) return err(EncoderError::worker_gone());
      take_output(*frames);
    }
    if (!queued_.empty()) {
      AccessUnit unit = std::move(queued_.front());
      queued_.pop_front();
      return std::optional<AccessUnit>(std::move(unit));
    }
    if (deferred_error_) {
      EncoderError e = std::move(*deferred_error_);
      deferred_error_.reset();
      return err(std::move(e));
    }
    return std::optional<AccessUnit>();
  }

  uint64_t pending_count() const override { return queued_.size() + remote_pending_; }

  Result<void, EncoderError> set_bitrate(uint32_t bits_per_second) override {
    // The link's target is reported again and again unchanged: the worker is not woken for that.
    if (bitrate_set_ == bits_per_second && !gone_) return {};
    auto reply = round_trip(BitrateRequest{bits_per_second});
    if (!reply) return err(std::move(reply).error());
    auto* set = std::get_if<BitrateReply>(&reply->body);
    if (!set) return err(EncoderError::worker_gone());
    if (set->result) bitrate_set_ = bits_per_second;
    else bitrate_set_.reset();
    return std::move(set->result);
  }

  bool adapt_quality(Instant now) override {
    // An encoder without a quantiser of its own (the rate-controlled tier) has nothing to adapt.
    if (!quality_.present) return false;
    auto reply = round_trip(AdaptRequest{now});
    if (!reply) return false;
    auto* adapted = std::get_if<AdaptedReply>(&reply->body);
    return adapted && adapted->changed;
  }

  QualityState quality_state() const override { return quality_; }
  bool is_av1() const override { return av1_; }

 private:
  // Units come before an error the encoder gave out after them; a later error replaces none.
  void take_output(FramesReply& frames) {
    for (auto& unit : frames.units) queued_.push_back(std::move(unit));
    if (frames.error && !deferred_error_) deferred_error_ = std::move(frames.error);
  }

  Result<Reply, EncoderError> round_trip(Request request) {
    std::unique_lock lock(link_->mutex);
    if (hung_) return err(EncoderError::call("answer"));
    if (link_->worker_gone) {
      gone_ = true;
      return err(EncoderError::worker_gone());
    }
    link_->requests.push_back(std::move(request));
    link_->cv.notify_all();
    if (!link_->cv.wait_for(lock, reply_limit_, [&] { return !link_->replies.empty() || link_->worker_gone; })) {
      // A late answer could not be told from the next one's: the encoder is done with.
      hung_ = true;
      return err(EncoderError::call("answer"));
    }
    if (link_->replies.empty()) {
      gone_ = true;
      return err(EncoderError::worker_gone());
    }
    Reply reply = std::move(link_->replies.front());
    link_->replies.pop_front();
    remote_pending_ = reply.pending;
    quality_ = reply.quality;
    return reply;
  }

  std::shared_ptr<EncoderLink> link_;
  std::thread thread_;
  Duration reply_limit_;
  bool hung_ = false;  // a request went unanswered within the limit
  EncoderInfo info_;
  std::deque<AccessUnit> queued_;
  QualityState quality_;
  std::optional<EncoderError> deferred_error_;
  uint32_t width_;
  uint32_t height_;
  uint64_t remote_pending_ = 0;
  std::optional<uint32_t> bitrate_set_;  // the last bitrate the encoder took
  bool gone_ = false;  // a request found the worker ended
  bool av1_;
};

FramesReply drain(VideoEncoder& encoder) {
  FramesReply frames;
  for (;;) {
    auto out = encoder.poll_output();
    if (!out) {
      frames.error = std::move(out).error();
      break;
    }
    if (!out.value()) break;
    frames.units.push_back(std::move(*out.value()));
  }
  return frames;
}

Reply serve(VideoEncoder& encoder, Request& request) {
  Reply reply{FramesReply{}, 0, {}};
  if (auto* encode = std::get_if<EncodeRequest>(&request)) {
    EncodedReply encoded{encoder.encode_frame(encode->frame, encode->force_key), {}};
    encode->frame = CapturedFrame{};
    if (encoded.result) encoded.output = drain(encoder);
    reply.body = std::move(encoded);
  } else if (std::holds_alternative<PollRequest>(request)) {
    reply.body = drain(encoder);
  } else if (auto* bitrate = std::get_if<BitrateRequest>(&request)) {
    reply.body = BitrateReply{encoder.set_bitrate(bitrate->bitrate)};
  } else if (auto* adapt = std::get_if<AdaptRequest>(&request)) {
    reply.body = AdaptedReply{encoder.adapt_quality(adapt->now)};
  }
  reply.pending = encoder.pending_count();
  reply.quality = encoder.quality_state();
  return reply;
}

void run_encoder_thread(std::shared_ptr<EncoderLink> link,
                        std::unique_ptr<EncoderFactory> factory) {
  core::name_this_thread(core::thread_name::kEncoder);
  // Before the encoder exists, so that the encoder library's worker threads inherit it.
  (void)core::ask_short_time_slice();
  auto finish = [&] {
    std::lock_guard lock(link->mutex);
    link->worker_gone = true;
    link->requests.clear();
    link->cv.notify_all();
  };
  // Nothing thrown by an encoder library may leave this thread: the worker ends instead, and
  // its caller learns that it is gone.
  std::optional<Result<std::unique_ptr<VideoEncoder>, EncoderError>> made;
  try {
    made.emplace(factory->create_encoder());
  } catch (...) {
    factory.reset();
    finish();
    return;
  }
  factory.reset();
  auto created = std::move(*made);
  if (!created) {
    {
      std::lock_guard lock(link->mutex);
      link->startup.emplace(err(std::move(created).error()));
    }
    finish();
    return;
  }
  std::unique_ptr<VideoEncoder> encoder = std::move(created).value();
  {
    EncoderDescription d;
    d.info = encoder->encoder_info();
    std::tie(d.width, d.height) = encoder->frame_size();
    d.quality = encoder->quality_state();
    d.av1 = encoder->is_av1();
    std::lock_guard lock(link->mutex);
    link->startup.emplace(std::move(d));
    link->cv.notify_all();
  }
  for (;;) {
    Request request;
    {
      std::unique_lock lock(link->mutex);
      link->cv.wait(lock, [&] { return !link->requests.empty() || link->caller_gone; });
      if (link->requests.empty()) break;
      request = std::move(link->requests.front());
      link->requests.pop_front();
    }
    std::optional<Reply> served;
    try {
      served.emplace(serve(*encoder, request));
    } catch (...) {
      break;
    }
    Reply reply = std::move(*served);
    std::lock_guard lock(link->mutex);
    if (!link->caller_gone) link->replies.push_back(std::move(reply));
    link->cv.notify_all();
  }
  encoder.reset();
  // The encoder's frame buffers came from the arenas of this thread and of the encoder library's
  // workers; freed, they stay with those arenas, which the next encoder (other threads) need not
  // reuse. A picture that changes size now and then thus grew the program by a whole encoder's
  // buffers at every change. Handing the free pages back costs this ending thread a few
  // milliseconds.
  malloc_trim(0);
  finish();
}

}  // namespace

PendingEncoder::PendingEncoder(PendingEncoder&&) noexcept = default;
PendingEncoder& PendingEncoder::operator=(PendingEncoder&&) noexcept = default;

PendingEncoder::~PendingEncoder() {
  if (!link_) return;
  {
    std::lock_guard lock(link_->mutex);
    link_->caller_gone = true;
  }
  link_->cv.notify_all();
  if (thread_.joinable()) thread_.detach();
}

bool PendingEncoder::ready() const {
  if (!link_) return false;
  std::lock_guard lock(link_->mutex);
  return link_->startup.has_value() || link_->worker_gone;
}

PendingEncoder spawn_encoder_thread(std::unique_ptr<EncoderFactory> factory) {
  PendingEncoder pending;
  pending.link_ = std::make_shared<EncoderLink>();
  pending.thread_ = std::thread(run_encoder_thread, pending.link_, std::move(factory));
  return pending;
}

Result<std::unique_ptr<VideoEncoder>, EncoderError> wait_encoder_ready(PendingEncoder pending,
                                                                      Duration limit, Duration reply_limit) {
  auto link = pending.link_;
  if (!link) return err(EncoderError::worker_gone());
  std::unique_lock lock(link->mutex);
  const bool reported = link->cv.wait_for(
      lock, limit, [&] { return link->startup.has_value() || link->worker_gone; });
  if (!reported) return err(EncoderError::start_timed_out());
  if (!link->startup) return err(EncoderError::worker_gone());
  auto startup = std::move(*link->startup);
  link->startup.reset();
  if (!startup) return err(std::move(startup).error());
  lock.unlock();
  std::unique_ptr<VideoEncoder> encoder = std::make_unique<ThreadedEncoder>(
      std::move(pending.link_), std::move(pending.thread_), std::move(startup).value(), reply_limit);
  return encoder;
}

}  // namespace vq::media
