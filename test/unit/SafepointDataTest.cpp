// Safepoints: the log's lines in both layouts, and the group on the fake host, where the fake
// management interface answers the log's commands and the test writes the JVM's lines itself.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

#include "AgentTest.h"
#include "FakeManagement.h"
#include "SafepointData.h"
#include "SafepointLine.h"

namespace jvmprof_test {
namespace {

using jvmprof::LineKind;

// The operation and both figures are compared just for lines of kind kSafepoint. The dropped count
// is checked in every case, so it is 0 except where the line reports drops.
struct LineCase {
    std::string name;
    std::string line;
    LineKind kind;
    std::string operation;
    uint64_t reaching;
    uint64_t at;
    uint64_t dropped;
};

// Two cases mark the edge of the range: 18446744073709551615 fits uint64_t and is parsed, while
// one more makes the line malformed instead of wrapping to 0. A safepoint line without a name, a
// unit or its second figure is malformed too; unrelated text is kOther.
const std::vector<LineCase> kLines{
    {"Jdk17", "Safepoint \"G1CollectFull\", Time since last: 50276907 ns, Reaching safepoint: 1873 ns, Cleanup: 2914 ns, At safepoint: 1770801 ns, Total: 1775588 ns",
     LineKind::kSafepoint, "G1CollectFull", 1873, 1770801, 0},
    {"Jdk25", "Safepoint \"ThreadDump\", Time since last: 50312791 ns, Reaching safepoint: 3826 ns, At safepoint: 50164 ns, Leaving safepoint: 1383 ns, Total: 55373 ns, Threads: 0 runnable, 10 total",
     LineKind::kSafepoint, "ThreadDump", 3826, 50164, 0},
    {"Decorated", "[2.345s][info][safepoint] Safepoint \"ZMarkStart\", Time since last: 1 ns, Reaching safepoint: 0 ns, At safepoint: 18446744073709551615 ns, Total: 1 ns",
     LineKind::kSafepoint, "ZMarkStart", 0, UINT64_MAX, 0},
    {"AsyncDrops", "     12 messages dropped due to async logging", LineKind::kDropped, "", 0, 0, 12},
    {"NoAtFigure", "Safepoint \"ThreadDump\", Time since last: 5 ns, Reaching safepoint: 3826 ns, Total: 55373 ns",
     LineKind::kMalformed, "", 0, 0, 0},
    {"FigureWithoutUnit", "Safepoint \"ThreadDump\", Reaching safepoint: 3826, At safepoint: 5 ns", LineKind::kMalformed, "", 0, 0, 0},
    {"Overflow", "Safepoint \"X\", Reaching safepoint: 18446744073709551616 ns, At safepoint: 5 ns", LineKind::kMalformed, "", 0, 0, 0},
    {"NoName", "Safepoint \"\", Reaching safepoint: 1 ns, At safepoint: 5 ns", LineKind::kMalformed, "", 0, 0, 0},
    {"CutShort", "Safepoint \"ThreadDump", LineKind::kMalformed, "", 0, 0, 0},
    {"OtherLine", "Application time: 0.1 seconds", LineKind::kOther, "", 0, 0, 0},
};

class SafepointLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(SafepointLineTest, ParsesTheOperationAndBothFigures) {
    const LineCase& c = GetParam();
    // Recognisable starting values show whether the parser wrote to its result: a line that is no
    // valid safepoint must leave the operation as it was.
    jvmprof::SafepointLine line{"untouched", 7, 7};
    uint64_t dropped = 0;
    ASSERT_EQ(jvmprof::parseSafepointLine(c.line, &line, &dropped), c.kind);
    if (c.kind == LineKind::kSafepoint) {
        EXPECT_EQ(line.operation, c.operation);
        EXPECT_EQ(line.reachingNs, c.reaching);
        EXPECT_EQ(line.atNs, c.at);
    } else {
        EXPECT_EQ(line.operation, "untouched");
    }
    EXPECT_EQ(dropped, c.dropped);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SafepointLineTest, ::testing::ValuesIn(kLines), ByName());

constexpr const char* kTargetPrefix = "VM.log output=/proc/self/fd/";

// The agent's reader threads in this process, by the name the agent gives them.
int readerThreads() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            // A thread may end between the listing and this open; the name then stays empty and is
            // not counted.
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string name;
            std::getline(comm, name);
            // Linux keeps at most 15 characters of a thread's name. This one has 14, so it arrives
            // whole and can be compared exactly.
            n += name == "jvmprof-safept";
        }
        closedir(d);
    }
    return n;
}

// The reader threads left once a switch-off has stopped its reader: the kernel (and qemu, which
// runs the aarch64 build) may list a joined thread for a moment, so a few tries.
int readerThreadsAfterStop() {
    int n = readerThreads();
    // At most 200 waits of 10 ms, about two seconds; a reader still listed after that is returned
    // and fails the caller's check.
    for (int tries = 0; n != 0 && tries < 200; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        n = readerThreads();
    }
    return n;
}

// Builds a complete line in the layout with a Cleanup figure. The closing newline matters, because
// the reader treats text without one as a line still to be finished.
std::string line17(const std::string& op, uint64_t reaching, uint64_t at) {
    return "Safepoint \"" + op + "\", Time since last: 1000 ns, Reaching safepoint: " + std::to_string(reaching) +
           " ns, Cleanup: 10 ns, At safepoint: " + std::to_string(at) + " ns, Total: 1 ns\n";
}

// Plays both sides of the log. setStatistics makes the agent send its command to the fake
// management interface, whose handler opens the output named there; write then supplies lines as
// the JVM would, and awaitCount waits until the agent's reader thread has taken them in.
class SafepointDataTest : public AgentTest {
protected:
    void SetUp() override {
        fakejvm::FakeManagement::reset();
        AgentTest::SetUp();
        // The JVM opens the output by its name, as a file to append to.
        fakejvm::FakeManagement::onCommand([this](JNIEnv*, const std::string& command) {
            // Matches the command that switches the output on. Others, such as the one that
            // removes it, open nothing and just get the answer.
            if (command.find("output_options=filecount=0 what=safepoint=info decorators=none") != std::string::npos) {
                // The text "VM.log output=" is 14 characters long, so the path runs from there to
                // the next space: "VM.log output=/proc/self/fd/9 ..." gives "/proc/self/fd/9".
                const std::string path = command.substr(14, command.find(' ', 14) - 14);
                jvm = open(path.c_str(), O_WRONLY | O_APPEND);
                // Still inside the agent's command, so these lines are in the output before
                // setStatistics returns.
                if (!beforeReader.empty()) write(beforeReader);
            }
            // An empty answer means the JVM accepted the command; other text is taken as its
            // complaint.
            return answer;
        });
    }
    void TearDown() override {
        // Switching off comes first, while the fake interface can still answer the command that
        // removes the output.
        setStatistics({});
        if (jvm >= 0) close(jvm);
        fakejvm::FakeManagement::reset();
        // String characters the agent obtained through JNI must all have been released by now.
        EXPECT_EQ(host.jni.outstandingChars(), 0);
        AgentTest::TearDown();
    }

    void setStatistics(const Ids& ids) {
        Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_setLevel(host.jni.env(), nullptr, host.jni.intArray(ids));
    }
    // Expects a single write to take the whole text. A failed assertion leaves this helper, not
    // the test that called it.
    void write(const std::string& text) const { ASSERT_EQ(::write(jvm, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    jlong count(jint id = 32) { return Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getLong(host.jni.env(), nullptr, id); }
    // Waits (a bounded while) for the reader thread to have seen n safepoints.
    void awaitCount(jlong n, jint id = 32) {
        // The steady clock keeps the five-second limit unaffected by changes to the wall clock.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (count(id) < n && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        // The loop ends at n or more, but the count must be exactly n, so a safepoint counted
        // twice fails too.
        ASSERT_EQ(count(id), n);
    }
    // Holds the slot's count, then kTime values for the time to safepoint, then kTime for the time
    // at safepoint. An empty result stands for a null answer.
    Longs operation(jint slot) {
        jlongArray a = Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_readSafepoints(host.jni.env(), nullptr, slot, nullptr);
        return a == nullptr ? Longs{} : host.jni.longs(a);
    }
    std::string operationName(jint slot) {
        jstring s = Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_safepointOperation(host.jni.env(), nullptr, slot);
        return s == nullptr ? "<none>" : host.jni.text(s);
    }
    std::vector<std::string> commands() const { return fakejvm::FakeManagement::commands(); }

    // Opened by the handler in SetUp, and closed in TearDown; stays -1 when no output was switched
    // on.
    int jvm = -1;
    std::string answer;
    std::string beforeReader;  // written by the JVM before the reader thread starts
};

// One timed statistic: five record values (count, shortest, longest, total, sum of squares in ms),
// the distribution's buckets, then its sum and its longest value in microseconds.
constexpr jsize kTime = 5 + jvmprof::kBuckets + 2;

TEST_F(SafepointDataTest, EachSafepointIsCountedAndTimedByOperationInBothLayouts) {
    setStatistics({32, 33, 34, 35});
    ASSERT_EQ(commands().size(), 1u);
    EXPECT_EQ(commands()[0].rfind(kTargetPrefix, 0), 0u) << commands()[0];
    EXPECT_EQ(readerThreads(), 1);

    // 17's layout and 25's, a line split across two writes: the reader sees a half line first.
    write(line17("G1CollectForAllocation", 1'500, 2'000'400));
    write("Safepoint \"ThreadDump\", Time since last: 50312791 ns, Reaching safepoint: 3826 ns, At safe");
    // Gives the reader time to come upon the unfinished line, which it must keep and join to the
    // rest rather than reject.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    write("point: 50164 ns, Leaving safepoint: 1383 ns, Total: 55373 ns, Threads: 0 runnable, 10 total\n");
    write(line17("ThreadDump", 60'000'999, 999));
    awaitCount(3);
    // Both halves were joined, so nothing was counted as unseen.
    EXPECT_EQ(count(35), 0);

    EXPECT_EQ(operationName(0), "G1CollectForAllocation");
    EXPECT_EQ(operationName(1), "ThreadDump");
    EXPECT_EQ(operationName(2), "<none>");
    const Longs gc = operation(0), dumps = operation(1);
    ASSERT_EQ(dumps.size(), static_cast<size_t>(1 + 2 * kTime));
    EXPECT_EQ(gc[0], 1);
    EXPECT_EQ(dumps[0], 2);
    // Time to safepoint of the dumps: 3826 ns and 60.000999 ms. The record in ms (total from the
    // nanoseconds' sum), the distribution in whole µs, its sum from the nanoseconds too.
    EXPECT_EQ(Longs(dumps.begin() + 1, dumps.begin() + 6), (Longs{2, 0, 60, 60, 3600}));
    // Figures are cut to whole microseconds before a bucket is chosen: 3826 ns counts as 3 and
    // 60000999 ns as 60000.
    EXPECT_EQ(dumps[1 + 5 + jvmprof::bucketOf(3)], 1);
    EXPECT_EQ(dumps[1 + 5 + jvmprof::bucketOf(60'000)], 1);
    // The nanoseconds are added before dividing: 60004825 / 1000 gives 60004, whereas adding the
    // already cut 3 and 60000 would give 60003.
    EXPECT_EQ(dumps[1 + 5 + jvmprof::kBuckets], (3'826 + 60'000'999) / 1000);
    EXPECT_EQ(dumps[1 + 5 + jvmprof::kBuckets + 1], 60'000);
    // Time at safepoint of the G1 pause: 2.0004 ms.
    EXPECT_EQ(Longs(gc.begin() + 1 + kTime, gc.begin() + 6 + kTime), (Longs{1, 2, 2, 2, 4}));
    EXPECT_EQ(gc[1 + kTime + 5 + jvmprof::kBuckets], 2'000);

    // Every operation together.
    const Longs to = readTime(33), at = readTime(34);
    ASSERT_EQ(to.size(), static_cast<size_t>(kTime));
    EXPECT_EQ(to[0], 3);
    // Again one division over the whole sum: 60006325 ns gives 60006 µs, where cutting each of the
    // three first would give 60004.
    EXPECT_EQ(to[5 + jvmprof::kBuckets], (1'500 + 3'826 + 60'000'999) / 1000);
    EXPECT_EQ(at[5 + jvmprof::kBuckets], (2'000'400 + 50'164 + 999) / 1000);
    EXPECT_EQ(at[5 + jvmprof::kBuckets + 1], 2'000);

    // Off: the output goes, by the same name, the thread ends and every value is reset.
    setStatistics({});
    ASSERT_EQ(commands().size(), 2u);
    // Everything up to the space after the path, which is the command and the output's name. The
    // removal must use that same name to reach the same output.
    const std::string name = commands()[0].substr(0, commands()[0].find(' ', 14));
    EXPECT_EQ(commands()[1], name + " what=all=off");
    EXPECT_EQ(readerThreadsAfterStop(), 0);
    EXPECT_EQ(count(32), 0);
    const Longs reset = readTime(33);
    EXPECT_EQ(Longs(reset.begin(), reset.begin() + 5), kEmptyStat);
    EXPECT_EQ(operation(1)[0], 0);
    EXPECT_EQ(operationName(1), "ThreadDump");  // a slot stays its operation's
}

// Passing the previous answer back lets an unchanged slot be answered without a new array. Once
// the slot has moved, a fresh array is made and the old one is not written to.
TEST_F(SafepointDataTest, AnUnmovedSlotHandsBackTheAnswerJavaHolds) {
    setStatistics({32, 33, 34});
    write(line17("ThreadDump", 2'000, 3'000));
    awaitCount(1);
    const auto read = [this](jlongArray last) {
        return Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_readSafepoints(host.jni.env(), nullptr, 0, last);
    };
    jlongArray first = read(nullptr);
    ASSERT_NE(first, nullptr);
    const int made = host.jni.counts().newLongArray;
    EXPECT_EQ(read(first), first);
    // No array was created for the repeated read, which shows that the identity above was not a
    // coincidence of handles.
    EXPECT_EQ(host.jni.counts().newLongArray, made);
    write(line17("ThreadDump", 2'000, 3'000));
    awaitCount(2);
    jlongArray second = read(first);
    ASSERT_NE(second, first);
    EXPECT_EQ(host.jni.longs(second)[0], 2);
    EXPECT_EQ(host.jni.longs(first)[0], 1);  // Java's earlier answer is left as it was
}

// Covers an empty set, identifiers of another group, and 35 by itself; none of them may send a
// command or start a reader.
TEST_F(SafepointDataTest, OffRunsNothingAndAsksTheJvmNothing) {
    setStatistics({});
    setStatistics({21, 22});
    setStatistics({35});  // the unseen alone need no log
    EXPECT_TRUE(commands().empty());
    EXPECT_EQ(readerThreadsAfterStop(), 0);
    EXPECT_EQ(count(32), 0);
    EXPECT_EQ(count(35), 0);
    EXPECT_EQ(readTime(33)[0], 0);
}

TEST_F(SafepointDataTest, StatisticsLeftOnKeepTheirValuesAndTheOutput) {
    setStatistics({32, 33, 34});
    write(line17("ThreadDump", 2'000, 3'000));
    awaitCount(1);
    // Dropping 33 and 34 while 32 stays on clears the two that went off but keeps the count of 1,
    // without a second command.
    setStatistics({32});
    EXPECT_EQ(commands().size(), 1u);  // the same output goes on
    EXPECT_EQ(count(32), 1);
    EXPECT_EQ(readTime(33)[0], 0);
    write(line17("ThreadDump", 2'000, 3'000));
    awaitCount(2);
    // A further safepoint has been read by now, so a zero here shows that a statistic switched off
    // no longer collects.
    EXPECT_EQ(readTime(34)[0], 0);
    // Index 1 is the count within the slot's time-to-safepoint record.
    EXPECT_EQ(operation(0)[1], 0);  // the time to safepoint stays off by operation too
}

TEST_F(SafepointDataTest, UnreadLinesBeyondTheBoundAreCountedUnseenNotKept) {
    // More than 4 MiB written before the reader's first look, ending in half a line.
    const std::string one = line17("ThreadDump", 1'000, 1'000);
    // The division gives the whole lines that fit in 4 MiB, and ten more put the text past the
    // bound.
    const size_t lines = (size_t{4} << 20) / one.size() + 10;
    for (size_t i = 0; i < lines; ++i) beforeReader += one;
    beforeReader += "Safepoint \"Threa";
    setStatistics({32, 33, 34, 35});
    awaitCount(static_cast<jlong>(lines), 35);
    // Its beginning was skipped with the rest, so the completed line cannot be parsed and adds one
    // to the unseen.
    write("dDump\", Reaching safepoint: 1 ns, At safepoint: 1 ns\n");  // the rest of the half line
    write(line17("Deoptimize", 1'000, 1'000));
    awaitCount(1);
    EXPECT_EQ(count(35), static_cast<jlong>(lines) + 1);
    // The skipped ThreadDump lines claimed no slot, which leaves the first one for Deoptimize.
    EXPECT_EQ(operationName(0), "Deoptimize");
    write("Safepoint \"ThreadDump\", Reaching safepoint: 1 ns, Total: 2 ns\n");  // malformed
    write("  3 messages dropped due to async logging\n");
    // The earlier lines + 1, one for the malformed line and three for the reported drops make
    // lines + 5.
    awaitCount(static_cast<jlong>(lines) + 5, 35);
}

// Distinct names fill the slots in order until the last, which collects the remaining ones. With
// kOperationSlots + 3 names, all but one slot are taken singly and the last four names share
// "other".
TEST_F(SafepointDataTest, OperationsBeyondTheSlotsShareTheLastOne) {
    setStatistics({32});
    for (unsigned i = 0; i < jvmprof::kOperationSlots + 3; ++i) write(line17("Op" + std::to_string(i), 1, 1));
    awaitCount(jvmprof::kOperationSlots + 3);
    EXPECT_EQ(operationName(jvmprof::kOtherOperations - 1), "Op" + std::to_string(jvmprof::kOtherOperations - 1));
    EXPECT_EQ(operationName(jvmprof::kOtherOperations), "other");
    EXPECT_EQ(operation(jvmprof::kOtherOperations)[0], 4);
    // An index one past the last slot gives null, read here as empty.
    EXPECT_EQ(operation(jvmprof::kOperationSlots).size(), 0u);
}

// How the fake JVM refuses: by its version, by having no interface, by a complaint in its answer
// or by a pending exception. The last field is the reason the agent must print.
struct RefusalCase {
    std::string name;
    jint version;
    bool absent;
    std::string answer;
    bool pending;
    std::string said;
};

class SafepointRefusalTest : public SafepointDataTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SafepointRefusalTest, AJvmThatRefusesLeavesNothingRunning) {
    const RefusalCase& c = GetParam();
    fakejvm::FakeManagement::setVersion(c.version);
    fakejvm::FakeManagement::setAbsent(c.absent);
    answer = c.answer;
    // Takes the place of the handler from SetUp, so no output is opened and the command leaves an
    // exception pending.
    if (c.pending) {
        fakejvm::FakeManagement::onCommand([this](JNIEnv*, const std::string&) {
            host.jni.setPendingException(true);
            return std::string();
        });
    }
    fakejvm::StdoutCapture out;
    setStatistics({32, 33});
    EXPECT_EQ(out.stop(), "OrvandaleJvmProfiler> Safepoints cannot be followed: " + c.said + "\n");
    EXPECT_EQ(readerThreadsAfterStop(), 0);
    // The agent must clear the exception itself, or it would surface in the Java code that called
    // setLevel.
    EXPECT_FALSE(host.jni.pendingException());
    EXPECT_EQ(fakejvm::FakeManagement::wrongSlotCalls(), 0);
    EXPECT_EQ(count(32), 0);
    // Nothing to remove afterwards.
    const size_t asked = commands().size();
    // Switching off after a refusal must send no removal command, as no output was accepted.
    setStatistics({});
    EXPECT_EQ(commands().size(), asked);
}

// The first two cases print the same reason by different routes: a version the agent does not
// know, and a known version whose interface is absent. A complaint is passed on word for word.
INSTANTIATE_TEST_SUITE_P(
    Refusals, SafepointRefusalTest,
    ::testing::Values(
        RefusalCase{"UnknownVersion", 0x20050000, false, "", false, "this JVM's management interface is unknown."},
        RefusalCase{"NoInterface", 0x20040000, true, "", false, "this JVM's management interface is unknown."},
        RefusalCase{"Complaint", 0x20030000, false, "Invalid option: filecount", false, "Invalid option: filecount"},
        RefusalCase{"Exception", 0x20040000, false, "", true, "the JVM refused to change its log."}),
    ByName());

}  // namespace
}  // namespace jvmprof_test
