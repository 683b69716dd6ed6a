// The distributions' buckets at every edge, against the list that the Java side is checked
// against too: the agent's buckets and the ones Java fills from its pauses are the same.
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AgentTest.h"

namespace jvmprof_test {
namespace {

TEST(BucketEdges, EveryEdgeOfTheSharedListFallsInItsBucket) {
    std::ifstream in(JVMPROF_BUCKET_EDGES);
    ASSERT_TRUE(in) << JVMPROF_BUCKET_EDGES;
    std::string line;
    std::vector<bool> seen(jvmprof::kBuckets);
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream row(line);
        long long value = 0;
        unsigned bucket = 0;
        ASSERT_TRUE(row >> value >> bucket) << line;
        EXPECT_EQ(jvmprof::bucketOf(static_cast<int64_t>(value)), bucket) << value;
        EXPECT_EQ(jvmprof::place(static_cast<int64_t>(value)).bucket, bucket) << value;
        if (bucket < seen.size()) seen[bucket] = true;
    }
    for (unsigned i = 0; i < jvmprof::kBuckets; ++i) EXPECT_TRUE(seen[i]) << "bucket " << i << " is not in the list";
}

}  // namespace
}  // namespace jvmprof_test
