// The exported C interface, read from the built library's dynamic symbol table.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Both values come out of the single st_info byte of an ELF symbol, which packs the binding into
// the high four bits and the type into the low four.
struct Symbol {
    unsigned char type;  // STT_FUNC or STT_OBJECT
    unsigned char binding;
};

// The defined, visible symbols of a shared object's .dynsym.
std::map<std::string, Symbol> exportedSymbols(const std::string& path, std::vector<std::string>* needed) {
    // A file that cannot be opened reads as an empty vector. It then fails the size test below, so
    // the caller gets an empty map and an untouched needed list.
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<std::string, Symbol> out;
    // The size is tested first because the magic and the class byte may only be read once a full
    // header is known to be there. The structures used here are the 64-bit ones, so another class
    // is turned away.
    if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
        file[EI_CLASS] != ELFCLASS64)
        return out;
    // Structures are copied out of the buffer with memcpy rather than read through a cast pointer,
    // since a file offset promises no alignment and the buffer holds plain chars.
    auto at = [&](std::size_t offset) { return file.data() + offset; };
    Elf64_Ehdr eh;
    std::memcpy(&eh, at(0), sizeof eh);
    std::vector<Elf64_Shdr> sections(eh.e_shnum);
    // The step is the entry size the header states, not the size of the local struct, so the walk
    // follows the file's own layout.
    for (std::size_t i = 0; i < sections.size(); ++i)
        std::memcpy(&sections[i], at(eh.e_shoff + i * eh.e_shentsize), sizeof(Elf64_Shdr));
    for (const Elf64_Shdr& sh : sections) {
        // For a dynamic symbol table and for a dynamic section, sh_link is the index of the string
        // table that holds their names. For other section types the header fetched here goes
        // unused.
        const Elf64_Shdr& strtab = sections.at(sh.sh_link);
        if (sh.sh_type == SHT_DYNSYM) {
            // The walk starts at the second entry because ELF reserves symbol 0 as an undefined
            // placeholder.
            for (std::size_t off = sh.sh_entsize; off < sh.sh_size; off += sh.sh_entsize) {
                Elf64_Sym sym;
                std::memcpy(&sym, at(sh.sh_offset + off), sizeof sym);
                // Local symbols are no exports (the aarch64 linker puts section symbols here).
                if (sym.st_shndx == SHN_UNDEF || ELF64_ST_VISIBILITY(sym.st_other) != STV_DEFAULT ||
                    ELF64_ST_BIND(sym.st_info) == STB_LOCAL)
                    continue;
                // st_name is an offset into the string table, where the name ends with a null
                // byte. A name that occurs twice keeps its last entry.
                out[at(strtab.sh_offset + sym.st_name)] = {static_cast<unsigned char>(ELF64_ST_TYPE(sym.st_info)),
                                                           static_cast<unsigned char>(ELF64_ST_BIND(sym.st_info))};
            }
        } else if (sh.sh_type == SHT_DYNAMIC) {
            // The loop covers the whole section instead of stopping at DT_NULL; a null entry
            // simply does not match the tag below. Library names are appended in the order of the
            // table, which the caller's comparison depends on.
            for (std::size_t off = 0; off + sizeof(Elf64_Dyn) <= sh.sh_size; off += sizeof(Elf64_Dyn)) {
                Elf64_Dyn dyn;
                std::memcpy(&dyn, at(sh.sh_offset + off), sizeof dyn);
                if (dyn.d_tag == DT_NEEDED) needed->emplace_back(at(strtab.sh_offset + dyn.d_un.d_val));
            }
        }
    }
    return out;
}

// The test checks this list in both directions, so adding, renaming or removing an exported
// function means changing it here as well. Names are the plain C ones, as a JVM looks up the agent
// entries and the native methods by them.
const std::set<std::string> kFunctions{
    // load and attach entries, callbacks, event wrappers
    "Agent_OnLoad", "Agent_OnAttach", "jvm_init", "thread_start", "thread_end", "monitor_wait", "monitor_waited",
    "garbage_collection_start", "garbage_collection_finish", "jvmProfEnableEvent", "jvmProfDisableEvent",
    // native methods
    "Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_isJVMPIEnabled", "Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_setLevel",
    "Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_getLong", "Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_getStatData",
    "Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiJni_setDebug",
    // the contended enters' callbacks, and the native class beside JvmpiJni
    "monitor_contended_enter", "monitor_contended_entered",
    "Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_setLevel",
    "Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getLong", "Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_read",
    "Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getClassTable",
    "Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getTableClass",
    "Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getParkTable",
    "Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_getParkClass",
    "Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_readPauses",
    "Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_readSafepoints",
    "Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_safepointOperation",
    "Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_layout",
    "Java_com_tarvik_ov_qrn_server_jvmpi_JvmpiStatistics_readCpu",
    // debug switch, event switching, stat data array
    "setDebug", "isDebug", "enableEvent", "disableEvent", "processReturnValue", "makeStatData",
    // clock and record
    "getTimeInMillisNew", "getTimeInMillis", "get_local_time", "get_time_init", "initTimeStat", "addToTimeStat",
    // garbage collection
    "initGCData", "setGCLevel", "setGCSTART", "setGCFINISH", "GCStart", "GCFinish", "getNumGCCalls_11",
    "getAvgTimeBetGC_12", "getAvgGCTime_13",
    // monitor
    "initMonitorData", "setMonitorLevel", "setMonitorWait", "setMonitorWaited", "MonitorWait", "MonitorWaitTime",
    "getNumWaits_19", "getAvgWaitTime_20",
    // thread
    "initThreadData", "setThreadLevel", "setThreadStart", "setThreadEnd", "ThreadStart", "ThreadEnd",
    "getThreadStarted_17", "getThreadEnd_18",
    // object
    "initObjectData", "setObjectLevel", "setObjAlloc", "setObjFreed", "setObjMoved", "ObjAlloc", "ObjFreed", "ObjMoved",
    "getObjAlloc_14", "getObjFreed_15", "getObjMoved_16",
};

// First every listed name must be in the library with the right kind and binding, then every name
// in the library must be listed. One pass alone would miss either a lost export or an extra one.
TEST(ExportsTest, LibraryExportsExactlyTheCInterface) {
    std::vector<std::string> needed;
    const auto symbols = exportedSymbols(JVMPROF_LIBRARY_PATH, &needed);
    // Without this stop, an unreadable library would be reported as a missing function, which
    // hides the real cause.
    ASSERT_FALSE(symbols.empty()) << "cannot read " << JVMPROF_LIBRARY_PATH;

    for (const std::string& name : kFunctions) {
        auto it = symbols.find(name);
        // The iterator is dereferenced right below, so a missing name has to end the test here.
        ASSERT_NE(it, symbols.end()) << name << " is not exported";
        EXPECT_EQ(it->second.type, STT_FUNC) << name;
        // A weak symbol, as an inline function would give, fails this even though it could still
        // be looked up by name.
        EXPECT_EQ(it->second.binding, STB_GLOBAL) << name;
    }
    // The one exported name that is data, which is why it is checked apart from the functions and
    // allowed by name in the loop below.
    auto env = symbols.find("jvmti_interface");
    ASSERT_NE(env, symbols.end()) << "jvmti_interface is not exported";
    EXPECT_EQ(env->second.type, STT_OBJECT);

    // Unmangled names only: a C++ symbol leaking out would mean a missing extern "C".
    for (const auto& [name, symbol] : symbols) {
        // rfind with position 0 can only match at the start, so it works as a prefix test.
        if (name.rfind("__odr_asan", 0) == 0) continue;  // AddressSanitizer's marks of exported data
        EXPECT_TRUE(kFunctions.count(name) != 0 || name == "jvmti_interface") << "unexpected export " << name;
        // A mangled name already fails the check above; this one adds the reason to the report.
        EXPECT_NE(name.rfind("_Z", 0), 0u) << "C++ symbol exported: " << name;
    }
    // The JVM hands the agent both interfaces; nothing of the JDK is linked, nor the C++ runtime
    // (a sanitizer build brings its own runtimes along).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    for (const std::string& library : needed) EXPECT_EQ(library.find("libjvm"), std::string::npos) << library;
#else
    // Equality with a one-element list also rules out the maths library, the compiler's support
    // library or a second copy of any entry, so a new dependency shows up here at once.
    EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"});
#endif
}

}  // namespace
