#include <gtest/gtest.h>

#include <cstdio>

#include "FakeJvm.h"
#include "FaultFixture.h"

namespace {

// The run's figure: how many failures the fake handed to the agent.
class FaultTally : public ::testing::Environment {
public:
    void TearDown() override { std::fprintf(stderr, "faults injected: %ld\n", faults::injectedFaults()); }
};

}  // namespace

int main(int argc, char** argv) {
    // Before anything is written: whether a text was flushed shows only on a fully buffered stdout.
    fakejvm::bufferStdoutFully();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new FaultTally);
    return RUN_ALL_TESTS();
}
