// How the kill hotkey tells the session's own injected key presses from the person's: while a
// hotkey watches, it publishes a window of its own and two atoms here, and every key press the
// session's injector sends is bracketed by a property change of the first atom before and of
// the second after it on that window. The X server handles one client's requests in order and
// delivers an XTEST press while it handles the request, so the watcher sees "begin", the press,
// "end" in that order on its connection: a press between the two is the session's own.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

namespace vq::input {

struct InjectionMark {
  std::uint32_t window = 0;
  std::uint32_t begin_atom = 0;
  std::uint32_t end_atom = 0;
  bool operator==(const InjectionMark&) const = default;
};

class InjectionMarks {
 public:
  void publish(std::optional<InjectionMark> mark);
  std::optional<InjectionMark> current() const;

 private:
  mutable std::mutex mutex_;
  std::optional<InjectionMark> mark_;
};

// The marks of this process, which injectors and the kill hotkey use unless given others.
std::shared_ptr<InjectionMarks> process_injection_marks();

}  // namespace vq::input
