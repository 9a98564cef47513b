#include "net/src/dns/resolver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <random>

#include "core/src/async/oneshot.hpp"
#include "net/src/dns/address_order.hpp"
#include "net/src/dns/answer_cache.hpp"
#include "net/src/dns/answers.hpp"
#include "net/src/dns/errors.hpp"
#include "net/src/dns/files_thread.hpp"
#include "net/src/dns/hosts_file.hpp"
#include "net/src/dns/message.hpp"
#include "net/src/dns/query.hpp"
#include "net/src/dns/resolv_conf.hpp"
#include "net/src/dns/rounds.hpp"
#include "net/src/dns/search_list.hpp"
#include "net/src/probe/once.hpp"
#include "platform/src/files/files.hpp"
#include "platform/src/sysinfo/sysinfo.hpp"

namespace va::net {

std::string DnsError::display() const {
  switch (kind_) {
    case Kind::DnsResolveError: return "DNS resolution error: " + source_;
    case Kind::DnsNoResults: return "DNS: no results returned";
    case Kind::DnsReverseLookupError: return "DNS: reverse lookup error";
  }
  return {};
}

std::string DnsError::debug() const {
  switch (kind_) {
    case Kind::DnsResolveError: return fmt::format("DnsResolveError {{ source: \"{}\" }}", source_);
    case Kind::DnsNoResults: return "DnsNoResults";
    case Kind::DnsReverseLookupError: return "DnsReverseLookupError";
  }
  return {};
}

// --- the resolver ------------------------------------------------------------
//
// A lookup reads the hosts file, then asks the name servers for each name the
// search list gives, in turn, as the C library does: the answer cache first,
// then the rounds (rounds.hpp) for the types not kept there, each reply read
// for the addresses of the type asked (answers.hpp). The addresses found go
// back in the order getaddrinfo gives them (address_order.hpp).
//
// The files (resolv.conf, the hosts file) are read on a thread of their own
// (files_thread.hpp), never under a lock a caller waits on nor on a caller's
// thread: a disk that stops answering holds that thread alone, and a lookup
// waits for it as for a name server, within its caller's deadline.

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kResolvConfPath = "/etc/resolv.conf";
constexpr std::size_t kMaxResolvConfBytes = 1 << 20;
// The configuration is looked at again at most this often.
constexpr auto kRecheckEvery = std::chrono::seconds(1);
constexpr uint16_t kClassIn = 1;
// How long making a resolver waits for its first reading of the files.
constexpr auto kFirstReadWait = std::chrono::milliseconds(250);

DnsError resolve_error(std::string_view text) {
  return DnsError::resolve_error(std::string(text));
}

// What the configuration gives a lookup.
struct Settings {
  std::shared_ptr<const dns::ServerSet> servers;
  dns::SearchRules rules;
};

// What became of one name (all its types): the addresses, or why none.
enum class Outcome : uint8_t {
  Found,
  NotFound,
  NoData,
  ServerFailure,
  Refused,
  NotImplemented,
  FormatError,
  BadReply,
  BadName,
  TimedOut,
  Unreachable,
};

std::string_view outcome_text(Outcome outcome) {
  switch (outcome) {
    case Outcome::Found: break;
    case Outcome::NotFound: return dns::kNameNotFound;
    case Outcome::NoData: return dns::kNoData;
    case Outcome::ServerFailure: return dns::kServerFailure;
    case Outcome::Refused: return dns::kRefused;
    case Outcome::NotImplemented: return dns::kNotImplemented;
    case Outcome::FormatError: return dns::kFormatError;
    case Outcome::BadReply: return dns::kBadReply;
    case Outcome::BadName: return dns::kBadName;
    case Outcome::TimedOut: return dns::kTimedOut;
    case Outcome::Unreachable: return dns::kUnreachable;
  }
  return dns::kNoData;
}

Outcome outcome_of_rcode(uint8_t rcode) {
  switch (rcode) {
    case 0: return Outcome::NoData;
    case 1: return Outcome::FormatError;
    case 2: return Outcome::ServerFailure;
    case 3: return Outcome::NotFound;
    case 4: return Outcome::NotImplemented;
    case 5: return Outcome::Refused;
    default: return Outcome::ServerFailure;
  }
}

// The response code of a reply the rounds kept (its header is whole).
uint8_t rcode_of(std::string_view message) {
  return message.size() >= 4 ? static_cast<uint8_t>(message[3] & 0x0F) : 2;
}

// The identifier of a reply the rounds kept.
uint16_t reply_id(std::string_view message) {
  if (message.size() < 2) return 0;
  return static_cast<uint16_t>((static_cast<unsigned char>(message[0]) << 8) |
                               static_cast<unsigned char>(message[1]));
}

struct NameAnswer {
  Outcome outcome = Outcome::NoData;
  std::vector<asio::ip::address> addresses;
};

// One type's answer into the name's: addresses win; else the first type's
// failure stands, unless it only had no data (the C library's choice).
void combine(NameAnswer& into, Outcome outcome, std::vector<asio::ip::address> addresses, bool first) {
  if (!addresses.empty()) {
    into.addresses.insert(into.addresses.end(), addresses.begin(), addresses.end());
    into.outcome = Outcome::Found;
    return;
  }
  if (into.outcome == Outcome::Found) return;
  if (first || into.outcome == Outcome::NoData) into.outcome = outcome;
}

// The name servers given as "address", "address:port" or "[v6]:port".
std::expected<asio::ip::udp::endpoint, std::string> server_endpoint(std::string_view text) {
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return std::unexpected("bad name server " + std::string(text));
    host = text.substr(1, close - 1);
    if (close + 1 < text.size()) {
      if (text[close + 1] != ':') return std::unexpected("bad name server " + std::string(text));
      port = text.substr(close + 2);
    }
  } else if (std::ranges::count(text, ':') == 1) {
    host = text.substr(0, text.find(':'));
    port = text.substr(text.find(':') + 1);
  }
  std::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::unexpected("bad name server " + std::string(text));
  unsigned number = 53;
  if (!port.empty()) {
    number = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || number > 65535)
        return std::unexpected("bad name server " + std::string(text));
      number = number * 10 + static_cast<unsigned>(c - '0');
    }
    if (number == 0 || number > 65535) return std::unexpected("bad name server " + std::string(text));
  }
  return asio::ip::udp::endpoint(address, static_cast<uint16_t>(number));
}

std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

struct Resolver::State : std::enable_shared_from_this<Resolver::State> {
  State(asio::any_io_executor ex, bool search, bool hosts)
      : rounds(dns::Rounds::create(ex)), search_list(search), reads_hosts(hosts) {}

  std::shared_ptr<dns::Rounds> rounds;
  const bool search_list;
  const bool reads_hosts;
  // The name servers given in place of the system's.
  std::optional<std::vector<asio::ip::udp::endpoint>> fixed_servers;
  // The environment as it was when the resolver was made.
  std::optional<std::string> res_options;
  std::optional<std::string> localdomain;
  dns::AnswerCache cache;
  // The server each lookup starts at, under "rotate".
  std::atomic<std::size_t> rotation{0};

  // The settings as last read, and when the file was last looked at.
  std::mutex mutex;
  std::shared_ptr<const Settings> settings;
  Clock::time_point checked;
  // The file's stamp when last read (the files' thread's alone).
  std::optional<platform::FileStamp> stamp;

  // The system's configuration now (on the files' thread).
  std::shared_ptr<const Settings> read_settings() const {
    auto file = platform::read_file(kResolvConfPath, kMaxResolvConfBytes);
    const std::string_view text = file ? std::string_view(*file) : std::string_view();
    auto servers = std::make_shared<dns::ServerSet>();
    servers->limits = dns::lookup_limits(text, res_options);
    if (fixed_servers) {
      servers->servers = *fixed_servers;
    } else {
      for (const auto& address : dns::name_servers(text)) servers->servers.emplace_back(address, 53);
    }
    auto settings = std::make_shared<Settings>();
    settings->servers = std::move(servers);
    // With no search list written anywhere, the domain of the host's name.
    const auto host = platform::host_name();
    settings->rules = dns::search_rules(text, localdomain, res_options, host ? std::string_view(*host) : "");
    return settings;
  }

  // On the files' thread: the configuration as the file now says, looked at
  // no more than once a second (never again after "no-reload"). A change
  // empties the answer cache.
  void refresh() {
    const auto now = Clock::now();
    {
      std::lock_guard lock(mutex);
      if (settings && (now - checked < kRecheckEvery || settings->servers->limits.no_reload)) return;
      checked = now;
    }
    auto now_stamp = platform::file_stamp(kResolvConfPath);
    bool had = false;
    {
      std::lock_guard lock(mutex);
      had = settings != nullptr;
    }
    if (had && now_stamp == stamp) return;
    stamp = now_stamp;
    auto fresh = read_settings();
    {
      std::lock_guard lock(mutex);
      settings = std::move(fresh);
      checked = Clock::now();
    }
    if (had) cache.clear();
  }

  // The settings when they can be had without the files' thread (read, not
  // due to be looked at again, and no hosts file wanted).
  std::shared_ptr<const Settings> settings_at_hand() {
    if (reads_hosts) return nullptr;
    std::lock_guard lock(mutex);
    if (!settings) return nullptr;
    if (Clock::now() - checked >= kRecheckEvery && !settings->servers->limits.no_reload) return nullptr;
    return settings;
  }

  // The names a lookup asks for `ascii`, in turn: without a search list the
  // name alone, made absolute.
  std::vector<std::string> names_for(const std::string& ascii, const Settings& settings) const {
    if (search_list) return dns::candidate_names(ascii, settings.rules);
    std::string as_is = ascii;
    if (as_is.empty() || as_is.back() != '.') as_is += '.';
    return {std::move(as_is)};
  }

  // One name under way: what the cache held, and the types still to ask.
  struct Asking {
    std::string name;
    NameAnswer answer;
    std::vector<uint16_t> types;
    std::vector<uint16_t> missing;
    std::string wire;
  };

  // One absolute name: what the cache holds of it, and the types it does
  // not hold (none for a name no question can be written for). Any thread.
  Asking prepare(const Settings& settings, std::string name) {
    Asking asking{.name = std::move(name)};
    auto wire = dns::written_wire_name(asking.name);
    if (!wire) {
      asking.answer.outcome = Outcome::BadName;
      return asking;
    }
    asking.wire = std::move(*wire);
    asking.types.push_back(dns::kTypeA);
    if (!settings.servers->limits.no_aaaa) asking.types.push_back(dns::kTypeAaaa);
    const auto now = Clock::now();
    for (std::size_t i = 0; i < asking.types.size(); ++i) {
      if (auto kept = cache.find(asking.name, asking.types[i], now)) {
        combine(asking.answer, Outcome::Found, std::move(*kept), i == 0);
      } else {
        asking.missing.push_back(asking.types[i]);
      }
    }
    return asking;
  }

  // Asks the name servers the types missing; `done` has the replies, on
  // the rounds' executor.
  void ask(const Settings& settings, const Asking& asking, dns::Rounds::Wanted wanted,
           dns::Rounds::Done done) {
    std::size_t first = 0;
    const auto& servers = *settings.servers;
    if (servers.limits.rotate && servers.servers.size() > 1) {
      first = rotation.fetch_add(1, std::memory_order_relaxed) % servers.servers.size();
    }
    rounds->ask(settings.servers, asking.wire, asking.missing, first, std::move(wanted), std::move(done));
  }

  // The answer of a name asked: the replies read for the addresses of the
  // type asked, positive answers kept.
  NameAnswer read_replies(Asking asking, const std::vector<dns::Reply>& replies) {
    NameAnswer answer = std::move(asking.answer);
    // The question as the replies carry it, for reading them.
    std::string lowered = asking.wire;
    for (char& c : lowered) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    const auto stored = Clock::now();
    for (std::size_t i = 0; i < asking.missing.size() && i < replies.size(); ++i) {
      const auto& reply = replies[i];
      const uint16_t type = asking.missing[i];
      const bool first = type == asking.types.front();
      switch (reply.outcome) {
        case dns::Reply::Outcome::Answered: {
          const dns::Question question{
              .id = reply_id(reply.message), .type = type, .qclass = kClassIn, .name = lowered};
          auto read = dns::read_answer(reply.message, question);
          if (!read) {
            combine(answer, Outcome::BadReply, {}, first);
            break;
          }
          if (read->rcode == dns::kRcodeNoError && !read->addresses.empty()) {
            cache.store(asking.name, type, read->addresses, read->ttl, stored);
          }
          combine(answer, read->addresses.empty() ? outcome_of_rcode(read->rcode) : Outcome::Found,
                  std::move(read->addresses), first);
          break;
        }
        case dns::Reply::Outcome::Failed:
          combine(answer, outcome_of_rcode(rcode_of(reply.message)), {}, first);
          break;
        case dns::Reply::Outcome::TimedOut: combine(answer, Outcome::TimedOut, {}, first); break;
        case dns::Reply::Outcome::Unreachable: combine(answer, Outcome::Unreachable, {}, first); break;
      }
    }
    return answer;
  }

  // The answer for one absolute name: the cache, then the name servers for
  // the types it does not hold. Nothing when the caller has gone.
  asio::awaitable<std::optional<NameAnswer>> answer_for(const Settings& settings, std::string name) {
    Asking asking = prepare(settings, std::move(name));
    if (asking.missing.empty()) co_return std::move(asking.answer);
    auto [tx, rx] = async::oneshot<std::vector<dns::Reply>>();
    // The rounds call both on their own executor, one after the other.
    auto reply =
        std::make_shared<std::optional<async::OneShotSender<std::vector<dns::Reply>>>>(std::move(tx));
    ask(
        settings, asking, [reply] { return reply->has_value() && !(*reply)->is_closed(); },
        [reply](std::vector<dns::Reply> replies) {
          if (!reply->has_value()) return;
          (void)std::move(**reply).send(std::move(replies));
          reply->reset();
        });
    auto replies = co_await rx.recv();
    if (!replies) co_return std::nullopt;
    co_return read_replies(std::move(asking), *replies);
  }

  // What the files say of a lookup: the settings, the addresses the hosts
  // file lists, and when it lists none, the names to ask, the first one
  // asked already (its replies here, or its answer when the cache held it).
  struct Begun {
    std::shared_ptr<const Settings> settings;
    std::vector<asio::ip::address> listed;
    std::vector<std::string> names;
    std::optional<Asking> first;
    std::vector<dns::Reply> first_replies;
  };

  // The files a lookup of `ascii` needs, read on the files' thread, which
  // asks the first name too, so that the lookup is handed back once, with
  // its replies; nothing when the lookup's caller has gone meanwhile.
  asio::awaitable<std::optional<Begun>> files(std::string ascii) {
    // Settings at hand and no hosts file to read: no need of the thread.
    auto at_hand = settings_at_hand();
    auto [tx, rx] = async::oneshot<Begun>();
    auto job = [self = shared_from_this(), ascii = std::move(ascii), at_hand,
                tx = std::make_shared<async::OneShotSender<Begun>>(std::move(tx))]() mutable {
      if (tx->is_closed()) return;
      Begun begun{.settings = std::move(at_hand)};
      std::optional<std::string> hosts;
      if (!begun.settings) {
        self->refresh();
        {
          std::lock_guard lock(self->mutex);
          begun.settings = self->settings;
        }
        if (self->reads_hosts) hosts = dns::read_hosts_file();
      }
      if (!begun.settings) return;
      if (hosts) begun.listed = dns::hosts_addresses(*hosts, ascii);
      if (begun.listed.empty()) begun.names = self->names_for(ascii, *begun.settings);
      if (!begun.names.empty()) begun.first = self->prepare(*begun.settings, begun.names.front());
      if (!begun.first || begun.first->missing.empty()) {
        (void)std::move(*tx).send(std::move(begun));
        return;
      }
      // Handed back with the first name's replies.
      auto settings = begun.settings;
      auto pending = std::make_shared<std::optional<Begun>>(std::move(begun));
      self->ask(
          *settings, *(*pending)->first, [tx, pending] { return pending->has_value() && !tx->is_closed(); },
          [tx, pending](std::vector<dns::Reply> replies) {
            if (!pending->has_value()) return;
            (*pending)->first_replies = std::move(replies);
            (void)std::move(*tx).send(std::move(**pending));
            pending->reset();
          });
    };
    if (at_hand || !dns::run_on_files_thread(job)) job();
    co_return co_await rx.recv();
  }
};

std::expected<std::shared_ptr<Resolver>, std::string> Resolver::create(const ResolverOptions& options) {
  const bool hosts = options.use_hosts_file.value_or(true);
  auto state = std::make_shared<State>(probe::background_executor(), options.search_list, hosts);
  if (!options.servers.empty()) {
    std::vector<asio::ip::udp::endpoint> servers;
    for (const auto& text : options.servers) {
      auto server = server_endpoint(text);
      if (!server) return std::unexpected(fmt::format("{}: {}", kResolverCreateFailed, server.error()));
      // The system's resolver asks the first three.
      if (servers.size() < dns::kMaxNameServers) servers.push_back(*server);
    }
    state->fixed_servers = std::move(servers);
  }
  state->res_options = environment("RES_OPTIONS");
  state->localdomain = environment("LOCALDOMAIN");
  state->rotation = std::random_device{}();
  // The configuration as it is now, read before the first lookup: waited
  // for here a short while (a file rewritten just after must not be what
  // "no-reload" keeps), never for good (a disk that stops answering).
  auto read = std::make_shared<std::promise<void>>();
  auto was_read = read->get_future();
  auto first_read = [state, read] {
    state->refresh();
    read->set_value();
  };
  if (dns::run_on_files_thread(first_read)) {
    (void)was_read.wait_for(kFirstReadWait);
  } else {
    first_read();
  }
  return std::shared_ptr<Resolver>(new Resolver(std::move(state), hosts));
}

Resolver::~Resolver() = default;

asio::awaitable<std::expected<std::vector<asio::ip::address>, DnsError>> Resolver::lookup(std::string name) {
  // Held for the lookup: the resolver may go meanwhile.
  const std::shared_ptr<State> state = state_;
  // A NUL byte is in no name ("127.0.0.1\0junk" is not the address before it).
  if (name.find('\0') != std::string::npos) co_return std::unexpected(resolve_error(dns::kBadName));
  // Name servers and the hosts file know a name by its ASCII form.
  auto ascii = dns::ascii_name(name);
  if (!ascii) co_return std::unexpected(resolve_error(dns::kBadName));
  auto begun = co_await state->files(*ascii);
  if (!begun || !begun->settings) co_return std::unexpected(resolve_error(dns::kAbandoned));
  if (!begun->listed.empty()) {
    dns::order_addresses(begun->listed);
    co_return std::move(begun->listed);
  }
  const Settings& settings = *begun->settings;
  const std::vector<std::string>& names = begun->names;
  std::string as_is = *ascii;
  if (as_is.empty() || as_is.back() != '.') as_is += '.';
  // How the C library goes on from one name to the next and which failure it
  // reports at the end: the name tried as it is before the search list gives
  // the failure if nothing is found; else "no data" if any name had no data,
  // else a server failure if any server failed; else the last failure. A name
  // that does not exist, has no data, or whose servers failed it, goes on to
  // the next; any other failure ends the search list, though the name as it
  // is is still tried after it (a refusal is such a failure, a server
  // failure is not); servers that cannot be reached end it all.
  std::optional<Outcome> first_as_is;
  bool got_no_data = false;
  bool got_server_failure = false;
  bool search_done = false;
  Outcome last = Outcome::NotFound;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool is_as_is = names[i] == as_is;
    if (search_done && !is_as_is) continue;
    // The first name was asked with the files read.
    std::optional<NameAnswer> answer;
    if (i == 0 && begun->first) {
      answer = state->read_replies(std::move(*begun->first), begun->first_replies);
    } else {
      answer = co_await state->answer_for(settings, names[i]);
    }
    if (!answer) co_return std::unexpected(resolve_error(dns::kAbandoned));
    if (answer->outcome == Outcome::Found) {
      dns::order_addresses(answer->addresses);
      co_return std::move(answer->addresses);
    }
    if (answer->outcome == Outcome::Unreachable) co_return std::unexpected(resolve_error(dns::kUnreachable));
    last = answer->outcome;
    if (is_as_is) {
      if (i == 0 && names.size() > 1) first_as_is = answer->outcome;
      continue;
    }
    switch (answer->outcome) {
      case Outcome::NoData: got_no_data = true; break;
      case Outcome::NotFound: break;
      case Outcome::ServerFailure: got_server_failure = true; break;
      default: search_done = true; break;
    }
  }
  Outcome failure = last;
  if (first_as_is) {
    failure = *first_as_is;
  } else if (got_no_data) {
    failure = Outcome::NoData;
  } else if (got_server_failure) {
    failure = Outcome::ServerFailure;
  }
  co_return std::unexpected(resolve_error(outcome_text(failure)));
}

namespace {
probe::ProcessOnce<Resolver, DnsError>& shared_slot() {
  static auto* slot = new probe::ProcessOnce<Resolver, DnsError>();
  return *slot;
}
}  // namespace

std::expected<std::shared_ptr<Resolver>, DnsError> shared_resolver() {
  return shared_slot().get([]() -> std::expected<std::shared_ptr<Resolver>, DnsError> {
    auto built = Resolver::create();
    if (!built) return std::unexpected(DnsError::resolve_error(std::string(kResolverCreateFailed)));
    return *built;
  });
}

bool install_shared_resolver(std::shared_ptr<Resolver> resolver) {
  return shared_slot().install(std::move(resolver));
}

namespace {

// The addresses of a name (not a literal) through `resolver`; never empty.
asio::awaitable<std::expected<std::vector<asio::ip::address>, DnsError>> lookup_absolute(
    const std::shared_ptr<Resolver>& resolver, std::string host) {
  if (host.empty() || host.back() != '.') host += '.';
  // The hosts file holds names without their final dot and would not match
  // one written with it ("localhost." is not found there).
  if (resolver->reads_hosts_file() && host.size() > 1) host.pop_back();
  auto addresses = co_await resolver->lookup(std::move(host));
  if (!addresses) co_return std::unexpected(std::move(addresses.error()));
  if (addresses->empty()) co_return std::unexpected(DnsError::no_results());
  co_return std::move(*addresses);
}

}  // namespace

asio::awaitable<std::expected<asio::ip::address, DnsError>> resolve_host(std::shared_ptr<Resolver> resolver,
                                                                         std::string host) {
  if (auto literal = parse_literal_address(host)) co_return *literal;
  auto addresses = co_await lookup_absolute(resolver, std::move(host));
  if (!addresses) co_return std::unexpected(std::move(addresses.error()));
  co_return addresses->front();
}

asio::awaitable<std::expected<asio::ip::address, DnsError>> resolve_host(std::string host) {
  if (auto literal = parse_literal_address(host)) co_return *literal;
  auto resolver = shared_resolver();
  if (!resolver) co_return std::unexpected(std::move(resolver.error()));
  co_return co_await resolve_host(std::move(*resolver), std::move(host));
}

asio::awaitable<std::expected<std::vector<asio::ip::address>, DnsError>> resolve_host_all(
    std::shared_ptr<Resolver> resolver, std::string host) {
  if (auto literal = parse_literal_address(host)) co_return std::vector<asio::ip::address>{*literal};
  co_return co_await lookup_absolute(resolver, std::move(host));
}

asio::awaitable<std::expected<std::vector<asio::ip::address>, DnsError>> resolve_host_all(std::string host) {
  if (auto literal = parse_literal_address(host)) co_return std::vector<asio::ip::address>{*literal};
  auto resolver = shared_resolver();
  if (!resolver) co_return std::unexpected(std::move(resolver.error()));
  co_return co_await lookup_absolute(*resolver, std::move(host));
}

}  // namespace va::net
