/*
 * Builds the failures a source run reports and turns each into its display text. Holds the factory
 * table that makes a `Source` from a kind and its argument map. Computes the digests that identify
 * a (kind, arguments) pair and an address. `create` looks up the kind's row, runs its reader, and
 * wraps the record in a `Source` of the same kind.
 */
#include "collector/src/source/source.hpp"

#include "core/src/value/siphash.hpp"

namespace va {

// The text stays empty. `display` reads the nested `field_error_` for `Config`, and this factory
// is the only place that fills it.
SourceError SourceError::config(FieldError e) {
  SourceError error(Kind::Config, {});
  error.field_error_ = std::move(e);
  return error;
}

SourceError SourceError::expression(ExprError e) {
  SourceError error(Kind::Expression, {});
  error.expr_error_ = std::move(e);
  return error;
}

// `Io`, `Dns`, `Http` and the two not-found kinds prefix their stored text. `Config` and
// `Expression` print their nested error instead.
std::string SourceError::display() const {
  switch (kind_) {
    case Kind::Io: return "I/O error: " + text_;
    case Kind::Config: return "Config error: " + field_error_->display();
    case Kind::Dns: return "DNS error: " + text_;
    case Kind::Http: return "HTTP error: " + text_;
    case Kind::NetworkInterfaceNotFound: return "Network interface not found: " + text_;
    case Kind::LuaScriptNotFound: return "Referenced lua script not found '" + text_ + "'";
    case Kind::Expression: return "Expression parse error: " + expr_error_->display();
  }
  // Every enumerator returns above, so this is reached only for a `kind_` outside the enum.
  return text_;
}

SourceFactory::Reader SourceFactory::set(SourceType type, Reader reader) {
  auto& row = rows_[static_cast<std::size_t>(type)];
  // After the swap the table holds the new reader and the local holds the old one, which is
  // returned. An empty reader therefore clears the row, and `has` then answers false.
  std::swap(row, reader);
  return reader;
}

std::expected<Source, FieldError> SourceFactory::create(SourceType type, Object source_args) const {
  const auto& row = rows_[static_cast<std::size_t>(type)];
  // An empty row fails before any reader runs.
  if (!row) return std::unexpected(FieldError::not_implemented());
  auto record = row(std::move(source_args));
  if (!record) return std::unexpected(std::move(record.error()));
  return Source(type, std::move(*record));
}

uint64_t source_hash(SourceType type, const Object& source_args) {
  SipHasher13 hasher;
  hasher.write_u64_le(source_type_index(type));
  // The entry count goes in before the entries, so the feed of the map states its length first.
  hasher.write_u64_le(source_args.size());
  for (const auto& entry : source_args) {
    hasher.write(entry.key.view());
    // The 0xFF byte marks where a key's bytes end and the value's hash feed begins.
    hasher.write_u8(0xFF);
    entry.value.hash(hasher);
  }
  return hasher.finish();
}

uint64_t address_hash(const Value& address) {
  return address.digest();
}

}  // namespace va
