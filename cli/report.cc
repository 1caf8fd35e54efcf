/*
 * Turns a Report, complete or cut short, into a text table, a JSON document and an SVG picture.
 * HasFigures picks the runs that earn a table row or a pair of panels, while the JSON lists every
 * run, including those that failed before any I/O. The table is built from a head, one row per
 * test index and a tail; head and rows must agree on column widths and on when the median column
 * appears. The header line is shared by table and picture, and the picture wraps it at its
 * separators.
 */
#include "report.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "options.h"
#include "platform/host_os.h"
#include "stats.h"

namespace kni::cli {
namespace {

using nlohmann::ordered_json;

std::string Micros(double value) { return FormatMicros(value); }

// A run that is neither ok nor cancelled counts as failed, so a status unknown here is still
// marked.
std::string RowLabel(const RunRecord& run) {
  if (run.ok()) return run.plan.name;
  if (run.cancelled()) return run.plan.name + " (cancelled)";
  return run.plan.name + " (failed)";
}

// Whether a run has figures worth a row: it ended normally or was
// cancelled after its workers ran, or it failed after some I/O completed.
bool HasFigures(const RunRecord& run) {
  // A host error or a worker count of 0 means that no worker produced the numbers in the result
  // record.
  if (!run.host_error.empty() || run.result.worker_count == 0) return false;
  return run.ok() || run.cancelled() || run.result.operations_completed > 0;
}

// Outside a suite this is 1, which also switches off the median column in the head and the rows.
uint32_t Passes(const Report& report) {
  return report.command == Invocation::Command::kSuite ? report.suite.passes
                                                       : 1;
}

// The width of the label column: the longest test name the table can hold.
size_t LabelWidth(const Report& report) {
  // 4 is the width of the column's own heading, "test".
  size_t width = 4;
  for (const std::string& name : report.tests) {
    width = std::max(width, name.size());
  }
  for (const RunRecord& run : report.runs) {
    // With the test names known in advance the width does not depend on the runs recorded so far,
    // so a head printed early fits rows printed later. Without names, the labels of the runs
    // decide.
    if (report.tests.empty() && HasFigures(run)) {
      width = std::max(width, RowLabel(run).size());
    }
  }
  return width;
}

// "every I/O", or how many of them were timed.
std::string TimedText(const korvane_native_result& result, uint32_t interval) {
  // Overflowed samples were timed but found no room in the buffer, so both counts belong to the
  // total. With 80 stored and 20 overflowed of 1000 I/Os the text begins "100 of 1000 I/Os".
  const uint64_t timed =
      result.latency_samples_stored + result.latency_samples_overflowed;
  if (timed == result.operations_completed) return "every I/O";
  return fmt::format("{} of {} I/Os (every {} of each worker)", timed,
                     result.operations_completed, Ordinal(interval));
}

// A single run's latency figures: minimum, mean and maximum over every
// timed I/O, from the result record; the percentiles from the stored
// samples, with what they cover.
std::string LatencyLines(const RunRecord& run) {
  const korvane_native_result& result = run.result;
  const uint64_t timed =
      result.latency_samples_stored + result.latency_samples_overflowed;
  // Without timed I/Os the minimum, mean and maximum mean nothing, so the lines are left out.
  if (timed == 0) return "";
  std::string text =
      fmt::format("latency µs over {}: min {}  mean {}  max {}\n",
                  TimedText(result, run.config.latency_sample_interval),
                  Micros(result.latency_min_us), Micros(result.latency_mean_us),
                  Micros(result.latency_max_us));
  const Percentiles& p = run.percentiles;
  // The figures above come from the result record and stand even when no percentiles could be
  // computed.
  if (p.count == 0) return text;
  // With 100 I/Os timed and 80 samples behind the percentiles, this reads "the first 80 of them,
  // which fit".
  const std::string coverage =
      p.count == timed
          ? std::string("all of them")
          : fmt::format("the first {} of them, which fit", p.count);
  text += fmt::format(
      "percentiles from {}: p50 {}  p90 {}  p99 {}  p99.9 {}  p99.99 {}\n",
      coverage, Micros(p.p50), Micros(p.p90), Micros(p.p99), Micros(p.p999),
      Micros(p.p9999));
  return text;
}

std::string DirectText(const RunRecord& run) {
  // A refusal is tested before the flags, so the text names the refusal whatever the flag bit
  // says.
  if (run.direct_refused) return "buffered I/O (direct I/O refused)";
  return (run.config.flags & KORVANE_FLAG_NATIVE_DIRECT_IO) != 0
             ? "direct I/O"
             : "buffered I/O";
}

std::string Workers(uint32_t count) {
  return fmt::format("{} worker{}", count, count == 1 ? "" : "s");
}

// The g format drops trailing zeros: 5.0 gives "5 s" and 0.5 gives "0.5 s".
std::string Seconds(double seconds) { return fmt::format("{:g} s", seconds); }

// Names come out in table order, not in the order of the bits' values. A bit without an entry is
// skipped here, but it still shows in the raw "flags" number that ConfigJson writes beside the
// names.
ordered_json FlagNames(uint32_t flags) {
  static constexpr std::pair<uint32_t, const char*> kNames[] = {
      {KORVANE_FLAG_NATIVE_DIRECT_IO, "direct_io"},
      {KORVANE_FLAG_NATIVE_WRITE_THROUGH, "write_through"},
      {KORVANE_FLAG_NATIVE_SEQUENTIAL_HINT, "sequential_hint"},
      {KORVANE_FLAG_NATIVE_LATENCY_SAMPLES, "latency_samples"},
      {KORVANE_FLAG_NATIVE_RANDOM_OFFSETS, "random_offsets"},
      {KORVANE_FLAG_NATIVE_NULL_TARGET, "null_target"},
  };
  ordered_json names = ordered_json::array();
  for (const auto& [bit, name] : kNames) {
    if ((flags & bit) != 0) names.push_back(name);
  }
  return names;
}

ordered_json ConfigJson(const korvane_native_config& config,
                        uint64_t offset_count) {
  // The JSON library reads a brace list as an object only if each element is a pair that starts
  // with a string. One element of another shape would turn the whole list into an array. The same
  // holds for the other lists of this form below.
  return {
      {"struct_size", config.struct_size},
      {"api_version", config.api_version},
      {"io_mode", config.io_mode == 1 ? "write" : "read"},
      {"flags", config.flags},
      {"flag_names", FlagNames(config.flags)},
      {"block_size", config.block_size},
      {"queue_depth", config.queue_depth},
      {"worker_count", config.worker_count},
      {"partition_mode", config.partition_mode == 1 ? "contiguous" : "strided"},
      {"completion_batch", config.completion_batch},
      {"latency_sample_interval", config.latency_sample_interval},
      {"min_bytes", config.min_bytes},
      {"max_bytes", config.max_bytes},
      {"min_seconds", config.min_seconds},
      {"max_seconds", config.max_seconds},
      {"seed", config.seed},
      {"logical_sector_size", config.logical_sector_size},
      {"payload_entropy_ppm", config.payload_entropy_ppm},
      {"throughput_window_bytes", config.throughput_window_bytes},
      {"random_address_base", config.random_address_base},
      {"random_address_span", config.random_address_span},
      {"offset_count", offset_count},
  };
}

// The message is a fixed character array, so its length is bounded by strnlen: a text that fills
// the array without a terminator is still read correctly. Status is given both as number and as
// name.
ordered_json ResultJson(const korvane_native_result& result) {
  return {
      {"status", result.status},
      {"status_name", StatusName(result.status)},
      {"os_error", result.os_error},
      {"message", std::string(result.message,
                              strnlen(result.message, sizeof(result.message)))},
      {"worker_count", result.worker_count},
      {"queue_depth", result.queue_depth},
      {"bytes_transferred", result.bytes_transferred},
      {"operations_completed", result.operations_completed},
      {"operations_submitted", result.operations_submitted},
      {"latency_samples_stored", result.latency_samples_stored},
      {"latency_samples_overflowed", result.latency_samples_overflowed},
      {"windows_recorded", result.windows_recorded},
      {"windows_dropped", result.windows_dropped},
      {"elapsed_seconds", result.elapsed_seconds},
      {"iops", result.iops},
      {"megabytes_per_second", result.megabytes_per_second},
      {"latency_min_us", result.latency_min_us},
      {"latency_mean_us", result.latency_mean_us},
      {"latency_max_us", result.latency_max_us},
  };
}

// Each worker has its own status and error code, so a reader can tell which one failed when the
// run as a whole did.
ordered_json WorkerJson(const korvane_native_worker_result& worker) {
  return {
      {"worker_index", worker.worker_index},
      {"status", worker.status},
      {"status_name", StatusName(worker.status)},
      {"os_error", worker.os_error},
      {"queue_depth", worker.queue_depth},
      {"latency_clock_mode", worker.latency_clock_mode},
      {"bytes_transferred", worker.bytes_transferred},
      {"operations_completed", worker.operations_completed},
      {"operations_submitted", worker.operations_submitted},
      {"latency_slice_start", worker.latency_slice_start},
      {"latency_samples_stored", worker.latency_samples_stored},
      {"latency_samples_overflowed", worker.latency_samples_overflowed},
      {"latency_min_us", worker.latency_min_us},
      {"latency_mean_us", worker.latency_mean_us},
      {"latency_max_us", worker.latency_max_us},
  };
}

const char* DirectModeName(DirectMode mode) {
  switch (mode) {
    case DirectMode::kAuto:
      return "auto";
    case DirectMode::kOn:
      return "on";
    case DirectMode::kOff:
      return "off";
  }
  // Reached only for a value outside the enumerators. The switch has no default case, which lets a
  // compiler warn when a new mode is not handled.
  return "auto";
}

// What a single run asked for, as given on the command line.
ordered_json RequestJson(const RunPlan& plan) {
  // A run on the null target gets JSON null here instead of a path. These are the values of the
  // plan; what the library was given stands in ConfigJson, and the two can differ.
  return {
      {"target",
       plan.null_target ? ordered_json(nullptr) : ordered_json(plan.target)},
      {"null_target", plan.null_target},
      {"mode", plan.mode == IoMode::kWrite ? "write" : "read"},
      {"block_size", plan.block_size},
      {"queue_depth", plan.queue_depth},
      {"workers", plan.workers},
      {"pattern",
       plan.pattern == OffsetPattern::kRandom ? "random" : "sequential"},
      {"partition",
       plan.partition == Partition::kContiguous ? "contiguous" : "strided"},
      {"completion_batch", plan.completion_batch},
      {"region_start", plan.region_start},
      {"region_size", plan.region_size},
      {"io_count", plan.io_count},
      {"min_bytes", plan.min_bytes},
      {"max_bytes", plan.max_bytes},
      {"min_seconds", plan.min_seconds},
      {"max_seconds", plan.max_seconds},
      {"direct", DirectModeName(plan.direct)},
      {"write_through", plan.write_through},
      {"entropy_ppm", plan.entropy_ppm},
      {"seed", plan.seed},
      {"sector_size", plan.sector_size},
      {"latency", plan.latency},
      {"latency_interval", plan.latency_interval},
      {"latency_capacity", plan.latency_capacity},
      {"window_bytes", plan.window_bytes},
      {"window_capacity", plan.window_capacity},
      {"create_size", plan.create_size},
      {"force", plan.force},
  };
}

// "ok" when every run succeeded; "cancelled"; "failed" when a run failed or
// none could start.
const char* ReportStatus(const Report& report) {
  // The order matters: a cancelled run is not ok, so testing the runs first would report a
  // cancellation as a failure. With no failure recorded and no runs at all the result is "ok".
  if (report.cancelled) return "cancelled";
  if (report.failure) return "failed";
  for (const RunRecord& run : report.runs) {
    if (!run.ok()) return "failed";
  }
  return "ok";
}

ordered_json TargetJson(const TargetInfo& target) {
  ordered_json json = {{"kind", TargetKindName(target.kind)}};
  // A null target has no path, size or file system to describe, so its object holds the kind
  // alone.
  if (target.kind == TargetKind::kNull) return json;
  json["path"] = target.path;
  json["path_is_utf8"] = target.path_is_utf8;
  json["size"] = target.size;
  json["direct_alignment"] = target.direct_alignment;
  json["filesystem"] = {{"type", target.filesystem.type},
                        {"device", target.filesystem.device},
                        {"mount_point", target.filesystem.mount_point}};
  // The volume's own facts, where the platform reports them.
  if (target.filesystem.sector_size != 0) {
    json["filesystem"]["sector_size"] = target.filesystem.sector_size;
  }
  // The total decides for both figures, because 0 free bytes is a real value on a full volume.
  if (target.filesystem.total_bytes != 0) {
    json["filesystem"]["free_bytes"] = target.filesystem.free_bytes;
    json["filesystem"]["total_bytes"] = target.filesystem.total_bytes;
  }
  return json;
}

// --- SVG ---------------------------------------------------------------------

// Text as XML character data: markup characters as entities, bytes that are
// not UTF-8 as U+FFFD, and the control characters XML forbids as spaces.
std::string Escape(std::string_view raw) {
  // Invalid bytes are replaced first, so the loop handles valid UTF-8 and can work byte by byte:
  // the bytes of a multi-byte character are all 0x80 or above and pass through unchanged.
  const std::string text = ReplaceInvalidUtf8(raw);
  std::string out;
  for (const char c : text) {
    // The cast matters where char is signed: a byte from 0x80 up would be negative, count as below
    // 0x20 and turn into a space.
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n') {
      out.push_back(' ');
      continue;
    }
    switch (c) {
      case '&':
        // The loop reads text and writes to out, so the ampersand of an entity already written is
        // not escaped again.
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// A tick step of 1, 2 or 5 times a power of ten that cuts range into about
// five parts.
double NiceStep(double range) {
  // Written as a negation so that NaN takes this branch too; the logarithm below needs a positive
  // number.
  if (!(range > 0)) return 1;
  // For a range of 12, raw is 2.4 and power is 1; 1 and 2 are too small, so the step is 5 and the
  // ticks are 0, 5 and 10.
  const double raw = range / 5;
  const double power = std::pow(10, std::floor(std::log10(raw)));
  for (const double factor : {1.0, 2.0, 5.0}) {
    if (raw <= factor * power) return factor * power;
  }
  // Reached when raw lies above 5 times the power: a range of 37 gives raw 7.4 and a step of 10.
  return 10 * power;
}

std::string TickLabel(double value) { return fmt::format("{:g}", value); }

// The plotting area of one panel, in SVG coordinates.
struct Panel {
  // x and y are the upper left corner. SVG's y axis points down, so larger values are drawn at a
  // smaller y.
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// One run's band: 30 above the panels for the titles, 190 for the panels themselves, and 50 below,
// which hold the tick labels and the axis label.
constexpr double kRunHeight = 270;
constexpr double kWidth = 1000;

// The header line cut at its " | " separators into lines that fit the
// picture's width.
std::vector<std::string> WrapHeader(const std::string& header) {
  constexpr size_t kMaxCharacters = 150;
  std::vector<std::string> lines(1);
  size_t start = 0;
  // The comparison includes equality so that an empty header still passes once and a separator at
  // the very end yields its empty last part.
  while (start <= header.size()) {
    size_t end = header.find(" | ", start);
    if (end == std::string::npos) end = header.size();
    const std::string part = header.substr(start, end - start);
    // The 3 counts the separator that would join the part on: 100 + 3 + 50 is 153, over the limit,
    // so a new line begins. A part that is too long by itself gets a line of its own and is not
    // cut.
    if (!lines.back().empty() &&
        lines.back().size() + 3 + part.size() > kMaxCharacters) {
      lines.emplace_back();
    }
    if (!lines.back().empty()) lines.back() += " | ";
    lines.back() += part;
    // Steps over the separator. After the last part end is header.size(), so start lands beyond it
    // and the loop ends.
    start = end + 3;
  }
  return lines;
}

// Draws the border, title and axis names; the ticks and data come from the callers. The title sits
// 8 units above the area, the x label 32 below and the y label 44 to the left, turned about its
// own anchor point, so callers must leave that much room around the area.
void PanelFrame(const Panel& area, std::string_view title,
                std::string_view x_label, std::string_view y_label,
                std::string* svg) {
  *svg += fmt::format(
      "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" "
      "fill=\"none\" stroke=\"#888\"/>\n",
      area.x, area.y, area.width, area.height);
  *svg += fmt::format(
      "<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"13\" "
      "font-weight=\"bold\">{}</text>\n",
      area.x, area.y - 8, Escape(title));
  *svg += fmt::format(
      "<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"11\" "
      "text-anchor=\"middle\">{}</text>\n",
      area.x + area.width / 2, area.y + area.height + 32, Escape(x_label));
  *svg += fmt::format(
      "<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"11\" text-anchor=\"middle\" "
      "transform=\"rotate(-90 {:.1f} {:.1f})\">{}</text>\n",
      area.x - 44, area.y + area.height / 2, area.x - 44,
      area.y + area.height / 2, Escape(y_label));
}

// Horizontal grid lines and labels for values 0 to top.
void YTicks(const Panel& area, double top, std::string* svg) {
  // top must be above zero: it is the divisor below, and the callers make sure of it before they
  // call.
  const double step = NiceStep(top);
  // Repeated addition gathers rounding error, and the small margin keeps a last tick that should
  // land exactly on top.
  for (double value = 0; value <= top * 1.0001; value += step) {
    // Zero falls on the lower edge and top on the upper one. With y 100 and height 190, half of
    // top lands at 195.
    const double y = area.y + area.height - value / top * area.height;
    *svg += fmt::format(
        "<line x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\" "
        "stroke=\"#ddd\"/>\n<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"10\" "
        "text-anchor=\"end\">{}</text>\n",
        area.x, y, area.x + area.width, y, area.x - 4, y + 3, TickLabel(value));
  }
}

void NoData(const Panel& area, std::string_view text, std::string* svg) {
  *svg += fmt::format(
      "<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"12\" fill=\"#666\" "
      "text-anchor=\"middle\">{}</text>\n",
      area.x + area.width / 2, area.y + area.height / 2, Escape(text));
}

void ThroughputPanel(const RunRecord& run, const Panel& area,
                     std::string* svg) {
  PanelFrame(area, run.plan.name + ": throughput", "seconds", "MB/s", svg);
  const std::vector<ThroughputPoint> points =
      ThroughputSeries(run.windows, 400);
  // The frame is already drawn, so an empty series still shows a titled panel with a note in it.
  if (points.empty()) {
    NoData(area, "no throughput windows", svg);
    return;
  }
  double top = 0;
  for (const ThroughputPoint& point : points) {
    top = std::max(top, point.megabytes_per_second);
  }
  // A tenth of headroom keeps the highest point off the border. If each rate is 0 the scale
  // becomes 1, which avoids dividing by zero.
  top = top > 0 ? top * 1.1 : 1;
  // Guards the divisions below against a last point at time 0.
  const double right = std::max(points.back().seconds, 1e-9);
  YTicks(area, top, svg);
  const double step = NiceStep(right);
  for (double value = 0; value <= right * 1.0001; value += step) {
    *svg += fmt::format(
        "<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"10\" "
        "text-anchor=\"middle\">{}</text>\n",
        area.x + value / right * area.width, area.y + area.height + 14,
        TickLabel(value));
  }
  // A step line: each interval at its own rate.
  std::string path;
  // Each point adds two corners at the same height, from the previous point's time to its own.
  // Points of 100 MB/s at 1 s and 50 MB/s at 2 s draw a flat line at 100 from 0 to 1, a drop, and
  // a flat line at 50 from 1 to 2.
  double previous = 0;
  for (const ThroughputPoint& point : points) {
    const double y =
        area.y + area.height - point.megabytes_per_second / top * area.height;
    path += fmt::format("{:.1f},{:.1f} {:.1f},{:.1f} ",
                        area.x + previous / right * area.width, y,
                        area.x + point.seconds / right * area.width, y);
    previous = point.seconds;
  }
  *svg += fmt::format(
      "<polyline fill=\"none\" stroke=\"#1f77b4\" stroke-width=\"1.5\" "
      "points=\"{}\"/>\n",
      path);
}

void LatencyPanel(const RunRecord& run, const Panel& area, std::string* svg) {
  PanelFrame(area, run.plan.name + ": latency", "microseconds (log scale)",
             "I/Os", svg);
  const std::vector<HistogramBin> bins = LatencyHistogram(run.latencies, 40);
  if (bins.empty()) {
    NoData(area, "no latency samples", svg);
    return;
  }
  uint64_t most = 0;
  for (const HistogramBin& bin : bins) most = std::max(most, bin.count);
  // With the tenth of headroom the tallest bar reaches about 91 percent of the panel's height.
  const double top = static_cast<double>(most) * 1.1;
  YTicks(area, top, svg);
  // Bars share the width equally whatever range their bins cover; the scale lies in the bins' low
  // and high values, not in this geometry.
  const double bar = area.width / static_cast<double>(bins.size());
  for (size_t i = 0; i < bins.size(); ++i) {
    // Heights are measured up from the lower edge, so the rectangle's y below is that edge minus
    // the height. The half unit of offset and the unit taken off the width leave a gap between
    // bars: 40 bins on 400 units give bars 10 apart and 9 wide.
    const double height =
        static_cast<double>(bins[i].count) / top * area.height;
    *svg += fmt::format(
        "<rect x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\" "
        "fill=\"#ff7f0e\"><title>{}-{} us: {}</title></rect>\n",
        area.x + bar * static_cast<double>(i) + 0.5,
        area.y + area.height - height, std::max(bar - 1, 0.5), height,
        Micros(bins[i].low), Micros(bins[i].high), bins[i].count);
  }
  // Edge labels at the ends and the middle of the scale.
  for (const size_t i : {size_t{0}, bins.size() / 2, bins.size()}) {
    // The index one past the last bin stands for the right edge, which has no bin of its own, so
    // the last bin's high is used. With 40 bins the labels stand at edges 0, 20 and 40.
    const double value = i < bins.size() ? bins[i].low : bins.back().high;
    *svg += fmt::format(
        "<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"10\" "
        "text-anchor=\"middle\">{}</text>\n",
        area.x + bar * static_cast<double>(i), area.y + area.height + 14,
        Micros(value));
  }
  // Taken from the run's computed percentiles, not read off the bins, so they do not depend on the
  // bin width.
  const Percentiles& p = run.percentiles;
  *svg += fmt::format(
      "<text x=\"{:.1f}\" y=\"{:.1f}\" font-size=\"10\" text-anchor=\"end\" "
      "fill=\"#444\">p50 {} us, p99 {} us, {} samples</text>\n",
      area.x + area.width - 4, area.y + 14, Micros(p.p50), Micros(p.p99),
      p.count);
}

}  // namespace

std::string FormatMicros(double value) {
  // From 100000 up the decimal is dropped to keep table columns narrow: 123456.7 prints as 123457,
  // while 250 prints as 250.0.
  if (value >= 100000) return fmt::format("{:.0f}", value);
  return fmt::format("{:.1f}", value);
}

std::string SummarizeSuite(const SuitePlan& suite, bool direct_refused) {
  std::string direct = "direct I/O";
  // A refusal overrides the plan. Otherwise kAuto and kOn both read as direct I/O, and only kOff
  // reads as buffered.
  if (direct_refused) {
    direct = "buffered I/O (direct I/O refused)";
  } else if (suite.direct == DirectMode::kOff) {
    direct = "buffered I/O";
  }
  std::string text = fmt::format("{} per test, {}, {}", Seconds(suite.seconds),
                                 Workers(suite.workers), direct);
  // A single pass is not mentioned, since there is nothing to pick the best from.
  if (suite.passes > 1) {
    text += fmt::format(", best of {} passes", suite.passes);
  }
  if (suite.interval_seconds > 0) {
    text += fmt::format(", {} pauses", Seconds(suite.interval_seconds));
  }
  return text;
}

// Gathers the settings as short phrases and joins them with commas at the end. Most phrases depend
// on a condition, so settings that do not apply or say nothing new are left out.
std::string SummarizeRun(const RunRecord& run) {
  const korvane_native_config& config = run.config;
  std::vector<std::string> parts;
  parts.push_back(fmt::format("{} blocks", FormatSize(config.block_size)));
  // The figures the run used, which the library may have lowered: one
  // worker per offset at most, a queue no deeper than a worker's share.
  uint32_t depth_low = config.queue_depth;
  // The two ends start apart: the low one at the depth asked for, the high one at 0. A high of 0
  // after the loop means that no worker reported a depth.
  uint32_t depth_high = 0;
  for (const korvane_native_worker_result& worker : run.workers) {
    depth_low = std::min(depth_low, worker.queue_depth);
    depth_high = std::max(depth_high, worker.queue_depth);
  }
  // The highest depth decides. With 32 asked, depths of 24 and 32 print as "QD32", while 6 and 8
  // print as "QD6-8 (32 asked)".
  if (depth_high == 0 || depth_high == config.queue_depth) {
    parts.push_back(fmt::format("QD{}", config.queue_depth));
  } else {
    parts.push_back(fmt::format(
        "QD{} ({} asked)",
        depth_low == depth_high ? fmt::format("{}", depth_high)
                                : fmt::format("{}-{}", depth_low, depth_high),
        config.queue_depth));
  }
  const uint32_t started = run.result.worker_count;
  // 0 means that no workers started, so the number asked for is shown. Otherwise 2 started of 8
  // gives "2 workers (8 asked)".
  if (started == 0 || started == config.worker_count) {
    parts.push_back(Workers(config.worker_count));
  } else {
    parts.push_back(
        fmt::format("{} ({} asked)", Workers(started), config.worker_count));
  }
  // One worker has nothing to share out, so the partition is named only for several.
  if (config.worker_count > 1) {
    parts.push_back(config.partition_mode == 1 ? "contiguous" : "strided");
  }
  if (run.plan.io_count != 0) {
    parts.push_back(fmt::format("{} I/Os", run.plan.io_count));
  }
  if (config.min_seconds > 0 || config.max_seconds > 0) {
    // Equal limits make one figure: 5 and 5 give "5 s", 2 and 10 give "2 s..10 s". If only the
    // maximum is set the range starts at "0 s". The byte limits below follow the same pattern.
    parts.push_back(config.min_seconds == config.max_seconds
                        ? Seconds(config.min_seconds)
                        : fmt::format("{}..{}", Seconds(config.min_seconds),
                                      Seconds(config.max_seconds)));
  }
  if (config.min_bytes != 0 || config.max_bytes != 0) {
    parts.push_back(config.min_bytes == config.max_bytes
                        ? FormatSize(config.min_bytes)
                        : fmt::format("{}..{}", FormatSize(config.min_bytes),
                                      FormatSize(config.max_bytes)));
  }
  if (!run.plan.null_target) parts.push_back(DirectText(run));
  if ((config.flags & KORVANE_FLAG_NATIVE_WRITE_THROUGH) != 0) {
    parts.push_back("write-through");
  }
  // Entropy concerns the data written, so reads omit it, and so do writes at the full million
  // parts per million.
  if (config.io_mode == 1 && config.payload_entropy_ppm != 1'000'000) {
    parts.push_back(fmt::format("entropy {} ppm", config.payload_entropy_ppm));
  }
  if ((config.flags & KORVANE_FLAG_NATIVE_LATENCY_SAMPLES) == 0) {
    // An interval of 1 times each I/O and adds no phrase; the absence of sampling is spelled out.
    parts.push_back("no latency sampling");
  } else if (config.latency_sample_interval > 1) {
    parts.push_back(fmt::format("every {} I/O timed",
                                Ordinal(config.latency_sample_interval)));
  }
  std::string text;
  for (const std::string& part : parts) {
    if (!text.empty()) text += ", ";
    text += part;
  }
  return text;
}

// Builds the line from sections joined by " | ". WrapHeader breaks lines at exactly that
// separator, so a new section has to use it as well. Facts that are empty or 0 are left out
// instead of being printed as blanks.
std::string FormatHeader(const Report& report) {
  const MachineInfo& machine = report.machine;
  std::string line = fmt::format("korvane {} | machine: {}",
                                 KORVANE_CLI_VERSION, machine.host);
  std::vector<std::string> details;
  if (!machine.cpu.empty()) details.push_back(machine.cpu);
  if (machine.cpus > 0) details.push_back(fmt::format("{} CPUs", machine.cpus));
  if (!machine.kernel.empty()) details.push_back(machine.kernel);
  for (size_t i = 0; i < details.size(); ++i) {
    // The first detail opens the parenthesis and later ones follow a comma. It is closed below
    // only if there was a detail to open it.
    line += (i == 0 ? " (" : ", ") + details[i];
  }
  if (!details.empty()) line += ")";
  const TargetInfo& target = report.target;
  if (target.kind == TargetKind::kNull) {
    line += " | target: null";
  } else {
    line += fmt::format(" | fs: {}", target.filesystem.type);
    if (!target.filesystem.device.empty()) {
      line += fmt::format(" on {}", target.filesystem.device);
    }
    if (target.filesystem.sector_size != 0) {
      line += fmt::format(", {}-byte sectors", target.filesystem.sector_size);
    }
    if (target.filesystem.total_bytes != 0) {
      // Sizes here are decimal gigabytes, divided by 1e9. As in the JSON, the total decides
      // whether free space is shown.
      line += fmt::format(", {:.1f} of {:.1f} GB free",
                          target.filesystem.free_bytes / 1e9,
                          target.filesystem.total_bytes / 1e9);
    }
    // A suite shows just the size of its file, while a single run also names the kind of target
    // and its path.
    if (report.command == Invocation::Command::kSuite) {
      line += fmt::format(" | file: {}", FormatSize(target.size));
    } else {
      line += fmt::format(" | {}: {} ({})", TargetKindName(target.kind),
                          target.path, FormatSize(target.size));
    }
  }
  line += " | " + report.options;
  return line;
}

std::string FormatTableHead(const Report& report) {
  std::string text = FormatHeader(report) + "\n";
  // The inner braces take the column width from the next argument. The fixed widths of 10 and the
  // two-space gaps must match FormatTableRow, or headings and figures drift apart.
  text += fmt::format("{:<{}}  {:>10}  {:>10}  {:>10}  {:>10}", "test",
                      LabelWidth(report), "MB/s", "IOPS", "mean µs", "p99 µs");
  if (Passes(report) > 1) text += fmt::format("  {:>10}", "median MB/s");
  return text + "\n";
}

// One row for a test index, however many passes it had. The result is empty if no pass has
// figures, so FormatTable can append it without a check.
std::string FormatTableRow(const Report& report, uint32_t test) {
  std::vector<const RunRecord*> passes;
  for (const RunRecord& run : report.runs) {
    if (run.test == test && HasFigures(run)) passes.push_back(&run);
  }
  if (passes.empty()) return "";
  // The best pass that ended normally; else the last one, marked.
  const RunRecord* best = nullptr;
  // Only passes that ended normally count towards the best and the median. Passes of 900, 1000 and
  // 950 MB/s show 1000 in the row and 950 as the median.
  std::vector<double> rates;
  for (const RunRecord* run : passes) {
    if (!run->ok()) continue;
    rates.push_back(run->result.megabytes_per_second);
    // The strict comparison keeps the earlier pass when two are equally fast.
    if (best == nullptr ||
        run->result.megabytes_per_second > best->result.megabytes_per_second) {
      best = run;
    }
  }
  // No pass ended normally, so the row shows the last one with its mark, and the median column
  // gets a dash because rates is empty.
  if (best == nullptr) best = passes.back();
  const korvane_native_result& result = best->result;
  // A dash tells an unmeasured latency from a measured 0.0. The p99 column has its own test,
  // because percentiles need stored samples and the mean does not.
  const bool timed =
      result.latency_samples_stored + result.latency_samples_overflowed > 0;
  std::string row = fmt::format(
      "{:<{}}  {:>10.1f}  {:>10.0f}  {:>10}  {:>10}", RowLabel(*best),
      LabelWidth(report), result.megabytes_per_second, result.iops,
      timed ? Micros(result.latency_mean_us) : "-",
      best->percentiles.count > 0 ? Micros(best->percentiles.p99) : "-");
  if (Passes(report) > 1) {
    row += rates.empty() ? fmt::format("  {:>10}", "-")
                         : fmt::format("  {:>10.1f}", Median(rates));
  }
  return row + "\n";
}

std::string FormatTableTail(const Report& report) {
  std::string text;
  // The detail lines describe exactly one run, so they are added neither for a suite nor for a run
  // without figures.
  if (report.command == Invocation::Command::kRun && report.runs.size() == 1 &&
      HasFigures(report.runs.front())) {
    text += LatencyLines(report.runs.front());
    const korvane_native_result& result = report.runs.front().result;
    text += fmt::format("{} bytes in {} I/Os over {:.3f} s\n",
                        result.bytes_transferred, result.operations_completed,
                        result.elapsed_seconds);
  }
  if (report.cancelled) {
    text += "cancelled: the figures cover what was measured until then\n";
  }
  return text;
}

std::string FormatTable(const Report& report) {
  // When no run has figures even the head is dropped, so the caller gets an empty string and not a
  // table without rows.
  if (std::none_of(report.runs.begin(), report.runs.end(), HasFigures)) {
    return "";
  }
  std::string text = FormatTableHead(report);
  // The highest test index plus one, since the runs may hold several passes per test. An index
  // without figures adds an empty row text, so gaps do no harm.
  uint32_t tests = 0;
  for (const RunRecord& run : report.runs)
    tests = std::max(tests, run.test + 1);
  for (uint32_t test = 0; test < tests; ++test) {
    text += FormatTableRow(report, test);
  }
  return text + FormatTableTail(report);
}

// A host error already is a complete sentence and is returned as it stands. Otherwise the text is
// built in three steps: a sentence chosen by status, the system's wording for the error code if
// there is one, and the raw codes in parentheses.
std::string FormatFailure(const RunRecord& run) {
  if (!run.host_error.empty()) return run.host_error;
  const korvane_native_result& result = run.result;
  const std::string path =
      run.plan.null_target ? std::string("the null target") : run.target.path;
  const char* verb = run.plan.mode == IoMode::kWrite ? "writing" : "reading";
  std::string text;
  switch (result.status) {
    case KORVANE_NATIVE_OPEN_FAILED:
      text = fmt::format("cannot open {} for {}", path, verb);
      break;
    case KORVANE_NATIVE_IO_FAILED:
      text = fmt::format("{} {} failed", verb, path);
      break;
    case KORVANE_NATIVE_INVALID_ARGUMENT:
      text = "the library refused the run's settings";
      break;
    case KORVANE_NATIVE_BUSY:
      text = "the library was busy with another run";
      break;
    case KORVANE_NATIVE_OUT_OF_MEMORY:
      text = "not enough memory for the run";
      break;
    default:
      text = fmt::format("the run on {} failed", path);
  }
  // The separately recorded cause, if set, supplies the wording, but the parentheses below still
  // show the library's own code. With cause 5 and library code 0 the text explains error 5 and
  // ends in "OS error 0".
  const int code = run.cause_os_error != 0 ? run.cause_os_error
                                           : static_cast<int>(result.os_error);
  if (code != 0) text += fmt::format(": {}", os::ErrorMessage(code));
  const std::string message(result.message,
                            strnlen(result.message, sizeof(result.message)));
  // The library's message goes between the status and the error code with a comma of its own, so
  // an empty one leaves no stray punctuation.
  text += fmt::format(" (status {}, {}OS error {})", result.status,
                      message.empty() ? "" : message + ", ", result.os_error);
  return text;
}

nlohmann::ordered_json PercentilesJson(const Percentiles& p, uint64_t timed_ios,
                                       uint32_t sample_interval) {
  ordered_json json = {{"count", p.count},
                       {"timed_ios", timed_ios},
                       {"sample_interval", sample_interval}};
  const std::pair<const char*, double> figures[] = {{"p50", p.p50},
                                                    {"p90", p.p90},
                                                    {"p99", p.p99},
                                                    {"p99.9", p.p999},
                                                    {"p99.99", p.p9999}};
  for (const auto& [name, value] : figures) {
    // Without samples each name is still present but holds null, so readers can rely on the keys
    // and do not mistake a missing figure for 0.
    json[name] = p.count > 0 ? ordered_json(value) : ordered_json(nullptr);
  }
  return json;
}

// Test and pass numbers are added only for a suite. A host error ends the entry early, because no
// configuration or result is worth listing then. A run that failed in the library gets an error
// object and still goes on to its configuration, result and workers.
nlohmann::ordered_json RunJson(const RunRecord& run, bool in_suite) {
  ordered_json entry = {{"name", run.plan.name}};
  if (in_suite) {
    entry["test"] = run.test;
    entry["pass"] = run.pass;
  }
  entry["status"] = run.ok() ? "ok" : run.cancelled() ? "cancelled" : "failed";
  if (!run.host_error.empty()) {
    // The host error is kept as text alone, so the code is written as 0 to keep the field in
    // place.
    entry["error"] = {{"message", run.host_error}, {"os_error", 0}};
    return entry;
  }
  if (!run.ok() && !run.cancelled()) {
    entry["error"] = {
        {"message", FormatFailure(run)},
        {"status", run.result.status},
        {"status_name", StatusName(run.result.status)},
        {"os_error",
         run.cause_os_error != 0 ? run.cause_os_error : run.result.os_error},
        {"library_message",
         std::string(run.result.message,
                     strnlen(run.result.message, sizeof(run.result.message)))}};
  }
  entry["direct_io_refused"] = run.direct_refused;
  entry["config"] = ConfigJson(run.config, run.offset_count);
  entry["result"] = ResultJson(run.result);
  ordered_json workers = ordered_json::array();
  for (const auto& worker : run.workers) workers.push_back(WorkerJson(worker));
  entry["workers"] = std::move(workers);
  entry["latency_percentiles_us"] = PercentilesJson(
      run.percentiles,
      run.result.latency_samples_stored + run.result.latency_samples_overflowed,
      run.config.latency_sample_interval);
  // 0 seconds means that no calibration was recorded, and the key is then absent.
  if (run.calibration_seconds > 0) {
    entry["calibration"] = {{"seconds", run.calibration_seconds},
                            {"iops", run.calibration_iops}};
  }
  ordered_json windows = ordered_json::array();
  for (const auto& window : run.windows) {
    windows.push_back({{"bytes", window.bytes}, {"seconds", window.seconds}});
  }
  // Moving hands over the array without copying what may be many windows; it is not used again
  // after this.
  entry["throughput_windows"] = std::move(windows);
  return entry;
}

nlohmann::ordered_json BuildJson(const Report& report) {
  const MachineInfo& machine = report.machine;
  ordered_json document = {
      {"korvane",
       {{"version", KORVANE_CLI_VERSION},
        {"api_version", korvane_native_api_version()}}},
      {"command",
       report.command == Invocation::Command::kSuite ? "suite" : "run"},
      {"machine",
       {{"host", machine.host},
        {"cpu", machine.cpu},
        {"cpus", machine.cpus},
        {"kernel", machine.kernel},
        {"io_path", IoPathName(machine)}}},
      {"target", TargetJson(report.target)},
      {"options", report.options},
  };
  // A suite writes its plan under "suite" and a single run writes its settings under "request", so
  // a reader can choose by the "command" value.
  if (report.command == Invocation::Command::kSuite) {
    document["suite"] = {{"dir", report.suite.dir},
                         {"file_size", report.suite.file_size},
                         {"seconds", report.suite.seconds},
                         {"workers", report.suite.workers},
                         {"passes", report.suite.passes},
                         {"interval_seconds", report.suite.interval_seconds}};
  }
  if (report.command == Invocation::Command::kRun) {
    document["request"] = RequestJson(report.request);
  }
  document["status"] = ReportStatus(report);
  // This error belongs to the report as a whole; the error of a single run stands in that run's
  // own entry.
  if (report.failure) {
    document["error"] = {{"message", report.failure->message},
                         {"os_error", report.failure->os_error}};
  }
  document["cancelled"] = report.cancelled;
  document["notices"] = report.notices;
  ordered_json runs = ordered_json::array();
  for (const RunRecord& run : report.runs) {
    runs.push_back(RunJson(run, report.command == Invocation::Command::kSuite));
  }
  document["runs"] = std::move(runs);
  return document;
}

std::string RenderSvg(const Report& report) {
  // Pointers into report.runs, valid because the report is constant and outlives this call.
  std::vector<const RunRecord*> drawn;
  for (const RunRecord& run : report.runs) {
    if (HasFigures(run)) drawn.push_back(&run);
  }
  const std::vector<std::string> header = WrapHeader(FormatHeader(report));
  // Two header lines make 42 units, with their baselines at 20 and 36.
  const double header_height = 10 + 16 * static_cast<double>(header.size());
  // At least one band is reserved even without runs, which leaves room for the note below. Two
  // header lines and two runs make 42 + 540 = 582.
  const double height =
      header_height +
      kRunHeight * static_cast<double>(std::max<size_t>(drawn.size(), 1));
  // The arguments are numbered because width and height each appear twice, in the size attributes
  // and in the viewBox.
  std::string svg = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0:.0f}\" "
      "height=\"{1:.0f}\" viewBox=\"0 0 {0:.0f} {1:.0f}\" "
      "font-family=\"sans-serif\">\n"
      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n",
      kWidth, height);
  for (size_t i = 0; i < header.size(); ++i) {
    svg += fmt::format("<text x=\"10\" y=\"{}\" font-size=\"12\">{}</text>\n",
                       20 + 16 * i, Escape(header[i]));
  }
  if (drawn.empty()) {
    svg += fmt::format(
        "<text x=\"10\" y=\"{:.0f}\" font-size=\"12\">no runs with "
        "figures</text>\n",
        header_height + 20);
  }
  for (size_t i = 0; i < drawn.size(); ++i) {
    // The 30 units leave room for the panel titles. With one header line the second run's panels
    // start at 26 + 270 + 30 = 326.
    const double top = header_height + kRunHeight * static_cast<double>(i) + 30;
    // The first panel spans 70 to 470 and the second 580 to 980, inside the width of 1000. The
    // space to the left of each holds its tick labels and its rotated axis name.
    ThroughputPanel(*drawn[i], Panel{70, top, 400, 190}, &svg);
    LatencyPanel(*drawn[i], Panel{580, top, 400, 190}, &svg);
  }
  svg += "</svg>\n";
  return svg;
}

}  // namespace kni::cli
