// For every test program that starts scripts: after its last test the script
// thread stops and ends, before the program's static state goes (the script
// modules' tables among it), which a job still running there would use.
#pragma once

#include <gtest/gtest.h>

#include "script/src/runtime/runner.hpp"

namespace va::script::testing {

class RunnerEndsWithTheProgram : public ::testing::Environment {
 public:
  void TearDown() override {
    ScriptRunner::stop();
    ScriptRunner::release();
  }
};

// Registered once per program, by whichever of its sources includes this.
inline ::testing::Environment* const kRunnerEndsWithTheProgram =
    ::testing::AddGlobalTestEnvironment(new RunnerEndsWithTheProgram);

}  // namespace va::script::testing
