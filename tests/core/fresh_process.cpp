// Each case of the suite starts with the process-wide state of a new process, so the suite passes as one
// process as it does with one process per case.
#include "core/CoreInit.h"
#include "core/Logger.h"
#include "core/MainThread.h"
#include "core/Params.h"
#include "platform/sim/Host.h"

#include <gtest/gtest.h>

namespace {

class FreshProcessState : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        ResetLoggerForTesting();
        ResetCoreInitForTesting();
        SetCoreHooks({});
        SetFirstArgument("");
        SetOsVersionSourceForTesting(nullptr);
        platform::SetCurrentProcessBitnessForTesting(0);
        TMainThread::SetSynchronizer({});
        TMainThread::SetTerminating(false);
    }
};

const bool g_registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshProcessState);
    return true;
}();

} // namespace
