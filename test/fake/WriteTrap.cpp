#include "WriteTrap.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

namespace fakejvm {
namespace {

struct Range {
    uintptr_t begin = 0;
    uintptr_t end = 0;
};

// The trap's state is process-wide, as the signal handler that springs it is.
Range trapped;
std::atomic<bool> armed{false};
std::atomic<bool> stopped{false};
pthread_t armer;  // the test's own thread, which must not stop
sem_t hasStopped;
sem_t mayGo;
struct sigaction previous;

// The library's writable load segment, without its part that the loader made read-only
// after relocation (-z relro), rounded to whole pages.
int findData(dl_phdr_info* info, size_t, void* data) {
    const auto symbol = reinterpret_cast<uintptr_t>(*static_cast<const void**>(data));
    // The program itself holds copies of the library's data symbols that it names (copy
    // relocations): the symbol must be a function of the library, and the library not the program.
    if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
    bool holds = false;
    Range writable;
    Range relro;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        const uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        const uintptr_t end = begin + ph.p_memsz;
        if (ph.p_type == PT_LOAD && symbol >= begin && symbol < end) holds = true;
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W) != 0) writable = {begin, end};
        if (ph.p_type == PT_GNU_RELRO) relro = {begin, end};
    }
    if (!holds || writable.begin == writable.end) return 0;
    const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    uintptr_t begin = writable.begin;
    if (relro.end > begin && relro.begin < writable.end) begin = relro.end;
    trapped.begin = (begin + page - 1) & ~(page - 1);
    trapped.end = (writable.end + page - 1) & ~(page - 1);
    return 1;
}

void protect(int mode) {
    mprotect(reinterpret_cast<void*>(trapped.begin), trapped.end - trapped.begin, mode);
}

void onFault(int signal, siginfo_t* info, void* context) {
    const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
    if (!armed.load() || address < trapped.begin || address >= trapped.end) {
        // Not the trap's: the fault is handled as it would have been without it.
        sigaction(SIGSEGV, &previous, nullptr);
        if ((previous.sa_flags & SA_SIGINFO) != 0 && previous.sa_sigaction != nullptr) {
            previous.sa_sigaction(signal, info, context);
        } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
            previous.sa_handler(signal);
        }
        return;  // with the default disposition the write faults again, and ends the process
    }
    protect(PROT_READ | PROT_WRITE);
    armed.store(false);
    if (pthread_equal(pthread_self(), armer) != 0) {
        static const char kNote[] = "WriteTrap: the test's own thread wrote into the agent; the trap is off\n";
        (void)!write(STDERR_FILENO, kNote, sizeof kNote - 1);
        return;
    }
    stopped.store(true);
    sem_post(&hasStopped);
    while (sem_wait(&mayGo) != 0 && errno == EINTR) {
    }
    // Returning retries the write, which now goes through.
}

}  // namespace

WriteTrap::WriteTrap(void (*agentFunction)()) {
    trapped = {};
    const void* symbol = reinterpret_cast<const void*>(agentFunction);
    if (dl_iterate_phdr(findData, &symbol) == 0 || trapped.begin >= trapped.end)
        throw std::runtime_error("no writable data found in the agent library");
    sem_init(&hasStopped, 0, 0);
    sem_init(&mayGo, 0, 0);
    stopped.store(false);
    armer = pthread_self();
    struct sigaction action {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &previous);
    armed.store(true);
    protect(PROT_READ);
}

WriteTrap::~WriteTrap() {
    if (armed.exchange(false)) protect(PROT_READ | PROT_WRITE);
    release();
    sigaction(SIGSEGV, &previous, nullptr);
    sem_destroy(&hasStopped);
    sem_destroy(&mayGo);
}

bool WriteTrap::awaitStopped(std::chrono::milliseconds limit) {
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    const auto ms = limit.count();
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    int result;
    while ((result = sem_timedwait(&hasStopped, &deadline)) != 0 && errno == EINTR) {
    }
    return result == 0;
}

void WriteTrap::release() {
    if (stopped.exchange(false)) sem_post(&mayGo);
}

}  // namespace fakejvm
