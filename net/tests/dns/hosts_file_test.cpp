// The hosts file read as the C library reads it for getaddrinfo (the cases
// were checked with `getent ahosts` on the same file), and read from disk
// only when it is a regular file, never waiting on a FIFO.
#include "net/src/dns/hosts_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/tests/support/child.hpp"

namespace va::net::dns {
namespace {

// Turns the addresses into text in the order `hosts_addresses` returns them, so a case can be
// compared as a whole list, order and duplicates included.
std::vector<std::string> found(std::string_view hosts, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& a : hosts_addresses(hosts, name)) out.push_back(a.to_string());
  return out;
}

using List = std::vector<std::string>;

// Each case gives the file's text, the name asked and the addresses expected in file order; an
// empty list means the name must find nothing.
TEST(HostsFile, LinesAsTheSystemReadsThem) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string hosts;
    std::string name;
    List addresses;
  };
  // Cases with a NUL byte use the `s` suffix so that the std::string keeps the bytes after the
  // NUL; from a plain literal the text would end at the first NUL.
  const Case cases[] = {
      {"both families, file order, duplicates kept",
       "10.0.0.3 foo\n::5 foo\n10.0.0.1 foo\n10.0.0.3 foo\n",
       "foo",
       {"10.0.0.3", "::5", "10.0.0.1", "10.0.0.3"}},
      {"aliases, any case, tabs and blanks",
       "10.0.0.1\tcanon  Alias1\n10.0.0.2 FOO\t\n",
       "alias1",
       {"10.0.0.1"}},
      {"the name in any case", "10.0.0.2 FOO\n", "Foo", {"10.0.0.2"}},
      {"comments", "#10.0.0.3 foo\n10.0.0.4 bar # foo\n10.0.0.5 foo# x\n", "foo", {"10.0.0.5"}},
      {"a line ending in CR LF", "10.0.0.9 foo\r\n10.0.0.8 foo \r\n", "foo", {"10.0.0.9", "10.0.0.8"}},
      {"vertical tab and form feed part fields", "10.0.0.9\vfoo\f\n", "foo", {"10.0.0.9"}},
      {"a line starting with a blank", " 10.0.0.7 foo\n", "foo", {"10.0.0.7"}},
      {"addresses the system does not take",
       "10.1 foo\n0x0a.0.0.1 foo\n010.0.0.1 foo\n999.1.1.1 foo\n10.0.0.1/8 foo\nfe80::1%lo foo\nfe80::1%1 "
       "foo\n"
       "foo foo\n",
       "foo",
       {}},
      {"an IPv4-mapped address stays IPv6", "::ffff:10.0.0.1 foo\n", "foo", {"::ffff:10.0.0.1"}},
      {"a NUL ends its line", "10.0.0.1 foo\0junk\n1.2.3.4 f\0oo\n"s, "foo", {"10.0.0.1"}},
      {"a line starting with NUL is empty", "\0 10.0.0.7 foo\n10.0.0.8 foo\n"s, "foo", {"10.0.0.8"}},
      {"a final dot matches only its own kind", "10.0.0.5 foo.\n10.0.0.6 foo\n", "foo.", {"10.0.0.5"}},
      {"and the other way round", "10.0.0.5 foo.\n10.0.0.6 foo\n", "foo", {"10.0.0.6"}},
      {"an address alone names nothing", "1.2.3.4\n", "1.2.3.4", {}},
      {"no final line feed", "10.0.0.1 foo", "foo", {"10.0.0.1"}},
      {"a longer or shorter name", "10.0.0.1 foobar fo\n", "foo", {}},
      {"no name asked", "10.0.0.1 foo\n", "", {}},
  };
  // `what` labels a failing case, and EXPECT_EQ lets the loop go on, so one run reports every case
  // that differs.
  for (const auto& c : cases) EXPECT_EQ(found(c.hosts, c.name), c.addresses) << c.what;
}

TEST(HostsFile, ReadOnlyARegularFile) {
  test::TempDir dir;
  const auto plain = dir.path() / "hosts";
  std::ofstream(plain) << "127.0.0.1 localhost\n";
  auto text = read_hosts_file(plain);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "127.0.0.1 localhost\n");
  // A missing path and a directory must both give no text.
  EXPECT_FALSE(read_hosts_file(dir.path() / "missing"));
  EXPECT_FALSE(read_hosts_file(dir.path()));
  // A FIFO nobody writes: refused at once, not waited on.
  const auto fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(read_hosts_file(fifo));
}

// The file is made longer than the bound, with one name before the filler and one after it, to
// show where reading stops.
TEST(HostsFile, HugeFileReadUpToTheBound) {
  test::TempDir dir;
  const auto path = dir.path() / "hosts";
  {
    std::ofstream out(path);
    out << "10.0.0.1 early\n";
    const std::string filler = "10.9.9.9 filler-name-to-take-room\n";
    // Filler lines are added until they alone reach `kMaxHostsFileBytes`, so with the first line
    // the file is already past the bound before "late" is written.
    for (std::size_t written = 0; written < kMaxHostsFileBytes; written += filler.size()) out << filler;
    out << "10.0.0.2 late\n";
  }
  auto text = read_hosts_file(path);
  ASSERT_TRUE(text);
  EXPECT_LE(text->size(), kMaxHostsFileBytes);
  EXPECT_TRUE(text->ends_with('\n'));  // the cut line is left out whole
  EXPECT_EQ(found(*text, "early"), List{"10.0.0.1"});
  // "late" comes after the bound, so the text that was read cannot hold it.
  EXPECT_EQ(found(*text, "late"), List{});
}

}  // namespace
}  // namespace va::net::dns
