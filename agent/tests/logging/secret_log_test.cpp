// A secret in a run's error text, end to end: the community string of an
// item's configuration group ends up in a Calculated item's expression, whose
// parse error quotes the line. The agent's log file shows *** in its place;
// the Error event for the server keeps the text as it is.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "agent/src/logging/logging.hpp"
#include "collector/src/kinds/calculated/kind.hpp"
#include "collector/src/scheduler/scheduler.hpp"

namespace va {
namespace {

namespace fs = std::filesystem;

TEST(SecretsInTheLogFile, ExpressionErrorShowsStarsNotTheCommunity) {
  char tmpl[] = "/tmp/va-secret-log-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  auto sink =
      agent::logging::make_file_sink(dir, "varagent", [] { return std::chrono::system_clock::now(); });
  ASSERT_TRUE(sink.has_value()) << sink.error();
  auto previous = log::set_sink(*sink);

  auto kinds = std::make_shared<SourceFactory>();
  register_calculated(*kinds);
  auto [events_tx, events_rx] = async::channel<Event>();
  auto scheduler = Scheduler::create(std::move(events_tx), 1000, 20, std::nullopt, kinds);
  scheduler.execute(command::AddConfig{
      7, Object::from_pairs({{"snmp.community", Value::from_string("COMMUNITY-S3CRET")}})});
  scheduler.execute(
      command::ScheduleItem{ItemId::item(1),
                            SourceType::Calculated,
                            Object::from_pairs({{"expr", Value::from_string("{snmp.community} +")}}),
                            {7},
                            60,
                            0,
                            std::nullopt});
  scheduler.run_due_items();
  while (auto m = scheduler.messages()->try_recv()) scheduler.on_message(std::move(*m));
  log::set_sink(previous);
  ASSERT_TRUE((*sink)->flush(std::chrono::seconds(30)));

  auto event = events_rx.try_recv();
  ASSERT_TRUE(event.has_value());
  ASSERT_NE(event->get_if<ErrorEvent>(), nullptr);
  const std::string sent(event->get_if<ErrorEvent>()->message.view());
  EXPECT_NE(sent.find("1 | COMMUNITY-S3CRET +"), std::string::npos) << sent;

  std::ifstream in((*sink)->writer().current_path());
  std::stringstream text;
  text << in.rdbuf();
  const std::string file = text.str();
  EXPECT_NE(file.find("Error running source Item(1): Expression parse error:"), std::string::npos) << file;
  EXPECT_NE(file.find("1 | *** +"), std::string::npos) << file;
  EXPECT_EQ(file.find("COMMUNITY-S3CRET"), std::string::npos) << file;
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace va
