/*
 * Checks the agent's configuration loading against a private XDG_CONFIG_HOME: a first start
 * creates the folder and stores a fresh v4 uuid, accepted files are rewritten in one quoted form,
 * and rejected, unreadable or non-regular files fail with the file left byte for byte and no
 * temporary beside it. ConfigTest's SetUp points XDG_CONFIG_HOME at a new mkdtemp folder, its
 * EnvGuard member restores the old value afterwards, and dir, file, put and strays name and fill
 * the data folder inside it. Further tests cover how the data root is chosen from XDG_CONFIG_HOME,
 * HOME and the password database, uuid generation, serialization order, and a seeded random
 * parse-and-write round trip.
 */
#include "agent/src/config/config.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include "platform/src/os/dirs.hpp"

namespace va::agent {
namespace {

namespace fs = std::filesystem;

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // The value, or its absence, is captured at construction. Only the pointer is kept, so the name
  // must outlive the guard; every use here passes a string literal.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty means the variable was unset at the start, so the destructor removes it rather than
  // setting it to an empty string.
  std::optional<std::string> old_;
};

// Binary mode keeps bytes such as carriage returns or invalid UTF-8 exactly as stored, so
// byte-for-byte comparisons hold.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates, so put replaces the previous case's file entirely instead of appending to it.
void write_all(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool is_v4_uuid(const std::string& text) {
  // Accepts lower-case hex only, with a version digit of 4 and a variant digit of 8, 9, a or b; an
  // upper-case uuid does not match, so such a case compares the stored value instead.
  static const std::regex re("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, re);
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/va-config-XXXXXX";
    // mkdtemp fills in the X's and creates the folder; a failure stops the test before
    // XDG_CONFIG_HOME is changed.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    // Owner rights are added back to the root first, so remove_all is not stopped by a mode a test
    // narrowed; the error_code overloads keep cleanup from throwing.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  // The folder load_config uses when XDG_CONFIG_HOME is an absolute path.
  fs::path dir() const { return root_ / "varagent"; }
  fs::path file() const { return dir() / "agent.cfg"; }
  void put(std::string_view text) {
    // A fresh root has no data folder yet, so it is made before the file is written.
    fs::create_directories(dir());
    write_all(file(), text);
  }
  // Files in the data directory other than agent.cfg (left-over temporaries).
  std::vector<std::string> strays() const {
    std::vector<std::string> out;
    // directory_iterator throws when the folder is missing; every caller has created it, either
    // through put or through load_config.
    for (const auto& e : fs::directory_iterator(dir())) {
      if (e.path().filename() != "agent.cfg") out.push_back(e.path().filename().string());
    }
    return out;
  }

  // Members are built before SetUp runs, so the guard records the value from before the test; it
  // is destroyed after root_.
  EnvGuard xdg_{"XDG_CONFIG_HOME"};
  fs::path root_;
};

// A first start prints exactly one "Creating dir:" line, stores a v4 uuid with no node id, and
// writes only the uuid line.
TEST_F(ConfigTest, FirstStartCreatesDirectoryAndStoresFreshUuid) {
  ::testing::internal::CaptureStdout();
  auto config = load_config();
  std::string out = ::testing::internal::GetCapturedStdout();

  ASSERT_TRUE(config.has_value()) << config.error().display();
  EXPECT_EQ(out, "Creating dir: " + dir().string() + "\n");
  ASSERT_TRUE(config->uuid.has_value());
  EXPECT_TRUE(is_v4_uuid(*config->uuid)) << *config->uuid;
  EXPECT_FALSE(config->server_node_id.has_value());
  EXPECT_EQ(read_all(file()), "uuid = \"" + *config->uuid + "\"\n");
  EXPECT_TRUE(strays().empty());

  // The second load returns the stored identity and prints the line again.
  ::testing::internal::CaptureStdout();
  auto again = load_config();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), out);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->uuid, config->uuid);
}

// Files that load: what the record holds and how the file is rewritten.
// "<fresh>" stands for a newly generated uuid.
TEST_F(ConfigTest, LoadsAndRewritesCanonically) {
  // rewritten is the expected file after the load; an empty string means only the round trip is
  // checked, not the exact quoting.
  struct Case {
    const char* name;
    std::string file;
    std::optional<std::string> uuid;  // "<fresh>" = generated
    std::optional<std::string> node;
    std::string rewritten;
  };
  // A 64-character node id, long enough to show it is stored whole.
  const std::string node(64, 'a');
  const std::vector<Case> cases = {
      {"only node id", "server_node_id = \"" + node + "\"\n", "<fresh>", node,
       "uuid = \"<fresh>\"\nserver_node_id = \"" + node + "\"\n"},
      {"extra key and comment",
       "# set by the installer\nserver_node_id = \"" + node +
           "\"\nuuid = \"u-1\"\nextra = 5\n[section]\nx = true\n",
       "u-1", node, "uuid = \"u-1\"\nserver_node_id = \"" + node + "\"\n"},
      {"empty file", "", "<fresh>", std::nullopt, "uuid = \"<fresh>\"\n"},
      {"upper-case uuid kept", "uuid = \"ABCDEF01-0000-0000-0000-000000000000\"",
       "ABCDEF01-0000-0000-0000-000000000000", std::nullopt,
       "uuid = \"ABCDEF01-0000-0000-0000-000000000000\"\n"},
      {"empty uuid kept", "uuid = ''", "", std::nullopt, "uuid = \"\"\n"},
      {"literal and escaped strings", "uuid = 'a\\b'\nserver_node_id = \"q\\\"\\t\"", "a\\b", "q\"\t", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case overwrites the same file, so every load starts from that case's text alone;
    // captured output is discarded.
    put(c.file);
    ::testing::internal::CaptureStdout();
    auto config = load_config();
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(config.has_value()) << config.error().display();
    ASSERT_TRUE(config->uuid.has_value());
    std::string expected_file = c.rewritten;
    // For a generated uuid the exact value is unknown in advance, so it is checked for form and
    // then substituted into the expected text.
    if (c.uuid == "<fresh>") {
      EXPECT_TRUE(is_v4_uuid(*config->uuid));
      expected_file = std::regex_replace(expected_file, std::regex("<fresh>"), *config->uuid);
    } else {
      EXPECT_EQ(config->uuid, c.uuid);
    }
    EXPECT_EQ(config->server_node_id, c.node);
    std::string written = read_all(file());
    if (!expected_file.empty()) {
      EXPECT_EQ(written, expected_file);
    }
    // Whatever quoting the writer chose, the file reads back as the record.
    auto reread = parse_config(written);
    ASSERT_TRUE(reread.has_value()) << reread.error().display();
    EXPECT_EQ(*reread, *config);
  }
}

// Files that do not load are left byte for byte as they were.
TEST_F(ConfigTest, RejectedFilesStayUnchanged) {
  struct Case {
    const char* name;
    std::string file;
    // prefix is the start of display(); the "not utf-8" case reports an I/O error, not a
    // Deserialize one, while the others fail in the TOML reader.
    const char* prefix;
  };
  const std::vector<Case> cases = {
      {"uuid as number", "uuid = 5\n", "Deserialize error: "},
      {"node id as table", "[server_node_id]\na = 'b'\n", "Deserialize error: "},
      {"uuid as array", "uuid = ['x']\n", "Deserialize error: "},
      {"key twice", "uuid = 'a'\nuuid = 'b'\n", "Deserialize error: "},
      {"not toml", "uuid = \n", "Deserialize error: "},
      {"not utf-8", std::string("uuid = \"\xff\xfe\"\n"), "I/O error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.file);
    ::testing::internal::CaptureStdout();
    auto config = load_config();
    ::testing::internal::GetCapturedStdout();
    ASSERT_FALSE(config.has_value());
    EXPECT_TRUE(config.error().display().starts_with(c.prefix)) << config.error().display();
    // Something must follow the prefix, so every rejection carries a reason.
    EXPECT_GT(config.error().display().size(), std::string_view(c.prefix).size());
    // Left as it was, including invalid bytes and repeated keys, since a failed load must not
    // rewrite.
    EXPECT_EQ(read_all(file()), c.file);
    EXPECT_TRUE(strays().empty());
  }
}

TEST_F(ConfigTest, WrongTypeNamesTheKey) {
  // parse_config works on text alone, so no file is involved; the error must name the key whose
  // type is wrong.
  auto parsed = parse_config("server_node_id = 12\n");
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().kind(), ConfigError::Kind::Deserialize);
  EXPECT_NE(parsed.error().display().find("server_node_id"), std::string::npos);
}

TEST_F(ConfigTest, ReadOnlyFileIsReadButNotReplaced) {
  put("uuid = 'kept'\n");
  // Every write bit removed: the text still parses, but the rewrite is refused, and the load
  // reports that instead of returning the record.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  ::testing::internal::CaptureStdout();
  auto config = load_config();
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().display(), "I/O error: Permission denied");
  EXPECT_EQ(read_all(file()), "uuid = 'kept'\n");
  EXPECT_TRUE(strays().empty());
}

TEST_F(ConfigTest, RewriteKeepsFilePermissions) {
  put("uuid = 'kept'\n");
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(load_config().has_value());
  ::testing::internal::GetCapturedStdout();
  // Masking with perms::all drops the file-type bits, leaving only the mode the rewrite must carry
  // over.
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Only a missing file starts afresh: a file that cannot even be examined
// (here a symbolic link loop) is an I/O error and is not replaced.
TEST_F(ConfigTest, UnexaminableFileIsAnErrorNotAFreshStart) {
  fs::create_directories(dir());
  // A link named agent.cfg pointing at itself, so examining the path fails with a loop error.
  fs::create_symlink("agent.cfg", file());
  ::testing::internal::CaptureStdout();
  auto config = load_config();
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind(), ConfigError::Kind::Io);
  // symlink_status does not follow the link, so this shows the link itself is still there.
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(file())));
}

// Only a regular file is read: a FIFO would block the start for good (and
// with it the reaction to a stop), a device never ends.
TEST_F(ConfigTest, ConfigurationThatIsNotARegularFileIsRefusedAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(dir());
    c.make(file());
    ::testing::internal::CaptureStdout();
    // The load runs on its own thread with a five-second wait, so a load stuck opening the FIFO
    // fails the case instead of hanging the test.
    auto loading = std::async(std::launch::async, [] { return load_config(); });
    const bool ended = loading.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!ended) {
      // Lets a reader stuck on the FIFO go, so that the test can end.
      ::close(::open(file().c_str(), O_WRONLY | O_NONBLOCK));
    }
    // get waits for the load to finish; after the FIFO was opened for writing, a blocked reader
    // can go on.
    auto config = loading.get();
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ended);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().display(), "I/O error: " + file().string() + " is not a regular file");
    EXPECT_TRUE(strays().empty());
    // Removes the entry so the next case can create its own at the same path; the folder case is
    // empty, so remove succeeds.
    fs::remove(file());
  }
}

TEST_F(ConfigTest, DataDirectoryThatCannotBeCreated) {
  write_all(root_ / "plain-file", "x");
  ::setenv("XDG_CONFIG_HOME", (root_ / "plain-file").c_str(), 1);
  ::testing::internal::CaptureStdout();
  auto config = load_config();
  std::string out = ::testing::internal::GetCapturedStdout();
  // The line is printed before the attempt, so it appears even though creation fails.
  EXPECT_EQ(out, "Creating dir: " + (root_ / "plain-file" / "varagent").string() + "\n");
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().kind(), ConfigError::Kind::Io);
  EXPECT_TRUE(config.error().display().starts_with("I/O error: "));
}

// A write that fails part-way (here the process may not grow any file beyond
// a few bytes) leaves the previous file whole and no temporary behind.
TEST_F(ConfigTest, FailedWriteLeavesOldFileIntact) {
  // The extra key would be dropped by any rewrite, so finding the old text unchanged shows no
  // rewrite took its place.
  const std::string old = "uuid = 'old'\nserver_node_id = 'n'\nextra = 'dropped on rewrite'\n";
  put(old);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // Only the child gets the file-size limit, so the parent can still read and compare files.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // With SIGXFSZ ignored, exceeding the limit makes the write fail with EFBIG instead of killing
    // the child.
    std::signal(SIGXFSZ, SIG_IGN);
    // Eight bytes is shorter than any rewrite of this record; the line uuid = "old" alone takes 13
    // bytes.
    rlimit limit{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    std::FILE* devnull = std::freopen("/dev/null", "w", stdout);
    (void)devnull;
    auto config = load_config();
    // The child cannot report through gtest, so the outcome travels through the pipe, and _exit
    // skips the exit handlers inherited from the parent.
    std::string text = config ? "ok" : config.error().display();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[256];
  // Reads until end of file, which arrives once the child has exited and its write end is closed.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(text, "I/O error: File too large");
  EXPECT_EQ(read_all(file()), old);
  EXPECT_TRUE(strays().empty());
}

TEST_F(ConfigTest, DataRootFollowsEnvironment) {
  // HOME is restored by this guard, XDG_CONFIG_HOME by the fixture's.
  EnvGuard home("HOME");
  struct Case {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    fs::path expected;
  };
  // Without $HOME (a service started by the service manager) the account's
  // home comes from the password database.
  const passwd* account = ::getpwuid(::geteuid());
  ASSERT_NE(account, nullptr) << "the test's own account has no password entry";
  const fs::path account_dir = fs::path(account->pw_dir) / ".config" / "varagent";
  // An absolute XDG_CONFIG_HOME wins; an empty or relative one is ignored for HOME/.config; an
  // empty or unset HOME falls back to the password database.
  const std::vector<Case> cases = {
      {"/srv/conf", "/home/a", "/srv/conf/varagent"},
      {"/var/lib", nullptr, "/var/lib/varagent"},
      {"relative/conf", "/home/a", "/home/a/.config/varagent"},
      {"", "/home/a", "/home/a/.config/varagent"},
      {nullptr, "/home/a", "/home/a/.config/varagent"},
      {nullptr, nullptr, account_dir},
      {nullptr, "", account_dir},
      {"relative/conf", nullptr, account_dir},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected.string());
    c.xdg ? ::setenv("XDG_CONFIG_HOME", c.xdg, 1) : ::unsetenv("XDG_CONFIG_HOME");
    c.home ? ::setenv("HOME", c.home, 1) : ::unsetenv("HOME");
    EXPECT_EQ(platform::agent_data_dir(), c.expected);
  }
}

// An account the password database does not know, and no variables: the
// current folder. Needs root to take on such an account in a child.
TEST_F(ConfigTest, DataRootWithoutAnyHomeIsTheCurrentFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unknown account";
  // Scans upward from 60000 for the first uid without a password entry.
  uid_t unknown = 60000;
  while (::getpwuid(unknown) != nullptr) ++unknown;
  // The body runs in a child, so setuid and the unset variables never touch the test process; exit
  // code 2 tells a failed setuid apart from a wrong path.
  EXPECT_EXIT(
      {
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("HOME");
        if (::setuid(unknown) != 0) std::_Exit(2);
        std::_Exit(platform::agent_data_dir() == fs::path("./varagent") ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Uuid, VersionFourAndDistinct) {
  std::set<std::string> seen;
  // Two hundred uuids, each 36 characters and in v4 form; a set of size 200 shows none repeated.
  for (int i = 0; i < 200; ++i) {
    auto uuid = new_uuid_v4();
    ASSERT_TRUE(uuid.has_value());
    ASSERT_EQ(uuid->size(), 36u);
    EXPECT_TRUE(is_v4_uuid(*uuid)) << *uuid;
    seen.insert(*uuid);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(ConfigText, SerializeOrderAndOmission) {
  // An empty record writes nothing, a missing field is left out, and uuid is written before
  // server_node_id.
  EXPECT_EQ(*serialize_config(Config{}), "");
  EXPECT_EQ(*serialize_config(Config{std::nullopt, "n"}), "server_node_id = \"n\"\n");
  EXPECT_EQ(*serialize_config(Config{"u", "n"}), "uuid = \"u\"\nserver_node_id = \"n\"\n");
  // A field that is not UTF-8 cannot be written and fails with a Serialize error.
  auto bad = serialize_config(Config{std::string("\xff"), std::nullopt});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().display().starts_with("Serialize error: "));
}

}  // namespace
}  // namespace va::agent

namespace va::agent {
namespace {

// Texts glued from pieces of valid and broken TOML, and valid files broken at
// random places: the reader either gives a record or a Deserialize error,
// and a record it gives writes a file that reads back as the same record.
TEST(ConfigReader, RandomTextsParseOrFailCleanlyAndReadBack) {
  // The "\0" piece reads as an empty C string, so the generator turns it into one NUL byte.
  static const char* kPieces[] = {"uuid",
                                  "server_node_id",
                                  "other",
                                  " = ",
                                  "=",
                                  "\"",
                                  "'",
                                  "'''",
                                  "\"\"\"",
                                  "abc",
                                  "\\n",
                                  "\\u00e9",
                                  "\\",
                                  "\n",
                                  "\r\n",
                                  "\t",
                                  " ",
                                  "# note\n",
                                  "[t]\n",
                                  "[[a]]\n",
                                  "1",
                                  "true",
                                  "[1, 2]",
                                  "{ a = 1 }",
                                  "\xc3\xa9",
                                  "\xff",
                                  ".",
                                  "\0",
                                  "uuid = 'u'\n",
                                  "server_node_id = \"n\"\n",
                                  "1979-05-27T07:32:00Z",
                                  "inf",
                                  "nan",
                                  "0x1f"};
  // A fixed seed, so every run tries the same 20000 texts.
  std::mt19937_64 rng(23);
  int parsed_count = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    // Half the texts are up to 15 glued pieces, the other half a valid file changed one to three
    // times by inserting a random byte, erasing one to four bytes, or inserting a piece.
    if (rng() % 2) {
      std::size_t len = rng() % 16;
      for (std::size_t k = 0; k < len; ++k) {
        std::string_view piece = kPieces[rng() % std::size(kPieces)];
        text.append(piece.empty() ? std::string_view("\0", 1) : piece);
      }
    } else {
      text =
          "uuid = \"0f8fad5b-d9cb-469f-a165-70867728950e\"\nserver_node_id = 'abcdef'\n# c\nextra = [1, {x = "
          "2}]\n";
      for (int m = 1 + static_cast<int>(rng() % 3); m > 0; --m) {
        // The position may equal the size, so edits also land at the end; an erase there removes
        // nothing.
        std::size_t at = rng() % (text.size() + 1);
        switch (rng() % 3) {
          case 0: text.insert(at, 1, static_cast<char>(rng() % 256)); break;
          case 1: text.erase(at, 1 + rng() % 4); break;
          default: text.insert(at, kPieces[rng() % std::size(kPieces)]);
        }
      }
    }
    auto config = parse_config(text);
    if (!config) {
      // The reader has no file, so its only failure kind is Deserialize.
      EXPECT_EQ(config.error().kind(), ConfigError::Kind::Deserialize) << text;
      continue;
    }
    ++parsed_count;
    auto written = serialize_config(*config);
    if (!written) {
      // Only a value that is not UTF-8 cannot be written back.
      EXPECT_EQ(written.error().kind(), ConfigError::Kind::Serialize) << text;
      continue;
    }
    auto again = parse_config(*written);
    ASSERT_TRUE(again.has_value()) << text << "\nwritten as\n" << *written;
    EXPECT_EQ(again->uuid, config->uuid) << text;
    EXPECT_EQ(again->server_node_id, config->server_node_id) << text;
  }
  // Over a thousand texts must parse, so the round trip is not checked on only a handful of
  // records.
  EXPECT_GT(parsed_count, 1000);
}

}  // namespace
}  // namespace va::agent
