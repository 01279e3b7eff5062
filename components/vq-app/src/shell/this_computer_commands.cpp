/*
 * Carries out the window commands that show, prepare, add and remove this computer. Preparing
 * fetches an offer and keeps it, with its device token, in the shared slot. Adding takes that
 * offer out, enrolls a new key and writes the folder whose device file marks the computer as
 * added. The slot's mutex is held only for short steps, while a second mutex lines up prepares and
 * a flag turns away a second add. Console commands do their work on the blocking pool and answer
 * through the resolver; removal first asks the running agent to stop and finishes the work itself
 * when no answer comes.
 */
#include "vq-app/shell/this_computer_commands.hpp"

#include <unistd.h>

#include <future>
#include <thread>

#include <openssl/crypto.h>

#include "vq-app/shell/invoke_arguments.hpp"
#include "vq-app/shell/window_labels.hpp"
#include "vq-core/state_file.hpp"
#include "vq-signal/device_auth.hpp"

namespace vq::app::shell {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;
using Outcome = vq::Result<ojson, ThisComputerError>;

std::string this_computer_name() {
  // The zeroed buffer and the size less one keep the name terminated even if gethostname cuts it
  // short.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') return name;
  return "Linux PC";
}

namespace {

using Services = ThisComputerServices;

void answer(const Resolver& resolver, Outcome outcome) {
  if (outcome.ok()) {
    // Dumping and parsing again turns the ordered JSON into the plain JSON type handed to the
    // resolver.
    resolver.resolve(nlohmann::json::parse(outcome.value().dump()));
  } else {
    resolver.reject(nlohmann::json::parse(this_computer_error_json(outcome.error()).dump()));
  }
}

// Runs the work on the blocking pool; a worker that throws answers "unknown_error".
void on_blocking(const Services& s, const Resolver& resolver, std::function<Outcome()> work) {
  // The closure owns copies of the resolver and the work, since it may run after this function has
  // returned.
  s.spawn_blocking([resolver, work = std::move(work)] {
    Outcome outcome = vq::err(error_from_code("unknown_error"));
    try {
      outcome = work();
    } catch (...) {
      outcome = vq::err(error_from_code("unknown_error"));
    }
    answer(resolver, std::move(outcome));
  });
}

// Call this only when the state holds an error; std::get throws for an addable computer.
ThisComputerError state_error(const std::variant<AddableComputer, ThisComputerError>& state) {
  return std::get<ThisComputerError>(state);
}

// Runs `work` on a thread of its own and waits for it at most `limit`; a late result is dropped.
template <class F>
std::optional<bool> bounded(std::chrono::milliseconds limit, F work) {
  // The thread shares ownership of the task, so the task and its result outlive this call after a
  // timeout. A future from a packaged_task does not block in its destructor, unlike one from
  // std::async, so the wait really ends at the limit.
  auto task = std::make_shared<std::packaged_task<bool()>>(std::move(work));
  auto result = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  try {
    // get() rethrows what the work threw. The caller sees an exception and a timeout alike, as an
    // empty result.
    return result.get();
  } catch (...) {
    return std::nullopt;
  }
}

// ---- prepare ------------------------------------------------------------------------------

struct Owner {
  std::string access_token;
  std::string owner;
};

// Refreshes the session first and passes on the code and status of a failure. A session lacking
// the token, the user or the organization counts as signed out.
vq::Result<Owner, ThisComputerError> session_owner(const Services& s) {
  auto session = s.refresh_session();
  if (!session.ok()) {
    ThisComputerError e = error_from_code(session.error().code);
    e.status = session.error().status;
    return vq::err(std::move(e));
  }
  const auto& j = session.value();
  const auto text = [&](const nlohmann::json::json_pointer& at) -> std::optional<std::string> {
    // at() throws for a missing path, so contains() has to come first. An empty string is treated
    // as missing.
    if (!j.is_object() || !j.contains(at) || !j.at(at).is_string() || j.at(at).get<std::string>().empty())
      return std::nullopt;
    return j.at(at).get<std::string>();
  };
  const auto token = text(nlohmann::json::json_pointer("/accessToken"));
  const auto user = text(nlohmann::json::json_pointer("/user/id"));
  const auto organization = text(nlohmann::json::json_pointer("/organization/organizationId"));
  if (!token || !user || !organization) return vq::err(error_from_code("signed_out"));
  // Joining both ids ties an offer to one user in one organization, so a change of either prevents
  // reuse. record_organization_id later takes the organization from behind the slash.
  return Owner{*token, *user + "/" + *organization};
}

std::chrono::milliseconds time_left(const Services& s, const ThisComputerOffer& offer) {
  return offer_time_left(offer.expires_at_ms, s.now_ms(), s.steady_now() - offer.fetched_at);
}

// Returns the details of an offer, either the one in the slot or a newly fetched one. The device
// token stays in the slot and is not part of the answer.
Outcome prepare(ThisComputerSlot& slot, const Services& s) {
  const auto state = this_computer_state(s.probe, s.api_url());
  if (!std::holds_alternative<AddableComputer>(state)) return vq::err(state_error(state));
  // Held across the network request, so a second prepare waits and can then reuse the offer the
  // first one stored. The slot's other mutex stays free meanwhile, so clearing or taking an offer
  // need not wait for the server.
  const std::scoped_lock preparing(slot.preparing);
  auto owner = session_owner(s);
  if (!owner.ok()) return vq::err(std::move(owner).error());
  {
    const std::scoped_lock lock(slot.mutex);
    // An offer is reused only for the same owner and with at least 60 seconds left; with 59 a new
    // one is fetched.
    if (slot.offer && slot.offer->owner == owner->owner && time_left(s, *slot.offer) >= std::chrono::seconds(60))
      return offer_details_json(slot.offer->details);
  }
  const auto reply = s.post("/devices/own/token", nlohmann::json::object(), owner->access_token);
  // Overwrites this copy of the access token as soon as the request is over, before any of the
  // returns below.
  std::fill(owner->access_token.begin(), owner->access_token.end(), '\0');
  if (!reply) return vq::err(error_from_code("unreachable"));
  if (reply->status != 201) return vq::err(error_from_reply(reply->status, reply->body));
  const auto& body = reply->body;
  if (!body.is_object() || !body.contains("token") || !body.at("token").is_string() ||
      !is_device_token_form(body.at("token").get<std::string>()))
    return vq::err(error_from_code("unknown_error"));
  // The token is taken out before the details are parsed, so it cannot reach the structure that is
  // shown to the window.
  auto without_token = body;
  without_token.erase("token");
  auto details = parse_offer_details(without_token);
  // An expiry that cannot be parsed makes the offer unusable, because time_left could not be
  // worked out for it.
  const auto expires = details ? parse_expires_at(details->expires_at) : std::nullopt;
  if (!details || !expires) return vq::err(error_from_code("unknown_error"));
  // The steady clock is read after the reply, so the offer's age counts from its arrival.
  ThisComputerOffer offer{body.at("token").get<std::string>(), *details, *expires, owner->owner, s.steady_now()};
  {
    const std::scoped_lock lock(slot.mutex);
    slot.offer = std::move(offer);
  }
  return offer_details_json(*details);
}

// ---- add ----------------------------------------------------------------------------------

void restore_offer(ThisComputerSlot& slot, ThisComputerOffer offer) {
  const std::scoped_lock lock(slot.mutex);
  // A prepare may have stored a newer offer while this one was out of the slot; the newer one is
  // kept.
  if (!slot.offer) slot.offer = std::move(offer);
}

// The enrollment body, members in ascending order of their names.
nlohmann::json enroll_body(const ThisComputerOffer& offer, const OfferPolicy& ceiling, const core::DeviceKey& key,
                           const std::string& name) {
  nlohmann::json c{{"allowControl", ceiling.allow_control},
                   {"allowSecureDesktop", false},
                   {"allowView", ceiling.allow_view},
                   {"consentMode", core::consent_mode_name(ceiling.consent_mode)}};
  // Sent only when allowed, unlike the other permissions, which are written even when false.
  if (ceiling.allow_file_transfer) c["allowFileTransfer"] = true;
  return nlohmann::json{{"ceiling", c},
                        {"name", name},
                        {"os", "Linux"},
                        {"publicKey", signal::base64url_unpadded(key.public_key())},
                        {"token", offer.device_token}};
}

core::Ceiling as_ceiling(const OfferPolicy& p) {
  return core::Ceiling{p.consent_mode, p.allow_view, p.allow_control, false, p.allow_file_transfer};
}

// Takes the offer, checks the ceiling, enrolls a new key, writes the folder, then turns on startup
// and starts the agent. Once the server has accepted the device, a failed write has to be undone
// on both sides.
Outcome add(ThisComputerSlot& slot, const Services& s, const OfferPolicy& ceiling) {
  // Checked again because the computer may have been added, or a service installed, since the
  // offer was prepared.
  const auto state = this_computer_state(s.probe, s.api_url());
  if (!std::holds_alternative<AddableComputer>(state)) return vq::err(state_error(state));
  const auto where = std::get<AddableComputer>(state);
  std::optional<ThisComputerOffer> taken;
  {
    const std::scoped_lock lock(slot.mutex);
    // Taking the offer out under the lock keeps any other call from using the same token. Paths
    // that allow another try must put it back.
    taken.swap(slot.offer);
  }
  // An offer with 5 seconds or less left is not put back, so a new prepare is needed.
  if (!taken || time_left(s, *taken) <= std::chrono::seconds(5)) return vq::err(error_from_code("no_offer"));
  ThisComputerOffer offer = std::move(*taken);
  // Checked before anything is sent, and the offer goes back so that another ceiling can be tried
  // with it.
  if (!ceiling_within_policy(ceiling, offer.details.policy)) {
    restore_offer(slot, std::move(offer));
    return vq::err(error_from_code("invalid_ceiling"));
  }
  auto key = s.generate_key();
  if (!key) return vq::err(error_from_code("unknown_error"));
  const auto reply = s.post("/devices/enroll", enroll_body(offer, ceiling, *key, s.device_name()), std::nullopt);
  if (!reply) {
    restore_offer(slot, std::move(offer));
    return vq::err(error_from_code("unreachable"));
  }
  if (reply->status != 201) {
    // After 400, 403 or 404 the offer is dropped. Any other refusal, such as 500, puts it back for
    // another try.
    if (reply->status != 400 && reply->status != 403 && reply->status != 404) restore_offer(slot, std::move(offer));
    return vq::err(error_from_reply(reply->status, reply->body));
  }
  const auto& body = reply->body;
  if (!body.is_object() || !body.contains("deviceId") || !body.at("deviceId").is_string()) {
    restore_offer(slot, std::move(offer));
    return vq::err(error_from_code("unknown_error"));
  }
  // Only the exact string "pending" counts; a missing status or another value is taken as active.
  const bool pending = body.contains("status") && body.at("status") == "pending";
  std::optional<std::string> reply_organization;
  if (body.contains("organizationId") && body.at("organizationId").is_string())
    reply_organization = body.at("organizationId").get<std::string>();
  const core::DeviceIdentity device{body.at("deviceId").get<std::string>(), *key};
  const ReachRecord record{offer.details.organization_name, offer.details.personal_email, pending,
                           record_organization_id(reply_organization, offer.owner)};
  const auto ceiling_text = core::format_ceiling(as_ceiling(ceiling));
  // The device file comes last because its presence marks the computer as added. The chain stops
  // at the first failure, so an incomplete set of files does not pass for an added computer.
  const bool written = write_reach_record(record, where.reach_dir) &&
                       core::write_file_atomic(where.reach_dir / kReachCeilingName, ceiling_text).ok() &&
                       core::write_device_file(where.reach_dir, device, *s.protector).ok();
  // The server already knows the device at this point, so it is asked, within the time limit, to
  // forget it. The folder goes whatever the answer, which leaves the computer free to be added
  // again.
  if (!written) {
    (void)bounded(s.deregister_limit, [&s, device] { return s.deregister(device); });
    std::error_code ec;
    fs::remove_all(where.reach_dir, ec);
    return vq::err(error_from_code("unknown_error"));
  }
  // From here on the computer is added: trouble with startup or with the agent is reported in the
  // reply and undoes nothing.
  const auto startup = s.enable_startup();
  const bool running = s.start_reach();
  return ojson{{"status", pending ? "pending" : "active"}, {"startup", startup_state_word(startup)}, {"running", running}};
}

}  // namespace

// Reaches only an offer that is in the slot, not one that a running add has already taken out.
void clear_this_computer_offer(ThisComputerSlot& slot) {
  const std::scoped_lock lock(slot.mutex);
  slot.offer.reset();
}

// Succeeds when the device is gone or when no usable device file is left. On "deregister_failed"
// the folder stays, so the removal can be tried again.
vq::Result<void, ThisComputerError> remove_this_computer(const Services& s) {
  const auto api_url = s.api_url();
  const auto folder = s.probe.reach_dir();
  if (!api_url || !folder) return vq::err(error_from_code("not_configured"));
  // The agent is asked first. If it reports the device gone, nothing remains to do here; if it
  // stopped but the device was kept, startup is turned off and the failure reported. Only silence
  // leads on to the steps below.
  switch (s.reach_stop(*api_url, *folder)) {
    case StopOutcome::stopped_device_gone:
      return {};
    case StopOutcome::stopped_device_kept:
      (void)core::write_leaving_marker(*folder);
      // Keeps the stopped agent from coming back at the next sign-in while the removal is
      // unfinished.
      s.disable_startup();
      return vq::err(error_from_code("deregister_failed"));
    case StopOutcome::no_answer:
      break;
  }
  // The app removes the computer itself; the marker records a removal cut short from here on.
  if (device_file_present(*folder)) (void)core::write_leaving_marker(*folder);
  // Starts as true so that a device file which can never be used counts as removed. Only a failed
  // deregistration or a file that is unreadable for now turns it false.
  bool removed = true;
  auto device = core::read_device_file(*folder, *s.protector);
  if (device.ok()) {
    // The device is copied into the closure. A timeout or an exception comes back empty and counts
    // as not removed.
    removed = bounded(s.deregister_limit, [&s, d = device.value()] { return s.deregister(d); }).value_or(false);
  } else if (device.error().problem == core::DeviceFileProblem::unreadable) {
    // A file that exists but cannot be read now may be readable later: the folder with its
    // marker stays for another attempt.
    removed = device.error().os_error == std::errc::no_such_file_or_directory;
  }
  // Otherwise there is no usable device: a file of another form, or a key that this user cannot
  // unprotect (another user's or computer's file, or a damaged one). No request can ever be
  // signed with it, so keeping it would only leave the person unable to remove or add the
  // computer again: the folder goes.
  s.disable_startup();
  // Returning before the folder is deleted keeps the key, without which a later attempt could not
  // deregister the device.
  if (!removed) return vq::err(error_from_code("deregister_failed"));
  // An agent that outlived its stop request would keep the folder in use and its server's name
  // taken from an agent started after a new add: it is ended first. The folder goes either way.
  if (s.probe.reach_running(*api_url) && s.end_reach) (void)s.end_reach(*api_url);
  // The error is collected so that nothing is thrown, and it is not reported: the removal succeeds
  // even if files are left behind.
  std::error_code ec;
  fs::remove_all(*folder, ec);
  return {};
}

// Each body holds shared pointers to what it uses, so the services and the slot live at least as
// long as the installed commands.
void install_this_computer_commands(CommandDispatcher& dispatcher, std::shared_ptr<ThisComputerSlot> slot,
                                    std::shared_ptr<const ThisComputerServices> services) {
  // A console command refused before anything else when the caller is no console window.
  auto console = [services](std::function<Outcome(const Invoke&)> work) {
    return [services, work](Invoke invoke) {
      // The window is checked on the calling thread, before any work is queued.
      if (!is_console_window(invoke.window_label)) {
        answer(invoke.resolver, vq::err(error_from_code("unknown_error")));
        return;
      }
      // The invocation is copied into the work, which runs after this body has returned.
      on_blocking(*services, invoke.resolver, [work, invoke] { return work(invoke); });
    };
  };
  (void)dispatcher.set_body("this_computer_offered", [services](Invoke invoke) {
    invoke.resolver.resolve(services->probe.is_packaged());
  });
  (void)dispatcher.set_body("open_this_computer", [services](Invoke invoke) {
    if (services->open_this_computer()) {
      invoke.resolver.resolve(nullptr);
    } else {
      invoke.resolver.reject(nullptr);
    }
  });
  (void)dispatcher.set_body("this_computer_status", console([services](const Invoke&) -> Outcome {
                              return this_computer_status(services->probe, services->api_url());
                            }));
  (void)dispatcher.set_body("this_computer_startup_settings", console([services](const Invoke&) -> Outcome {
                              if (!services->open_startup_settings()) return vq::err(error_from_code("unknown_error"));
                              return ojson(nullptr);
                            }));
  (void)dispatcher.set_body("this_computer_prepare", console([services, slot](const Invoke&) -> Outcome {
                              return prepare(*slot, *services);
                            }));
  (void)dispatcher.set_body("this_computer_stop", console([services](const Invoke&) -> Outcome {
                              auto removed = remove_this_computer(*services);
                              if (!removed.ok()) return vq::err(std::move(removed).error());
                              return ojson(nullptr);
                            }));
  (void)dispatcher.set_body("this_computer_add", [services, slot](Invoke invoke) {
    const auto args = arguments_of(invoke);
    const auto value = args ? argument_of<nlohmann::json>(*args, "ceiling", invoke) : std::nullopt;
    if (!value) return;
    // parse_offer_policy serves here because a ceiling has the same four members as a policy;
    // whether it fits the offer is decided later, in add.
    const auto ceiling = parse_offer_policy(*value);
    if (!ceiling) {
      invoke.resolver.reject(R"(command "this_computer_add": argument "ceiling" is not a ceiling)");
      return;
    }
    if (!is_console_window(invoke.window_label)) {
      answer(invoke.resolver, vq::err(error_from_code("unknown_error")));
      return;
    }
    bool expected = false;
    // The flag is set before the work is queued, so a second add gets "busy" at once and does not
    // wait behind the first.
    if (!slot->adding.compare_exchange_strong(expected, true)) {
      answer(invoke.resolver, vq::err(error_from_code("busy")));
      return;
    }
    on_blocking(*services, invoke.resolver, [services, slot, c = *ceiling]() -> Outcome {
      // The destructor clears the flag on every way out of add, including an exception, which
      // on_blocking then answers as "unknown_error". Without it, one failed add would leave all
      // later ones busy.
      struct Release {
        ThisComputerSlot& slot;
        ~Release() { slot.adding = false; }
      } release{*slot};
      return add(*slot, *services, c);
    });
  });
}

}  // namespace vq::app::shell
