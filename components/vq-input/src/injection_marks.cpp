/*
 * Holds one optional mark behind a mutex, so that threads exchange whole copies of it; each
 * publish replaces the mark before it.
 */
#include "vq-input/injection_marks.hpp"

namespace vq::input {

void InjectionMarks::publish(std::optional<InjectionMark> mark) {
  std::lock_guard lock(mutex_);
  mark_ = mark;
}

std::optional<InjectionMark> InjectionMarks::current() const {
  std::lock_guard lock(mutex_);
  return mark_;
}

std::shared_ptr<InjectionMarks> process_injection_marks() {
  static const auto marks = std::make_shared<InjectionMarks>();
  return marks;
}

}  // namespace vq::input
