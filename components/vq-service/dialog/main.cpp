// vq-service-dialog: shows one of the installer's dialogs for vq-service, which never loads Qt
// itself. The dialog's description arrives as one JSON line on standard input; the answer
// leaves as one JSON line on standard output; a later line "close" closes the dialog as if
// cancelled. With --count-displays it prints {"displays": N} and ends.
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDateTime>
#include <QDialog>
#include <QFile>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QScreen>
#include <QSocketNotifier>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <unistd.h>

namespace {

// Reads a dialog's description from standard input, builds a Qt dialog from it, runs it modally
// and prints the answer. The ways to end it meet in one Answer: a button goes through finish, Esc
// and the close box raise rejected, and a notifier on standard input handles a later "close". They
// write to it while exec runs, and it is printed once exec has returned. A description that cannot
// be read ends the program with status 1 and no output.
constexpr int kIdOk = 1, kIdCancel = 2, kIdRetry = 4, kIdClose = 8;

// The defaults describe a cancelled dialog without a choice, so Esc and a remote close can rely on
// them.
struct Answer {
  int button = kIdCancel;
  int radio = 0;
  bool verified = false;
  bool closed = false;
};

// An unknown or missing name gives a null icon, and the dialog is then laid out without a picture.
QIcon icon_for(const QString& name, QStyle* style) {
  if (name == "information") return style->standardIcon(QStyle::SP_MessageBoxInformation);
  if (name == "error") return style->standardIcon(QStyle::SP_MessageBoxCritical);
  if (name == "shield") return style->standardIcon(QStyle::SP_MessageBoxWarning);
  return {};
}

// Compact JSON contains no line break, so the answer stays one line; endl flushes it to a reader
// waiting on the pipe.
void print(const Answer& a) {
  QJsonObject o{{"button", a.button}, {"radio", a.radio}, {"verified", a.verified}, {"closed", a.closed}};
  std::cout << QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString() << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  const bool count = argc == 2 && std::string(argv[1]) == "--count-displays";
  // Has to come before QApplication, whose constructor aborts the process when there is no display
  // to connect to.
  if (count && std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr) {
    std::cout << "{\"displays\":0}" << std::endl;
    return 0;
  }
  // The description, read a byte at a time so that nothing after its line is taken from the
  // pipe before the notifier below watches it.
  std::string line;
  for (char c = 0; !count;) {
    const ssize_t n = read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // End of input before the line break counts as failure, even if some text has arrived.
    if (n <= 0) return 1;
    if (c == '\n') break;
    line += c;
  }
  QApplication app(argc, argv);
  if (count) {
    std::cout << "{\"displays\":" << QGuiApplication::screens().size() << "}" << std::endl;
    return 0;
  }
  const QJsonObject d = QJsonDocument::fromJson(QByteArray::fromStdString(line)).object();
  // Text that is not JSON, JSON that is not an object and an empty object all end up here as an
  // empty object.
  if (d.isEmpty()) return 1;

  QDialog dialog;
  Answer answer;
  dialog.setWindowTitle(d["title"].toString());
  dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
  auto* outer = new QHBoxLayout(&dialog);
  const QIcon icon = icon_for(d["icon"].toString(), dialog.style());
  if (!icon.isNull()) {
    auto* pic = new QLabel;
    pic->setPixmap(icon.pixmap(48, 48));
    pic->setAlignment(Qt::AlignTop);
    outer->addWidget(pic);
  }
  auto* column = new QVBoxLayout;
  outer->addLayout(column, 1);
  auto* instruction = new QLabel(d["instruction"].toString());
  // Shows the text literally; by default a label would guess and might render markup in it.
  instruction->setTextFormat(Qt::PlainText);
  instruction->setWordWrap(true);
  QFont big = instruction->font();
  big.setPointSizeF(big.pointSizeF() * 1.3);
  big.setBold(true);
  instruction->setFont(big);
  column->addWidget(instruction);
  auto* content = new QLabel(d["content"].toString());
  content->setTextFormat(Qt::PlainText);
  content->setWordWrap(true);
  content->setMinimumWidth(440);
  column->addWidget(content);

  auto* radios = new QButtonGroup(&dialog);
  for (const auto& r : d["radios"].toArray()) {
    auto* b = new QRadioButton(r.toObject()["text"].toString());
    radios->addButton(b, r.toObject()["id"].toInt());
    // The first radio button is preselected, so a dialog that has any always reports a choice.
    if (radios->buttons().size() == 1) b->setChecked(true);
    column->addWidget(b);
  }
  QCheckBox* verification = nullptr;
  if (d.contains("verification")) {
    verification = new QCheckBox(d["verification"].toString());
    verification->setChecked(true);
    column->addWidget(verification);
  }

  auto* row = new QHBoxLayout;
  row->addStretch(1);
  column->addSpacing(8);
  column->addLayout(row);
  const int default_id = d["defaultButton"].toInt();
  // Takes over the state of the widgets before closing. It ends with Accepted even for Cancel,
  // because done(Rejected) would raise rejected. A Cancel button thus still reports radio and
  // check box, while Esc leaves them at 0 and false.
  auto finish = [&](int id) {
    answer.button = id;
    answer.radio = radios->checkedId() < 0 ? 0 : radios->checkedId();
    answer.verified = verification != nullptr && verification->isChecked();
    dialog.done(QDialog::Accepted);
  };
  auto add = [&](int id, const QString& text) {
    auto* b = new QPushButton(text);
    b->setProperty("vq-id", id);
    // id is captured by value because it is a parameter of add and gone by the time of the click;
    // finish and what it uses live until main returns.
    QObject::connect(b, &QPushButton::clicked, [&, id] { finish(id); });
    // Otherwise a push button in a dialog becomes the default when it has the focus, and Enter
    // would no longer press the one the description names.
    b->setAutoDefault(false);
    if (id == default_id) b->setDefault(true);
    row->addWidget(b);
  };
  for (const auto& b : d["buttons"].toArray()) add(b.toObject()["id"].toInt(), b.toObject()["text"].toString());
  // A bit mask whose bits double as the ids reported back: 3 is 1 + 2 and adds OK and Cancel, in
  // the fixed order below and after the custom buttons.
  const int common = d["common"].toInt();
  if (common & kIdOk) add(kIdOk, "OK");
  if (common & kIdRetry) add(kIdRetry, "Retry");
  if (common & kIdCancel) add(kIdCancel, "Cancel");
  if (common & kIdClose) add(kIdClose, "Close");
  // Esc and the close box cancel.
  QObject::connect(&dialog, &QDialog::rejected, [&] { answer.button = kIdCancel; });

  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [&] {
    char buf[64];
    const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
    if (n <= 0) {
      // A closed pipe stays readable, so the notifier would fire without end. The dialog itself
      // stays open for the user.
      input.setEnabled(false);
      return;
    }
    if (std::string(buf, static_cast<std::size_t>(n)).find("close") != std::string::npos) {
      // Starts from the defaults, so the answer reads as cancelled whatever was selected; closed
      // tells it from a cancel by the user.
      answer = Answer{};
      answer.closed = true;
      dialog.done(QDialog::Accepted);
    }
  });

#if VQ_DEVELOPMENT_BUILD
  // Test aids of development builds: VQ_DIALOG_SCREENSHOT_DIR keeps a picture of each dialog as
  // shown; VQ_DIALOG_PRESS (button ids, comma-separated) presses the first of them the dialog has.
  if (const char* dir = std::getenv("VQ_DIALOG_SCREENSHOT_DIR"); dir != nullptr && *dir != '\0') {
    QString slug = d["instruction"].toString().toLower();
    slug.replace(QRegularExpression("[^a-z0-9]+"), "-");
    const QString path = QString::fromLocal8Bit(dir) + "/" + QString::number(QDateTime::currentMSecsSinceEpoch()) +
                         "-" + slug.left(40) + ".png";
    // The timer fires once exec runs the event loop, when the dialog has had time to be painted.
    // path is copied because this block ends long before.
    QTimer::singleShot(600, &dialog, [&dialog, path] { dialog.grab().save(path); });
  }
  if (const char* press = std::getenv("VQ_DIALOG_PRESS"); press != nullptr && *press != '\0') {
    // Fires after the 600 ms of the screenshot, since the click closes the dialog. The order of
    // the list decides, not that of the buttons: with "6,1" and a dialog that has only OK, 6 finds
    // nothing and 1 is pressed.
    QTimer::singleShot(1200, &dialog, [&, list = QString::fromLocal8Bit(press)] {
      for (const auto& part : list.split(',')) {
        for (auto* b : dialog.findChildren<QPushButton*>()) {
          if (b->property("vq-id").toInt() == part.toInt()) {
            b->click();
            return;
          }
        }
      }
    });
  }
#endif
  dialog.exec();
  print(answer);
  return 0;
}
