// On the simulated backend the suite runs on a fresh machine of its own per test process.

#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class SimMachine : public ::testing::Environment {
public:
    void SetUp() override { machine_ = std::make_unique<testsupport::TempMachine>("minimal"); }
    void TearDown() override { machine_.reset(); }

private:
    std::unique_ptr<testsupport::TempMachine> machine_;
};

[[maybe_unused]] ::testing::Environment* const g_machine =
    ::testing::AddGlobalTestEnvironment(new SimMachine);

} // namespace
