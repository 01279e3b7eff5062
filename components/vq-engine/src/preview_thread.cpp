/*
 * Shows participants small JPEG pictures of the displays other than the current one, at most one
 * picture per pass. A dedicated thread sleeps, runs a pass and repeats until it is told to stop. A
 * pass picks displays and recipients, grabs a thumbnail, reuses the cached message if the pixels
 * are unchanged or else encodes a new one, and hands it to the sink, which queues it as a
 * transport command. The state between passes (cache, turn, due time, last recipients) has no
 * lock, so passes and the closing finish must run on one thread.
 */
#include "vq-engine/preview_thread.hpp"

#include <pthread.h>
#include <turbojpeg.h>

#include <algorithm>
#include <limits>

#include "vq-core/thread_names.hpp"
#include "vq-engine/media_thread.hpp"
#include "vq-proto/data_channel.hpp"
#include "vq-transport/transport.hpp"

namespace vq::engine {

namespace {

using namespace std::chrono_literals;
namespace in = ::velmarquin::input::v1;

constexpr media::Duration kIdleStop = 5s;
constexpr media::Duration kResendAfter = 5s;
constexpr media::Duration kNoSourceWait = 5s;
constexpr media::Duration kStartedReportEvery = 60s;

class TransportPreviewSink final : public PreviewSink {
 public:
  explicit TransportPreviewSink(transport::Sender<transport::DriverInput> out) : out_(std::move(out)) {}
  void send_preview(const std::vector<ParticipantId>& recipients, transport::Bytes bytes) override {
    transport::send_preview_command(out_, recipients, std::move(bytes));
  }

 private:
  transport::Sender<transport::DriverInput> out_;
};

struct TjHandle {
  tjhandle h = tjInitCompress();
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

// Each of n displays gets an equal part of a second: with four the step is 250 ms, so each comes
// round about once a second. Zero counts as one, which avoids a division by zero.
media::Duration one_second_over(std::size_t n) { return std::chrono::duration_cast<media::Duration>(1s) / std::max<std::size_t>(n, 1); }

}  // namespace

std::unique_ptr<PreviewSink> transport_preview_sink(transport::Sender<transport::DriverInput> out) {
  return std::make_unique<TransportPreviewSink>(std::move(out));
}

// The rows must be packed without padding at four bytes a pixel, because the pitch handed to the
// encoder is width * 4. A 100 x 50 picture therefore needs at least 20,000 bytes. Empty, short or
// oversized pictures and encoder errors all give nullopt.
std::optional<std::vector<std::uint8_t>> encode_preview_jpeg(const media::Thumbnail& t, int quality) {
  if (t.width == 0 || t.height == 0 || t.pixels.size() < std::size_t(t.width) * t.height * 4 ||
      t.width > 0xffff || t.height > 0xffff)
    return std::nullopt;
  TjHandle tj;
  if (!tj.h) return std::nullopt;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj.h, t.pixels.data(), int(t.width), int(t.width * 4), int(t.height), TJPF_BGRX, &out, &size,
                             TJSAMP_420, quality, 0);
  // The library allocates the output buffer itself, so the bytes are copied out before tjFree
  // releases it.
  std::optional<std::vector<std::uint8_t>> result;
  if (rc == 0 && out) result.emplace(out, out + size);
  if (out) tjFree(out);
  return result;
}

// The wait is the longer of two: the time the bytes take at bitrate / 10 bytes a second, and the
// display's part of a second. At 2,000,000 bit/s, 40,000 bytes take 200 ms; with eight displays
// that beats 125 ms, with one display the full second wins.
media::Duration pacing_wait(std::uint64_t bytes, std::uint32_t bitrate, std::size_t n) {
  const std::uint64_t per_second = bitrate / 10;
  // This ceiling still fits a signed 64-bit count once turned into nanoseconds. It stands when the
  // bitrate is below 10 or the byte count is too large to multiply.
  std::uint64_t micros = std::numeric_limits<std::int64_t>::max() / 1000;
  if (per_second != 0 && bytes <= std::numeric_limits<std::uint64_t>::max() / 8'000'000) {
    const std::uint64_t v = bytes * 8'000'000 / per_second;
    if (v < micros) micros = v;
  }
  const media::Duration by_bytes = std::chrono::microseconds(micros);
  return std::max(by_bytes, one_second_over(n));
}

// A picture may take a tenth of a second of the link, up to the fixed cap: 4,000,000 bit/s is
// 500,000 bytes a second, so 50,000 bytes.
std::size_t preview_budget(std::uint32_t bitrate) {
  return std::min<std::size_t>((std::size_t(bitrate / 8) * 100) / 1000, kPreviewMaxBytes);
}

// FNV-1a, used to notice changed pixels cheaply. It is not a cryptographic hash; two pictures that
// collide would count as unchanged.
std::uint64_t fnv1a64(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (auto b : bytes) {
    h ^= b;
    h *= 0x100000001b3ull;
  }
  return h;
}

// The host, the sink and the thumbnail factory are borrowed, so they must outlive this object.
Previews::Previews(SessionHost& host, PreviewSink& sink, PreviewInputs inputs, media::ThumbnailSourceFactory* thumbnails)
    : host_(host), sink_(sink), in_(std::move(inputs)), factory_(thumbnails) {}

Previews::~Previews() = default;

// Participants who are both entitled and asking. The result is sorted and free of duplicates
// because pass() runs a binary search and a set intersection on it.
std::vector<ParticipantId> Previews::preview_recipients() {
  if (host_.check_session_ended()) return {};
  auto all = host_.list_feature_recipients();
  const auto wanted = in_.wanted ? in_.wanted() : std::set<ParticipantId>{};
  std::vector<ParticipantId> out;
  for (auto& p : all)
    if (wanted.count(p)) out.push_back(std::move(p));
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void Previews::pass(media::Instant now) {
  auto [table, current] = in_.displays ? in_.displays() : std::pair{std::vector<media::DisplayInfo>{}, std::optional<DisplayId>{}};
  std::vector<media::DisplayInfo> candidates;
  for (const auto& d : table)
    if (!current || d.id != *current) candidates.push_back(d);
  // Sorting before the cut keeps the lowest ids in every pass, and the choice of the next turn
  // below relies on the same order.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  if (candidates.size() > kPreviewMaxDisplays) candidates.resize(kPreviewMaxDisplays);
  const std::size_t n = candidates.size();
  // With no other display (the usual case) the pass is inactive whoever asks: the recipients,
  // the dearest part of a pass, are not worked out then.
  const auto recipients = candidates.empty() ? std::vector<ParticipantId>{} : preview_recipients();
  const bool live = in_.picture_live && in_.picture_live();

  if (candidates.empty() || recipients.empty() || !live) {
    // A short gap does not switch the running state off: it lasts until kIdleStop after the last
    // active pass, unless the session has ended.
    if (running_ && (!last_active_ || media::elapsed(*last_active_, now) >= kIdleStop || host_.check_session_ended())) {
      running_ = false;
      host_.set_previews_running(false);
    }
    // Forgetting both here makes everybody a newcomer in the next active pass and has the pictures
    // encoded afresh.
    cache_.clear();
    previous_recipients_.clear();
    return;
  }
  if (!running_) {
    running_ = true;
    host_.set_previews_running(true);
  }
  last_active_ = now;
  for (const auto& p : recipients) {
    // Only participants missing from the previous active pass are reported, and each at most once
    // per kStartedReportEvery. Someone who leaves and returns 30 s after a report causes no second
    // one; after 70 s they do.
    if (std::binary_search(previous_recipients_.begin(), previous_recipients_.end(), p)) continue;
    auto it = started_reports_.find(p);
    if (it != started_reports_.end() && now >= it->second && now - it->second < kStartedReportEvery) continue;
    started_reports_[p] = now;
    host_.report_previews_started(p);
  }
  if (recipients != previous_recipients_) {
    // A newcomer has none of the pictures, so unchanged ones must go out again without waiting for
    // kResendAfter.
    for (auto& [d, c] : cache_) c.resend = true;
    previous_recipients_ = recipients;
  }

  const std::uint32_t bitrate = in_.target_bitrate ? in_.target_bitrate() : 0;
  // Pacing starts only here, so the running state and the recipients above stay current in passes
  // that send nothing.
  if (bitrate < kPreviewMinBitrate || (next_due_ && now < *next_due_)) return;
  // The turn goes to the lowest id above the last one served, wrapping to the start: with ids 2, 5
  // and 9, 5 is followed by 9 and then 2. This still works when the last display has gone.
  auto turn = std::find_if(candidates.begin(), candidates.end(),
                           [&](const auto& d) { return last_display_ && d.id > *last_display_; });
  if (turn == candidates.end() || !last_display_) turn = candidates.begin();
  const media::DisplayInfo display = *turn;
  // The turn moves on before the grab, so a display that fails does not hold up the others.
  last_display_ = display.id;

  if (!source_ && !source_tried_) {
    // The factory is asked once. If it yields no source, later passes stop here and look again
    // only every kNoSourceWait.
    source_tried_ = true;
    if (factory_) source_ = factory_->make_thumbnail_source();
  }
  if (!source_) {
    next_due_ = now + kNoSourceWait;
    return;
  }
  auto picture = source_->grab_thumbnail(display, kPreviewMaxSide);
  if (!picture) {
    next_due_ = now + one_second_over(n);
    return;
  }
  const std::uint64_t hash = fnv1a64(picture->pixels);
  transport::Bytes message;
  if (auto it = cache_.find(display.id); it != cache_.end() && it->second.hash == hash) {
    // An unchanged picture is skipped while its last message is recent and no newcomer needs it;
    // otherwise the cached message goes out without encoding.
    if (media::elapsed(it->second.sent_at, now) < kResendAfter && !it->second.resend) {
      next_due_ = now + one_second_over(n);
      return;
    }
    it->second.sent_at = now;
    it->second.resend = false;
    message = it->second.message;
  } else {
    const std::size_t budget = preview_budget(bitrate);
    std::optional<std::vector<std::uint8_t>> jpeg;
    // The lower quality is tried only when the first result is missing or over budget. If neither
    // fits, this display is passed over until its next turn.
    for (int quality : {60, 30}) {
      jpeg = encode_preview_jpeg(*picture, quality);
      if (jpeg && jpeg->size() <= budget) break;
      jpeg.reset();
    }
    if (!jpeg) {
      next_due_ = now + one_second_over(n);
      return;
    }
    message = in::encode_display_preview(in::DisplayPreview{display.id, picture->width, picture->height, std::move(*jpeg)});
    // The cache takes a copy, since the message itself is moved into the sink below.
    cache_[display.id] = Cached{message, now, hash, false};
  }

  // Grabbing and encoding take time, so the recipients are worked out again and only those in both
  // lists are served. A participant who joined meanwhile counts as a newcomer in the next pass.
  auto again = preview_recipients();
  std::vector<ParticipantId> targets;
  std::set_intersection(again.begin(), again.end(), recipients.begin(), recipients.end(), std::back_inserter(targets));
  // The size must be read before the message is moved away, as the pacing below needs it.
  const std::size_t size = message.size();
  if (!targets.empty() && in_.picture_live && in_.picture_live()) {
    sink_.send_preview(targets, std::move(message));
    if (in_.sent) in_.sent->fetch_add(1);
  }
  next_due_ = now + pacing_wait(size, bitrate, n);
}

// Withdraws the running state if the last pass left it on; a second call does nothing.
void Previews::finish() {
  if (running_) {
    running_ = false;
    host_.set_previews_running(false);
  }
}

PreviewThread::PreviewThread(std::shared_ptr<media::ThumbnailSourceFactory> thumbnails,
                             std::shared_ptr<SessionHost> host, transport::Sender<transport::DriverInput> out,
                             std::shared_ptr<EngineShared> shared, std::shared_ptr<media::Clock> clock) {
  // Without these no thread starts, and stop() then finds nothing to join.
  if (!thumbnails || !host || !shared) return;
  if (!clock) clock = media::system_clock();
  // The closure owns everything the loop borrows, so the references and raw pointers inside stay
  // valid until the thread ends.
  thread_ = std::thread([thumbnails = std::move(thumbnails), host = std::move(host), out = std::move(out),
                         shared = std::move(shared), clock = std::move(clock), stop = stop_]() mutable {
    core::name_this_thread(core::thread_name::kPreviews);
    auto sink = transport_preview_sink(std::move(out));
    PreviewInputs inputs;
    inputs.wanted = [shared] { return shared->previews_wanted(); };
    inputs.displays = [shared] {
      // The table and the current display are copied under one lock so that they belong together.
      std::lock_guard lock(shared->displays.mutex);
      return std::pair{shared->displays.table, shared->displays.current};
    };
    inputs.target_bitrate = [shared] { return shared->bitrates.target.load(); };
    inputs.picture_live = [shared] { return shared->picture.capturing.load() && !shared->picture.no_picture.load(); };
    inputs.sent = &shared->previews_sent;
    Previews previews(*host, *sink, std::move(inputs), thumbnails.get());
    run_previews(previews, *clock, *stop);
  });
}

void PreviewThread::stop() {
  // The flag is looked at after a pass, so the join can last for one sleep and one pass.
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

// The stop flag is tested last, so at least one pass runs even if it was set beforehand.
void run_previews(Previews& previews, media::Clock& clock, const std::atomic<bool>& stop) {
  do {
    clock.sleep_for(kPreviewPass);
    previews.pass(clock.now());
  } while (!stop.load());
  previews.finish();
}

}  // namespace vq::engine
