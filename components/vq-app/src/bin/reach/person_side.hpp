// One session's person side inside the reach agent: the session engine on the person's display
// with the helper's windows (the bar, the consent and file questions, the privacy cover) and the
// kill hotkey, exactly as the service's helper shows them, and received files saved into the
// person's download folder as the desktop app saves them.
#pragma once

namespace vq::reach {

// Runs until the link closes or carries the end; owns the descriptor.
void run_person_side(int link_fd);

}  // namespace vq::reach
