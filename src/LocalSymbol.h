// The address of a function that a loaded library keeps to itself: found by name in the symbol
// table of the library's file, where the dynamic symbols do not list it.
#pragma once

namespace jvmprof {

// The function named symbol in the loaded library whose file name is library (a path's last part,
// "libjvm.so"); null when no such library is loaded, its file has no symbol table (stripped), or
// the table names no such function. Reads the file: for a level call, never for an event.
void* localFunction(const char* library, const char* symbol);

}  // namespace jvmprof
