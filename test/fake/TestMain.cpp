// The main of the test programs on the fake host.
#include <gtest/gtest.h>

#include <cstdio>

#include "FakeJvm.h"

namespace {

// Tests capture stdout, where gtest writes its failures; repeat them on stderr, which no test
// captures, so that a failure inside a capture is still seen.
class FailuresToStderr : public ::testing::EmptyTestEventListener {
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed()) return;
        std::fprintf(stderr, "%s:%d: Failure\n%s\n", result.file_name() ? result.file_name() : "?",
                     result.line_number(), result.message());
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Before gtest writes anything: whether a text was flushed is only visible on a fully
    // buffered stdout (a terminal would flush at every line end).
    fakejvm::bufferStdoutFully();
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FailuresToStderr);
    return RUN_ALL_TESTS();
}
