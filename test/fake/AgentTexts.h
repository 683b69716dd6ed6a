// The texts the agent writes for the JVM TI errors it knows, as every test suite expects them.
#pragma once

#include <map>
#include <string>

namespace fakejvm {

// The JVM TI error codes the agent reports, with their texts.
inline const std::map<int, std::string> kJvmtiErrorTexts{
    {10, "OrvandaleJvmProfiler> An invalid thread operation has been requested by the JVM Profiler\n"},
    {15, "OrvandaleJvmProfiler> An invalid thread operation has been requested by the JVM Profiler\n"},
    {99, "OrvandaleJvmProfiler> The Required Event Enabling Capability is not possessed.\n"},
    {100, "OrvandaleJvmProfiler> Invalid argument passed to profiling API.\n"},
    {103, "OrvandaleJvmProfiler> An invalid arument was passed by the JVM profiler.\n"},
    {110, "OrvandaleJvmProfiler> The request profiling function attempted to allocate memory and no more memory was "
          "available.\n"},
    {111, "OrvandaleJvmProfiler> The profiling function requested is not available in this virtual machine.\n"},
    {112, "OrvandaleJvmProfiler> The profiler has requested functionality that is not available in the current phase "
          "of the JVM.\n"},
    {113, "OrvandaleJvmProfiler> An unexpected internal error has occurred.\n"},
    {115, "OrvandaleJvmProfiler> An invalid thread operation has been requested by the JVM Profiler\n"},
    {116, "OrvandaleJvmProfiler> The JVM TI environment provided is no longer connected or is not an "
          "environment.\n"},
};

}  // namespace fakejvm
