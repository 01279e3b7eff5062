// The names of a live session's threads, in one place. Linux keeps at most 15 characters of a
// thread's name and refuses a longer one outright, so every name here fits: the transport's
// helper threads shorten "vq-transport-" to "vq-transp-". A name that does not fit does not
// compile.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vq::core {

class ThreadName {
 public:
  static constexpr std::size_t kMaxLength = 15;
  consteval ThreadName(const char* name) : name_(name) {  // NOLINT: implicit from a literal
    if (name_.empty() || name_.size() > kMaxLength) throw "a thread name holds 1 to 15 characters";
  }
  constexpr std::string_view view() const { return name_; }
  constexpr const char* c_str() const { return name_.data(); }  // a literal: NUL-terminated

 private:
  std::string_view name_;
};

namespace thread_name {
inline constexpr ThreadName kTransport{"vq-transport"};     // the transport driver
inline constexpr ThreadName kTransportRecv{"vq-transp-recv"};  // UDP receive
inline constexpr ThreadName kTransportTurn{"vq-transp-turn"};  // one TURN stream over TCP or TLS
inline constexpr ThreadName kTransportDns{"vq-transp-dns"};    // ICE server name resolution
inline constexpr ThreadName kMedia{"vq-media"};
inline constexpr ThreadName kEncoder{"vq-encoder"};
inline constexpr ThreadName kGpuAwake{"vq-gpu-awake"};
inline constexpr ThreadName kInput{"vq-input"};
inline constexpr ThreadName kClipboard{"vq-clipboard"};
inline constexpr ThreadName kSound{"vq-sound"};
inline constexpr ThreadName kPreviews{"vq-previews"};
inline constexpr ThreadName kFiles{"vq-files"};
inline constexpr ThreadName kSignal{"vq-signal"};            // the signalling client's run time
inline constexpr ThreadName kSignalsOut{"vq-signals-out"};   // the media thread's signals to the driver
inline constexpr ThreadName kCustomer{"vq-customer"};        // the customer driver
inline constexpr ThreadName kKillHotkey{"vq-kill-hotkey"};
inline constexpr ThreadName kFilePicker{"vq-file-picker"};   // the desktop app's file dialogs
inline constexpr ThreadName kAppSingle{"vq-app-single"};     // later starts of the desktop app
inline constexpr ThreadName kHelperOut{"vq-helper-out"};     // the helper's engine signals to the service
inline constexpr ThreadName kHelperPrivacy{"vq-helper-priv"};  // the helper's feature state
inline constexpr ThreadName kHelperUi{"vq-helper-ui"};       // the helper's windows
inline constexpr ThreadName kHelperIn{"vq-helper-in"};       // the service's reader of a helper pipe
inline constexpr ThreadName kHelperExit{"vq-helper-exit"};   // the service's watcher of a helper process
inline constexpr ThreadName kFrameWriter{"vq-frame-out"};    // the writer thread of a frame link
inline constexpr ThreadName kClipboardX11{"vq-clip-x11"};    // the X11 clipboard's event thread
inline constexpr ThreadName kLogTidy{"vq-log-tidy"};         // the service's decision-log tidying
inline constexpr ThreadName kWake{"vq-wake"};                // the device's wake requests
inline constexpr ThreadName kUpdates{"vq-updates"};          // the desktop app's updater
inline constexpr ThreadName kThisComputer{"vq-this-comp"};   // the desktop app's this-computer work
inline constexpr ThreadName kReachStart{"vq-reach-start"};   // the desktop app's start of the reach agent
inline constexpr std::string_view kWindowPrefix = "vq-window-";  // followed by the display id
}  // namespace thread_name

// The window thread of one display: "vq-window-" and the display id in decimal. Display ids of
// a session are at most 64; a longer name would be cut to what Linux keeps.
inline std::string window_thread_name(std::uint32_t display_id) {
  std::string name = std::string(thread_name::kWindowPrefix) + std::to_string(display_id);
  if (name.size() > ThreadName::kMaxLength) name.resize(ThreadName::kMaxLength);
  return name;
}

// Names the calling thread.
inline void name_this_thread(ThreadName name) { (void)::pthread_setname_np(::pthread_self(), name.c_str()); }
inline void name_this_window_thread(std::uint32_t display_id) {
  (void)::pthread_setname_np(::pthread_self(), window_thread_name(display_id).c_str());
}

}  // namespace vq::core
