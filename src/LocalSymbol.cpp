/*
 * Resolves a function's name to its run-time address in the current process. The dynamic linker's
 * list of loaded objects supplies the library's path and load base, and the file at that path is
 * mapped read-only and searched for the symbol's value, to which the base is then added. Found
 * carries the wanted name into the list callback and the path and base back out. Nothing is
 * cached, so each call repeats the search.
 */
#include "LocalSymbol.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

struct Found {
    const char* library;
    const char* path;
    ElfW(Addr) base;
};

// Callback of dl_iterate_phdr: 0 goes on to the next object, 1 ends the walk with found filled in.
// The whole last path part must match, so "libjvm.so" does not find "libjvm.so.1".
int findLibrary(struct dl_phdr_info* info, size_t, void* data) {
    auto* found = static_cast<Found*>(data);
    const char* name = info->dlpi_name;
    if (name == nullptr || *name == '\0') return 0;
    const char* slash = std::strrchr(name, '/');
    if (std::strcmp(slash != nullptr ? slash + 1 : name, found->library) != 0) return 0;
    found->path = name;
    found->base = info->dlpi_addr;
    return 1;
}

// The symbol's value in the mapped file, or 0: the section headers and the tables they point to
// are checked against the file's size before they are read.
ElfW(Addr) lookUp(const unsigned char* file, size_t size, const char* symbol) {
    if (size < sizeof(ElfW(Ehdr)) || std::memcmp(file, ELFMAG, SELFMAG) != 0) return 0;
    const auto* header = reinterpret_cast<const ElfW(Ehdr)*>(file);
    if (header->e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32)) return 0;
    // Dividing the bytes left avoids a product that could overflow: 640 bytes after e_shoff hold
    // at most ten 64-byte headers.
    if (header->e_shentsize != sizeof(ElfW(Shdr)) || header->e_shoff > size ||
        (size - header->e_shoff) / sizeof(ElfW(Shdr)) < header->e_shnum)
        return 0;
    const auto* sections = reinterpret_cast<const ElfW(Shdr)*>(file + header->e_shoff);
    const size_t nameLength = std::strlen(symbol);
    for (unsigned i = 0; i < header->e_shnum; ++i) {
        const ElfW(Shdr)& table = sections[i];
        if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum) continue;
        const ElfW(Shdr)& strings = sections[table.sh_link];
        if (table.sh_offset > size || table.sh_size > size - table.sh_offset || strings.sh_offset > size ||
            strings.sh_size > size - strings.sh_offset)
            return 0;
        const auto* symbols = reinterpret_cast<const ElfW(Sym)*>(file + table.sh_offset);
        const char* names = reinterpret_cast<const char*>(file + strings.sh_offset);
        const size_t count = table.sh_size / sizeof(ElfW(Sym));
        for (size_t s = 0; s < count; ++s) {
            const ElfW(Sym)& sym = symbols[s];
            // More than nameLength bytes must remain, since the comparison below includes the
            // terminator: "park" needs five, and "parkAll" does not match it.
            if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_name >= strings.sh_size ||
                strings.sh_size - sym.st_name <= nameLength)
                continue;
            if (std::memcmp(names + sym.st_name, symbol, nameLength + 1) == 0) return sym.st_value;
        }
    }
    return 0;
}

}  // namespace

namespace jvmprof {

void* localFunction(const char* library, const char* symbol) {
    Found found{library, nullptr, 0};
    if (dl_iterate_phdr(findLibrary, &found) == 0 || found.path == nullptr) return nullptr;
    const int fd = open(found.path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    void* map = MAP_FAILED;
    if (fstat(fd, &st) == 0 && st.st_size > 0)
        map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    // The mapping outlives the descriptor, so it can be closed before the file is read.
    close(fd);
    if (map == MAP_FAILED) return nullptr;
    const ElfW(Addr) value = lookUp(static_cast<const unsigned char*>(map), static_cast<size_t>(st.st_size), symbol);
    munmap(map, static_cast<size_t>(st.st_size));
    return value != 0 ? reinterpret_cast<void*>(found.base + value) : nullptr;
}

}  // namespace jvmprof
