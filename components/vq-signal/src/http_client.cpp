/*
 * Performs the HTTP requests with libcurl, one handle per request, and reports failures as
 * SignalError values. A JSON POST passes from post_json through post_json_over, which serializes
 * the body and parses the reply, to post_raw, which does the transfer. http_get_limited is a
 * separate path for binary downloads with a size limit set by the caller. Both paths check the URL
 * against the endpoint policy before connecting, share the same basic options and collect the body
 * through a callback that stops at a limit. The calls block until the transfer ends.
 */
#include "http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "tls_trust.hpp"
#include "vq-signal/api.hpp"
#include "vq-signal/endpoint.hpp"
#include "vq-signal/http_get.hpp"

namespace vq::signal {
namespace detail {
namespace {

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// call_once makes concurrent first requests wait until a single initialization is finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  bool too_large = false;
};

// libcurl calls this once per chunk. Testing before appending keeps the body at 1,048,576 bytes or
// less. Taking fewer bytes than offered ends the transfer with a write error, and too_large tells
// the caller the real cause.
std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > kMaxReplyBytes) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

// A GET body of at most `limit` bytes; the first byte past it ends the transfer.
struct LimitedSink {
  std::vector<std::uint8_t> body;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t on_limited_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<LimitedSink*>(user);
  const std::size_t n = size * count;
  // The stored size never exceeds the limit, so the subtraction cannot wrap, whereas adding n to
  // the size could with a huge limit. With a limit of 10 and 8 bytes stored, a chunk of 2 fits and
  // one of 3 ends the transfer.
  if (n > sink->limit - sink->body.size()) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.insert(sink->body.end(), data, data + n);
  return n;
}

// libcurl runs this while it sets up TLS, before the handshake. Any result other than CURLE_OK
// makes the request fail, so it does not go on when add_development_ca reports false.
CURLcode on_ssl_context(CURL*, void* ssl_ctx, void*) {
  std::string description;
  return add_development_ca(static_cast<SSL_CTX*>(ssl_ctx), description) ? CURLE_OK
                                                                           : CURLE_SSL_CACERT_BADFILE;
}

// What every request of ours sets: the address, http(s) only, no redirects, no signals, one
// time limit for the whole request, and our certificate trust.
void set_common_options(CURL* c, const std::string& url, char* error_buffer, std::chrono::milliseconds limit) {
  // libcurl keeps this pointer and writes to it during the transfer, so the caller's buffer must
  // live until the transfer is over. The URL below is copied.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, on_ssl_context);
}

// A token that cannot stand in a header value: a control character other
// than tab, or DEL.
bool valid_header_value(std::string_view v) {
  // A CR or LF let through here would end the header line and begin another. Bytes from 0x80 up
  // pass, because they are compared as unsigned.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

}  // namespace

// No slash is added between the parts, so path must bring its own: "host/api//" and "/join" give
// "host/api/join".
std::string join_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url.append(path);
  return url;
}

Result<RawReply, SignalError> post_raw(std::string_view base_url, std::string_view path,
                                       std::string_view json_text,
                                       std::optional<std::string_view> bearer_token,
                                       std::chrono::milliseconds limit, Connection connection) {
  // Must precede curl_easy_init, which would otherwise do the global setup by itself, outside the
  // call_once.
  global_init();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return err(SignalError::transport("could not create the HTTP client"));
  VQ_TRY(check_endpoint_url(base_url));
  const std::string url = join_url(base_url, path);

  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add_header = [&](const std::string& line) {
    // Returns the head of the list, or null on failure with the old list untouched, which headers
    // then still owns.
    curl_slist* next = curl_slist_append(headers.get(), line.c_str());
    if (next) {
      (void)headers.release();
      // After the first header next is the same head as before. Without the release above, reset
      // would free the very list it is meant to keep.
      headers.reset(next);
    }
    return next != nullptr;
  };
  if (bearer_token) {
    if (!valid_header_value(*bearer_token))
      return err(SignalError::transport("the bearer token cannot stand in a header"));
    std::string line = "Authorization: Bearer ";
    line.append(*bearer_token);
    const bool added = add_header(line);
    // The list has its own copy of the line by now, so this buffer with the token is zeroed at
    // once, before the result of adding is looked at.
    std::fill(line.begin(), line.end(), '\0');
    if (!added) return err(SignalError::transport("out of memory"));
  }
  // "Expect:" with no value removes the Expect: 100-continue header that libcurl may add to larger
  // POSTs, and with it the wait for an interim reply.
  if (!add_header("Content-Type: application/json; charset=utf-8") || !add_header("Expect:"))
    return err(SignalError::transport("out of memory"));

  Sink sink;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  set_common_options(c, url, error_buffer, limit);
  // At zero the option stays unset, and the time limit for the whole request is what bounds
  // connecting.
  if (connection.connect_limit.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connection.connect_limit.count()));
  if (connection.family == Connection::Family::ipv4) curl_easy_setopt(c, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
  if (connection.family == Connection::Family::ipv6) curl_easy_setopt(c, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V6);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  // libcurl does not copy the body, so json_text must stay valid until perform returns. The
  // explicit size is needed because a string_view need not end in a null byte.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, json_text.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_text.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxReplyBytes));

  const CURLcode rc = curl_easy_perform(c);
  // Tested before rc, since a transfer stopped by on_data would otherwise be reported as a plain
  // write error. The second condition covers a reply whose declared length is already too large.
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return err(SignalError::transport("reply body too large"));
  if (rc != CURLE_OK)
    return err(SignalError::transport(error_buffer[0] ? error_buffer : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return RawReply{static_cast<std::uint16_t>(status), std::move(sink.body)};
}


Result<ApiReply, SignalError> post_json_over(std::string_view base_url, std::string_view path, const Json& body,
                                             std::optional<std::string_view> bearer_token, Connection connection) {
  VQ_TRY(check_endpoint_url(base_url));
  auto text = detail::serialize_body(body);
  if (!text.ok()) return err(std::move(text).error());
  auto raw = detail::post_raw(base_url, path, *text, bearer_token, kApiRequestLimit, connection);
  if (!raw.ok()) return err(std::move(raw).error());
  ApiReply reply{raw->status, Json::parse(raw->body, nullptr, /*allow_exceptions=*/false)};
  // A body that is not JSON becomes null and the status is kept, so an HTML error page with status
  // 502 is still reported as 502.
  if (reply.body.is_discarded()) reply.body = nullptr;
  return reply;
}

}  // namespace detail

Result<ApiReply, SignalError> post_json(std::string_view base_url, std::string_view path,
                                        const Json& body,
                                        std::optional<std::string_view> bearer_token) {
  return detail::post_json_over(base_url, path, body, bearer_token, {});
}

// Unlike the POST path, any status but 200 is an error here. Redirects are not followed, so a 301
// comes back as http_status(301).
Result<std::vector<std::uint8_t>, SignalError> http_get_limited(std::string_view url, std::size_t limit,
                                                               std::chrono::milliseconds time_limit) {
  VQ_TRY(check_endpoint_url(url));
  detail::global_init();
  std::unique_ptr<CURL, detail::CurlFree> curl(curl_easy_init());
  if (!curl) return err(SignalError::transport("could not create the HTTP client"));
  // The option takes a C string, and the copy supplies the final null byte that a string_view may
  // lack.
  const std::string address(url);
  detail::LimitedSink sink;
  sink.limit = limit;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  detail::set_common_options(c, address, error_buffer, time_limit);
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, detail::on_limited_data);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // A declared length above the limit is refused before the body comes.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
  const CURLcode rc = curl_easy_perform(c);
  if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) return err(SignalError::transport("reply body too large"));
  if (rc != CURLE_OK) return err(SignalError::transport(error_buffer[0] ? error_buffer : curl_easy_strerror(rc)));
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) return err(SignalError::http_status(status));
  return std::move(sink.body);
}

}  // namespace vq::signal
