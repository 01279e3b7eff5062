// The X clipboard opened with a budget of its own for what other programs paste from it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "vq-clipboard/clipboard_access.hpp"

namespace vq::clipboard {

// What the clipboard holds for other programs' pastes, over every transfer at once: the
// content's forms (a picture's PNG and its bitmap) and older content that slow pasters are
// still taking. Past it, transfers of older content end, the oldest first.
inline constexpr std::size_t kServedBytesBudget = 2 * kBitmapDecodeBudget;

std::unique_ptr<ClipboardAccess> open_x11_clipboard(const std::string& display_name, std::size_t served_budget);

}  // namespace vq::clipboard
