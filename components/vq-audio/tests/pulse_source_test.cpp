// The PulseAudio source against a server of the test's own with two null sinks: it records what
// the default sink plays, follows the default sink when it changes or goes away, and reports a
// server that is gone.
#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "vq-audio/opus_encoder.hpp"
#include "vq-audio/pulse_source.hpp"

extern char** environ;

namespace vq::audio {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Walks the colon-separated PATH and asks whether `program` is executable in one of its folders.
// Clamping `find`'s npos to the length lets the last folder, which has no colon after it, go
// through the same code: for "/usr/bin:/bin" the ends are 8 and 13, then `at` becomes 14 and the
// loop stops.
bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::string all = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= all.size();) {
    const auto end = std::min(all.find(':', at), all.size());
    if (::access((all.substr(at, end - at) + "/" + program).c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// A PulseAudio server in a folder of its own: sinks "first" (the default) and "second".
class PrivateServer {
 public:
  PrivateServer() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char templ[] = "/tmp/vq-pulse-XXXXXX";
    dir_ = ::mkdtemp(templ);
    ::chmod(dir_.c_str(), 0700);
    socket_ = (fs::path(dir_) / "native").string();
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // script is complete before the server is started and reads it.
    std::ofstream(fs::path(dir_) / "server.pa")
        << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket_ << "\n"
        << "load-module module-null-sink sink_name=first\n"
        << "load-module module-null-sink sink_name=second\n"
        << "set-default-sink first\n";
    // The server gets these four variables and nothing else from the test's environment. Home,
    // runtime and configuration folders all lie in its own folder, which keeps it apart from the
    // user's PulseAudio.
    std::vector<std::string> env_text = {"HOME=" + dir_, "XDG_RUNTIME_DIR=" + dir_, "XDG_CONFIG_HOME=" + dir_,
                                         "PATH=/usr/bin:/bin"};
    // Without daemonizing, the spawned process is the server itself, so pid_ is the one to kill
    // and reap. An idle time of -1 keeps it running with no client connected, and -n with -F loads
    // server.pa instead of the default script.
    std::vector<std::string> args = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                                     "-F", (fs::path(dir_) / "server.pa").string(), "--use-pid-file=no",
                                     "--system=false", "--disable-shm=yes", "--log-target=stderr",
                                     "--log-level=error"};
    // These arrays point into the strings of `args` and `env_text`, which must not change or go
    // away before the spawn. Both need a closing null pointer.
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawnp returns an error number, not -1. A pid_ of -1 means "no process" to kill() and
    // up().
    if (::posix_spawnp(&pid_, "pulseaudio", nullptr, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    // Waits up to 100 x 50 ms = 5 s for the socket to appear. Running out of time is not reported
    // here; the caller has to ask up().
    for (int i = 0; i < 100 && pid_ > 0 && !fs::exists(socket_); ++i) std::this_thread::sleep_for(50ms);
  }
  ~PrivateServer() {
    // The server is ended and reaped before its folder is deleted. The error_code overload keeps a
    // failed removal from throwing out of the destructor.
    kill();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // May be called more than once: a test kills the server early and the destructor calls this
  // again. Resetting pid_ after the wait keeps a second call from signalling a number the system
  // may have given to another process.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // SIGKILL leaves the socket file behind, so the file alone would not show that the server is
  // running.
  bool up() const { return pid_ > 0 && fs::exists(socket_); }
  std::string server() const { return "unix:" + socket_; }
  // pactl against this server; true on success.
  bool pactl(const std::string& args) const {
    const std::string line = "pactl --server=" + server() + " " + args + " >/dev/null 2>&1";
    return std::system(line.c_str()) == 0;
  }
  // What pactl prints.
  std::string pactl_output(const std::string& args) const {
    std::string out;
    if (FILE* p = ::popen(("pactl --server=" + server() + " " + args + " 2>/dev/null").c_str(), "r")) {
      char buffer[4096];
      while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
      ::pclose(p);
    }
    return out;
  }
  // The names of the sources that recording streams read, one per stream.
  std::vector<std::string> recorded_sources() const {
    // The stream listing gives its source only as an index in the second column, so the source
    // listing is read first to turn it into a name: source line "1 first.monitor" and stream line
    // "0 1" give "first.monitor".
    std::map<std::string, std::string> names;  // index -> name
    std::istringstream sources(pactl_output("list short sources"));
    for (std::string line; std::getline(sources, line);) {
      std::istringstream fields(line);
      std::string index, name;
      if (fields >> index >> name) names[index] = name;
    }
    std::vector<std::string> out;
    std::istringstream outputs(pactl_output("list short source-outputs"));
    for (std::string line; std::getline(outputs, line);) {
      std::istringstream fields(line);
      std::string index, source;
      // An index without a name is kept as it is, so the stream still counts and shows up in a
      // failure text.
      if (fields >> index >> source) out.push_back(names.count(source) ? names[source] : source);
    }
    return out;
  }

 private:
  std::string dir_, socket_;
  pid_t pid_ = -1;
};

// Plays a tone into one sink until stopped.
class Tone {
 public:
  Tone(const std::string& server, const std::string& sink, double hz) {
    // The strings are captured by value because the constructor's arguments may be gone while the
    // thread still runs.
    thread_ = std::thread([this, server, sink, hz] {
      const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kSoundRate, 2};
      int error = 0;
      pa_simple* s = pa_simple_new(server.c_str(), "tone", PA_STREAM_PLAYBACK, sink.c_str(), "tone", &spec, nullptr,
                                   nullptr, &error);
      if (!s) return;
      std::vector<float> chunk(kFrameFloats);
      std::uint64_t n = 0;
      while (!stop_.load()) {
        // `n` runs on across chunks, so the sine continues without a phase jump at each chunk
        // border.
        for (std::size_t i = 0; i < kFrameSamples; ++i, ++n)
          chunk[2 * i] = chunk[2 * i + 1] =
              static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(n) / kSoundRate));
        // The write blocks while the server's buffer is full, which paces the loop. It fails once
        // the server is gone, and the thread then ends by itself.
        if (pa_simple_write(s, chunk.data(), chunk.size() * sizeof(float), &error) < 0) break;
      }
      pa_simple_free(s);
    });
  }
  ~Tone() {
    // The flag has to be set before the join, or the join would wait on a loop that keeps playing.
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Goertzel power of the left channel, divided by the squared sample count so that it does not
// depend on length: a sine of amplitude A gives about A²/4, so the 0.4 tone gives about 0.04.
// Empty input gives 0.
double power_at(const std::vector<float>& stereo, double hz) {
  const double w = 2 * std::numbers::pi * hz / kSoundRate;
  double s1 = 0, s2 = 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < stereo.size(); i += 2, ++n) {
    const double s = stereo[i] + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return n ? (s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2) / (static_cast<double>(n) * n) : 0;
}

// Captures until the last half second is dominated by `hz` (over `other`); gives up after
// `limit`. Every capture must succeed as 48 kHz stereo.
::testing::AssertionResult hears(AudioSource& source, double hz, double other, std::chrono::seconds limit) {
  std::vector<float> recent;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    auto got = source.capture_audio(20ms);
    if (auto* e = std::get_if<CaptureError>(&got)) return ::testing::AssertionFailure() << "capture error: " << e->text;
    auto* s = std::get_if<Samples>(&got);
    if (!s) continue;
    if (s->channels != 2 || s->rate != kSoundRate || s->samples.size() % 2)
      return ::testing::AssertionFailure() << s->channels << " channels at " << s->rate << " Hz";
    recent.insert(recent.end(), s->samples.begin(), s->samples.end());
    // kSoundRate counts floats here, and with two channels that is half a second. Both sizes are
    // even, so the erase removes whole left/right pairs and the channels stay in place.
    if (recent.size() > kSoundRate) recent.erase(recent.begin(), recent.end() - kSoundRate);
    // Judging only a full window lets sound from before a switch drop out first. The floor of 0.01
    // matches an amplitude of about 0.2 and rejects near silence; the factor of 20 rejects sound
    // that is equally strong at both frequencies.
    if (recent.size() == kSoundRate && power_at(recent, hz) > 0.01 && power_at(recent, hz) > 20 * power_at(recent, other))
      return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "no " << hz << " Hz within " << limit.count() << " s (" << power_at(recent, hz)
                                       << " against " << power_at(recent, other) << ")";
}

class PulseSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("pulseaudio") || !on_path("pactl")) GTEST_SKIP() << "pulseaudio and pactl are not installed";
    // Created only after the skip check, hence the pointer. GoogleTest builds a new fixture for
    // each test, so a killed server or changed default sink does not reach the next one.
    server_ = std::make_unique<PrivateServer>();
    ASSERT_TRUE(server_->up()) << "the private PulseAudio server did not start";
  }
  std::unique_ptr<PrivateServer> server_;
};

// Captures for a while and says which source the recording reads once it is `wanted`.
::testing::AssertionResult records_from(AudioSource& source, const PrivateServer& server, const std::string& wanted) {
  std::vector<std::string> now;
  for (int i = 0; i < 50; ++i) {
    for (int j = 0; j < 5; ++j) {
      auto got = source.capture_audio(20ms);
      if (auto* e = std::get_if<CaptureError>(&got)) return ::testing::AssertionFailure() << "capture error: " << e->text;
    }
    now = server.recorded_sources();
    // Comparing whole lists also demands exactly one recording stream: an old stream left beside
    // the new one does not pass.
    if (now == std::vector<std::string>{wanted}) return ::testing::AssertionSuccess();
  }
  std::string text;
  for (auto& n : now) text += n + " ";
  return ::testing::AssertionFailure() << "recording from [" << text << "], not " << wanted;
}

TEST_F(PulseSourceTest, FollowsTheDefaultSinkWhenItChangesOrGoes) {
  auto source = pulse_audio_factory({server_->server(), "vq-audio test"})->make_audio_source();
  ASSERT_TRUE(source.ok()) << source.error();
  EXPECT_EQ(server_->recorded_sources(), std::vector<std::string>{"first.monitor"});
  Tone tone(server_->server(), "first", 1000);
  EXPECT_TRUE(hears(**source, 1000, 400, 5s));
  // The person picks another output (the server moves the playing tone there too).
  ASSERT_TRUE(server_->pactl("set-default-sink second"));
  // Checked before listening, because the tone alone does not tell which sink's monitor it came
  // from.
  EXPECT_TRUE(records_from(**source, *server_, "second.monitor"));
  EXPECT_TRUE(hears(**source, 1000, 400, 5s));
  // That output goes away (unplugged): the server falls back to the first one, and so does
  // the recording.
  std::string module;
  std::istringstream modules(server_->pactl_output("list short modules"));
  // The sink is found by its module's argument, but unloading takes the module's index, which is
  // the text before the first tab.
  for (std::string line; std::getline(modules, line);)
    if (line.find("sink_name=second") != std::string::npos) module = line.substr(0, line.find('\t'));
  ASSERT_FALSE(module.empty());
  ASSERT_TRUE(server_->pactl("unload-module " + module));
  EXPECT_TRUE(records_from(**source, *server_, "first.monitor"));
  EXPECT_TRUE(hears(**source, 1000, 400, 5s));
}

TEST_F(PulseSourceTest, ClosingTheSourceEndsTheRecordingAndAGoneServerIsAnError) {
  {
    auto source = pulse_audio_factory({server_->server(), "vq-audio test"})->make_audio_source();
    ASSERT_TRUE(source.ok()) << source.error();
    EXPECT_EQ(server_->recorded_sources().size(), 1u);
  }
  // The source went out of scope with the block above, so an empty list shows that destroying it
  // ended its stream on the server.
  EXPECT_TRUE(server_->recorded_sources().empty());
  auto source = pulse_audio_factory({server_->server(), "vq-audio test"})->make_audio_source();
  ASSERT_TRUE(source.ok()) << source.error();
  server_->kill();
  bool failed = false;
  // The error need not come on the first call after the kill; up to 100 captures are allowed for
  // it.
  for (int i = 0; i < 100 && !failed; ++i) failed = std::holds_alternative<CaptureError>((*source)->capture_audio(20ms));
  EXPECT_TRUE(failed);
  auto none = pulse_audio_factory({server_->server(), "vq-audio test"})->make_audio_source();
  ASSERT_FALSE(none.ok());
  // rfind with position 0 can match only at the start, so this checks that the error text begins
  // with "connect".
  EXPECT_EQ(none.error().rfind("connect", 0), 0u) << none.error();
}

}  // namespace
}  // namespace vq::audio
