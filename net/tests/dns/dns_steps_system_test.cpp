// The hosts file and the address order side by side with the system's
// resolver: inside private network and mount namespaces (resolv-conf-run.sh)
// with interfaces of their own (10.1.2.3/24 and 2001:db8:1::3/64 with
// default routes of both families through it; 172.16.5.5/12 and
// 2001:db8:77::5/48 on another; deprecated 10.5.0.3/16 and 2001:db8:2::3/64
// and a home address 2001:db8:3::3/64 on a third), a hosts file bound over the system's
// lists addresses in many orders, and `getent ahosts` must give the order
// that hosts_addresses and order_addresses give.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "net/src/dns/address_order.hpp"
#include "net/src/dns/answers.hpp"
#include "net/src/dns/hosts_file.hpp"
#include "net/src/dns/search_list.hpp"
#include "net/tests/dns/search_cases.hpp"
#include "net/tests/dns/side_by_side.hpp"
#include "platform/tests/support/child.hpp"

namespace va::net::dns {
namespace {

using List = std::vector<std::string>;

class SystemSide : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* own = std::getenv("VA_RESOLV_CONF");
    if (!own || std::string(own) != "1") GTEST_SKIP() << "needs root, unshare -n -m (resolv-conf-run.sh)";
    if (!va::test::have_program("getent") || !va::test::have_program("ip"))
      GTEST_SKIP() << "getent or ip missing";
    static bool linked = false;
    if (!linked) {
      for (const List& argv : std::vector<List>{
               {"ip", "link", "add", "va0", "type", "veth", "peer", "name", "va1"},
               {"ip", "link", "set", "va1", "up"},
               {"ip", "link", "set", "va0", "up"},
               {"ip", "addr", "add", "10.1.2.3/24", "dev", "va0"},
               {"ip", "addr", "add", "2001:db8:1::3/64", "dev", "va0", "nodad"},
               {"ip", "route", "add", "default", "dev", "va0"},
               {"ip", "-6", "route", "add", "default", "dev", "va0"},
               {"ip", "link", "add", "va2", "type", "veth", "peer", "name", "va3"},
               {"ip", "link", "set", "va3", "up"},
               {"ip", "link", "set", "va2", "up"},
               {"ip", "addr", "add", "172.16.5.5/12", "dev", "va2"},
               {"ip", "addr", "add", "2001:db8:77::5/48", "dev", "va2", "nodad"},
               {"ip", "link", "add", "va4", "type", "veth", "peer", "name", "va5"},
               {"ip", "link", "set", "va5", "up"},
               {"ip", "link", "set", "va4", "up"},
               {"ip", "addr", "add", "10.5.0.3/16", "dev", "va4", "preferred_lft", "0"},
               {"ip", "addr", "add", "2001:db8:2::3/64", "dev", "va4", "nodad", "preferred_lft", "0"},
               {"ip", "addr", "add", "2001:db8:3::3/64", "dev", "va4", "nodad", "home"},
           }) {
        va::test::Child step(argv, dir_.path() / "ip.out", va::test::Child::Options{.err = "/dev/null"});
        if (step.wait() != 0) GTEST_SKIP() << "cannot set up the interface: " << argv[2] << " " << argv[3];
      }
      linked = true;
    }
    hosts_ = dir_.path() / "hosts";
    std::ofstream(hosts_) << "";
    if (::mount(hosts_.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "cannot bind a hosts file over /etc/hosts";
    }
    bound_ = true;
  }
  void TearDown() override {
    if (bound_) ::umount2("/etc/hosts", MNT_DETACH);
  }

  // The file's text, written in place (the bound file keeps its inode).
  void write_hosts(const std::string& text) {
    std::ofstream out(hosts_, std::ios::trunc | std::ios::binary);
    out << text;
  }

  // The addresses getent prints for `name`, in its order, each once.
  List system(const std::string& name) {
    const auto out = dir_.path() / "getent.out";
    va::test::Child getent({"getent", "ahosts", name}, out, va::test::Child::Options{.err = "/dev/null"});
    List found;
    if (getent.wait() != 0) return found;
    std::istringstream in(va::test::read_file(out));
    for (std::string line; std::getline(in, line);) {
      const std::string address = line.substr(0, line.find(' '));
      if (found.empty() || found.back() != address) found.push_back(address);
    }
    return found;
  }

  // The same from the file's text by the resolver's own steps.
  static List own(const std::string& hosts, const std::string& name) {
    auto addresses = hosts_addresses(hosts, name);
    order_addresses(addresses);
    List out;
    for (const auto& a : addresses) out.push_back(a.to_string());
    return out;
  }

  va::test::TempDir dir_;
  std::filesystem::path hosts_;
  bool bound_ = false;
};

TEST_F(SystemSide, AddressOrder) {
  const List pool = {"10.1.2.3",        "10.1.2.4",      "10.1.2.64",
                     "10.1.200.1",      "10.200.0.1",    "11.0.0.1",
                     "127.0.0.1",       "127.0.0.2",     "169.254.0.1",
                     "192.168.0.1",     "224.0.0.1",     "::1",
                     "2001:db8:1::3",   "2001:db8:1::4", "2001:db8:1:0:8000::1",
                     "2001:db8:2::1",   "2001:db9::1",   "fc00::1",
                     "fec0::1",         "2002::1",       "::ffff:10.1.2.4",
                     "::ffff:10.1.2.5", "::10.1.2.4",    "fe80::1",
                     "ff02::1",         "ff0e::1",       "64:ff9b::1",
                     "255.255.255.255"};
  std::mt19937 random(86);
  for (int round = 0; round < 200; ++round) {
    List given = pool;
    std::shuffle(given.begin(), given.end(), random);
    given.resize(2 + random() % 11);
    std::string hosts;
    for (const auto& a : given) hosts += a + " many\n";
    write_hosts(hosts);
    std::string listed;
    for (const auto& a : given) listed += " " + a;
    EXPECT_EQ(own(hosts, "many"), system("many")) << "listed:" << listed;
  }
}

TEST_F(SystemSide, HostsLines) {
  using namespace std::string_literals;
  const std::string texts[] = {
      "10.0.0.3 foo\n::5 foo\n10.0.0.1 foo\n10.0.0.3 foo\n",
      "10.0.0.1\tcanon  Foo\n10.0.0.2 FOO\t\n#10.0.0.3 foo\n10.0.0.4 bar # foo\n10.0.0.5 foo# x\n",
      "10.0.0.9 foo\r\n10.0.0.8 foo \r\n10.0.0.7\vfoo\f\n 10.0.0.6 foo\n",
      "10.1 foo\n0x0a.0.0.1 foo\n010.0.0.1 foo\n999.1.1.1 foo\n10.0.0.1/8 foo\nfe80::1%lo foo\nfoo "
      "foo\n1.1.1.1 foo\n",
      "::ffff:10.0.0.1 foo\n10.0.0.1 foo\0junk\n1.2.3.4 f\0oo\n\0 10.0.0.7 foo\n10.0.0.8 foo.\n"s,
      "FE80::1 foo\n:: foo\n0.0.0.0 FOO.\n1.2.3.4 #foo\n1.2.3.5\tfoo#x\n255.255.255.255 foo\n::1.2.3.4 foo\n",
  };
  for (const auto& text : texts) {
    write_hosts(text);
    for (const char* name : {"foo", "FOO", "foo."})
      EXPECT_EQ(own(text, name), system(name)) << name << " in\n" << text;
  }
}

// The names the system's resolver asks (each once, in the order first
// asked) against candidate_names on the same resolv.conf and variables, with
// a name server that knows no name.
TEST(SearchListSystemSide, NamesAsked) {
  side_by_side::Rig rig;
  if (!rig.start({})) GTEST_SKIP() << rig.skip_reason();
  // A host name of the test's own, in a namespace of its own.
  if (::unshare(CLONE_NEWUTS) != 0) GTEST_SKIP() << "no namespace for the host name";
  auto cases = test::search_cases();
  cases.push_back(
      {"a domain past 253 characters", "search " + test::long_domain() + " a.test\n", "foo", {"foo."}});
  for (const auto& c : cases) {
    rig.write_resolv_conf("nameserver 127.0.0.4\noptions timeout:1 attempts:1\n" + c.conf);
    ASSERT_EQ(::sethostname(c.host_name.data(), c.host_name.size()), 0);
    std::map<std::string, std::string> env;
    if (c.localdomain) env["LOCALDOMAIN"] = *c.localdomain;
    if (c.res_options) env["RES_OPTIONS"] = *c.res_options;
    List expected;
    for (auto name :
         candidate_names(c.name, search_rules(c.conf, c.localdomain, c.res_options, c.host_name))) {
      name.pop_back();
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (std::find(expected.begin(), expected.end(), name) == expected.end()) expected.push_back(name);
    }
    EXPECT_EQ(rig.system(c.name, env).asked, expected) << c.what;
  }
}

// Replies built by hand (crafted_dns_server.py), read by the system's
// resolver and by read_answer from the very bytes the server sent: the same
// addresses, but for the cases where the project reads a reply otherwise on
// purpose, each written down here with both results.
TEST(AnswersSystemSide, SameReplies) {
  const char* own_conf = std::getenv("VA_RESOLV_CONF");
  if (!own_conf || std::string(own_conf) != "1")
    GTEST_SKIP() << "needs root, unshare -n -m (resolv-conf-run.sh)";
  if (!va::test::have_program("python3") || !va::test::have_program("getent"))
    GTEST_SKIP() << "python3 or getent";
  va::test::TempDir dir;
  std::ofstream("/etc/resolv.conf", std::ios::trunc)
      << "nameserver 127.0.0.4\noptions timeout:2 attempts:1\n";
  va::test::Child server(
      {va::test::python(), side_by_side::source_dir() + "/net/tests/dns/crafted_dns_server.py",
       "127.0.0.4:53", dir.path().string()},
      dir.path() / "server.out", va::test::Child::Options{.err = "/dev/null"});
  ASSERT_TRUE(server.first_line()) << "the crafted server did not start";

  const auto system = [&](const std::string& name) {
    va::test::Child getent({"getent", "ahosts", name}, dir.path() / "getent.out",
                           va::test::Child::Options{.err = "/dev/null"});
    List found;
    if (getent.wait() != 0) return found;
    std::istringstream in(va::test::read_file(dir.path() / "getent.out"));
    for (std::string line; std::getline(in, line);) found.push_back(line.substr(0, line.find(' ')));
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
  };
  const auto own = [&](const std::string& name) {
    List found;
    for (uint16_t type : {kTypeA, kTypeAaaa}) {
      const auto path = dir.path() / (name + "." + std::to_string(type));
      if (!std::filesystem::exists(path)) continue;
      const std::string reply = va::test::read_file(path);
      // The question as the resolver asked it: the reply echoes it.
      Question q{.id = static_cast<uint16_t>(static_cast<unsigned char>(reply[0]) << 8 |
                                             static_cast<unsigned char>(reply[1])),
                 .type = type,
                 .qclass = 1,
                 .name = reply.substr(12, reply.find('\0', 12) - 11)};
      auto answer = read_answer(reply, q);
      if (!answer) continue;  // misformatted: no address, as for the system
      for (const auto& a : answer->addresses) found.push_back(a.to_string());
    }
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    return found;
  };

  for (const char* agreed : {"plain", "before", "own-first", "own-after", "case", "back", "loop",
                             "other-type", "bad-length", "ttl", "chain1", "chain16", "chain17", "chain40",
                             "chain2000", "none", "cname-trailing", "cname-cut"}) {
    const std::string name = std::string(agreed) + ".test";
    EXPECT_EQ(own(name), system(name)) << name;
  }
  struct Differs {
    const char* name;
    List system;
    List own;
  };
  const Differs differs[] = {
      // A record of another class than IN is no internet address.
      {"chaos.test", {"10.0.0.1", "10.0.0.2", "::1", "::2"}, {"10.0.0.2", "::2"}},
      // A CNAME whose owner is no name of the chain is not followed.
      {"stray-cname.test", {"10.0.0.2", "::2"}, {}},
      // Of two CNAMEs of one name, the first is followed, not the last.
      {"two-cnames.test", {"10.0.0.3", "::3"}, {"10.0.0.2", "::2"}},
  };
  for (const auto& d : differs) {
    EXPECT_EQ(system(d.name), d.system) << d.name;
    EXPECT_EQ(own(d.name), d.own) << d.name;
  }
}

}  // namespace
}  // namespace va::net::dns
