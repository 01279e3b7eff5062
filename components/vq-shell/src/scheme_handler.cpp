#include <QBuffer>
#include <QWebEngineUrlRequestJob>

#include "qt_parts.hpp"
#include "rules.hpp"

namespace vq::shell {

SchemeHandler::SchemeHandler(const EmbeddedContent& content, std::string policy, QObject* parent)
    : QWebEngineUrlSchemeHandler(parent), content_(content) {
  // Qt 6.4's job cannot set response headers. It copies the content type's charset
  // verbatim into the Content-Type line of the response it builds, so a line break
  // there starts the next header line: the policy becomes a real response header.
  // policy_text() admits no line breaks, so nothing else can be added this way.
  html_type_ = QByteArray("text/html; charset=utf-8");
  if (!policy.empty()) {
    html_type_ += "\nContent-Security-Policy: ";
    html_type_ += QByteArray::fromStdString(policy);
  }
}

void SchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QString::fromUtf8(kPageHost.data(), qsizetype(kPageHost.size()))) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  if (job->requestMethod() != "GET") {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  const std::string path = url.path(QUrl::FullyEncoded).toStdString();
  const EmbeddedFile* file = find_file(content_, path);
  if (file == nullptr) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto data = decompress(*file);
  if (!data) {
    job->fail(QWebEngineUrlRequestJob::RequestFailed);
    return;
  }
  auto* body = new QBuffer(job);
  body->setData(QByteArray::fromStdString(*data));
  const std::string type = content_type(path);
  job->reply(type.starts_with("text/html") ? html_type_ : QByteArray::fromStdString(type), body);
}

}  // namespace vq::shell
