#include "agent/src/config/config.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>

#include <toml++/toml.h>

#include "core/src/value/utf8.hpp"
#include "platform/src/os/dirs.hpp"
#include "platform/src/os/private_files.hpp"
#include "platform/src/os/random.hpp"

namespace va::agent {
namespace {

std::error_code last_error() {
  return std::error_code(errno, std::system_category());
}

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the error of close, which may carry a failed
  // delayed write.
  std::error_code close() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return last_error();
    return {};
  }

 private:
  int fd_;
};

std::error_code write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, ConfigError> read_file(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(ConfigError::io(last_error()));
  std::string text;
  std::array<char, 4096> buffer;
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ConfigError::io(last_error()));
    }
    if (n == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(n));
    // The file holds two short keys; anything this large is not ours.
    if (text.size() > 1024 * 1024) {
      return std::unexpected(ConfigError::io(std::string("file is larger than 1 MiB")));
    }
  }
  if (!is_valid_utf8(text)) {
    return std::unexpected(ConfigError::io(std::string("file is not valid UTF-8 text")));
  }
  return text;
}

std::string_view node_kind(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "a value";
  }
}

std::expected<std::optional<std::string>, ConfigError> string_field(const toml::table& table,
                                                                    std::string_view key) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::optional<std::string>();
  if (const auto* text = node->as_string()) return std::optional<std::string>(text->get());
  const auto& where = node->source().begin;
  return std::unexpected(ConfigError::deserialize(
      fmt::format("invalid type for key `{}` at line {}, column {}: expected a string, found {}", key,
                  where.line, where.column, node_kind(*node))));
}

// A TOML basic (double-quoted) string: quote, backslash and control
// characters escaped, everything else as it is.
std::string toml_basic_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

ConfigError ConfigError::io(std::error_code code) {
  return ConfigError(Kind::Io, code.message());
}
ConfigError ConfigError::io(std::string text) {
  return ConfigError(Kind::Io, std::move(text));
}
ConfigError ConfigError::deserialize(std::string text) {
  return ConfigError(Kind::Deserialize, std::move(text));
}
ConfigError ConfigError::serialize(std::string text) {
  return ConfigError(Kind::Serialize, std::move(text));
}

std::string ConfigError::display() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + detail_;
    case Kind::Deserialize: return "Deserialize error: " + detail_;
    case Kind::Serialize: return "Serialize error: " + detail_;
  }
  return detail_;
}

std::expected<Config, ConfigError> parse_config(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return std::unexpected(ConfigError::deserialize(
        fmt::format("{} at line {}, column {}", e.description(), where.line, where.column)));
  }
  Config config;
  auto uuid = string_field(table, "uuid");
  if (!uuid) return std::unexpected(uuid.error());
  auto node_id = string_field(table, "server_node_id");
  if (!node_id) return std::unexpected(node_id.error());
  config.uuid = std::move(*uuid);
  config.server_node_id = std::move(*node_id);
  return config;
}

std::expected<std::string, ConfigError> serialize_config(const Config& config) {
  std::string out;
  auto line = [&](std::string_view key,
                  const std::optional<std::string>& value) -> std::optional<ConfigError> {
    if (!value) return std::nullopt;
    if (!is_valid_utf8(*value)) {
      return ConfigError::serialize(fmt::format("value of `{}` is not valid UTF-8", key));
    }
    out += fmt::format("{} = {}\n", key, toml_basic_string(*value));
    return std::nullopt;
  };
  if (auto e = line("uuid", config.uuid)) return std::unexpected(*e);
  if (auto e = line("server_node_id", config.server_node_id)) return std::unexpected(*e);
  return out;
}

std::expected<void, ConfigError> save_config(const std::filesystem::path& path, const Config& config) {
  auto text = serialize_config(config);
  if (!text) return std::unexpected(text.error());

  // Keep the old file's permissions for its owner, none for anyone else (the
  // file holds the agent's identity); a file nobody may write to counts as
  // read-only and is not replaced (renaming over it would bypass that).
  mode_t mode = platform::kPrivateFileMode;
  struct stat old {};
  if (::stat(path.c_str(), &old) == 0) {
    if ((old.st_mode & 0222) == 0) {
      return std::unexpected(ConfigError::io(std::make_error_code(std::errc::permission_denied)));
    }
    mode = old.st_mode & 07700;
  } else if (errno != ENOENT) {
    return std::unexpected(ConfigError::io(last_error()));
  }

  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(ConfigError::io(last_error()));

  auto fail = [&](std::error_code code) -> std::expected<void, ConfigError> {
    fd.close();
    ::unlink(temp.c_str());
    return std::unexpected(ConfigError::io(code));
  };
  if (::fchmod(fd.get(), mode) != 0) return fail(last_error());
  if (auto ec = write_all(fd.get(), *text)) return fail(ec);
  if (::fsync(fd.get()) != 0) return fail(last_error());
  if (auto ec = fd.close()) return fail(ec);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_error());

  // Make the rename itself durable; a failure here leaves a complete file
  // either way, so it is not reported.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return {};
}

std::expected<std::string, std::error_code> new_uuid_v4() {
  std::array<std::byte, 16> bytes;
  if (auto ec = platform::random_bytes(bytes)) return std::unexpected(ec);
  bytes[6] = (bytes[6] & std::byte{0x0F}) | std::byte{0x40};
  bytes[8] = (bytes[8] & std::byte{0x3F}) | std::byte{0x80};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    auto b = std::to_integer<unsigned>(bytes[i]);
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::expected<Config, ConfigError> load_config() {
  std::filesystem::path dir = platform::agent_data_dir();
  std::string line = fmt::format("Creating dir: {}\n", dir.string());
  // Standard output may be closed (as under a service manager); the line is
  // then simply lost.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  if (auto ec = platform::create_private_directories(dir)) return std::unexpected(ConfigError::io(ec));

  std::filesystem::path path = dir / kConfigFileName;
  Config config;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    auto text = read_file(path);
    if (!text) return std::unexpected(text.error());
    auto parsed = parse_config(*text);
    if (!parsed) return std::unexpected(parsed.error());
    config = std::move(*parsed);
  } else if (errno != ENOENT) {
    // Only a missing file starts afresh; a file we merely cannot examine is
    // left alone rather than replaced with a new identity.
    return std::unexpected(ConfigError::io(last_error()));
  }

  if (!config.uuid) {
    auto uuid = new_uuid_v4();
    if (!uuid) return std::unexpected(ConfigError::io(uuid.error()));
    config.uuid = std::move(*uuid);
  }
  if (auto saved = save_config(path, config); !saved) return std::unexpected(saved.error());
  return config;
}

}  // namespace va::agent
