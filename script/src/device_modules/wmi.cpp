// The `wmi` table: remote queries through the remote-WMI program (wmi.exec),
// local queries where the system offers them (wmi.exec_native) and query
// building (wmi.buildwql).
//
// The program's command line carries the password, as the program requires;
// it is never logged. A run that outlasts its time limit is killed and reaped
// with its process group.
#include <lua.hpp>

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/src/async/timeout.hpp"
#include "core/src/log/log.hpp"
#include "core/src/lua/value_lua.hpp"
#include "core/src/value/utf8.hpp"
#include "net/src/process/process.hpp"
#include "platform/src/wmi/local_wmi.hpp"
#include "script/src/api/blocking_pool.hpp"
#include "script/src/device_modules/completion.hpp"
#include "script/src/device_modules/device_modules.hpp"
#include "script/src/device_modules/wmi_output.hpp"

namespace va::script {

namespace {

constexpr std::string_view kTarget = "lua.wmi";
constexpr int64_t kDefaultTimeout = 10;
// A limit the clock cannot hold is no limit; the job's time-out ends the
// call long before.
constexpr auto kLongestWait = std::chrono::hours(24 * 365 * 10);

// The failures the module names itself read as runtime errors.
std::string runtime_error(std::string_view message) {
  return "runtime error: " + std::string(message);
}

struct ExecSettings {
  std::chrono::steady_clock::duration limit = std::chrono::seconds(kDefaultTimeout);
  std::string host;
  std::string user;
  std::string password;
};

// Keys of another kind than expected count as absent.
ExecSettings read_settings(const Value& table) {
  ExecSettings s;
  const Object* object = table.as_object();
  if (object == nullptr) return s;
  auto text = [&](std::string_view key) -> std::string {
    const Value* v = object->find(key);
    auto t = v ? v->as_str() : std::nullopt;
    return t ? std::string(*t) : std::string();
  };
  if (const Value* t = object->find("wmi.timeout"); t && t->kind() == Value::Kind::Integer) {
    // A negative count read as unsigned is a limit no call reaches.
    const auto seconds = static_cast<uint64_t>(*t->as_i64());
    const auto longest = std::chrono::duration_cast<std::chrono::seconds>(kLongestWait).count();
    s.limit = seconds > static_cast<uint64_t>(longest) ? std::chrono::steady_clock::duration(kLongestWait)
                                                       : std::chrono::seconds(seconds);
  }
  s.host = text("net.address");
  s.user = text("wmi.username");
  s.password = text("wmi.password");
  return s;
}

// The rows' count (`budget`) is held until they are in the job's state.
Completion rows_completion(std::vector<Value> rows, std::optional<JobJsonBudget> budget = std::nullopt) {
  return [rows = Value::from_vec(std::move(rows)), budget = std::move(budget)](lua_State* L) -> int {
    lua::push_value(L, rows);
    return 1;
  };
}

// The program run to its end and its output read into rows. The output is
// charged to the job as it grows, then its text while the rows are read,
// and the rows until they are in the job's state; the reading stops at the
// job's stop. Runs on the script thread, in an operation, which ends before
// the job's context.
asio::awaitable<Completion> run_wmic(std::vector<std::string> argv, std::vector<std::string> columns,
                                     JobContext& job, std::string name) {
  auto child = co_await net::ChildProcess::start(std::move(argv));
  if (!child) co_return raise_completion(child.error().display(), std::move(name));
  auto buffer = std::make_shared<BufferCharge>(job);
  auto result = co_await (*child)->collect(net::kProcessOutputLimit, buffer);
  if (!result) {
    co_return buffer->refused() ? memory_error_completion()
                                : raise_completion(result.error().display(), std::move(name));
  }
  MemoryCharge text_charge(job);
  if (!text_charge.take_over(*buffer)) co_return memory_error_completion();
  // Only the output is read; the lossy text, where the bytes need one,
  // replaces them.
  std::string().swap(result->err);
  std::string output = std::move(result->out);
  text_charge.resize(output.capacity());
  if (!is_valid_utf8(output)) {
    if (!text_charge.add(utf8_lossy_size(output))) co_return memory_error_completion();
    output = utf8_lossy(output);
    text_charge.resize(output.capacity());
  }
  if (result->status != 0) {
    log::error(kTarget, "wmic failed: {}", output);
    co_return raise_completion(
        runtime_error("wmic failed: " + wmi::exit_status_text(static_cast<uint32_t>(result->status))),
        std::move(name));
  }
  JobJsonBudget budget(job);
  auto rows = wmi::parse_wmic_output(output, columns, budget);
  if (!rows) {
    if (rows.error() == wmi::RowsEnded::Stopped) {
      co_return [](lua_State* L) -> int { stop_for_deadline(L); };
    }
    co_return memory_error_completion();
  }
  co_return rows_completion(std::move(*rows), std::move(budget));
}

Operation exec_op(ExecSettings s, std::string query, std::optional<std::string> name_space, JobContext& job,
                  std::string name) {
  // Taking the query apart costs many times the query: its most is counted
  // before, and what stays (the columns, the command line) while the call
  // runs.
  MemoryCharge parts(job);
  if (!parts.add(wmi::query_columns_bound(query.size()))) co_return memory_error_completion();
  std::vector<std::string> columns = wmi::query_columns(query);
  std::vector<std::string> argv{wmi::kWmicPath};
  for (auto& arg : wmi::wmic_arguments(s.user, s.password, name_space, s.host, query))
    argv.push_back(std::move(arg));
  std::string().swap(query);
  if (!parts.resize(texts_bytes(columns) + texts_bytes(argv))) co_return memory_error_completion();
  // Dropping the run at the limit kills the child and reaps it.
  auto done = co_await async::with_timeout(s.limit, run_wmic(std::move(argv), std::move(columns), job, name));
  if (!done) co_return raise_completion(runtime_error("Timeout"), std::move(name));
  co_return std::move(*done);
}

// A query the program cannot take is refused before anything else is done
// with it (or with the settings).
void check_query_size(Args& a, int pos) {
  lua_State* L = a.state();
  if (lua_type(L, pos) != LUA_TSTRING) return;  // a number is short; other kinds fail as text
  std::size_t len = 0;
  const char* s = lua_tolstring(L, pos, &len);
  const std::size_t passed = wmi::passed_query_size(std::string_view(s, len));
  if (passed > wmi::kMaxQueryBytes) {
    a.fail(runtime_error("WMI query too long: " + std::to_string(passed) + " bytes, the limit is " +
                         std::to_string(wmi::kMaxQueryBytes) + " bytes"));
  }
}

Operation exec_body(Args& a) {
  a.table(1);
  check_query_size(a, 2);
  // Counted while the settings are read from it: a table may name one long
  // text many times.
  const lua::CountedValue settings = a.counted_value(1);
  std::string query = a.text(2);
  std::optional<std::string> name_space = a.opt_text(3);
  return exec_op(read_settings(settings.value), std::move(query), std::move(name_space), job_of(a.state()),
                 std::string(a.name()));
}

// Runs on the blocking pool: a local query may wait long on its provider.
asio::awaitable<std::expected<std::vector<Value>, std::string>> local_query(
    std::string query, std::optional<std::string> name_space) {
  co_return platform::local_wmi_query(query, name_space);
}

Operation exec_native_op(std::string query, std::optional<std::string> name_space, std::string name) {
  auto rows = co_await asio::co_spawn(blocking_pool(), local_query(std::move(query), std::move(name_space)),
                                      asio::use_awaitable);
  if (!rows) co_return raise_completion(rows.error(), std::move(name));
  co_return rows_completion(std::move(*rows));
}

Operation exec_native_body(Args& a) {
  a.table(1);
  std::string query = a.text(2);
  std::optional<std::string> name_space = a.opt_text(3);
  return exec_native_op(std::move(query), std::move(name_space), std::string(a.name()));
}

// The columns are copied, and the query built from them, within the job's
// memory: a list may name one long text many times.
int buildwql_body(Args& a) {
  MemoryCharge charge(job_of(a.state()));
  std::optional<std::string> instance;
  if (a.given(1)) instance = a.text(1, charge);
  std::optional<std::string> table;
  if (a.given(2)) table = a.text(2, charge);
  std::vector<std::string> columns = a.text_list(3, charge);
  charge.add_or_raise(a.state(), wmi::wql_building_bound(instance, table, columns));
  auto query = wmi::build_wql(instance, table, columns);
  const bool by_instance = instance.has_value();
  // The copies go before the query is handed to Lua, which counts its own.
  std::vector<std::string>().swap(columns);
  instance.reset();
  table.reset();
  charge.resize(query ? text_bytes(query->capacity()) : 0);
  if (!query) {
    // The instance error is one the module names itself; the other is plain.
    a.fail(by_instance ? runtime_error(query.error()) : query.error());
  }
  lua_pushlstring(a.state(), query->data(), query->size());
  return 1;
}

}  // namespace

void add_wmi_module(ApiBuilder& api) {
  api.module("wmi")
      .suspending("exec", &exec_body)
      .suspending("exec_native", &exec_native_body)
      .direct("buildwql", &buildwql_body);
}

}  // namespace va::script
