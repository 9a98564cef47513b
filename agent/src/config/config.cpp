/*
 * Loads, checks, writes and repairs the agent's TOML configuration record. load_config drives the
 * whole path: it makes the data directory, reads the file only if it exists, parses it through
 * string_field, fills in a missing uuid from new_uuid_v4 and always saves through save_config.
 * Reading limits the size and checks UTF-8 before parsing, and writing checks UTF-8 again before
 * it escapes values, so every failure along the way ends as one ConfigError whose kind tells where
 * it arose.
 */
#include "agent/src/config/config.hpp"

#include <fmt/format.h>

#include <array>

#include <toml++/toml.h>

#include "core/src/codec/uuid.hpp"
#include "core/src/console/console.hpp"
#include "core/src/value/utf8.hpp"
#include "platform/src/files/files.hpp"
#include "platform/src/os/dirs.hpp"
#include "platform/src/os/private_files.hpp"
#include "platform/src/os/random.hpp"

namespace va::agent {
namespace {

// Returns the whole text only if it is at most 1 MiB and valid UTF-8; platform error codes are
// mapped to readable Io details.
std::expected<std::string, ConfigError> read_file(const std::filesystem::path& path) {
  // The file holds two short keys; anything this large is not ours.
  auto text = platform::read_file(path, 1024 * 1024);
  if (!text) {
    if (text.error() == std::errc::file_too_large) {
      return std::unexpected(ConfigError::io(std::string("file is larger than 1 MiB")));
    }
    // A directory, or a platform that reports not_supported for the path, gets a message naming
    // the path instead of the bare error text.
    if (text.error() == std::errc::is_a_directory || text.error() == std::errc::not_supported) {
      return std::unexpected(ConfigError::io(path.string() + " is not a regular file"));
    }
    return std::unexpected(ConfigError::io(text.error()));
  }
  if (!is_valid_utf8(*text)) {
    return std::unexpected(ConfigError::io(std::string("file is not valid UTF-8 text")));
  }
  return std::move(*text);
}

// Gives the article-prefixed kind name used in type errors, so a message reads "expected a string,
// found an integer"; node types not listed fall back to "a value".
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

// The Io details built here are the error code's message text; the overload below takes a prepared
// sentence.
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
  // Reached only by a kind value outside the enumerators, and then gives the bare detail.
  return detail_;
}

std::expected<Config, ConfigError> parse_config(std::string_view text) {
  toml::table table;
  try {
    // toml::parse reports bad TOML by throwing parse_error; its description and start position
    // become the Deserialize detail.
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    return std::unexpected(ConfigError::deserialize(
        fmt::format("{} at line {}, column {}", e.description(), where.line, where.column)));
  }
  Config config;
  // uuid is checked before server_node_id, so when both have the wrong type only the uuid error is
  // reported.
  auto uuid = string_field(table, "uuid");
  if (!uuid) return std::unexpected(uuid.error());
  auto node_id = string_field(table, "server_node_id");
  if (!node_id) return std::unexpected(node_id.error());
  config.uuid = std::move(*uuid);
  config.server_node_id = std::move(*node_id);
  return config;
}

// An empty Config serializes to an empty string. The first value that is not UTF-8 stops
// serialization and returns a Serialize error, so no partial text is returned.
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
  auto old_mode = platform::file_mode(path);
  if (!old_mode) return std::unexpected(ConfigError::io(old_mode.error()));
  unsigned mode = platform::kPrivateFileMode;
  // Mode examples: an existing 0644 file becomes 0600 and 0755 becomes 0700, because 07700 keeps
  // the special bits and the owner's bits and drops the group's and others'. A file with mode 0444
  // is refused, and a missing file gets kPrivateFileMode.
  if (*old_mode) {
    if ((**old_mode & 0222) == 0) {
      return std::unexpected(ConfigError::io(std::make_error_code(std::errc::permission_denied)));
    }
    mode = **old_mode & 07700;
  }
  if (auto ec = platform::replace_file(path, mode, *text)) return std::unexpected(ConfigError::io(ec));
  return {};
}

// Draws 16 bytes from the platform random source and passes them to codec::uuid_v4_text for the
// text; a failed draw returns the platform error unchanged.
std::expected<std::string, std::error_code> new_uuid_v4() {
  std::array<std::byte, 16> bytes;
  if (auto ec = platform::random_bytes(bytes)) return std::unexpected(ec);
  return codec::uuid_v4_text(bytes);
}

std::expected<Config, ConfigError> load_config() {
  std::filesystem::path dir = platform::agent_data_dir();
  // Standard output may be closed (as under a service manager) or nobody may
  // read it; the line is then lost rather than waited for.
  console::write_line(console::Stream::Out, fmt::format("Creating dir: {}\n", dir.string()));

  // The directory must exist before file_mode is asked about the file inside it.
  if (auto ec = platform::create_private_directories(dir)) return std::unexpected(ConfigError::io(ec));

  std::filesystem::path path = dir / kConfigFileName;
  Config config;
  // Only a missing file starts afresh; a file we merely cannot examine is
  // left alone rather than replaced with a new identity.
  auto present = platform::file_mode(path);
  if (!present) return std::unexpected(ConfigError::io(present.error()));
  // A read or parse failure returns before save_config, so a damaged file is never overwritten
  // with a new identity.
  if (*present) {
    auto text = read_file(path);
    if (!text) return std::unexpected(text.error());
    auto parsed = parse_config(*text);
    if (!parsed) return std::unexpected(parsed.error());
    config = std::move(*parsed);
  }

  if (!config.uuid) {
    auto uuid = new_uuid_v4();
    if (!uuid) return std::unexpected(ConfigError::io(uuid.error()));
    config.uuid = std::move(*uuid);
  }
  // The save runs even when nothing changed, which rewrites the file in canonical form and drops
  // unknown keys and comments.
  if (auto saved = save_config(path, config); !saved) return std::unexpected(saved.error());
  return config;
}

}  // namespace va::agent
