// The parts of target.h that are the same on every platform.
#include <fmt/format.h>

#include "options.h"
#include "platform/host_os.h"
#include "target.h"

namespace kni::cli {

const char* TargetKindName(TargetKind kind) {
  switch (kind) {
    case TargetKind::kNull:
      return "null";
    case TargetKind::kRegularFile:
      return "file";
    case TargetKind::kBlockDevice:
      return "block device";
    case TargetKind::kOther:
      return "other";
  }
  // Reached only for a value outside the enumerators; without a default label the compiler can
  // still warn of an enumerator the switch lacks.
  return "other";
}

std::string OsErrorText(uint32_t code) {
  return fmt::format("{} (OS error {})", os::ErrorMessage(code), code);
}

std::string MissingWriteTargetMessage(std::string_view path) {
  return fmt::format(
      "refusing to write to {}: it does not exist, and a write run never "
      "creates a file (--create SIZE makes one)",
      path);
}

std::string UnusualTargetMessage(std::string_view path, std::string_view what) {
  return fmt::format(
      "refusing {}: it is {}, neither a regular file nor a block device "
      "(--force to use it anyway)",
      path, what);
}

std::string RawDeviceWriteMessage(std::string_view path, bool has_partitions) {
  return fmt::format(
      "refusing to write to the raw device {} without --force: the run "
      "overwrites the data on it{}",
      path, has_partitions ? ", partition table included" : "");
}

std::string CreateExistsMessage(std::string_view path) {
  return fmt::format(
      "refusing --create: {} exists already (--create makes a new file only; "
      "leave it out to use this one)",
      path);
}

namespace {

// The code point of the UTF-8 sequence at text[*i], moving *i past it;
// nothing, with *i past the first byte, when the bytes there are not UTF-8.
std::optional<uint32_t> DecodeUtf8(std::string_view text, size_t* i) {
  // The caller must ensure that *i is below text.size(), as the lead byte is read unchecked.
  const auto lead = static_cast<unsigned char>(text[*i]);
  // Moving on before any test means that each failure below consumes exactly one byte, which is
  // what lets ReplaceInvalidUtf8 go on after bad bytes and still end.
  ++*i;
  uint32_t code = 0;
  size_t length = 0;
  // The least code point that needs this many bytes, for the overlong test: E0 80 80 decodes to 0,
  // below 0x800.
  uint32_t smallest = 0;
  if (lead < 0x80) {
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    code = lead & 0x1F;
    length = 2;
    smallest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    code = lead & 0x0F;
    length = 3;
    smallest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    code = lead & 0x07;
    length = 4;
    smallest = 0x10000;
  } else {
    return std::nullopt;
  }
  // Back to the lead byte, so that the length counts the whole sequence; *i itself jumps to the
  // end only once every check has passed.
  const size_t start = *i - 1;
  // A sequence cut off by the end of the text is refused before its missing bytes are read.
  if (start + length > text.size()) return std::nullopt;
  for (size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[start + k]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (next & 0x3F);
  }
  // Overlong forms, surrogates and values beyond Unicode are not UTF-8.
  if (code < smallest || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF)) {
    return std::nullopt;
  }
  *i = start + length;
  return code;
}

}  // namespace

std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  size_t i = 0;
  while (i < text.size()) {
    std::optional<uint32_t> code = DecodeUtf8(text, &i);
    // One bad sequence rejects the whole text; what was converted so far is discarded.
    if (!code) return std::nullopt;
    if (*code >= 0x10000) {
      *code -= 0x10000;
      // For U+10FFFF the remainder is 0xFFFFF, which gives the pair DBFF DFFF, the last of each
      // surrogate range.
      out.push_back(static_cast<char16_t>(0xD800 + (*code >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (*code & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(*code));
    }
  }
  return out;
}

std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    // A failed decode replaces one byte and resumes at the next: E2 82 41 becomes two U+FFFD and
    // then "A", since 82 cannot start a sequence.
    if (DecodeUtf8(text, &i)) {
      out.append(text.substr(start, i - start));
    } else {
      out += "\xEF\xBF\xBD";  // U+FFFD
    }
  }
  return out;
}

std::unique_ptr<ScratchFile> ScratchFile::Create(const std::string& dir,
                                                 uint64_t size,
                                                 HostFailure* failure) {
  int code = 0;
  std::shared_ptr<const os::FileAlias> file =
      os::CreateAnonymousFile(dir, &code);
  if (!file) {
    failure->os_error = code;
    failure->message = fmt::format("cannot create a scratch file in {}: {}",
                                   dir, OsErrorText(code));
    return nullptr;
  }
  // The result is an error code, with 0 for success. On failure the local shared pointer gives up
  // the file on return, and there is no name to remove.
  const int reserved = os::ReserveSpace(file->handle(), size);
  if (reserved != 0) {
    failure->os_error = reserved;
    failure->message =
        fmt::format("cannot reserve {} for a scratch file in {}: {}",
                    FormatSize(size), dir, OsErrorText(reserved));
    return nullptr;
  }
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<ScratchFile>(new ScratchFile(std::move(file), size));
}

FillOutcome ScratchFile::Fill(const std::function<bool()>& should_stop,
                              const std::function<void(uint64_t)>& progress,
                              HostFailure* failure) {
  const FillOutcome outcome = FillWithRandomData(
      fd(), size_, "the scratch file", should_stop, progress, failure);
  // FillWithRandomData is declared to sync what it wrote, so after a full fill the pages can be
  // dropped. A cancelled or failed fill skips this and its outcome goes back unchanged.
  if (outcome == FillOutcome::kDone) DropCache();
  return outcome;
}

}  // namespace kni::cli
