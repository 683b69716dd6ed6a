// Holds a callback between what it reads and what it writes, on every run: the agent library's
// writable data is made read-only, and the first thread that writes into it (a callback adding
// to a statistic it has just found on, say) stops at that write until the test lets it go.
// Meanwhile the test does what a racing thread would (a level call) and looks at the agent.
// One trap at a time; nothing else may write into the agent while the trap is armed.
#pragma once

#include <chrono>

namespace fakejvm {

class WriteTrap {
public:
    // Arms the trap over the writable data of the library that holds agentFunction, for
    // threads other than this one.
    explicit WriteTrap(void (*agentFunction)());
    ~WriteTrap();  // disarms it and lets a stopped thread go
    WriteTrap(const WriteTrap&) = delete;
    WriteTrap& operator=(const WriteTrap&) = delete;

    // Waits until a thread stops at its write; false when none did within the limit.
    bool awaitStopped(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Lets the stopped thread go: its write then happens, into the agent as the test left it.
    void release();
};

}  // namespace fakejvm
