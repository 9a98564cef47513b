// Configured sources: the factory that turns a source kind and its argument
// map into a `Source`, the render that expands its templates before each run,
// the item state handed to the kinds that keep one, and the run dispatch.
//
// Each kind is one row of a factory table: a reader that builds the kind's
// argument record from the map. The record carries the kind's render, state
// and run. Kinds without a row are refused with "not yet implemented". A
// table starts empty; the agent's start-up fills one table through each
// module's registration function and hands it to the scheduler, and tests
// build tables of their own.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "collector/src/events/emitter.hpp"
#include "collector/src/source/source_type.hpp"
#include "core/src/expr/expr.hpp"
#include "core/src/value/value.hpp"
#include "core/src/vars/field_error.hpp"
#include "core/src/vars/vars.hpp"

namespace va {

// The failure of a source run.
class SourceError {
 public:
  enum class Kind : uint8_t {
    Io = 0,
    Config,
    Dns,
    Http,
    NetworkInterfaceNotFound,
    LuaScriptNotFound,
    Expression,
  };

  // The nested errors of Io, Dns and Http are kept as their display texts.
  static SourceError io(std::string text) { return SourceError(Kind::Io, std::move(text)); }
  static SourceError io(const std::error_code& ec) { return io(ec.message()); }
  static SourceError config(FieldError e);
  static SourceError dns(std::string text) { return SourceError(Kind::Dns, std::move(text)); }
  static SourceError http(std::string text) { return SourceError(Kind::Http, std::move(text)); }
  static SourceError network_interface_not_found(std::string name) {
    return SourceError(Kind::NetworkInterfaceNotFound, std::move(name));
  }
  static SourceError lua_script_not_found(std::string name) {
    return SourceError(Kind::LuaScriptNotFound, std::move(name));
  }
  static SourceError expression(ExprError e);

  Kind kind() const { return kind_; }
  const FieldError* field_error() const { return field_error_ ? &*field_error_ : nullptr; }
  const ExprError* expr_error() const { return expr_error_ ? &*expr_error_ : nullptr; }
  std::string display() const;

 private:
  SourceError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<FieldError> field_error_;
  std::optional<ExprError> expr_error_;
};

// The test path's failure when no source can be made.
struct SourceCreateError {
  FieldError error;
  std::string display() const { return "SourceCreateError: " + error.display(); }
};

// One kind's argument record. Records are immutable once built: render and
// state give new records, so a source shared by many items never changes.
class SourceRecord {
 public:
  virtual ~SourceRecord() = default;

  // A copy with every template field expanded against the scope.
  virtual std::shared_ptr<const SourceRecord> render(const VarScope& scope) const = 0;
  // False for kinds without templates: their render is skipped and the record
  // shared as it is.
  virtual bool has_templates() const { return true; }

  // A copy that carries the item's stored state; null when the kind keeps
  // no state (the value is then dropped).
  virtual std::shared_ptr<const SourceRecord> with_state(const Value& /*state*/) const { return nullptr; }

  // Starts the run. Reads its settings from the scope before returning and
  // must not wait: work that waits goes into a task that owns the emitter.
  virtual std::expected<void, SourceError> run(const VarScope& scope, MessageEmitter emitter) const = 0;
};

using SourceRecordPtr = std::shared_ptr<const SourceRecord>;

// A configured source of one kind. Copies share the record.
class Source {
 public:
  Source(SourceType type, SourceRecordPtr record) : type_(type), record_(std::move(record)) {}

  SourceType type() const { return type_; }
  const SourceRecord& record() const { return *record_; }
  template <typename R>
  const R* record_as() const {
    return dynamic_cast<const R*>(record_.get());
  }

  Source render(const VarScope& scope) const {
    if (!record_->has_templates()) return *this;
    return Source(type_, record_->render(scope));
  }
  void set_state(const Value& state) {
    if (auto with = record_->with_state(state)) record_ = std::move(with);
  }
  // Runs this (rendered) copy; see SourceRecord::run.
  std::expected<void, SourceError> run(const VarScope& scope, MessageEmitter emitter) && {
    auto record = std::move(record_);
    return record->run(scope, std::move(emitter));
  }

 private:
  SourceType type_;
  SourceRecordPtr record_;
};

// The factory table: one reader per kind, empty when built.
class SourceFactory {
 public:
  using Reader = std::function<std::expected<SourceRecordPtr, FieldError>(Object source_args)>;

  SourceFactory() = default;

  // Installs (or, with an empty reader, removes) the row of a kind and
  // returns the previous one. Rows are set up before the table is shared.
  Reader set(SourceType type, Reader reader);
  bool has(SourceType type) const { return static_cast<bool>(rows_[static_cast<std::size_t>(type)]); }

  // The kind's reader applied to the argument map, or the reader's
  // FieldError; kinds without a reader fail with NotImplemented.
  std::expected<Source, FieldError> create(SourceType type, Object source_args) const;

 private:
  std::array<Reader, kSourceTypeCount> rows_;
};

using SourceFactoryPtr = std::shared_ptr<const SourceFactory>;

// The digest that identifies a (kind, arguments) pair: SipHash-1-3 with a zero
// key over the kind's index (8 bytes LE), the entry count (8 bytes LE) and, per
// entry in key order, the key's bytes, 0xFF and the value's hash feed.
uint64_t source_hash(SourceType type, const Object& source_args);

// The digest of a value's hash feed alone (the per-address limit's key).
uint64_t address_hash(const Value& address);

}  // namespace va
