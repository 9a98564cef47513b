#include "net/src/http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/src/async/handback.hpp"
#include "core/src/codec/base64.hpp"
#include "net/src/http/charset.hpp"

namespace va::net::http {

namespace {

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool has_header(const std::vector<Header>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const Header& h) { return h.name == name; });
}

// Headers that carry credentials: they never follow a redirect to another
// origin.
bool is_credential_header(std::string_view name) {
  return name == "authorization" || name == "cookie" || name == "proxy-authorization";
}

std::string size_text(std::size_t bytes) {
  if (bytes % (1024 * 1024) == 0) return std::to_string(bytes / (1024 * 1024)) + " MiB";
  return std::to_string(bytes) + " bytes";
}

class Driver;

// One request and its redirects; lives on the driver's loop once started.
struct Transfer {
  Transfer(Driver* d, PreparedRequest r, ClientOptions o, ReadBody rb)
      : driver(d), request(std::move(r)), options(o), read_body(rb == ReadBody::Yes) {}
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  enum class Stop : uint8_t { None, HeadDone, Redirect, BodyTooLarge, BodyRefused };

  Driver* driver;
  PreparedRequest request;
  ClientOptions options;
  bool read_body;

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  int redirects = 0;

  // The response of the current hop.
  long status = 0;
  std::vector<Header> headers;
  std::string body;
  bool head_complete = false;
  Stop stop = Stop::None;

  bool in_multi = false;
  bool finished = false;
  std::optional<std::expected<Response, HttpError>> result;
  std::function<void()> on_done;  // resumes the waiting caller on its executor
};

// The loop every transfer of the process runs on: one thread serving one
// io_context, a curl multi handle whose sockets and timer are asio objects.
class Driver {
 public:
  static Driver& instance() {
    // Built once and never destroyed: transfers still held by tasks of
    // other contexts refer to it until those contexts go. Its thread runs
    // until `stop`.
    static Driver* driver = [] {
      auto* built = new Driver();
      built_.store(built, std::memory_order_release);
      return built;
    }();
    return *driver;
  }

  // The driver if it was ever built.
  static Driver* built() { return built_.load(std::memory_order_acquire); }

  // Ends the loop and joins its thread. Transfers in progress stay where
  // they are: their callers are being stopped too.
  void stop() {
    std::lock_guard lock(stop_mutex_);
    context_.stop();
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return multi_ != nullptr; }

  void start(std::shared_ptr<Transfer> t) {
    asio::post(context_, [this, t = std::move(t)]() mutable { begin(std::move(t)); });
  }

  void cancel(std::shared_ptr<Transfer> t) {
    asio::post(context_, [this, t = std::move(t)] {
      if (t->finished) return;
      finish(*t, HttpError(HttpError::Kind::Cancelled, t->request.url.text(), ""));
    });
  }

 private:
  struct Socket {
    explicit Socket(asio::io_context& ctx, curl_socket_t fd) : descriptor(ctx, fd) {}
    asio::posix::stream_descriptor descriptor;
    int wanted = 0;  // CURL_POLL_IN / OUT bits
    bool reading = false;
    bool writing = false;
    bool removed = false;
  };

  Driver() : work_(asio::make_work_guard(context_)), timer_(context_) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl_multi_init();
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Driver::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Driver::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    thread_ = std::thread([this] { context_.run(); });
  }

  void begin(std::shared_ptr<Transfer> t) {
    if (t->finished) return;
    t->easy = curl_easy_init();
    if (!t->easy) {
      finish(*t, HttpError(HttpError::Kind::Request, t->request.url.text(), "out of memory"));
      return;
    }
    transfers_.emplace(t->easy, t);
    start_hop(*t);
  }

  void start_hop(Transfer& t) {
    configure(t);
    if (curl_multi_add_handle(multi_, t.easy) != CURLM_OK) {
      finish(t, HttpError(HttpError::Kind::Request, t.request.url.text(), "transfer could not be started"));
      return;
    }
    t.in_multi = true;
  }

  // Sets every option of one hop from scratch, so nothing of libcurl's own
  // defaults that would change the request's bytes remains.
  void configure(Transfer& t) {
    CURL* e = t.easy;
    curl_easy_reset(e);
    const auto& req = t.request;
    t.status = 0;
    t.headers.clear();
    t.body.clear();
    t.head_complete = false;
    t.stop = Transfer::Stop::None;
    t.error_buffer[0] = '\0';

    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, req.url.text().c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.error_buffer.data());
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Driver::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Driver::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    if (t.options.verify_certificates) {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
      if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
        curl_easy_setopt(e, CURLOPT_CAINFO, file);
      }
    } else {
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    }

    bool has_body = req.body.has_value();
    switch (req.method) {
      case Method::Get:
        if (has_body)
          curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "GET");
        else
          curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        break;
      case Method::Head:
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        has_body = false;
        break;
      case Method::Post:
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        has_body = true;
        break;
      case Method::Put:
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PUT");
        has_body = true;
        break;
      case Method::Delete: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE"); break;
      case Method::Patch: curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "PATCH"); break;
    }
    static const std::string kEmpty;
    const std::string& body = req.body ? *req.body : kEmpty;
    if (has_body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    }

    // Every header goes out as written here; the empty forms ("Name:")
    // keep libcurl from adding its own.
    if (t.header_list) curl_slist_free_all(t.header_list);
    t.header_list = nullptr;
    auto add = [&](const std::string& line) {
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    };
    // libcurl writes this one as "Host:" whatever the case given here.
    if (!has_header(req.headers, "host")) add("host: " + req.url.authority());
    if (const auto& cred = req.url.credentials(); cred && !has_header(req.headers, "authorization")) {
      add("authorization: Basic " + codec::base64_encode(cred->user + ":" + cred->password));
    }
    for (const auto& h : req.headers) {
      if (h.name == "content-length") continue;  // the body decides it
      // "name;" is libcurl's form of a header with an empty value.
      add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    if (!has_header(req.headers, "accept")) add("accept: */*");
    if (has_body) add("content-length: " + std::to_string(body.size()));
    if (!has_header(req.headers, "content-type")) add("Content-Type:");
    if (!has_header(req.headers, "expect")) add("Expect:");
    if (!has_header(req.headers, "user-agent")) add("User-Agent:");
    add("Transfer-Encoding:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    std::size_t n = line.size();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response (after an interim one): its own status and headers.
      t.headers.clear();
      t.status = 0;
      auto sp = line.find(' ');
      if (sp != std::string_view::npos) {
        long code = 0;
        std::size_t i = sp + 1;
        while (i < line.size() && line[i] >= '0' && line[i] <= '9' && code < 1000)
          code = code * 10 + (line[i++] - '0');
        t.status = code;
      }
      return n;
    }
    if (line.empty()) {
      if (t.status >= 100 && t.status < 200) return n;  // interim response
      t.head_complete = true;
      bool redirect =
          t.status == 301 || t.status == 302 || t.status == 303 || t.status == 307 || t.status == 308;
      if (redirect && has_header(t.headers, "location")) {
        t.stop = Transfer::Stop::Redirect;
        return 0;
      }
      if (!t.read_body) {
        t.stop = Transfer::Stop::HeadDone;
        return 0;
      }
      return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
      auto& last = t.headers.back().value;
      auto rest = line.find_first_not_of(" \t");
      if (rest != std::string_view::npos) last += " " + std::string(line.substr(rest));
      return n;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return n;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t.headers.push_back(Header{lower(line.substr(0, colon)), std::string(value)});
    return n;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    std::size_t n = size * count;
    if (!t.read_body) {
      t.stop = Transfer::Stop::HeadDone;
      return 0;
    }
    if (t.body.size() + n > t.options.max_body_bytes) {
      t.stop = Transfer::Stop::BodyTooLarge;
      return 0;
    }
    if (!charged_append(t.body, std::string_view(data, n), t.options.body_charge.get())) {
      t.stop = Transfer::Stop::BodyRefused;
      return 0;
    }
    return n;
  }

  // --- the event loop side of the multi handle -------------------------------

  static int on_socket(CURL*, curl_socket_t fd, int what, void* user, void*) {
    auto* self = static_cast<Driver*>(user);
    if (what == CURL_POLL_REMOVE) {
      auto it = self->sockets_.find(fd);
      if (it != self->sockets_.end()) {
        it->second->removed = true;
        // libcurl closes the socket itself: give it back untouched.
        std::error_code ignored;
        it->second->descriptor.release();
        self->sockets_.erase(it);
      }
      return 0;
    }
    auto it = self->sockets_.find(fd);
    if (it == self->sockets_.end()) {
      it = self->sockets_.emplace(fd, std::make_shared<Socket>(self->context_, fd)).first;
    }
    it->second->wanted = what;
    self->arm(fd, it->second);
    return 0;
  }

  void arm(curl_socket_t fd, const std::shared_ptr<Socket>& s) {
    if ((s->wanted & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                               [this, fd, s](const std::error_code& ec) {
                                 s->reading = false;
                                 if (ec || s->removed) return;
                                 if (s->wanted & CURL_POLL_IN) act(fd, CURL_CSELECT_IN);
                                 if (!s->removed) arm(fd, s);
                               });
    }
    if ((s->wanted & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                               [this, fd, s](const std::error_code& ec) {
                                 s->writing = false;
                                 if (ec || s->removed) return;
                                 if (s->wanted & CURL_POLL_OUT) act(fd, CURL_CSELECT_OUT);
                                 if (!s->removed) arm(fd, s);
                               });
    }
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Driver*>(user);
    if (timeout_ms < 0) {
      self->timer_.cancel();
      return 0;
    }
    self->timer_.expires_after(std::chrono::milliseconds(timeout_ms));
    self->timer_.async_wait([self](const std::error_code& ec) {
      if (!ec) self->act(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  void act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    collect();
  }

  void collect() {
    int pending = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &pending)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = transfers_.find(easy);
      if (it == transfers_.end()) continue;
      auto t = it->second;
      hop_done(*t, code);
    }
  }

  void detach(Transfer& t) {
    if (t.in_multi) {
      curl_multi_remove_handle(multi_, t.easy);
      t.in_multi = false;
    }
  }

  void hop_done(Transfer& t, CURLcode code) {
    detach(t);
    const std::string& url = t.request.url.text();
    switch (t.stop) {
      case Transfer::Stop::Redirect: follow(t); return;
      case Transfer::Stop::HeadDone: succeed(t); return;
      case Transfer::Stop::BodyTooLarge:
        finish(t, HttpError(HttpError::Kind::BodyTooLarge, url,
                            "response body exceeds the limit of " + size_text(t.options.max_body_bytes)));
        return;
      case Transfer::Stop::BodyRefused:
        finish(t,
               HttpError(HttpError::Kind::BodyTooLarge, url, "response body exceeds the memory room given"));
        return;
      case Transfer::Stop::None: break;
    }
    if (code == CURLE_OK) {
      succeed(t);
      return;
    }
    std::string cause = t.error_buffer[0] ? std::string(t.error_buffer.data()) : curl_easy_strerror(code);
    auto kind = t.head_complete ? HttpError::Kind::Body : HttpError::Kind::Request;
    finish(t, HttpError(kind, url, std::move(cause)));
  }

  void follow(Transfer& t) {
    auto& req = t.request;
    std::string location;
    for (const auto& h : t.headers) {
      if (h.name == "location") {
        location = h.value;
        break;
      }
    }
    auto next = req.url.join(location);
    if (!next) {
      // The target may be unusable for display too: show the page that sent it.
      finish(t, HttpError(HttpError::Kind::Redirect, req.url.text(),
                          "invalid redirect location: " + next.error()));
      return;
    }
    if (t.redirects >= t.options.max_redirects) {
      finish(t, HttpError(HttpError::Kind::Redirect, next->text(), "too many redirects"));
      return;
    }
    ++t.redirects;
    // 301, 302 and 303 turn a request other than GET or HEAD into a GET
    // without body; 307 and 308 repeat it as it was.
    if ((t.status == 301 || t.status == 302 || t.status == 303) && req.method != Method::Get &&
        req.method != Method::Head) {
      req.method = Method::Get;
      req.body.reset();
      std::erase_if(req.headers, [](const Header& h) {
        return h.name == "content-type" || h.name == "content-encoding" || h.name == "content-length" ||
               h.name == "transfer-encoding";
      });
    }
    if (!next->same_origin(req.url)) {
      std::erase_if(req.headers, [](const Header& h) { return is_credential_header(h.name); });
    } else if (!next->credentials()) {
      // A redirect within the origin keeps the user's credentials.
      next->set_credentials(req.url.credentials());
    }
    req.url = std::move(*next);
    start_hop(t);
  }

  void succeed(Transfer& t) {
    Response r;
    r.status = t.status;
    r.headers = std::move(t.headers);
    r.body = std::move(t.body);
    r.url = t.request.url.text();
    finish(t, std::expected<Response, HttpError>(std::move(r)));
  }

  void finish(Transfer& t, HttpError error) {
    finish(t, std::expected<Response, HttpError>(std::unexpected(std::move(error))));
  }
  void finish(Transfer& t, std::expected<Response, HttpError> result) {
    if (t.finished) return;
    t.finished = true;
    detach(t);
    t.result = std::move(result);
    std::shared_ptr<Transfer> keep;
    if (t.easy) {
      auto it = transfers_.find(t.easy);
      if (it != transfers_.end()) {
        keep = std::move(it->second);
        transfers_.erase(it);
      }
    }
    if (t.on_done) {
      auto done = std::move(t.on_done);
      t.on_done = nullptr;
      done();
    }
  }

  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex stop_mutex_;
  static inline std::atomic<Driver*> built_{nullptr};
  std::unordered_map<curl_socket_t, std::shared_ptr<Socket>> sockets_;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> transfers_;
};

template <typename Token>
auto async_transfer(std::shared_ptr<Transfer> transfer, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [](auto handler, std::shared_ptr<Transfer> t) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // This completes on the driver's thread, outside the caller's
        // context: the hand-back never touches that context once the caller
        // can see the result.
        asio::any_io_executor executor = asio::get_associated_executor(handler, asio::system_executor());
        auto completion = std::make_shared<async::ForeignCompletion>(
            executor, [handler = std::move(handler)]() mutable { std::move(handler)(); });
        t->on_done = [completion] { completion->complete(); };
        if (slot.is_connected()) {
          slot.assign([weak = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
            if (auto t = weak.lock()) t->driver->cancel(t);
          });
        }
        t->driver->start(std::move(t));
      },
      token, std::move(transfer));
}

}  // namespace

std::string_view method_token(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Delete: return "DELETE";
    case Method::Head: return "HEAD";
    case Method::Patch: return "PATCH";
  }
  return "GET";
}

bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool is_valid_header_value(std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 32 && b != '\t') || b == 127) return false;
  }
  return true;
}

std::string url_host(std::string_view host) {
  std::string text(host);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return "[" + text + "]";
  return text;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name == name) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::string Response::text() const {
  return decode_body(body, header("content-type"));
}

void stop_transfers() {
  if (auto* driver = Driver::built()) driver->stop();
}

std::expected<HttpClient, HttpError> HttpClient::create(ClientOptions options) {
  if (!Driver::instance().ok())
    return std::unexpected(HttpError::builder("HTTP transfer library unavailable"));
  return HttpClient(options);
}

std::expected<PreparedRequest, HttpError> HttpClient::prepare(Method method, std::string_view url,
                                                              std::vector<Header> headers,
                                                              std::optional<std::string> body) const {
  auto parsed = Url::parse(url);
  if (!parsed) return std::unexpected(HttpError::builder(parsed.error()));
  for (auto& h : headers) {
    if (!is_valid_header_name(h.name))
      return std::unexpected(HttpError::builder("invalid HTTP header name", parsed->text()));
    if (!is_valid_header_value(h.value)) {
      return std::unexpected(HttpError::builder("failed to parse header value", parsed->text()));
    }
    h.name = lower(h.name);
  }
  return PreparedRequest{method, std::move(*parsed), std::move(headers), std::move(body)};
}

asio::awaitable<std::expected<Response, HttpError>> HttpClient::send(PreparedRequest request,
                                                                     ReadBody read_body) const {
  auto t = std::make_shared<Transfer>(&Driver::instance(), std::move(request), options_, read_body);
  co_await async_transfer(t, asio::use_awaitable);
  if (!t->result) co_return std::unexpected(HttpError(HttpError::Kind::Cancelled, t->request.url.text(), ""));
  co_return std::move(*t->result);
}

}  // namespace va::net::http
