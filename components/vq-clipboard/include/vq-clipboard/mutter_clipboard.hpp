// The clipboard of a GNOME (Mutter) Wayland desktop, through its remote-desktop session: the
// selection's owner changes count as the sequence number, content is read as the owner offers it
// (UTF-8 or Latin-1 text, PNG, BMP), and ours is offered as text or PNG (a BMP decoded when a
// program asks for one) and handed over on a thread of its own.
#pragma once

#include <memory>

#include "vq-clipboard/clipboard_access.hpp"

namespace vq::media {
class MutterSession;
}

namespace vq::clipboard {

// None when the session does not let us use its clipboard.
std::unique_ptr<ClipboardAccess> open_mutter_clipboard(std::shared_ptr<media::MutterSession> session);

}  // namespace vq::clipboard
