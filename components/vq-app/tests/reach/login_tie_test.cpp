// The reach agent's tie to its login, with a stand-in for logind: a second agent of the same
// login ends at once, an agent of another standing login too, and after the person signs out and
// in again the old login's agent ends and the new login's agent takes the lock over; an agent
// started outside any login is asked to give way to a login's agent.
#include "login_tie.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include <unistd.h>

namespace vq::reach {
namespace {

using namespace std::chrono_literals;

struct Logins {
  std::mutex mutex;
  std::map<std::string, std::string> states;
  void set(const std::string& login, const std::string& state) {
    std::lock_guard lock(mutex);
    states[login] = state;
  }
  void gone(const std::string& login) {
    std::lock_guard lock(mutex);
    states.erase(login);
  }
  LoginState reader() {
    return [this](const std::string& login) -> std::optional<std::string> {
      std::lock_guard lock(mutex);
      auto it = states.find(login);
      if (it == states.end()) return std::nullopt;
      return it->second;
    };
  }
};

struct LockFile {
  std::filesystem::path folder;
  LockFile() {
    char name[] = "/tmp/vq-reach-lock-XXXXXX";
    folder = ::mkdtemp(name);
  }
  ~LockFile() { std::filesystem::remove_all(folder); }
  std::filesystem::path path() const { return folder / "reach.lock"; }
  std::string holder() const {
    std::ostringstream s;
    s << std::ifstream(path()).rdbuf();
    return s.str();
  }
};

ReachLockOptions options_for(const std::string& login, Logins& logins) {
  ReachLockOptions o;
  o.own_login = login;
  o.state = logins.reader();
  o.standing_holder_wait = 50ms;
  o.ended_holder_wait = 30s;
  o.retry_every = 5ms;
  return o;
}

TEST(LoginTie, ALoginStandsUntilItClosesOrIsGone) {
  const struct {
    std::optional<std::string> state;
    bool stands;
  } cases[] = {{"active", true}, {"online", true}, {"closing", false}, {std::nullopt, false}};
  for (const auto& c : cases) EXPECT_EQ(login_stands(c.state), c.stands) << c.state.value_or("(gone)");
}

TEST(LoginTie, TheNextLoginsAgentTakesOverOnceTheOldLoginEnds) {
  Logins logins;
  logins.set("3", "active");
  LockFile file;
  std::atomic<int> old_agent{take_reach_lock(file.path(), options_for("3", logins))};
  ASSERT_GE(old_agent.load(), 0);
  EXPECT_EQ(file.holder(), "3");

  // Started again within the same login, or from another login that stands: ends at once.
  EXPECT_EQ(take_reach_lock(file.path(), options_for("3", logins)), -1);
  logins.set("4", "online");
  EXPECT_EQ(take_reach_lock(file.path(), options_for("4", logins)), -1);

  // The person signs out (their login lingers as closing) and in again: the new login's agent
  // waits for the old one, whose watch sees its login end and which then lets the lock go.
  logins.set("3", "closing");
  logins.set("5", "active");
  auto next_agent = std::async(std::launch::async, [&] { return take_reach_lock(file.path(), options_for("5", logins)); });
  std::promise<void> ended;
  {
    LoginWatch watch("3", logins.reader(), 10ms, [&] {
      ::close(old_agent.exchange(-1));
      ended.set_value();
    });
    ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  }
  ASSERT_EQ(next_agent.wait_for(20s), std::future_status::ready);
  const int taken = next_agent.get();
  ASSERT_GE(taken, 0);
  EXPECT_EQ(file.holder(), "5");
  ::close(taken);
}

TEST(LoginTie, AnAgentOutsideAnyLoginGivesWayToTheAgentOfALogin) {
  Logins logins;
  logins.set("5", "active");
  LockFile file;
  ReachLockOptions loginless = options_for("", logins);
  loginless.own_login.reset();
  std::atomic<int> old_agent{take_reach_lock(file.path(), loginless)};
  ASSERT_GE(old_agent.load(), 0);
  EXPECT_EQ(file.holder(), "");

  // Another agent outside any login, or the old one asked by an agent of a login: neither asks.
  std::atomic<int> asks{0};
  loginless.ask_loginless_holder = [&] {
    ++asks;
    return true;
  };
  EXPECT_EQ(take_reach_lock(file.path(), loginless), -1);
  EXPECT_EQ(asks, 0);

  // The next login's agent asks it to give way (again until the request is taken) and waits
  // for it; the old agent lets the lock go once asked.
  auto next = options_for("5", logins);
  next.ask_loginless_holder = [&] {
    if (++asks < 3) return false;  // not listening yet
    ::close(old_agent.exchange(-1));
    return true;
  };
  const int taken = take_reach_lock(file.path(), next);
  ASSERT_GE(taken, 0);
  EXPECT_EQ(asks, 3);
  EXPECT_EQ(file.holder(), "5");

  // Held by a login that stands, no agent is asked to give way.
  auto other = options_for("6", logins);
  logins.set("6", "active");
  other.ask_loginless_holder = [&] {
    ++asks;
    return true;
  };
  EXPECT_EQ(take_reach_lock(file.path(), other), -1);
  EXPECT_EQ(asks, 3);
  ::close(taken);
}

TEST(LoginTie, AWatchOfAStandingLoginStaysQuietAndStopsWithItsOwner) {
  Logins logins;
  logins.set("7", "active");
  std::atomic<int> ended{0};
  {
    LoginWatch watch("7", logins.reader(), 5ms, [&] { ++ended; });
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ended, 0);
  // A login that is gone altogether ends its agent as well.
  logins.gone("7");
  std::promise<void> gone;
  LoginWatch watch("7", logins.reader(), 5ms, [&] { gone.set_value(); });
  EXPECT_EQ(gone.get_future().wait_for(10s), std::future_status::ready);
}

}  // namespace
}  // namespace vq::reach
