#include "net/src/http/client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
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
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/src/async/handback.hpp"
#include "core/src/codec/base64.hpp"
#include "net/src/addr/address_range.hpp"
#include "net/src/dns/query.hpp"
#include "net/src/dns/resolver.hpp"
#include "net/src/dns/system_names.hpp"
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

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// A host as the transfer library looks it up: IPv6 literals without brackets.
std::string bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

// Names the transfer library answers itself, with no lookup: addresses
// written out. "localhost" and its subdomains, which it would answer with
// the loopback addresses, are looked up as the system looks them up (the
// hosts file first), and handed to it like any other name.
bool answered_without_lookup(const std::string& host) {
  return parse_literal_address(host).has_value();
}

// The value of an environment variable that is set and not empty.
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// Whether `host` (no brackets) matches the no_proxy list: "*" alone, or names
// and addresses separated by commas or blanks. A name matches itself and its
// subdomains (a leading or trailing dot of either side ignored); an address
// matches itself or a network written "address/bits".
bool bypasses_proxy(std::string host, std::string_view list) {
  if (host.empty()) return false;
  if (list == "*") return true;
  const auto address = parse_literal_address(host);
  if (!address && host.back() == '.') host.pop_back();
  auto in_network = [&](std::string_view token) {
    long bits = -1;
    if (auto slash = token.find('/'); slash != std::string_view::npos) {
      bits = std::atol(std::string(token.substr(slash + 1)).c_str());
      token = token.substr(0, slash);
    }
    const auto network = parse_literal_address(token);
    if (!network || network->is_v4() != address->is_v4()) return false;
    const long width = address->is_v4() ? 32 : 128;
    if (bits <= 0) bits = width;
    if (bits > width) return false;
    const auto shift = static_cast<unsigned>(width - bits);
    return address_number(*address) >> shift == address_number(*network) >> shift;
  };
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ',' || list[i] == ' ' || list[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < list.size() && list[end] != ',' && list[end] != ' ' && list[end] != '\t') ++end;
    std::string_view token = list.substr(i, end - i);
    i = end;
    if (token.empty()) continue;
    if (address) {
      if (in_network(token)) return true;
      continue;
    }
    // The host is in its ASCII form; a name written in Unicode is compared in
    // the same form.
    const auto ascii = dns::ascii_name(token);
    if (!ascii) continue;
    token = *ascii;
    if (token.back() == '.') token.remove_suffix(1);
    if (!token.empty() && token.front() == '.') token.remove_prefix(1);
    if (token.size() == host.size() && iequals(token, host)) return true;
    if (token.size() < host.size() && host[host.size() - token.size() - 1] == '.' &&
        iequals(token, std::string_view(host).substr(host.size() - token.size())))
      return true;
  }
  return false;
}

// The proxy the environment names for `url`, "" for none: no_proxy (or
// NO_PROXY) first, then <scheme>_proxy (https_proxy or HTTPS_PROXY; for http
// the lower-case name only, since a CGI-style environment lets a peer set
// HTTP_PROXY), then all_proxy or ALL_PROXY.
std::string environment_proxy(const Url& url) {
  auto no_proxy = environment("no_proxy");
  if (!no_proxy) no_proxy = environment("NO_PROXY");
  if (no_proxy && bypasses_proxy(bare_host(url.host()), *no_proxy)) return {};
  std::optional<std::string> proxy;
  if (url.scheme() == "http") {
    proxy = environment("http_proxy");
  } else {
    proxy = environment("https_proxy");
    if (!proxy) proxy = environment("HTTPS_PROXY");
  }
  if (!proxy) proxy = environment("all_proxy");
  if (!proxy) proxy = environment("ALL_PROXY");
  return proxy.value_or("");
}

// A name the transfer library will look up for one hop, and whether it is
// the proxy's.
struct Lookup {
  std::string host;  // as the library names it (the entry's key)
  uint16_t port = 0;
  bool proxy = false;
};

struct UrlPartsDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};

std::optional<std::string> url_part(CURLU* h, CURLUPart part, unsigned flags) {
  char* out = nullptr;
  if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string text(out);
  curl_free(out);
  return text;
}

// The host of a proxy's text as the transfer library looks it up, with its
// scheme and port (0 when none is written).
struct HostPort {
  std::string scheme;
  std::string host;
  uint16_t port = 0;
  // The text with its host in ASCII form, when it was an internationalised
  // name: the library's own conversion reads the process's locale.
  std::optional<std::string> ascii_text;
};
std::optional<HostPort> host_port(const std::string& text, unsigned flags) {
  std::unique_ptr<CURLU, UrlPartsDeleter> h(curl_url());
  if (!h || curl_url_set(h.get(), CURLUPART_URL, text.c_str(), flags) != CURLUE_OK) return std::nullopt;
  HostPort out;
  out.scheme = url_part(h.get(), CURLUPART_SCHEME, 0).value_or("");
  auto host = url_part(h.get(), CURLUPART_HOST, 0);
  if (!host || host->empty()) return std::nullopt;
  if (auto ascii = dns::ascii_name(*host);
      ascii && *ascii != *host && curl_url_set(h.get(), CURLUPART_HOST, ascii->c_str(), 0) == CURLUE_OK) {
    *host = *ascii;
    out.ascii_text = url_part(h.get(), CURLUPART_URL, 0);
  }
  out.host = bare_host(*host);
  if (auto port = url_part(h.get(), CURLUPART_PORT, 0))
    out.port = static_cast<uint16_t>(std::atoi(port->c_str()));
  return out;
}

// What one hop needs before the transfer library may start it: the proxy
// to use (set explicitly, so that the library's choice is this one) and the
// names it will look up. The library is given their addresses: it never
// looks a name up itself, since its lookups run on threads that a cancelled
// transfer must wait for, whatever the name server does.
struct HopPlan {
  std::string proxy;
  std::vector<Lookup> lookups;
  int literal_lookups = 0;  // literals the library answers
};

HopPlan plan_hop(const Url& url) {
  HopPlan plan;
  plan.proxy = environment_proxy(url);
  bool target_resolved_here = true;
  if (!plan.proxy.empty()) {
    auto proxy = host_port(plan.proxy, CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME);
    if (proxy) {
      if (proxy->ascii_text) plan.proxy = *proxy->ascii_text;
      // The library's default proxy ports.
      if (proxy->port == 0) proxy->port = proxy->scheme == "https" ? 443 : 1080;
      // Proxies that are given the name resolve it themselves.
      target_resolved_here =
          proxy->scheme == "socks4" || proxy->scheme == "socks5" || proxy->scheme == "socks";
      plan.lookups.push_back(Lookup{proxy->host, proxy->port, true});
    } else {
      target_resolved_here = false;  // the library refuses the proxy before any lookup
    }
  }
  if (target_resolved_here) plan.lookups.push_back(Lookup{bare_host(url.host()), url.port(), false});
  std::erase_if(plan.lookups, [&](const Lookup& l) {
    if (!answered_without_lookup(l.host)) return false;
    ++plan.literal_lookups;
    return true;
  });
  return plan;
}

// The entries of the hop's lookups ("host:port:address,..." with IPv6
// addresses in brackets), or the error of the first name that did not
// resolve.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> look_up(std::shared_ptr<Resolver> given,
                                                                              std::vector<Lookup> lookups) {
  std::vector<std::string> entries;
  for (const auto& l : lookups) {
    auto failed = [&](const std::string& why) {
      return std::unexpected((l.proxy ? "Could not resolve proxy: " : "Could not resolve host: ") + l.host +
                             " (" + why + ")");
    };
    // Names as the system's resolver reads them, through the resolver the
    // client is given or the one of every caller that resolves so.
    // (Two statements: g++ 12 miscompiles co_await inside a conditional
    // expression.)
    std::expected<std::vector<asio::ip::address>, DnsError> addresses;
    if (given) {
      addresses = co_await resolve_system(given, l.host);
    } else {
      addresses = co_await resolve_system(l.host);
    }
    if (!addresses) {
      const auto& error = addresses.error();
      co_return failed(error.kind() == DnsError::Kind::DnsNoResults ? std::string("no addresses")
                                                                    : error.source());
    }
    std::string entry = l.host + ":" + std::to_string(l.port) + ":";
    for (std::size_t i = 0; i < addresses->size(); ++i) {
      if (i) entry += ',';
      const auto& a = (*addresses)[i];
      entry += a.is_v6() ? "[" + a.to_string() + "]" : a.to_string();
    }
    entries.push_back(std::move(entry));
  }
  co_return entries;
}

class Driver;

// One request and its redirects; lives on the driver's loop once started.
struct Transfer : std::enable_shared_from_this<Transfer> {
  Transfer(Driver* d, PreparedRequest r, ClientOptions o, ReadBody rb)
      : driver(d), request(std::move(r)), options(o), read_body(rb == ReadBody::Yes) {}
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (names) curl_share_cleanup(names);
    if (header_list) curl_slist_free_all(header_list);
    if (resolve_list) curl_slist_free_all(resolve_list);
  }

  enum class Stop : uint8_t { None, HeadDone, Redirect, BodyTooLarge, BodyRefused };

  Driver* driver;
  PreparedRequest request;
  ClientOptions options;
  bool read_body;

  CURL* easy = nullptr;
  // The transfer's own cache of names: the addresses given for its hops
  // live and go with it (the library would keep given addresses for good).
  CURLSH* names = nullptr;
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;
  std::string proxy;        // the hop's proxy, "" for none
  int literal_lookups = 0;  // lookups the library may still answer itself
  bool looking_up = false;
  asio::cancellation_signal lookup_cancel;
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
      // A lookup in progress is dropped: its frame goes now, whatever the
      // name server does (the resolver forgets the query at its own time-out).
      if (t->looking_up) t->lookup_cancel.emit(asio::cancellation_type::terminal);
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
    t->names = curl_share_init();
    if (!t->easy || !t->names ||
        curl_share_setopt(t->names, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
      finish(*t, HttpError(HttpError::Kind::Request, t->request.url.text(), "out of memory"));
      return;
    }
    transfers_.emplace(t->easy, t);
    prepare_hop(t);
  }

  // Looks up the names of the hop, then starts it. The lookup runs on this
  // loop as one more asynchronous operation: a cancelled transfer drops it
  // at once.
  void prepare_hop(std::shared_ptr<Transfer> t) {
    auto plan = plan_hop(t->request.url);
    t->proxy = std::move(plan.proxy);
    t->literal_lookups = plan.literal_lookups;
    if (plan.lookups.empty()) {
      start_hop(*t, {});
      return;
    }
    t->looking_up = true;
    asio::co_spawn(
        context_, look_up(t->options.resolver, std::move(plan.lookups)),
        asio::bind_cancellation_slot(
            t->lookup_cancel.slot(), [this, t](std::exception_ptr error,
                                               std::expected<std::vector<std::string>, std::string> entries) {
              t->looking_up = false;
              // A cancelled transfer has finished before its lookup ends.
              if (t->finished) return;
              if (error) {
                finish(*t, HttpError(HttpError::Kind::Request, t->request.url.text(), "name lookup failed"));
              } else if (!entries) {
                finish(*t, HttpError(HttpError::Kind::Request, t->request.url.text(), entries.error()));
              } else {
                start_hop(*t, *entries);
              }
            }));
  }

  void start_hop(Transfer& t, const std::vector<std::string>& addresses) {
    if (t.resolve_list) curl_slist_free_all(t.resolve_list);
    t.resolve_list = nullptr;
    for (const auto& entry : addresses) t.resolve_list = curl_slist_append(t.resolve_list, entry.c_str());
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
    // Names: the proxy chosen here (the environment's, read above), the
    // addresses looked up for this hop, and no lookup of the library's own.
    curl_easy_setopt(e, CURLOPT_SHARE, t.names);
    curl_easy_setopt(e, CURLOPT_PROXY, t.proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve_list);
    curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, &Driver::on_resolver_start);
    curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, &t);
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

  // Called before the library looks a name up. It answers literals and
  // loopback names itself; anything else would be a lookup on a thread of
  // its own that a cancelled transfer waits for, and fails the hop instead.
  static int on_resolver_start(void*, void*, void* user) {
    auto& t = *static_cast<Transfer*>(user);
    if (t.literal_lookups > 0) {
      --t.literal_lookups;
      return 0;
    }
    return 1;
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
    prepare_hop(t.shared_from_this());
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
