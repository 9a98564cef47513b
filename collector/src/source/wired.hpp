// `WiredSource` joins a kind's plain argument record (with its reader
// `from_args` and its `render`) to the kind's run function, and `wire_kind`
// makes the factory row of such a kind. A kind's registration installs it:
//
//   factory.set(SourceType::Telnet, wire_kind<TelnetArgs>(&run_telnet));
//
// A record type with `set_state(const Value&)` keeps the item's stored state;
// one whose `has_templates()` answers false is shared without rendering.
#pragma once

#include <expected>
#include <memory>

#include "collector/src/source/source.hpp"

namespace va {

// A kind's record together with its run function.
template <typename Args>
class WiredSource final : public SourceRecord {
 public:
  using RunFn = std::expected<void, SourceError> (*)(Args args, const VarScope& scope,
                                                     MessageEmitter emitter);

  WiredSource(Args args, RunFn run) : args_(std::move(args)), run_(run) {}

  const Args& args() const { return args_; }

  SourceRecordPtr render(const VarScope& scope) const override {
    return std::make_shared<const WiredSource>(args_.render(scope), run_);
  }
  bool has_templates() const override {
    if constexpr (requires(const Args& a) { a.has_templates(); }) {
      return args_.has_templates();
    } else {
      return true;
    }
  }
  SourceRecordPtr with_state(const Value& state) const override {
    if constexpr (requires(Args & a) { a.set_state(state); }) {
      Args copy = args_;
      copy.set_state(state);
      return std::make_shared<const WiredSource>(std::move(copy), run_);
    } else {
      return nullptr;
    }
  }
  std::expected<void, SourceError> run(const VarScope& scope, MessageEmitter emitter) const override {
    return run_(args_, scope, std::move(emitter));
  }

 private:
  Args args_;
  RunFn run_;
};

// The factory row of a kind: its reader, and the record's render and run.
template <typename Args>
SourceFactory::Reader wire_kind(typename WiredSource<Args>::RunFn run) {
  return [run](Object source_args) -> std::expected<SourceRecordPtr, FieldError> {
    auto args = Args::from_args(std::move(source_args));
    if (!args) return std::unexpected(std::move(args.error()));
    return std::make_shared<const WiredSource<Args>>(std::move(*args), run);
  };
}

}  // namespace va
