/*
 * Turns a command line into an Invocation, for the standard suite or for a single run, or into
 * text to print or a usage error. ParseCommandLine declares the options with the Add... helpers,
 * which bind them to plan fields, and CLI11 then checks, rewrites and stores each value. What
 * spans several options comes afterwards: RunConflict looks for contradictions, and only then does
 * FinishRun derive the pattern, the limits and the name. ParseSize and FormatSize convert between
 * byte counts and text for the options and the messages.
 */
#include "options.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "app.h"
#include "korvane_native_io.h"

namespace kni::cli {
namespace {

// Multiplies into *value, failing on overflow.
bool MultiplyInto(uint64_t* value, uint64_t factor) {
  // The builtin stores the wrapped product even when it reports overflow, so after a false result
  // *value is useless; the same holds for the sum in AddInto.
  return !__builtin_mul_overflow(*value, factor, value);
}

bool AddInto(uint64_t* value, uint64_t addend) {
  return !__builtin_add_overflow(*value, addend, value);
}

// The multiplier of a unit suffix, or 0 when the suffix is not one.
uint64_t UnitMultiplier(std::string_view unit) {
  // An empty suffix means plain bytes. No real multiplier is 0, which leaves 0 free to mark an
  // unknown suffix.
  if (unit.empty() || unit == "B" || unit == "b") return 1;
  static constexpr std::string_view kLetters = "kmgt";
  // The letter's place in kLetters gives the power, k being 0 and t being 3, and the loop below
  // multiplies power + 1 times: "g" gives 1024^3 and "MB" 1000^2. A bare letter is binary; only a
  // following B or b without the i makes it decimal.
  const size_t power =
      kLetters.find(static_cast<char>(std::tolower(unit.front())));
  if (power == std::string_view::npos) return 0;
  const std::string_view rest = unit.substr(1);
  uint64_t base = 0;
  if (rest.empty() || rest == "iB" || rest == "ib" || rest == "IB") {
    base = 1024;
  } else if (rest == "B" || rest == "b") {
    base = 1000;
  } else {
    return 0;
  }
  uint64_t multiplier = 1;
  for (size_t i = 0; i <= power; ++i) multiplier *= base;
  return multiplier;
}

// Checks and transforms whose descriptions stay out of the help, which names
// the value's kind (SIZE, N, ...) and gives limits in words instead.
template <typename T>
CLI::Validator Within(T low, T high) {
  CLI::Validator range = CLI::Range(low, high);
  range.description("");
  return range;
}

// A whole number in decimal digits from low to high, passed on in its
// plain form ("08" as 8). Signs, fractions and exponents are refused rather
// than rounded or wrapped, as is anything out of range.
CLI::Validator Count(uint64_t low, uint64_t high) {
  // The bounds are captured by value because the validator runs during parsing, long after this
  // call has returned. Callers install it with transform(), so that CLI11 converts the rewritten
  // text.
  return CLI::Validator(
      [low, high](std::string& text) -> std::string {
        if (text.empty() ||
            text.find_first_not_of("0123456789") != std::string::npos) {
          return fmt::format("'{}' is not a whole number (digits only)", text);
        }
        uint64_t value = 0;
        for (const char c : text) {
          if (!MultiplyInto(&value, 10) ||
              !AddInto(&value, static_cast<uint64_t>(c - '0'))) {
            return fmt::format("{} is too large (at most {})", text, high);
          }
        }
        if (value < low || value > high) {
          return fmt::format("{} is out of range: {} to {}", text, low, high);
        }
        text = std::to_string(value);
        return {};
      },
      "");
}

// Turns one of the names (in any case) into its enumerator's number, which
// CLI11 then stores into the enum.
template <typename T>
CLI::Validator OneOf(const std::map<std::string, T>& names) {
  // The map is copied into the validator, since callers pass a local one that is gone by the time
  // the command line is parsed. An unknown word gets an error listing the names in the map's
  // alphabetical order, such as "read, write".
  return CLI::Validator(
      [names](std::string& text) -> std::string {
        std::string key = text;
        for (char& c : key) c = static_cast<char>(std::tolower(c));
        const auto found = names.find(key);
        if (found == names.end()) {
          std::string choices;
          for (const auto& [name, value] : names) {
            choices += (choices.empty() ? "" : ", ") + name;
          }
          return fmt::format("'{}' is not one of {}", text, choices);
        }
        text = std::to_string(static_cast<int>(found->second));
        return {};
      },
      "");
}

// CLI11 transform that turns a size with units into its decimal byte count,
// so that range checks and the conversion into an integer see plain digits.
CLI::Validator SizeTransform() {
  // ParseSize does the work, so "1.5k" goes on to the range check as "1536". A non-empty return
  // value is the message that CLI11 reports.
  return CLI::Validator(
      [](std::string& text) -> std::string {
        const std::optional<uint64_t> bytes = ParseSize(text);
        if (!bytes) {
          return fmt::format(
              "'{}' is not a size (a number with an optional unit: 4096, "
              "4k, 1m, 256MiB, 10MB)",
              text);
        }
        text = std::to_string(*bytes);
        return {};
      },
      "");
}

// A finite number of seconds, above 0 or, with zero_allowed, from 0 on.
CLI::Validator Seconds(bool zero_allowed) {
  return CLI::Validator(
      [zero_allowed](std::string& text) -> std::string {
        double value = 0;
        // Infinity and NaN would both slip through the comparisons that follow, so isfinite turns
        // them away first. The text itself is left as given, and CLI11 converts it again for the
        // field.
        if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value) ||
            value < 0 || (value == 0 && !zero_allowed)) {
          return fmt::format("'{}' is not a {} number of seconds", text,
                             zero_allowed ? "non-negative" : "positive");
        }
        return {};
      },
      "");
}

CLI::Validator FinitePositive() { return Seconds(false); }
CLI::Validator FiniteNonNegative() { return Seconds(true); }

// Runs after SizeTransform, so "4k" arrives here as 4096. A power of two shares no bit with its
// predecessor: 4096 & 4095 is 0, while 6144 & 6143 is 4096. Zero would pass that test too, which
// leaves it to the lower bound.
CLI::Validator SectorSize() {
  return CLI::Validator(
      [](std::string& text) -> std::string {
        uint64_t value = 0;
        if (!CLI::detail::lexical_cast(text, value) ||
            value < KORVANE_NATIVE_MIN_SECTOR_SIZE ||
            value > KORVANE_NATIVE_MAX_SECTOR_SIZE ||
            (value & (value - 1)) != 0) {
          return fmt::format("{} is not a power of two from {} to {} bytes",
                             text, KORVANE_NATIVE_MIN_SECTOR_SIZE,
                             KORVANE_NATIVE_MAX_SECTOR_SIZE);
        }
        return {};
      },
      "");
}

// Options that both commands take.
void AddOutputOptions(CLI::App* app, OutputPlan* output) {
  // The suite and `run` bind these options to the same OutputPlan, so --json has the same effect
  // before `run` as after it, and the check for --json with --plot - sees both places at once.
  app->add_flag("--json", output->json,
                "Print one JSON document instead of the table");
  app->add_option("--plot", output->plot_path,
                  "Also draw throughput over time and a latency histogram "
                  "into this SVG file (-: standard output, the table then "
                  "going to standard error)")
      ->type_name("FILE.svg");
}

// Without either flag *mode keeps the value it had. The callbacks hold the pointer, so mode must
// stay valid until parsing is over. CLI11 makes an exclusion mutual, so declaring it on one of the
// two is enough.
void AddDirectOptions(CLI::App* app, DirectMode* mode, CLI::Option** direct,
                      CLI::Option** buffered) {
  *direct = app->add_flag_callback(
      "--direct", [mode] { *mode = DirectMode::kOn; },
      "Require direct I/O; fail where the file system refuses it (default: "
      "direct I/O, buffered where it is refused)");
  *buffered = app->add_flag_callback(
      "--buffered", [mode] { *mode = DirectMode::kOff; },
      "Use buffered I/O (the page cache takes part)");
  (*direct)->excludes(*buffered);
}

// Zero means that the option was not given; this is unambiguous because the validators in
// AddLimitOptions refuse an explicit 0 for all three.
struct RunLimits {
  uint64_t count = 0;
  double seconds = 0;
  uint64_t bytes = 0;
};

// Turns the limit options into the plan's fields. --seconds and --bytes set
// both the target and the cap, so that a run stops at whichever comes first;
// no limit at all means five seconds.
void ApplyLimits(const RunLimits& limits, const CLI::App& run, RunPlan* plan) {
  // AddLimitOptions makes --count exclude every other limit, so nothing else can be set here, and
  // the default of five seconds must not be added.
  if (limits.count != 0) {
    plan->io_count = limits.count;
    return;
  }
  // With --seconds 3 --bytes 1g both pairs are filled: 3 seconds and 1073741824 bytes, each as
  // minimum and as maximum.
  if (limits.seconds > 0)
    plan->min_seconds = plan->max_seconds = limits.seconds;
  if (limits.bytes > 0) plan->min_bytes = plan->max_bytes = limits.bytes;
  // The four bounds went straight into the plan, so only their counts tell whether they were
  // given; even --min-bytes 0 therefore counts as a limit and suppresses the default. The names
  // must match those in AddLimitOptions, since CLI11 throws for an option it does not know.
  const bool any_limit = limits.seconds > 0 || limits.bytes > 0 ||
                         run.count("--min-seconds") ||
                         run.count("--max-seconds") ||
                         run.count("--min-bytes") || run.count("--max-bytes");
  if (!any_limit) plan->min_seconds = plan->max_seconds = 5;
}

ParseOutcome Ready(const Invocation& invocation) {
  ParseOutcome outcome;
  outcome.invocation = invocation;
  return outcome;
}

// One line with the mistake and one that says where the options are; the
// whole usage would bury the mistake.
ParseOutcome UsageError(const std::string& message, bool run) {
  ParseOutcome outcome;
  outcome.exit_code = kExitUsage;
  // The flag picks the help to point at: 'korvane run --help' for a mistake in a single run,
  // 'korvane --help' otherwise.
  outcome.error = fmt::format(
      "korvane: error: {}\nRun 'korvane {}--help' for the options.\n", message,
      run ? "run " : "");
  return outcome;
}

// `korvane help [run]` is `korvane [run] --help`.
std::vector<std::string> SpellOutHelp(std::vector<std::string> args) {
  // args[0] is the program name, so the word is looked for at index 1. "korvane help run" loses
  // "help" and gains "--help" at the end, giving "korvane run --help". Anything else, such as
  // "korvane help me", passes unchanged for the parser to judge.
  const bool help = args.size() >= 2 && args[1] == "help";
  if (!help || args.size() > 3 || (args.size() == 3 && args[2] != "run")) {
    return args;
  }
  args.erase(args.begin() + 1);
  args.push_back("--help");
  return args;
}

}  // namespace

// Reads whole digits, an optional fraction and a unit that must fill the rest of the text. Whole
// part and fraction are scaled separately in integers, so no precision is lost: "1.5k" is 1 * 1024
// plus 5 * 1024 / 10, or 1536. ".5k" is accepted; "1.", signs, spaces and anything beyond 64 bits
// give nullopt.
std::optional<uint64_t> ParseSize(std::string_view text) {
  size_t position = 0;
  uint64_t whole = 0;
  size_t whole_digits = 0;
  while (position < text.size() && std::isdigit(text[position])) {
    if (!MultiplyInto(&whole, 10) ||
        !AddInto(&whole, static_cast<uint64_t>(text[position] - '0'))) {
      return std::nullopt;
    }
    ++position;
    ++whole_digits;
  }
  uint64_t fraction = 0;
  uint64_t fraction_scale = 1;
  size_t fraction_digits = 0;
  if (position < text.size() && text[position] == '.') {
    ++position;
    while (position < text.size() && std::isdigit(text[position])) {
      // Eighteen digits keep both fraction and fraction_scale, at most 10^18, within 64 bits, so
      // the two steps below need no overflow checks.
      if (fraction_digits == 18) return std::nullopt;
      fraction = fraction * 10 + static_cast<uint64_t>(text[position] - '0');
      fraction_scale *= 10;
      ++position;
      ++fraction_digits;
    }
    if (fraction_digits == 0) return std::nullopt;
  }
  // Catches the empty text and a bare unit such as "k", which would otherwise come out as 0 bytes.
  if (whole_digits == 0 && fraction_digits == 0) return std::nullopt;
  const uint64_t multiplier = UnitMultiplier(text.substr(position));
  if (multiplier == 0) return std::nullopt;

  uint64_t bytes = whole;
  if (!MultiplyInto(&bytes, multiplier)) return std::nullopt;
  if (fraction != 0) {
    // fraction / fraction_scale of the unit must come out whole. The
    // multiplier is a power of 2 or 10 and the scale a power of 10, so the
    // product is exact when it does not overflow, and the remainder tells.
    unsigned __int128 part =
        static_cast<unsigned __int128>(fraction) * multiplier;
    // For "1.5k", 5 * 1024 = 5120 divides by 10 without remainder and adds 512. For "0.3k", 3072
    // leaves a remainder of 2, and the size is refused rather than rounded.
    if (part % fraction_scale != 0) return std::nullopt;
    // The fraction is below one unit, so the quotient is smaller than the multiplier and the cast
    // loses nothing; only the sum can overflow.
    if (!AddInto(&bytes, static_cast<uint64_t>(part / fraction_scale))) {
      return std::nullopt;
    }
  }
  return bytes;
}

// Picks the first unit in the table that divides the count exactly, so the text never rounds: 1536
// stays "1536 B", and 1024000 becomes "1000 KiB" because KiB comes before kB. The space before the
// unit means that ParseSize does not read the result back.
std::string FormatSize(uint64_t bytes) {
  // Large binary units first, then decimal ones (a --bytes 10GB stays
  // "10 GB"), then KiB and kB.
  static constexpr std::array<std::pair<uint64_t, const char*>, 8> kUnits = {{
      {1024 * kGiB, "TiB"},
      {kGiB, "GiB"},
      {kMiB, "MiB"},
      {1'000'000'000'000, "TB"},
      {1'000'000'000, "GB"},
      {1'000'000, "MB"},
      {kKiB, "KiB"},
      {1000, "kB"},
  }};
  for (const auto& [unit, name] : kUnits) {
    // Zero is divisible by every unit and would print as "0 TiB" without the first test; it falls
    // through to "0 B".
    if (bytes != 0 && bytes % unit == 0) {
      return fmt::format("{} {}", bytes / unit, name);
    }
  }
  return fmt::format("{} B", bytes);
}

std::string Ordinal(uint64_t n) {
  // The last two digits decide first, since 11, 12 and 13 take "th" despite their last digit: 111
  // gives "111th", but 121 gives "121st".
  const uint64_t tens = n % 100;
  const char* suffix = "th";
  if (tens < 11 || tens > 13) {
    switch (n % 10) {
      case 1:
        suffix = "st";
        break;
      case 2:
        suffix = "nd";
        break;
      case 3:
        suffix = "rd";
        break;
    }
  }
  return fmt::format("{}{}", n, suffix);
}

// Builds labels such as "rnd 4KiB QD32 T4 read", leaving out the worker count when it is 1. The
// pattern must already be set in the plan, which is why FinishRun calls this last.
std::string DescribeRun(const RunPlan& plan) {
  std::string block = FormatSize(plan.block_size);
  // Relies on FormatSize putting a space before the unit in every result; without one, erase would
  // throw.
  block.erase(block.find(' '), 1);
  std::string label =
      fmt::format("{}{} {} QD{}", plan.null_target ? "null " : "",
                  plan.pattern == OffsetPattern::kRandom ? "rnd" : "seq", block,
                  plan.queue_depth);
  if (plan.workers > 1) label += fmt::format(" T{}", plan.workers);
  label += plan.mode == IoMode::kWrite ? " write" : " read";
  return label;
}

namespace {

// What the run's options leave for after parsing: values that are not plan
// fields as given, and the one option whose presence changes the plan.
struct RunExtras {
  bool random = false;
  RunLimits limits;
  // Owned by the `run` command's CLI::App, so it is valid only while that object lives; FinishRun
  // reads its count before ParseCommandLine returns.
  CLI::Option* window = nullptr;
};

// The suite's options, returned so that `run` can refuse them.
std::vector<CLI::Option*> AddSuiteOptions(CLI::App* app, SuitePlan* suite) {
  // The pointers belong to app and are used after parsing, when their counts show which options
  // were given. An option added to the suite has to join this list as well, or SuiteOptionInRun
  // will miss it.
  std::vector<CLI::Option*> options;
  options.push_back(
      app->add_option("--dir", suite->dir,
                      "Directory for the scratch file (created and removed "
                      "by korvane)")
          ->type_name("DIR")
          ->capture_default_str());
  // `run` has a --size of its own, which sets the region instead. default_str changes only what
  // the help shows; the actual default is the one SuitePlan holds, so the two have to be changed
  // together. The upper bound is 2^63 - 1, the largest signed 64-bit value.
  options.push_back(
      app->add_option("--size", suite->file_size, "Size of the scratch file")
          ->transform(SizeTransform())
          ->type_name("SIZE")
          ->check(Within(kMiB, std::numeric_limits<uint64_t>::max() / 2))
          ->default_str("1GiB"));
  options.push_back(app->add_option("--seconds", suite->seconds,
                                    "Duration of each of the eight tests")
                        ->check(FinitePositive())
                        ->type_name("SECONDS")
                        ->capture_default_str());
  // capture_default_str reads the field at this moment, so the plan must already hold its defaults
  // when the options are declared.
  options.push_back(
      app->add_option("-w,--workers", suite->workers,
                      fmt::format("Worker threads per test, 1 to {}",
                                  KORVANE_NATIVE_MAX_WORKERS))
          ->type_name("N")
          ->transform(Count(1, KORVANE_NATIVE_MAX_WORKERS))
          ->capture_default_str());
  options.push_back(
      app->add_option("--passes", suite->passes,
                      "Run each test this often and report the best pass and "
                      "the median, 1 to 100")
          ->type_name("N")
          ->transform(Count(1, 100))
          ->capture_default_str());
  options.push_back(
      app->add_option("--interval", suite->interval_seconds,
                      "Pause this long before each test and pass but the "
                      "first, so that the device settles")
          ->type_name("SECONDS")
          ->check(FiniteNonNegative())
          ->capture_default_str());
  CLI::Option* direct = nullptr;
  CLI::Option* buffered = nullptr;
  AddDirectOptions(app, &suite->direct, &direct, &buffered);
  options.push_back(direct);
  options.push_back(buffered);
  return options;
}

// What the run opens: a path, given as TARGET or -t, or nothing (--null).
void AddTargetOptions(CLI::App* run_command, RunPlan* run) {
  // The positional and -t write the same field, and the exclusion stops one from silently
  // replacing the other. Neither is marked as required, because --null needs no path; RunConflict
  // reports a target that is missing altogether.
  CLI::Option* target_positional =
      run_command->add_option("target", run->target, "File or block device")
          ->type_name("PATH");
  CLI::Option* target_option =
      run_command
          ->add_option("-t,--target", run->target,
                       "File or block device (same as TARGET)")
          ->type_name("PATH");
  target_positional->excludes(target_option);
  CLI::Option* null_option =
      run_command->add_flag("--null", run->null_target,
                            "Open nothing: measure the engine's own overhead");
  // excludes returns the option it was called on, so the chain sets --null against both spellings
  // of the target.
  null_option->excludes(target_positional)->excludes(target_option);
}

// The shape of the I/Os and how the workers spread them over the region.
void AddIoOptions(CLI::App* run_command, RunPlan* run, bool* random) {
  // The keys are in lower case because OneOf lowers the given word before looking it up; a key
  // with a capital could never match.
  const std::map<std::string, IoMode> modes = {{"read", IoMode::kRead},
                                               {"write", IoMode::kWrite}};
  run_command->add_option("-m,--mode", run->mode, "Read or write")
      ->type_name("read|write")
      ->transform(OneOf(modes))
      ->default_str("read");
  // The limit in the help and the one in the check come from the same constant, so they cannot
  // drift apart. The transform runs before the check, which therefore compares bytes and not the
  // typed text. The "4k" is display text only, as with the suite's --size.
  run_command
      ->add_option("-b,--bs,--block-size", run->block_size,
                   fmt::format("Bytes per I/O, up to {}m",
                               KORVANE_NATIVE_MAX_BLOCK_SIZE / kMiB))
      ->transform(SizeTransform())
      ->type_name("SIZE")
      ->check(Within(uint64_t{1}, uint64_t{KORVANE_NATIVE_MAX_BLOCK_SIZE}))
      ->default_str("4k");
  run_command
      ->add_option("-q,--qd,--queue-depth", run->queue_depth,
                   fmt::format("I/Os in flight per worker, 1 to {}",
                               KORVANE_NATIVE_MAX_QUEUE_DEPTH))
      ->type_name("N")
      ->transform(Count(1, KORVANE_NATIVE_MAX_QUEUE_DEPTH))
      ->capture_default_str();
  run_command
      ->add_option(
          "-w,--workers", run->workers,
          fmt::format("Worker threads, 1 to {}", KORVANE_NATIVE_MAX_WORKERS))
      ->type_name("N")
      ->transform(Count(1, KORVANE_NATIVE_MAX_WORKERS))
      ->capture_default_str();
  // A flag stores a bool while the plan holds an OffsetPattern, so the choice is kept aside until
  // FinishRun translates it.
  run_command->add_flag("--random", *random,
                        "Random block offsets instead of sequential ones");
  const std::map<std::string, Partition> partitions = {
      {"strided", Partition::kStrided}, {"contiguous", Partition::kContiguous}};
  run_command
      ->add_option("--partition", run->partition,
                   "How workers share the offsets: strided (interleaved "
                   "block by block) or contiguous (a chunk each)")
      ->type_name("strided|contiguous")
      ->transform(OneOf(partitions))
      ->default_str("strided");
  run_command
      ->add_option(
          "--batch", run->completion_batch,
          fmt::format("Completions taken per dequeue, up to {}; 0 is the "
                      "queue depth",
                      KORVANE_NATIVE_MAX_COMPLETION_BATCH))
      ->type_name("N")
      ->transform(Count(0, KORVANE_NATIVE_MAX_COMPLETION_BATCH))
      ->capture_default_str();
  run_command
      ->add_option("--start", run->region_start,
                   "First byte of the region the run uses")
      ->transform(SizeTransform())
      ->type_name("SIZE")
      ->default_str("0");
  // An explicit 0 is refused here, whereas --start has no range check and takes 0 as an ordinary
  // value. Whether the region fits the target cannot be judged while parsing, as nothing has been
  // opened yet.
  run_command
      ->add_option("--size", run->region_size,
                   "Bytes of the region (default: to the end of the target; "
                   "1GiB with --null)")
      ->transform(SizeTransform())
      ->type_name("SIZE")
      ->check(Within(uint64_t{1}, std::numeric_limits<uint64_t>::max()));
}

// When the run stops. --count excludes every other limit, and --seconds and
// --bytes each exclude their own minimum and maximum; ApplyLimits turns the
// rest into the plan after parsing.
void AddLimitOptions(CLI::App* run_command, RunPlan* run, RunLimits* limits) {
  // The cap of 2^26 is 67108864 I/Os. The lower bound of 1 keeps 0 free to mean that --count is
  // absent, which ApplyLimits relies on.
  CLI::Option* count = run_command
                           ->add_option("-n,--count", limits->count,
                                        "Stop after this many I/Os in all")
                           ->type_name("N")
                           ->transform(Count(uint64_t{1}, uint64_t{1} << 26));
  CLI::Option* seconds =
      run_command
          ->add_option("-s,--seconds", limits->seconds,
                       "Run this long (default 5 when no limit is given)")
          ->check(FinitePositive())
          ->type_name("SECONDS");
  CLI::Option* bytes =
      run_command
          ->add_option("--bytes", limits->bytes, "Transfer this many bytes")
          ->transform(SizeTransform())
          ->type_name("SIZE")
          ->check(Within(uint64_t{1}, std::numeric_limits<uint64_t>::max()));
  // These four write straight into the plan, unlike --count, --seconds and --bytes, which
  // ApplyLimits copies later. ApplyLimits also looks them up by name, so renaming one means
  // changing it there too.
  CLI::Option* min_seconds = run_command
                                 ->add_option("--min-seconds", run->min_seconds,
                                              "Run at least this long")
                                 ->check(FinitePositive())
                                 ->type_name("SECONDS");
  CLI::Option* max_seconds =
      run_command
          ->add_option("--max-seconds", run->max_seconds,
                       "Stop after this long at the latest")
          ->check(FinitePositive())
          ->type_name("SECONDS");
  CLI::Option* min_bytes = run_command
                               ->add_option("--min-bytes", run->min_bytes,
                                            "Transfer at least this many bytes")
                               ->transform(SizeTransform())
                               ->type_name("SIZE");
  CLI::Option* max_bytes = run_command
                               ->add_option("--max-bytes", run->max_bytes,
                                            "Submit at most this many bytes")
                               ->transform(SizeTransform())
                               ->type_name("SIZE");
  // Without these exclusions ApplyLimits would overwrite an explicit minimum or maximum. Time and
  // bytes may still be combined, for instance --seconds with --max-bytes.
  seconds->excludes(min_seconds)->excludes(max_seconds);
  bytes->excludes(min_bytes)->excludes(max_bytes);
  for (CLI::Option* other :
       {seconds, bytes, min_seconds, max_seconds, min_bytes, max_bytes}) {
    count->excludes(other);
  }
}

// How the target is opened and what the written blocks hold.
void AddAccessOptions(CLI::App* run_command, RunPlan* run) {
  // AddDirectOptions has already made the two exclude each other, so the pointers are not needed
  // further; only the suite keeps them, for its list.
  CLI::Option* direct = nullptr;
  CLI::Option* buffered = nullptr;
  AddDirectOptions(run_command, &run->direct, &direct, &buffered);
  run_command->add_flag("--write-through", run->write_through,
                        "Open the target write-through (O_DSYNC)");
  const std::map<std::string, AccessHint> hints = {
      {"auto", AccessHint::kAuto},
      {"seq", AccessHint::kSequential},
      {"random", AccessHint::kRandom}};
  run_command
      ->add_option("--hint", run->hint,
                   "Access-pattern hint: auto follows the offsets")
      ->type_name("auto|seq|random")
      ->transform(OneOf(hints))
      ->default_str("auto");
  // Parts per million keep the share a whole number: 500000 makes half of each block random.
  run_command
      ->add_option("--entropy", run->entropy_ppm,
                   "Random share of each written block, in parts per million")
      ->type_name("PPM")
      ->transform(Count(0, KORVANE_NATIVE_MAX_ENTROPY_PPM))
      ->capture_default_str();
  // The whole 64-bit range is open, so Count's overflow check is what stops a seed above
  // 18446744073709551615.
  run_command
      ->add_option("--seed", run->seed, "Seed of the payload and the offsets")
      ->type_name("N")
      ->transform(Count(0, std::numeric_limits<uint64_t>::max()))
      ->capture_default_str();
  // The order matters: SectorSize reads plain digits, which SizeTransform has produced by then.
  run_command
      ->add_option(
          "--sector", run->sector_size,
          fmt::format("Direct-I/O alignment, a power of two from {} to {}k "
                      "(default: what the target reports)",
                      KORVANE_NATIVE_MIN_SECTOR_SIZE,
                      KORVANE_NATIVE_MAX_SECTOR_SIZE / 1024))
      ->transform(SizeTransform())
      ->type_name("SIZE")
      ->check(SectorSize());
}

// Latency sampling; --no-latency excludes the two settings of the sampler.
void AddLatencyOptions(CLI::App* run_command, RunPlan* run) {
  // The callback runs only when the flag is given, so latency otherwise keeps the plan's default.
  // The exclusions below refuse sampler settings that would have no effect without timing.
  CLI::Option* no_latency = run_command->add_flag_callback(
      "--no-latency", [run] { run->latency = false; }, "Do not time the I/Os");
  CLI::Option* interval =
      run_command
          ->add_option("--latency-interval", run->latency_interval,
                       "Time every Nth I/O of each worker (default: chosen "
                       "so that the stored samples span the whole run)")
          ->type_name("N")
          ->transform(Count(1, std::numeric_limits<uint32_t>::max()));
  // The upper bound of 2^28 allows 268435456 stored latencies, far above the default's limit named
  // in the help.
  CLI::Option* capacity =
      run_command
          ->add_option("--latency-capacity", run->latency_capacity,
                       "Latencies kept for the percentiles, in all (default: "
                       "what the run needs, at most 4Mi)")
          ->type_name("N")
          ->transform(Count(uint64_t{1}, uint64_t{1} << 28));
  no_latency->excludes(interval)->excludes(capacity);
}

// Throughput windows. Returns --window, whose explicit 0 turns windows off.
CLI::Option* AddWindowOptions(CLI::App* run_command, RunPlan* run) {
  // No range check here, because 0 is meaningful. After parsing, the value alone does not show
  // whether that 0 was typed, so the option itself is returned for its count.
  CLI::Option* window =
      run_command
          ->add_option("--window", run->window_bytes,
                       "Bytes per throughput window; 0 for none (default: "
                       "whole blocks, about 4096 windows over the run)")
          ->transform(SizeTransform())
          ->type_name("SIZE");
  run_command
      ->add_option("--window-capacity", run->window_capacity,
                   "Throughput windows kept (default: room for the whole run)")
      ->type_name("N")
      ->transform(Count(uint64_t{1}, uint64_t{1} << 24));
  return window;
}

// What the host may do to the target before the run: accept an unusual one,
// or make a new file.
void AddTargetSetUpOptions(CLI::App* run_command, RunPlan* run) {
  run_command->add_flag(
      "--force", run->force,
      "Accept a target that is neither a regular file nor a block device, "
      "and write to a block device (never to a mounted one)");
  // Refusing an explicit 0 lets RunConflict take a create_size other than 0 as the sign that
  // --create was given.
  run_command
      ->add_option("--create", run->create_size,
                   "Create the target first: a new file of this size, filled "
                   "with incompressible data (kept after the run)")
      ->transform(SizeTransform())
      ->type_name("SIZE")
      ->check(Within(uint64_t{1}, std::numeric_limits<uint64_t>::max() / 2));
}

// The first suite option given to `run`, if any.
std::optional<std::string> SuiteOptionInRun(
    const std::vector<CLI::Option*>& suite_options) {
  for (const CLI::Option* option : suite_options) {
    if (option->count() > 0) {
      return fmt::format(
          "{} belongs to the suite; give it before `run`, or leave `run` out",
          option->get_name());
    }
  }
  return std::nullopt;
}

// The first rule across run options that CLI11 does not check, if broken.
std::optional<std::string> RunConflict(const RunPlan& run) {
  // The checks run in order and the first broken rule is reported alone, so the user gets one
  // message at a time.
  if (!run.null_target && run.target.empty()) {
    return "run needs a target (a path, or --null)";
  }
  // Zero stands for a bound that was not given, so the two are compared only when both are set;
  // equal bounds are allowed.
  if (run.min_seconds > 0 && run.max_seconds > 0 &&
      run.min_seconds > run.max_seconds) {
    return fmt::format("--min-seconds {:g} is more than --max-seconds {:g}",
                       run.min_seconds, run.max_seconds);
  }
  // A missing minimum is 0 and can never exceed the maximum, so only the maximum needs testing.
  // --min-bytes 2m with --max-bytes 1m is reported as "2 MiB is more than --max-bytes 1 MiB".
  if (run.max_bytes != 0 && run.min_bytes > run.max_bytes) {
    return fmt::format("--min-bytes {} is more than --max-bytes {}",
                       FormatSize(run.min_bytes), FormatSize(run.max_bytes));
  }
  if (run.create_size != 0 && run.null_target) {
    return "--create makes a file; --null opens none";
  }
  return std::nullopt;
}

// The plan's fields that follow from several options at once.
void FinishRun(const RunExtras& extras, const CLI::App& run_command,
               RunPlan* run) {
  // Only a typed --window 0 turns windows off; when the option is absent, windows keeps the plan's
  // default.
  if (extras.window->count() > 0 && run->window_bytes == 0) {
    run->windows = false;
  }
  run->pattern =
      extras.random ? OffsetPattern::kRandom : OffsetPattern::kSequential;
  ApplyLimits(extras.limits, run_command, run);
  // Has to come after the pattern is set, or a random run would be labelled by whatever pattern
  // the plan held before.
  run->name = DescribeRun(*run);
}

}  // namespace

// given must start with the program name, as argv does. The steps depend on their order: help and
// errors leave from the parse itself, then come --version, the clash over standard output, the
// choice between suite and run, and last the rules across the run's options. Only Ready fills the
// outcome's invocation; the other outcomes carry text.
ParseOutcome ParseCommandLine(const std::vector<std::string>& given) {
  const std::vector<std::string> args = SpellOutHelp(given);
  Invocation invocation;
  // The options store through the addresses of these fields, so invocation has to stay in place
  // until parsing is done; Ready then copies it into the outcome.
  RunPlan& run = invocation.run;

  CLI::App app{
      "Measures how fast a disk, a file system or a file reads and writes.\n"
      "Without a command it runs the standard suite on a scratch file: "
      "sequential 1 MiB at queue depth 8 and 1, random 4 KiB at queue depth "
      "32 and 1, each read and written.",
      "korvane"};
  app.footer(
      "Run `korvane run --help` for the options of a single run, `korvane "
      "--help-all` for everything.");
  app.set_help_all_flag("--help-all",
                        "Print the options of the suite and of `run`, and "
                        "exit");
  // The same options on every platform: "/data" is a path, never an option
  // spelled the Windows way.
  app.allow_windows_style_options(false);
  // Zero subcommands select the suite, one selects `run`.
  app.require_subcommand(0, 1);
  bool version = false;
  app.add_flag("--version", version, "Print the version and exit");
  const std::vector<CLI::Option*> suite_options =
      AddSuiteOptions(&app, &invocation.suite);
  AddOutputOptions(&app, &invocation.output);

  // One run; the groups appear in the help in this order.
  CLI::App* run_command = app.add_subcommand(
      "run", "Performs one run with every setting under your control");
  run_command->footer(
      "SIZE takes units: 4k and 1m are KiB and MiB, 10MB is decimal.\n"
      "Sequential runs walk the target block by block; random runs draw "
      "block offsets from the whole region.");
  // Declared before the options that write into it and kept until FinishRun has read it.
  RunExtras extras;
  AddTargetOptions(run_command, &run);
  AddIoOptions(run_command, &run, &extras.random);
  AddLimitOptions(run_command, &run, &extras.limits);
  AddAccessOptions(run_command, &run);
  AddLatencyOptions(run_command, &run);
  extras.window = AddWindowOptions(run_command, &run);
  AddTargetSetUpOptions(run_command, &run);
  AddOutputOptions(run_command, &invocation.output);

  // The pointers refer to the strings in args, which must therefore not change or go away before
  // the parse.
  std::vector<const char*> argv;
  argv.reserve(args.size());
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  // In CLI11 both help exceptions derive from ParseError, so their handlers have to come first;
  // otherwise asking for help would end as a usage error.
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    ParseOutcome outcome;
    // CLI11 passes help() on to the subcommand that was parsed, so `korvane run --help` prints the
    // options of `run` and not those of the suite.
    outcome.out = app.help();
    return outcome;
  } catch (const CLI::CallForAllHelp&) {
    ParseOutcome outcome;
    outcome.out = app.help("", CLI::AppFormatMode::All);
    return outcome;
  } catch (const CLI::ParseError& error) {
    // The parse can fail before it reaches `run`, when parsed() is still false, so the arguments
    // are searched for the word too. The result only decides which help the message names.
    return UsageError(error.what(), run_command->parsed() ||
                                        std::find(args.begin() + 1, args.end(),
                                                  "run") != args.end());
  }

  // Takes precedence over all the checks below, but the command line must have parsed without
  // error to get here.
  if (version) {
    ParseOutcome outcome;
    outcome.out = fmt::format("korvane {} (library interface {:#010x})\n",
                              KORVANE_CLI_VERSION, KORVANE_NATIVE_API_VERSION);
    return outcome;
  }
  // The clash depends on the value "-", not on the mere presence of --plot, so a plain exclusion
  // between the options would also refuse --json with an ordinary SVG file.
  if (invocation.output.json && invocation.output.plot_path == "-") {
    return UsageError("--json and --plot - would both write to standard output",
                      run_command->parsed());
  }
  // The suite is complete once parsed; what follows concerns a single run only.
  if (!run_command->parsed()) {
    invocation.command = Invocation::Command::kSuite;
    return Ready(invocation);
  }

  if (const std::optional<std::string> misplaced =
          SuiteOptionInRun(suite_options)) {
    return UsageError(*misplaced, true);
  }
  // Checked before FinishRun, so the messages speak of the values as the user gave them, not of
  // limits filled in by default.
  if (const std::optional<std::string> conflict = RunConflict(run)) {
    return UsageError(*conflict, true);
  }
  invocation.command = Invocation::Command::kRun;
  FinishRun(extras, *run_command, &run);
  return Ready(invocation);
}

}  // namespace kni::cli
