#include "vq-audio/pulse_source.hpp"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>
#include <pulse/subscribe.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "vq-audio/opus_encoder.hpp"

namespace vq::audio {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long one request to the server may take, and how often the default sink is asked for
// besides the server's change notices.
constexpr auto kRequestLimit = 2s;
constexpr auto kDefaultCheckEvery = 2s;
constexpr std::size_t kFrameBytes = 2 * sizeof(float);

std::string failure(const char* step, int code) { return std::string(step) + ": " + pa_strerror(code); }

// A connection to the server and one record stream on the monitor of the default sink. The
// main loop runs on the calling thread only, inside the calls below.
class PulseSource final : public AudioSource {
 public:
  ~PulseSource() override {
    drop_stream(stream_);
    if (context_) {
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }

  Result<void, std::string> open(const PulseOptions& options) {
    loop_ = pa_mainloop_new();
    if (!loop_) return err(std::string("main loop: out of memory"));
    context_ = pa_context_new(pa_mainloop_get_api(loop_), options.application_name.c_str());
    if (!context_) return err(std::string("context: out of memory"));
    pa_context_set_subscribe_callback(context_, &PulseSource::on_event, this);
    const char* server = options.server.empty() ? nullptr : options.server.c_str();
    if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return err(failure("connect", pa_context_errno(context_)));
    const bool settled = run_until(Clock::now() + kRequestLimit, [this] {
      const auto s = pa_context_get_state(context_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!settled || pa_context_get_state(context_) != PA_CONTEXT_READY)
      return err(settled ? failure("connect", pa_context_errno(context_)) : std::string("connect: timed out"));
    // The server tells when its default sink changes or a sink comes or goes.
    if (auto* op = pa_context_subscribe(
            context_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK),
            nullptr, nullptr))
      pa_operation_unref(op);
    auto opened = open_default_output();
    if (!opened.ok()) return err(std::move(opened).error());
    return {};
  }

  Captured capture_audio(std::chrono::milliseconds timeout) override {
    const auto start = Clock::now();
    if (auto gone = context_failure()) return CaptureError{*gone};
    // 1. Follow the default sink.
    if (check_default_ || start - last_check_ >= kDefaultCheckEvery) {
      check_default_ = false;
      last_check_ = start;
      if (auto name = default_sink_name(); name && *name != sink_) {
        if (auto r = open_default_output(); !r.ok()) return CaptureError{std::move(r).error()};
      }
    }
    // 2. Whatever the stream has, waiting at most `timeout` for the first of it.
    const auto deadline = start + timeout;
    std::vector<float> collected;
    for (;;) {
      if (auto gone = context_failure()) return CaptureError{*gone};
      if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
        // The sink went away under the stream: move to the default one at once.
        if (auto r = open_default_output(); !r.ok()) return CaptureError{std::move(r).error()};
      }
      if (auto r = drain(collected); !r.ok()) return CaptureError{std::move(r).error()};
      if (!collected.empty()) return Samples{std::move(collected), 2, kSoundRate};
      const auto now = Clock::now();
      if (now >= deadline) return Nothing{};
      if (!iterate(deadline - now)) {
        if (auto gone = context_failure()) return CaptureError{*gone};
        return CaptureError{"main loop: failed"};
      }
    }
  }

 private:
  // Runs the main loop until `done` holds or the deadline passes; false on the deadline.
  bool run_until(Clock::time_point deadline, const std::function<bool()>& done) {
    while (!done()) {
      const auto now = Clock::now();
      if (now >= deadline) return false;
      if (!iterate(deadline - now)) return done();
    }
    return true;
  }

  // One round of the main loop, blocking at most `limit` for something to happen.
  bool iterate(Clock::duration limit) {
    const auto us = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(limit).count());
    if (pa_mainloop_prepare(loop_, static_cast<int>(std::min<std::int64_t>(us, 1'000'000))) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }

  std::optional<std::string> context_failure() const {
    if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) return std::nullopt;
    return failure("server", pa_context_errno(context_));
  }

  // Waits for one introspection request; false when it did not finish in time.
  bool finish(pa_operation* op) {
    if (!op) return false;
    const bool done = run_until(Clock::now() + kRequestLimit,
                                [op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    if (!done) pa_operation_cancel(op);
    pa_operation_unref(op);
    return done;
  }

  std::optional<std::string> default_sink_name() {
    std::optional<std::string> name;
    auto* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* out = static_cast<std::optional<std::string>*>(user);
          if (info && info->default_sink_name) *out = info->default_sink_name;
        },
        &name);
    if (!finish(op)) return std::nullopt;
    return name;
  }

  std::optional<std::string> monitor_of(const std::string& sink) {
    std::optional<std::string> monitor;
    auto* op = pa_context_get_sink_info_by_name(
        context_, sink.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* user) {
          auto* out = static_cast<std::optional<std::string>*>(user);
          if (eol == 0 && info && info->monitor_source_name) *out = info->monitor_source_name;
        },
        &monitor);
    if (!finish(op)) return std::nullopt;
    return monitor;
  }

  // A record stream on the monitor of the default sink. On success it replaces the stream in
  // use; on failure the old one stays.
  Result<void, std::string> open_default_output() {
    last_check_ = Clock::now();
    auto sink = default_sink_name();
    if (!sink || sink->empty()) return err(std::string("default output: none"));
    auto monitor = monitor_of(*sink);
    if (!monitor) return err("default output: no monitor of " + *sink);
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSoundRate, 2};
    pa_stream* stream = pa_stream_new(context_, "System sound", &spec, nullptr);
    if (!stream) return err(failure("record", pa_context_errno(context_)));
    // A fragment of one 20 ms frame keeps the delay low; the stream does not follow another
    // source when this one goes, so that it is re-opened on the new default sink.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(kFrameSamples * kFrameBytes);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream, monitor->c_str(), &attr, flags) < 0) {
      const int code = pa_context_errno(context_);
      pa_stream_unref(stream);
      return err(failure("record", code));
    }
    const bool settled = run_until(Clock::now() + kRequestLimit, [stream] {
      const auto s = pa_stream_get_state(stream);
      return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
    });
    if (!settled || pa_stream_get_state(stream) != PA_STREAM_READY) {
      const int code = pa_context_errno(context_);
      drop_stream(stream);
      return err(settled ? failure("record", code) : std::string("record: timed out"));
    }
    drop_stream(stream_);
    stream_ = stream;
    sink_ = *sink;
    return {};
  }

  static void drop_stream(pa_stream*& stream) {
    if (!stream) return;
    if (PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) pa_stream_disconnect(stream);
    pa_stream_unref(stream);
    stream = nullptr;
  }

  // Appends what the stream holds; a hole in the recording becomes silence.
  Result<void, std::string> drain(std::vector<float>& out) {
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return {};
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) return err(failure("read", pa_context_errno(context_)));
      if (bytes == 0) return {};
      const std::size_t floats = bytes / kFrameBytes * 2;
      if (data) {
        const auto* f = static_cast<const float*>(data);
        out.insert(out.end(), f, f + floats);
      } else {
        out.resize(out.size() + floats, 0.0f);
      }
      if (pa_stream_drop(stream_) < 0) return err(failure("read", pa_context_errno(context_)));
    }
  }

  static void on_event(pa_context*, pa_subscription_event_type_t type, std::uint32_t, void* user) {
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER || facility == PA_SUBSCRIPTION_EVENT_SINK)
      static_cast<PulseSource*>(user)->check_default_ = true;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::string sink_;  // the sink whose monitor the stream records
  bool check_default_ = false;
  Clock::time_point last_check_{};
};

class PulseFactory final : public AudioSourceFactory {
 public:
  explicit PulseFactory(PulseOptions options) : options_(std::move(options)) {}
  Result<std::unique_ptr<AudioSource>, std::string> make_audio_source() override {
    auto source = std::make_unique<PulseSource>();
    auto opened = source->open(options_);
    if (!opened.ok()) return err(std::move(opened).error());
    return std::unique_ptr<AudioSource>(std::move(source));
  }

 private:
  PulseOptions options_;
};

}  // namespace

std::shared_ptr<AudioSourceFactory> pulse_audio_factory(PulseOptions options) {
  return std::make_shared<PulseFactory>(std::move(options));
}

}  // namespace vq::audio
