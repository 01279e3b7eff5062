// The installer's consent step: what the installer's tag offers, the dialogs that describe
// the offer or let the person choose less, and the device-code link when there is no tag.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vq-core/ceiling.hpp"
#include "vq-core/dialog_close_flag.hpp"
#include "vq-core/result.hpp"
#include "vq-signal/device_link.hpp"

namespace vq::service {

namespace fs = std::filesystem;

inline constexpr std::string_view kDialogTitle = "Velmarquin Unattended";
inline constexpr std::size_t kTagWindow = 65536;

// The token after the last "VQTAG1:" in the last 64 KiB of the file; nothing when that marker
// is not followed by a token. Read errors are the error.
Result<std::optional<std::string>, std::string> read_installer_tag(const fs::path& installer);

enum class DialogIcon { none, information, error, shield };
enum CommonButton : unsigned { kOk = 1, kCancel = 2, kRetry = 4, kClose = 8 };
// Ids of the common buttons in results.
inline constexpr int kIdOk = 1, kIdCancel = 2, kIdRetry = 4, kIdClose = 8;

struct DialogButton {
  int id;
  std::string text;
};

struct TaskDialog {
  std::string title{kDialogTitle};
  std::string instruction;
  std::string content;
  std::vector<DialogButton> buttons;
  std::vector<DialogButton> radios;
  DialogIcon icon = DialogIcon::none;
  std::optional<std::string> verification;  // a check box, initially checked
  unsigned common = 0;
  int default_button = 0;
};

struct DialogResult {
  int button = kIdCancel;
  int radio = 0;
  bool verified = false;
  bool closed_by_flag = false;
};

// Where dialogs are shown: Qt windows from a small program in the person's session, or a fake.
class DialogPort {
 public:
  virtual ~DialogPort() = default;
  // The close flag, when given, closes the dialog as if cancelled once it is set.
  virtual Result<DialogResult, std::string> show(const TaskDialog& dialog, const vq::core::DialogCloseFlag* close) = 0;
  virtual int count_displays() = 0;
};

enum class ConfirmKind { chosen, not_added, failed, nothing_applies };
struct ConfirmOutcome {
  ConfirmKind kind = ConfirmKind::not_added;
  std::string token;
  std::optional<vq::core::Ceiling> ceiling;
};
int confirm_exit_code(ConfirmKind kind);

std::string verification_text(std::string_view level);
// The preview as a person reads it: the organization's name and the e-mail address through the
// one display rule for names (no line breaks or hidden characters, a capped length; a name with
// nothing visible reads "Unnamed organization"). Every dialog text is made from this.
vq::signal::EnrollPreview shown_preview(vq::signal::EnrollPreview p);

std::pair<std::string, std::string> invite_texts_new(const vq::signal::EnrollPreview& p);
std::pair<std::string, std::string> invite_texts_enrolled(const vq::signal::EnrollPreview& p);
bool browser_url_allowed(std::string_view url);

// The organization API as the consent step needs it; the real one posts to the API base URL.
struct ConsentApi {
  std::function<Result<std::optional<vq::signal::EnrollPreview>, vq::signal::SignalError>(std::string_view token)> preview;
  std::function<Result<vq::signal::LinkStart, vq::signal::SignalError>()> start_link;
  std::function<Result<vq::signal::LinkPoll, vq::signal::SignalError>(std::string_view device_code)> poll_link;
  std::function<void(const std::string& url)> open_browser;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
  std::function<void(std::chrono::milliseconds)> sleep;
};

class ConsentFlow {
 public:
  ConsentFlow(DialogPort& dialogs, ConsentApi api) : dialogs_(dialogs), api_(std::move(api)) {}

  // Everything after the configuration was resolved.
  ConfirmOutcome run(const fs::path& installer, bool enrolled);

  ConfirmOutcome describe_offer(const vq::signal::EnrollPreview& p, const std::optional<std::string>& approver,
                                const std::string& token);
  ConfirmOutcome ask_install_choice(const vq::signal::EnrollPreview& p, const std::pair<std::string, std::string>& texts,
                                    const std::string& token);
  ConfirmOutcome link_flow();

  void show_error_dialog(std::string_view text);
  bool ask_retry();
  void show_message_dialog(std::string_view instruction, std::string_view content);

  // The poll thread's body: polls every interval until a final answer, the deadline or the stop.
  std::optional<vq::signal::LinkPoll> poll_device_link(const std::string& device_code, std::chrono::seconds interval,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       const std::atomic<bool>& stop);

 private:
  DialogPort& dialogs_;
  ConsentApi api_;
};

// The consent step's texts shown in error dialogs.
namespace consent_text {
inline constexpr std::string_view kNotSetUp = "This copy of Velmarquin isn’t set up correctly. Download it again.";
inline constexpr std::string_view kCannotReadItself = "The installer couldn’t read itself. Download it again.";
inline constexpr std::string_view kLinkUnusable =
    "This installer’s link can’t be used any more: it may have expired or already been used. Ask your technician for a new one.";
inline constexpr std::string_view kCodeExpired =
    "The code expired before it was confirmed. Run the installer again to get a new one.";
inline constexpr std::string_view kCannotSave = "The installer couldn’t save its progress. Run it again.";
// How the person takes the service off again: the uninstall command the installer places
// beside the programs in /opt/velmarquin (components/vq-service/installer).
inline constexpr std::string_view kRemoveLater = "You can remove it later with the command “sudo /opt/velmarquin/uninstall”.";
}  // namespace consent_text

}  // namespace vq::service
