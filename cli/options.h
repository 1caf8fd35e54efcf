// The command line of `korvane`: options into an Invocation, and the byte
// sizes with units that several options take.
#ifndef KORVANE_CLI_OPTIONS_H_
#define KORVANE_CLI_OPTIONS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plan.h"

namespace kni::cli {

// A byte count: digits with an optional fraction, then an optional unit. k, m,
// g, t (either case) alone or followed by "iB" are powers of 1024; followed by
// a plain "B" ("kB", "MB") they are powers of 1000; "B" alone is bytes. The
// result must be a whole number of bytes that fits in 64 bits. Examples:
// 4096, 4k, 1m, 256MiB, 1.5GiB, 10MB.
std::optional<uint64_t> ParseSize(std::string_view text);

// An exact rendering with a unit: MiB and larger binary units first, then
// decimal ones, then KiB and kB ("4 KiB", "256 MiB", "10 GB", "1 kB"), or
// plain bytes ("1234 B") when no unit divides the value.
std::string FormatSize(uint64_t bytes);

// "1st", "2nd", "3rd", "4th", "11th", "21st".
std::string Ordinal(uint64_t n);

// The row label of a run: pattern, block size, queue depth, workers when
// more than one, and the direction, such as "seq 1MiB QD8 read".
std::string DescribeRun(const RunPlan& plan);

struct ParseOutcome {
  // Set when there is something to run; otherwise the program ends at once
  // with exit_code, printing out to stdout and error to stderr.
  std::optional<Invocation> invocation;
  int exit_code = 0;
  std::string out;
  std::string error;
};

// Parses the whole command line, args[0] being the program name. Bad options
// give exit code 2 and an error text that holds the reason and the usage.
ParseOutcome ParseCommandLine(const std::vector<std::string>& args);

}  // namespace kni::cli

#endif  // KORVANE_CLI_OPTIONS_H_
