/*
 * Converts update messages to and from their wire bytes, and to the debug text used in log
 * records. Encoding writes the variant index, then the held alternative's fields in order with
 * WireWriter. Decoding reads the index and dispatches on it, copying texts and bytes out of the
 * payload into owned values.
 */
#include "update/src/client/message.hpp"

#include <fmt/format.h>

#include "core/src/value/debug_quote.hpp"
#include "protocol/src/wire/reader.hpp"
#include "protocol/src/wire/writer.hpp"

namespace va::update {

std::vector<std::uint8_t> encode_update_message(const UpdateMessage& message) {
  wire::WireWriter w;
  // NoUpdateAvailable has no fields, so its encoding is the index alone.
  w.write_index(static_cast<std::uint32_t>(message.index()));
  if (const auto* r = std::get_if<RequestUpdate>(&message)) {
    w.write_text(r->binary_name);
    w.write_text(r->triple);
    w.write_text(r->current_version);
  } else if (const auto* s = std::get_if<UpdateStart>(&message)) {
    w.write_bytes(std::span<const std::uint8_t>(s->sha256_hash));
    w.write_varint_u64(s->size);
  }
  return w.take();
}

wire::Result<UpdateMessage> decode_update_message(std::span<const std::uint8_t> payload) {
  wire::WireReader r(payload);
  auto index = r.read_index();
  if (!index) return std::unexpected(index.error());
  switch (*index) {
    case 0: {
      RequestUpdate m;
      // Fields are read in declaration order; the first failure returns its error and drops
      // whatever was read.
      for (std::string* field : {&m.binary_name, &m.triple, &m.current_version}) {
        auto text = r.read_text();
        if (!text) return std::unexpected(text.error());
        *field = std::string(*text);
      }
      return m;
    }
    case 1: return NoUpdateAvailable{};
    case 2: {
      auto hash = r.read_bytes();
      if (!hash) return std::unexpected(hash.error());
      auto size = r.read_varint_u64();
      if (!size) return std::unexpected(size.error());
      // The hash length is not checked here, so a hash of any length decodes.
      return UpdateStart{std::vector<std::uint8_t>(hash->begin(), hash->end()), *size};
    }
    default: return std::unexpected(wire::WireError::Kind::Rejected);
  }
}

std::string debug(const UpdateMessage& message) {
  std::string out;
  if (const auto* r = std::get_if<RequestUpdate>(&message)) {
    out = "RequestUpdate { binary_name: ";
    write_debug_quoted(out, r->binary_name);
    out += ", triple: ";
    write_debug_quoted(out, r->triple);
    out += ", current_version: ";
    write_debug_quoted(out, r->current_version);
    out += " }";
  } else if (const auto* s = std::get_if<UpdateStart>(&message)) {
    // Hash bytes print as decimal numbers separated by commas; the doubled braces are literal
    // braces.
    out = fmt::format("UpdateStart {{ sha256_hash: [{}], size: {} }}", fmt::join(s->sha256_hash, ", "),
                      s->size);
  } else {
    out = "NoUpdateAvailable";
  }
  return out;
}

}  // namespace va::update
