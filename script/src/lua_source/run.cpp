/*
 * Builds the job of one Lua run from the item's variables and the kind's arguments, then submits
 * it. LuaSettings::read takes the raw settings, render expands the setup template against the same
 * scope, and make_lua_job combines them with the arguments into a ScriptJob holding its ordered
 * scripts, its globals (optionally extended by copy_config), its deadline and its memory room.
 * run_lua submits a job only when it was built without error.
 */
#include "script/src/lua_source/run.hpp"

#include <utility>

#include "core/src/vars/render.hpp"

namespace va::script {

// An absent variable, or one of another type, keeps the default: no prelude, setup or copy_to, 120
// seconds, no trace and kDefaultMemoryTotal; a negative memory total is ignored as well.
LuaSettings LuaSettings::read(const VarScope& scope) {
  LuaSettings s;
  if (const Text* prelude = scope.get_string("lua.prelude")) s.prelude = *prelude;
  if (const Text* setup = scope.get_string("lua.setup")) s.setup = StringWithVars::parse(*setup);
  // A negative count would otherwise mean a job without any deadline.
  if (auto timeout = scope.get_integer("lua.timeout"); timeout && *timeout >= 0) {
    s.timeout = std::chrono::seconds(*timeout);
  }
  s.enable_trace = scope.get_boolean("system.enable_trace").value_or(false);
  if (const Text* copy_to = scope.get_string("lua.config.copy_to")) s.copy_to = *copy_to;
  if (auto total = scope.get_integer("lua.memory_total"); total && *total >= 0) {
    s.memory_total = static_cast<std::size_t>(*total);
  }
  return s;
}

LuaSettings LuaSettings::render(const VarScope& scope) const {
  // Only the setup is a template; every other field is copied unchanged.
  LuaSettings s = *this;
  if (setup) s.setup = setup->render(scope);
  return s;
}

namespace {

// The variables of the item's first group under the global named `copy_to`,
// beside what the globals already hold there.
Object copy_config(Object globals, const Text& copy_to, const VarScope& scope) {
  const VarGroup* group = scope.layer(0);
  if (group == nullptr || group->empty()) return globals;
  Object target;
  if (const Value* existing = globals.find(copy_to.view())) {
    const Object* obj = existing->as_object();
    if (obj == nullptr) return globals;  // not an object: nothing is copied
    target = *obj;
  }
  std::vector<std::pair<Text, Value>> added;
  // Names the global already holds win: for a global cfg = {a = 1} and a group {a = 2, b = 3},
  // only b is added, giving {a = 1, b = 3}.
  for (const auto& [name, value] : *group) {
    if (target.find(name.view()) == nullptr) added.emplace_back(name, value);
  }
  // The object is rebuilt when something was added or when the global was absent, which makes a
  // new object of the group's variables; existing entries come first and added ones follow in
  // group order.
  if (!added.empty() || globals.find(copy_to.view()) == nullptr) {
    std::vector<std::pair<Text, Value>> entries;
    entries.reserve(target.size() + added.size());
    for (const auto& e : target) entries.emplace_back(e.key, e.value);
    for (auto& a : added) entries.push_back(std::move(a));
    target = Object::from_pairs(std::move(entries));
  }
  return globals.with(copy_to, Value::from_object(std::move(target)));
}

}  // namespace

std::expected<ScriptJob, SourceError> make_lua_job(const LuaSourceArgs& args, const VarScope& scope,
                                                   MessageEmitter emitter) {
  const LuaSettings settings = LuaSettings::read(scope).render(scope);
  ScriptJob job{std::move(emitter)};
  if (settings.prelude) job.scripts.push_back(*settings.prelude);
  if (settings.setup) job.scripts.push_back(settings.setup->inner());
  if (args.script) job.scripts.push_back(args.script->inner());
  if (args.script_from_config) {
    const std::string_view name = args.script_from_config->view();
    const Value* stored = scope.get(name);
    if (stored == nullptr) return std::unexpected(SourceError::lua_script_not_found(std::string(name)));
    // The named variable is rendered against the scope; a value that does not render to text gives
    // an empty script rather than an error.
    Value rendered = render_value(*stored, scope);
    const Text* text = rendered.as_text();
    job.scripts.push_back(text != nullptr ? *text : Text());
  }
  Object globals = args.globals.value_or(Object());
  if (settings.copy_to) globals = copy_config(std::move(globals), *settings.copy_to, scope);
  job.globals = std::move(globals);
  job.ident = job.emitter.item_id().debug();
  // A count beyond what the clock can hold leaves the job without a deadline.
  constexpr auto kLongest =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::duration::max() / 2);
  // Halving the maximum keeps room to add the timeout to a current time point of up to the other
  // half without overflow.
  if (settings.timeout <= kLongest) {
    job.timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(settings.timeout);
  } else {
    job.timeout = std::nullopt;
  }
  job.enable_trace = settings.enable_trace;
  job.memory_total = settings.memory_total;
  return job;
}

std::expected<void, SourceError> run_lua(LuaSourceArgs args, const VarScope& scope, MessageEmitter emitter) {
  auto job = make_lua_job(args, scope, std::move(emitter));
  if (!job) return std::unexpected(std::move(job.error()));
  ScriptRunner::instance().submit(std::move(*job));
  return {};
}

}  // namespace va::script
