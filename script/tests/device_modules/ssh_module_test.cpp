// The ssh table against a real sshd on loopback: outputs, failures, kept
// connections and a changed host key.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "net/tests/ssh/sshd.hpp"
#include "script/tests/device_modules/luajob_rig.hpp"

namespace va::script::testing {
namespace {

using net::testing::kSshPassword;
using net::testing::kSshUser;
using net::testing::Sshd;

class SshModule : public ::testing::Test {
 protected:
  void SetUp() override {
    VA_REQUIRE_NAMESPACES();
    if (!Sshd::available()) GTEST_SKIP() << "needs root and the OpenSSH server";
    sshd_.emplace();
    ASSERT_TRUE(sshd_->start()) << sshd_->log();
  }

  // The options table text with the test account, then `extra` entries.
  std::string options(const std::string& extra = "", const std::string& password = kSshPassword) const {
    return "{host = '127.0.0.1', port = " + std::to_string(sshd_->port()) + ", username = '" + kSshUser +
           "', password = '" + password + "'" + extra + "}";
  }

  std::optional<Sshd> sshd_;
};

TEST_F(SshModule, ExecGivesStandardOutputOrTheFailure) {
  struct Case {
    std::string command;  // a Lua expression
    std::string value;    // JSON of the result; empty when `error` is expected
    std::string error;
  };
  const Case cases[] = {
      {"'echo hello'", "\"hello\\n\"", ""},
      // A failing status is no failure, and standard error is not output.
      {"'echo out; echo err 1>&2; exit 1'", "\"out\\n\"", ""},
      {"'echo only-err 1>&2'", "\"\"", ""},
      {"[[printf 'a\\377b']]",
       "\"a\xEF\xBF\xBD"
       "b\"",
       ""},
      // Ended by a signal: the server reports no exit status.
      {"'kill -9 $$'", "", "The executed command didn't send an exit code"},
  };
  for (const auto& c : cases) {
    auto r = luajob("return ssh.exec(" + options(", command = " + c.command) + ", 'ignored')");
    if (c.error.empty()) {
      EXPECT_EQ(value_json(r), c.value) << c.command;
    } else {
      EXPECT_EQ(r.error, c.error) << c.command << r.raw;
    }
  }
}

TEST_F(SshModule, OptionsAreReadInOrderBeforeAnythingIsSent) {
  const std::string port = std::to_string(sshd_->port());
  struct Case {
    std::string table;
    std::string error;
  };
  const Case cases[] = {
      {"{host = '127.0.0.1', username = 'u', password = 'p'}", "missing option: command"},
      {"{password = 'p', command = 'true'}", "missing option: host"},
      {"{host = {}, username = 'u', password = 'p', command = 'true'}", "missing option: host"},
      {"{host = true, username = 'u', password = 'p', command = 'true'}", "missing option: host"},
      {"{host = '127.0.0.1', username = '\\255', password = 'p', command = 'true'}",
       "missing option: username"},
      {"{host = '127.0.0.1', username = 'u', password = false, command = 'true'}",
       "missing option: password"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(luajob("return ssh.exec(" + c.table + ")").error, c.error) << c.table;
  }
  // Not a table at all: the binding layer's argument error.
  EXPECT_EQ(luajob("return ssh.exec('x')").error,
            "bad argument #1 to 'ssh.exec' (expected table, got string)");
  // Ports as numeric text, and unusable ports giving 22 (where nothing
  // listens here) without an error of their own.
  EXPECT_EQ(
      value_json(luajob("return ssh.exec{host = '127.0.0.1', port = '" + port + "', username = '" + kSshUser +
                        "', password = '" + kSshPassword + "', command = 'echo p', timeout = 0}")),
      "\"p\\n\"");
  for (const char* bad : {"70000", "-1", "'abc'"}) {
    auto r = luajob(std::string("return ssh.exec{host = '127.0.0.1', port = ") + bad +
                    ", username = 'u', password = 'p', command = 'true'}");
    EXPECT_EQ(r.error, "Ssh error occured: Connection refused") << bad;
  }
  EXPECT_EQ(luajob("return ssh.exec(" + options(", command = 'true'", "wrong") + ")").error,
            "Password authentication failed");
}

TEST_F(SshModule, AKeptConnectionRunsSeveralCommands) {
  auto r = luajob("local c = ssh.connect(" + options() +
                  ")\n"
                  "local a = c:exec('echo one')\n"
                  "local b = c:exec(42, 'ignored')\n"
                  "return {a, b, type(c)}");
  // A number is taken as the command's text ("42": not found, no output).
  EXPECT_EQ(value_json(r), "[\"one\\n\",\"\",\"userdata\"]") << r.raw;

  EXPECT_EQ(luajob("local c = ssh.connect(" + options() + ") return c.exec({}, 'true')").error,
            "bad argument #1 to 'SshClient:exec' (expected SshClient, got table)");
  EXPECT_EQ(luajob("return ssh.connect(" + options(", timeout = 0") + ")").error, "connection timeout");
  // Absent, negative or unusable limits give 60 seconds.
  EXPECT_EQ(value_json(luajob("return type(ssh.connect(" + options(", timeout = -5") + "))")),
            "\"userdata\"");
}

TEST_F(SshModule, AClosedConnectionFailsEveryLaterCommand) {
  // The first command names the server's process of this connection; the
  // test ends that process while the script waits.
  const std::string pid_file = "/tmp/va-ssh-session-" + std::to_string(::getpid());
  std::filesystem::remove(pid_file);
  std::thread killer([&] {
    for (int i = 0; i < 200; ++i) {
      std::ifstream in(pid_file);
      pid_t pid = 0;
      if (in >> pid && pid > 0) {
        // Once the first command has had time to return.
        std::this_thread::sleep_for(std::chrono::milliseconds(700));
        ::kill(pid, SIGKILL);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  auto r = luajob("local c = ssh.connect(" + options() +
                  ")\n"
                  "c:exec('echo $PPID > " +
                  pid_file +
                  "')\n"
                  "sleep(3)\n"
                  "return c:exec('echo again')");
  killer.join();
  std::filesystem::remove(pid_file);
  EXPECT_TRUE(r.error.starts_with("Ssh error occured: ")) << r.raw;
}

// The output is charged to the job as it arrives: past the room the command
// fails with the memory error before the whole output is held; within it
// the output comes whole.
TEST_F(SshModule, OutputIsChargedAsItArrives) {
  const std::string script =
      "return #ssh.exec(" + options(", command = 'head -c 15728640 /dev/zero'") + ", 'ignored')";
  struct Case {
    const char* options;
    std::string value;  // JSON of the result; empty when the memory error is expected
  };
  const Case cases[] = {
      {"--set lua.memory_total=16777216", ""},
      {"", "15728640"},
  };
  for (const auto& c : cases) {
    auto r = luajob(script, c.options);
    if (c.value.empty()) {
      EXPECT_EQ(r.error, "memory error: not enough memory") << c.options << r.raw;
    } else {
      EXPECT_EQ(value_json(r), c.value) << c.options << r.raw;
    }
  }
}

TEST_F(SshModule, AChangedHostKeyIsRefused) {
  ASSERT_EQ(value_json(luajob("return ssh.exec(" + options(", command = 'echo first'") + ")")),
            "\"first\\n\"");
  sshd_->stop();
  sshd_->new_host_key();
  ASSERT_TRUE(sshd_->start());
  const std::size_t seen = sshd_->log().size();
  EXPECT_EQ(luajob("return ssh.exec(" + options(", command = 'echo second'") + ")").error,
            "Server check failed");
  EXPECT_EQ(luajob("return ssh.connect(" + options() + ")").error, "Server check failed");
  // The refusal came before the password: the server saw no login attempt.
  EXPECT_EQ(sshd_->log().find("password for", seen), std::string::npos) << sshd_->log();
}

}  // namespace
}  // namespace va::script::testing
