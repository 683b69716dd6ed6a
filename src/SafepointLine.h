// One line of the JVM's safepoint log (unified logging, tag safepoint, level info), as HotSpot
// writes it at the end of every safepoint. The layouts differ between releases, 17:
//   Safepoint "G1CollectFull", Time since last: 50276907 ns, Reaching safepoint: 1873 ns,
//   Cleanup: 2914 ns, At safepoint: 1770801 ns, Total: 1775588 ns
// and 21 on:
//   Safepoint "ThreadDump", Time since last: 50312791 ns, Reaching safepoint: 3826 ns,
//   At safepoint: 50164 ns, Leaving safepoint: 1383 ns, Total: 55373 ns, Threads: 0 runnable, 10 total
// but both carry the operation's name in quotes first and the two figures kept here under the
// same keys. Decorations before the text (an operator's own file keeps them) are passed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace jvmprof {

struct SafepointLine {
    std::string_view operation;  // the VM operation's name, as the JVM gives it
    uint64_t reachingNs;         // from the request until every thread stood still
    uint64_t atNs;               // the operation's own time while they stood
};

enum class LineKind {
    kSafepoint,  // a safepoint's line: *out holds it
    kDropped,    // the asynchronous writer's note of lines it dropped: *dropped holds how many
    kMalformed,  // a safepoint's line without its name or either figure (another release's wording)
    kOther,      // anything else
};

namespace safepoint_line {

// A part of text, as string_view's own would give it but without its exception (the library has
// none): pos past the end gives an empty view.
constexpr std::string_view part(std::string_view text, std::size_t pos, std::size_t n = std::string_view::npos) {
    if (pos > text.size()) return {};
    return {text.data() + pos, n < text.size() - pos ? n : text.size() - pos};
}

// The decimal number right at the start of text, followed by " ns"; false when there is none.
constexpr bool nanoseconds(std::string_view text, uint64_t* out) {
    uint64_t value = 0;
    std::size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    if (i == 0 || part(text, i, 3) != " ns") return false;
    *out = value;
    return true;
}

// The figure after ", key: " in fields; false when the key is missing or its figure malformed.
constexpr bool field(std::string_view fields, std::string_view key, uint64_t* out) {
    for (std::size_t at = fields.find(key); at != std::string_view::npos; at = fields.find(key, at + 1)) {
        if (at >= 2 && part(fields, at - 2, 2) == ", ") return nanoseconds(part(fields, at + key.size()), out);
    }
    return false;
}

}  // namespace safepoint_line

// Parses one line, given without its line end.
constexpr LineKind parseSafepointLine(std::string_view line, SafepointLine* out, uint64_t* dropped) {
    constexpr std::string_view kStart = "Safepoint \"";
    const std::size_t start = line.find(kStart);
    if (start == std::string_view::npos) {
        if (line.find("messages dropped") == std::string_view::npos) return LineKind::kOther;
        const std::size_t digit = line.find_first_of("0123456789");
        if (digit == std::string_view::npos) return LineKind::kOther;
        uint64_t n = 0;
        for (std::size_t i = digit; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
            n = n * 10 + static_cast<uint64_t>(line[i] - '0');
        *dropped = n;
        return LineKind::kDropped;
    }
    const std::size_t name = start + kStart.size();
    const std::size_t close = line.find('"', name);
    if (close == std::string_view::npos || close == name) return LineKind::kMalformed;
    const std::string_view fields = safepoint_line::part(line, close + 1);
    SafepointLine parsed{safepoint_line::part(line, name, close - name), 0, 0};
    if (!safepoint_line::field(fields, "Reaching safepoint: ", &parsed.reachingNs) ||
        !safepoint_line::field(fields, "At safepoint: ", &parsed.atNs))
        return LineKind::kMalformed;
    *out = parsed;
    return LineKind::kSafepoint;
}

}  // namespace jvmprof
