// A helper link whose far end the test reads: every ToHelper the code under test sent.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "vq-agent/helper_link.hpp"
#include "vq-proto/wire.hpp"

namespace vq::agent::testing {

class HelperCapture {
 public:
  HelperCapture() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    link.replace(fds[0]);  // the writer keeps a duplicate
    ::close(fds[0]);
    far_ = fds[1];
  }
  ~HelperCapture() {
    link.drop();
    if (far_ >= 0) ::close(far_);
  }
  // Ends the link (after what was queued has been written) and reads everything it carried.
  std::vector<ToHelper> sent() {
    link.drop();
    std::vector<ToHelper> out;
    for (;;) {
      auto frame = os::read_frame(far_);
      if (!frame.ok()) break;
      auto decoded = ::vq::proto::decode_message<ToHelper>(frame.value());
      EXPECT_TRUE(decoded.ok());
      if (decoded.ok()) out.push_back(std::move(decoded.value()));
    }
    return out;
  }

  HelperLink link;

 private:
  int far_ = -1;
};

}  // namespace vq::agent::testing
