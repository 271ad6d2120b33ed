// The memory a run may take, read from the operating system (Linux /proc and /sys, POSIX limits),
// and the blocks that hold its recorded samples.
#include "solver/memory.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <new>
#include <sstream>
#include <string>

#include "solver/run_result.hpp"

namespace tavro {
namespace {

constexpr std::uint64_t UNKNOWN = std::numeric_limits<std::uint64_t>::max();

std::uint64_t pageSize() {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::uint64_t>(size) : 4096;
}

// MemAvailable of /proc/meminfo; else the free pages the C library reports.
std::uint64_t machineAvailable() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (meminfo >> key >> kib >> unit) {
        if (key == "MemAvailable:") return kib * 1024;
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    return pages > 0 ? static_cast<std::uint64_t>(pages) * pageSize() : UNKNOWN;
}

// A cgroup file holding one number, or "max" for no limit.
std::uint64_t readCgroupNumber(const std::string& path) {
    std::ifstream in(path);
    std::string text;
    if (!(in >> text) || text == "max") return UNKNOWN;
    try {
        return std::stoull(text);
    } catch (...) {
        return UNKNOWN;
    }
}

// A value of a cgroup's memory.stat, 0 when absent.
std::uint64_t readCgroupStat(const std::string& path, const std::string& wanted) {
    std::ifstream in(path);
    std::string key;
    std::uint64_t value = 0;
    while (in >> key >> value) {
        if (key == wanted) return value;
    }
    return 0;
}

// Room under a cgroup limit. The usage counts the file cache, which the kernel gives back under
// pressure; its inactive part is counted as free, so that a full cache does not refuse small runs.
std::uint64_t roomUnder(std::uint64_t limit, std::uint64_t used, std::uint64_t reclaimable) {
    if (limit == UNKNOWN) return UNKNOWN;
    if (used == UNKNOWN) return limit;
    used -= std::min(used, reclaimable);
    return used < limit ? limit - used : 0;
}

// Room left under the memory limit of the process's cgroup (v2) or of its ancestors, or under
// the limit of the v1 memory controller.
std::uint64_t cgroupRoom() {
    std::uint64_t room = UNKNOWN;
    std::ifstream self("/proc/self/cgroup");
    std::string line;
    std::string path;
    while (std::getline(self, line)) {
        if (line.rfind("0::", 0) == 0) path = line.substr(3);
    }
    if (!path.empty()) {
        for (;;) {
            const std::string dir = "/sys/fs/cgroup" + (path == "/" ? std::string() : path);
            room = std::min(room, roomUnder(readCgroupNumber(dir + "/memory.max"),
                                            readCgroupNumber(dir + "/memory.current"),
                                            readCgroupStat(dir + "/memory.stat", "inactive_file")));
            if (path == "/" || path.empty()) break;
            const auto slash = path.find_last_of('/');
            path = slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
        }
    }
    const std::string v1 = "/sys/fs/cgroup/memory/";
    return std::min(room, roomUnder(readCgroupNumber(v1 + "memory.limit_in_bytes"),
                                    readCgroupNumber(v1 + "memory.usage_in_bytes"),
                                    readCgroupStat(v1 + "memory.stat", "total_inactive_file")));
}

// Room left under a resource limit, given the pages already counted against it.
std::uint64_t limitRoom(int resource, std::uint64_t used_pages) {
    rlimit lim{};
    if (getrlimit(resource, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return UNKNOWN;
    const std::uint64_t used = used_pages * pageSize();
    const auto cap = static_cast<std::uint64_t>(lim.rlim_cur);
    return used < cap ? cap - used : 0;
}

// Address-space and data limits, against the sizes in /proc/self/statm (pages: total program
// size, resident, shared, text, library, data + stack).
std::uint64_t processLimitRoom() {
    std::uint64_t size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
    std::ifstream statm("/proc/self/statm");
    statm >> size >> resident >> shared >> text >> lib >> data;
    return std::min(limitRoom(RLIMIT_AS, size), limitRoom(RLIMIT_DATA, data));
}

}  // namespace

std::uint64_t availableMemoryBytes() {
    return std::min({machineAvailable(), cgroupRoom(), processLimitRoom()});
}

std::string formatBytes(double bytes) {
    static constexpr const char* UNITS[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    std::size_t u = 0;
    while (bytes >= 1024.0 && u + 1 < std::size(UNITS)) {
        bytes /= 1024.0;
        ++u;
    }
    char text[32];
    if (u == 0) {
        std::snprintf(text, sizeof text, "%.0f B", bytes);
    } else {
        std::snprintf(text, sizeof text, bytes < 10.0 ? "%.2f %s" : bytes < 100.0 ? "%.1f %s" : "%.0f %s", bytes,
                      UNITS[u]);
    }
    return text;
}

namespace {

constexpr std::size_t CACHE_LINE = 64;
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
// Below this a block keeps to small pages: rounding it up to huge ones would waste more than the
// TLB saves.
constexpr std::size_t HUGE_PAGE_BLOCK = 4 * HUGE_PAGE;

}  // namespace

void* allocateSamples(std::size_t bytes, bool sparse) {
    // A mapping of its own, which the system fills with zeros as each page is first touched: the
    // recorder leaves runs of zero samples unwritten, so the pages of a series that stays zero
    // (no cavity, a closed pipe) never take memory. The mapping's start and length go in the
    // page before the samples, for freeSamples.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const bool huge = !sparse && bytes >= HUGE_PAGE_BLOCK;
    const std::size_t align = std::max(huge ? HUGE_PAGE : page, CACHE_LINE);
    const std::size_t size = (bytes + align - 1) / align * align;
    const std::size_t total = size + align + page;
    void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) throw std::bad_alloc();
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(base) + page;
    auto* block = reinterpret_cast<void*>((first + align - 1) / align * align);
    std::uintptr_t* mapping = static_cast<std::uintptr_t*>(block) - 2;
    mapping[0] = reinterpret_cast<std::uintptr_t>(base);
    mapping[1] = total;
#ifdef MADV_HUGEPAGE
    // Advice only: where the system declines, the block keeps small pages. A sparse series keeps
    // small pages, so that a sample written here and there takes a page, not a huge one.
    if (huge) madvise(block, size, MADV_HUGEPAGE);
#endif
    return block;
}

void freeSamples(void* block) noexcept {
    if (block == nullptr) return;
    const std::uintptr_t* mapping = static_cast<const std::uintptr_t*>(block) - 2;
    munmap(reinterpret_cast<void*>(mapping[0]), static_cast<std::size_t>(mapping[1]));
}

}  // namespace tavro
