// The built korvane.exe as a Windows user meets it, run as a child process:
// exit statuses, the JSON document, the suite's scratch file, names beyond
// ASCII, refusals. What Wine cannot do as Windows does is skipped there,
// with the reason.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "target.h"

namespace kni::cli {
namespace {

// exit_code means something only when exited is true: a child that was killed or never started
// leaves it at 0, which would otherwise read as success.
struct ChildResult {
  bool exited = false;  // false: killed at the time limit
  DWORD exit_code = 0;
  std::string out;
  std::string err;
};

// Wine's ntdll exports this function and the one in Windows does not, so its presence tells the
// two apart. Tests use the answer to skip what Wine cannot do.
bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr &&
         ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// korvane.exe sits beside this test program and the DLL.
std::filesystem::path KorvaneExe() {
  wchar_t self[MAX_PATH];
  const DWORD length = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, length)).parent_path() /
         L"korvane.exe";
}

// One argument quoted as the C runtime's command-line parser reads it back.
std::wstring Quote(const std::wstring& arg) {
  // An argument without blanks or quotes goes through unchanged, so a device path such as \\.\C:
  // keeps its backslashes as they are. An empty one must be quoted, or it would vanish from the
  // command line.
  if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
    return arg;
  }
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special to the parser only in front of a quote. One backslash before a quote
    // becomes three, two that read back as one and a third that escapes the quote; before any
    // other character the count stays the same.
    quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(2 * backslashes, L'\\');
  return quoted + L"\"";
}

std::string Utf8(const std::filesystem::path& path) {
  // In C++20 u8string holds char8_t, which does not convert to std::string, so the text is copied
  // element by element.
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string Utf8(const std::wstring& text) {
  // The conversion from UTF-16 is left to std::filesystem::path, whose native form on Windows is a
  // wide string.
  return Utf8(std::filesystem::path(text));
}

// Each pipe gets its own thread, because a child that fills one pipe while the parent reads the
// other would block for good. The thread owns the handle and closes it, and the caller must keep
// the sink alive until it has joined the thread.
std::thread DrainInto(HANDLE pipe, std::string* sink) {
  return std::thread([pipe, sink] {
    char buffer[4096];
    DWORD read = 0;
    while (::ReadFile(pipe, buffer, sizeof(buffer), &read, nullptr) != FALSE &&
           read > 0) {
      sink->append(buffer, read);
    }
    ::CloseHandle(pipe);
  });
}

// Runs korvane.exe with args (UTF-16, as a Windows shell passes them) and
// collects its output, killing it after timeout.
ChildResult Korvane(
    const std::vector<std::wstring>& args, DWORD creation_flags = 0,
    const std::function<void(DWORD)>& while_running = nullptr,
    std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  ChildResult result;
  // Both ends of a pipe are created inheritable, then the read ends are taken out of inheritance
  // again. The child gets only the write ends and cannot hold a copy of the ends read here.
  SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  if (::CreatePipe(&out_read, &out_write, &inherit, 0) == FALSE ||
      ::CreatePipe(&err_read, &err_write, &inherit, 0) == FALSE) {
    ADD_FAILURE() << "CreatePipe failed: " << ::GetLastError();
    return result;
  }
  ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  const std::wstring exe = KorvaneExe().wstring();
  // The program name comes first on the command line, since the child takes its first word as
  // argv[0].
  std::wstring command = Quote(exe);
  for (const std::wstring& arg : args) command += L" " + Quote(arg);
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  // The three standard handles below count only with this flag, and the child can use them only
  // because CreateProcessW is told to let it inherit handles.
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  // Under a loaded Wine one start has been seen to fail; a failed start is
  // tried twice more, since starting is not what these tests are about.
  BOOL started = FALSE;
  DWORD start_error = 0;
  for (int attempt = 0; attempt < 3 && started == FALSE; ++attempt) {
    // CreateProcessW may write into the command line, so it gets the string's own mutable buffer
    // and not a constant one.
    started =
        ::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE,
                         creation_flags, nullptr, nullptr, &startup, &process);
    // The error is saved at once, because later calls, such as closing the pipe handles, may
    // overwrite it.
    if (started == FALSE) start_error = ::GetLastError();
  }
  ::CloseHandle(out_write);
  ::CloseHandle(err_write);
  // By now the parent has closed its copies of the write ends. Had it kept them, ReadFile would
  // not see the pipe end when the child exits, and the joins below would hang. The threads start
  // after a failed launch too, where they find the pipes closed and release the read ends.
  std::thread out = DrainInto(out_read, &result.out);
  std::thread err = DrainInto(err_read, &result.err);
  if (started == FALSE) {
    ADD_FAILURE() << "cannot start " << KorvaneExe().string() << ": "
                  << start_error;
  } else {
    // The callback runs before the wait begins, so the time it takes is not counted against the
    // timeout.
    if (while_running) while_running(process.dwProcessId);
    // If the time runs out the child is terminated and waited for once more, since
    // TerminateProcess returns before the process is gone and the child could still hold its files
    // open.
    if (::WaitForSingleObject(process.hProcess,
                              static_cast<DWORD>(timeout.count())) ==
        WAIT_OBJECT_0) {
      result.exited = true;
      ::GetExitCodeProcess(process.hProcess, &result.exit_code);
    } else {
      ::TerminateProcess(process.hProcess, 255);
      ::WaitForSingleObject(process.hProcess, INFINITE);
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
  }
  // The threads write into the two strings of result, so both must have ended before it is
  // returned.
  out.join();
  err.join();
  return result;
}

// The order of the names is whatever the directory iteration gives; a caller that compares several
// would have to sort them.
std::vector<std::wstring> Names(const std::filesystem::path& dir) {
  std::vector<std::wstring> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().wstring());
  }
  return names;
}

TEST(WindowsProgramTest, NullTargetRunAsJson) {
  const ChildResult result = Korvane({L"run", L"--null", L"--qd", L"4", L"-w",
                                      L"2", L"--seconds", L"0.1", L"--json"});
  ASSERT_TRUE(result.exited) << result.err;
  ASSERT_EQ(result.exit_code, 0u) << result.err;
  // The whole of standard output is parsed, so a stray line beside the document makes this throw
  // and fails the test.
  const nlohmann::json document = nlohmann::json::parse(result.out);
  EXPECT_EQ(document["target"]["kind"], "null");
  ASSERT_EQ(document["runs"].size(), 1u);
  EXPECT_EQ(document["runs"][0]["result"]["status"], 0);
  EXPECT_EQ(document["runs"][0]["result"]["worker_count"], 2);
  EXPECT_GT(
      document["runs"][0]["result"]["operations_completed"].get<uint64_t>(),
      0u);
  EXPECT_NE(document["machine"]["kernel"].get<std::string>().find("Windows"),
            std::string::npos);
}

// Reads and writes on an existing file, by an ASCII name and by one with
// accented letters, CJK and an emoji, which must reach the library intact.
TEST(WindowsProgramTest, ReadAndWriteRunsOnAFileAsJson) {
  const kni::testing::ScratchDir dir;
  // The emoji lies outside the basic plane and takes a surrogate pair in UTF-16, so it also
  // catches a conversion that works unit by unit.
  const std::filesystem::path names[] = {
      dir.path() / L"data.bin",
      dir.path() / L"d\u00e9j\u00e0-\u6570\u636e-\U0001F600.bin"};
  for (const std::filesystem::path& file : names) {
    kni::testing::WriteBytes(file, std::vector<uint8_t>(8 << 20, 7));
    // Both modes use the same 8 MiB file while each run transfers 4 MiB, so neither needs to go
    // past the end.
    for (const wchar_t* mode : {L"write", L"read"}) {
      SCOPED_TRACE(Utf8(file.filename()));
      SCOPED_TRACE(Utf8(std::wstring(mode)));
      const ChildResult result =
          Korvane({L"run", file.wstring(), L"--mode", mode, L"--bs", L"64k",
                   L"--qd", L"4", L"--bytes", L"4MiB", L"--json"});
      ASSERT_TRUE(result.exited) << result.err;
      ASSERT_EQ(result.exit_code, 0u) << result.err;
      const nlohmann::json document = nlohmann::json::parse(result.out);
      EXPECT_EQ(document["target"]["path"].get<std::string>(), Utf8(file));
      EXPECT_EQ(document["target"]["kind"], "file");
      EXPECT_GT(document["target"]["filesystem"]["sector_size"].get<uint32_t>(),
                0u);
      const nlohmann::json& run = document["runs"][0];
      EXPECT_EQ(run["result"]["status"], 0) << run["result"]["message"];
      // The byte count is exact: 4 MiB in blocks of 64 KiB is 64 whole operations, with no
      // remainder to round.
      EXPECT_EQ(run["result"]["bytes_transferred"].get<uint64_t>(), 4u << 20);
      // The mode is wrapped in a wstring so that its characters are compared; two plain literals
      // would compare as pointers.
      EXPECT_EQ(run["config"]["io_mode"],
                mode == std::wstring(L"write") ? "write" : "read");
    }
    // Neither run may change the length: a write run works within the existing file and does not
    // truncate it.
    EXPECT_EQ(std::filesystem::file_size(file), 8u << 20);
  }
}

TEST(WindowsProgramTest, CreateLaysOutANewFileAndRefusesAnExistingOne) {
  const kni::testing::ScratchDir dir;
  const std::wstring path = (dir.path() / L"new \u00e9.bin").wstring();
  const std::vector<std::wstring> args = {L"run",     path,        L"--mode",
                                          L"write",   L"--create", L"1MiB",
                                          L"--count", L"16"};
  const ChildResult created = Korvane(args);
  ASSERT_TRUE(created.exited);
  EXPECT_EQ(created.exit_code, 0u) << created.err;
  // The size comes from --create alone; the writes that follow must not extend the file.
  EXPECT_EQ(std::filesystem::file_size(path), 1u << 20);
  // The same command line is refused the second time only because the first run left its file in
  // place.
  const ChildResult again = Korvane(args);
  EXPECT_EQ(again.exit_code, 1u);
  EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
}

TEST(WindowsProgramTest, SuiteRunsEightTestsAndRemovesItsScratchFile) {
  const kni::testing::ScratchDir dir;
  // The directory name holds a space as well as letters beyond ASCII, so it tests the quoting
  // above together with the way names are passed.
  const std::filesystem::path place =
      dir.path() / L"\u00e9t\u00e9 \u6e2c\u8a66";
  std::filesystem::create_directories(place);
  const ChildResult result = Korvane(
      {L"--dir", place.wstring(), L"--size", L"8MiB", L"--seconds", L"0.05"});
  ASSERT_TRUE(result.exited) << result.err;
  EXPECT_EQ(result.exit_code, 0u) << result.err;
  // Eight entries are the suite's rows, four patterns each read and written. The other two come
  // from the description of the file, and the sector size is matched without its number because
  // that depends on the volume.
  for (const char* row :
       {"seq 1MiB QD8 read", "seq 1MiB QD1 read", "rnd 4KiB QD32 read",
        "rnd 4KiB QD1 read", "seq 1MiB QD8 write", "seq 1MiB QD1 write",
        "rnd 4KiB QD32 write", "rnd 4KiB QD1 write", "file: 8 MiB",
        "-byte sectors"}) {
    EXPECT_NE(result.out.find(row), std::string::npos) << row << "\n"
                                                       << result.out;
  }
  // The scratch file must be gone once the process has ended, and the directory that was given has
  // to remain.
  EXPECT_TRUE(Names(place).empty());
}

TEST(WindowsProgramTest, BadOptionsExitWithStatusTwo) {
  const std::vector<std::vector<std::wstring>> cases = {
      {L"--bogus"},
      {L"run"},
      {L"run", L"--null", L"--qd", L"zero"},
      {L"run", L"--null", L"--mode", L"sideways"},
  };
  for (const std::vector<std::wstring>& args : cases) {
    SCOPED_TRACE(Utf8(args.back()));
    const ChildResult result = Korvane(args);
    ASSERT_TRUE(result.exited);
    // Status 2 stands for a command line that cannot be used, while a valid one whose target is
    // refused gives 1.
    EXPECT_EQ(result.exit_code, 2u) << result.err;
    EXPECT_NE(result.err.find("korvane: error:"), std::string::npos)
        << result.err;
    // Errors go to standard error alone, so a program that reads standard output gets no half-made
    // result.
    EXPECT_TRUE(result.out.empty()) << result.out;
  }
}

TEST(WindowsProgramTest, RefusedTargetsExitWithStatusOneAndTheReason) {
  const kni::testing::ScratchDir dir;
  const std::wstring missing = (dir.path() / L"missing.bin").wstring();
  struct Case {
    std::vector<std::wstring> args;
    const char* reason;
  };
  // Error 2 is the system's code for a file not found. The number is matched and not the text
  // beside it, because Windows words its messages in the user's language.
  const Case cases[] = {
      {{L"run", missing}, "OS error 2)"},
      {{L"run", missing, L"--mode", L"write"}, "never creates a file"},
      {{L"run", dir.path().wstring()}, "it is a directory"},
      // Refused before anything is opened, so Wine checks this as well.
      {{L"run", L"\\\\.\\PhysicalDrive0", L"--mode", L"write"},
       "without --force"},
      {{L"run", L"\\\\.\\C:", L"--mode", L"write"}, "without --force"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    const ChildResult result = Korvane(c.args);
    ASSERT_TRUE(result.exited);
    EXPECT_EQ(result.exit_code, 1u) << result.err;
    EXPECT_NE(result.err.find(c.reason), std::string::npos) << result.err;
  }
  // The first case is run again to check that the message also names the file, which the table
  // does not cover.
  const ChildResult result = Korvane({L"run", missing});
  EXPECT_NE(result.err.find("missing.bin"), std::string::npos) << result.err;
  // Neither the reads nor the refused write may have created the file.
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST(WindowsProgramTest, RawDiskIsReadWithItsSectorSize) {
  if (UnderWine()) GTEST_SKIP() << "Wine has no raw disk devices";
  const ChildResult result =
      Korvane({L"run", L"\\\\.\\PhysicalDrive0", L"--count", L"64", L"--json"});
  ASSERT_TRUE(result.exited) << result.err;
  // Error 5 is access denied. It has to be looked for before the exit status is asserted, or the
  // test would fail for a user without administrator rights instead of being skipped.
  if (result.err.find("OS error 5)") != std::string::npos) {
    GTEST_SKIP() << "reading a raw disk needs an administrator";
  }
  ASSERT_EQ(result.exit_code, 0u) << result.err;
  const nlohmann::json document = nlohmann::json::parse(result.out);
  EXPECT_EQ(document["target"]["kind"], "block device");
  EXPECT_GT(document["target"]["direct_alignment"].get<uint32_t>(), 0u);
}

// Direct I/O is FILE_FLAG_NO_BUFFERING: blocks and offsets in whole sectors
// of the volume, which korvane takes from the volume itself.
TEST(WindowsProgramTest, DirectRunsUseTheVolumesSector) {
  const kni::testing::ScratchDir dir;
  const std::filesystem::path file = dir.path() / L"aligned.bin";
  kni::testing::WriteBytes(file, std::vector<uint8_t>(1 << 20, 1));
  const ChildResult aligned =
      Korvane({L"run", file.wstring(), L"--direct", L"--bs", L"4k", L"--count",
               L"64", L"--json"});
  ASSERT_EQ(aligned.exit_code, 0u) << aligned.err;
  const nlohmann::json document = nlohmann::json::parse(aligned.out);
  // The sector size handed to the run must be the one reported for the volume, whatever its value,
  // so the two are compared with each other and not with a constant.
  EXPECT_EQ(document["runs"][0]["config"]["logical_sector_size"],
            document["target"]["filesystem"]["sector_size"]);
  // 1000 is not a multiple of 512, so it fits no usual sector size. The first case breaks the
  // block size; the second keeps a good block size and breaks only the starting offset.
  const std::vector<std::wstring> unaligned[] = {
      {L"--bs", L"1000"}, {L"--bs", L"4k", L"--start", L"1000"}};
  for (const std::vector<std::wstring>& options : unaligned) {
    SCOPED_TRACE(Utf8(options.back()));
    std::vector<std::wstring> args = {L"run", file.wstring(), L"--direct",
                                      L"--count", L"64"};
    args.insert(args.end(), options.begin(), options.end());
    const ChildResult result = Korvane(args);
    EXPECT_EQ(result.exit_code, 1u) << result.out;
    EXPECT_NE(result.err.find("not sector aligned"), std::string::npos)
        << result.err;
  }
}

TEST(WindowsProgramTest, CtrlBreakCancelsARunAndPrintsWhatWasMeasured) {
  if (UnderWine()) {
    GTEST_SKIP() << "Wine does not deliver console control events to a "
                    "program whose output goes to pipes";
  }
  // The new process group has the child's process ID as its own, so the event can be sent to that
  // group without reaching this test program. Ctrl+Break is used because Ctrl+C is disabled in a
  // process started this way.
  const ChildResult result =
      Korvane({L"run", L"--null", L"--seconds", L"30", L"--json"},
              CREATE_NEW_PROCESS_GROUP, [](DWORD pid) {
                // The second gives the child time to start its run. The run would last 30 s, so it
                // is still going when the event arrives, and an ignored event shows up as a normal
                // exit well inside the limit of 60 s.
                std::this_thread::sleep_for(std::chrono::seconds(1));
                ::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid);
              });
  ASSERT_TRUE(result.exited) << result.err;
  // 130 follows the shell convention for an interrupted program, 128 plus signal number 2.
  EXPECT_EQ(result.exit_code, 130u) << result.err;
  // A cancelled run still has to print a complete document, or the parse would fail here.
  const nlohmann::json document = nlohmann::json::parse(result.out);
  EXPECT_EQ(document["status"], "cancelled");
}

TEST(WindowsTargetTest, FileGetsTheVolumesSectorAndFileSystem) {
  const kni::testing::ScratchDir dir;
  const std::filesystem::path file = dir.path() / L"facts.bin";
  kni::testing::WriteBytes(file, std::vector<uint8_t>(12345, 7));
  HostFailure failure;
  // This calls the host code directly instead of starting korvane.exe, and the path goes in as
  // UTF-8 and not as UTF-16.
  const std::optional<TargetInfo> target =
      InspectTarget(Utf8(file), IoMode::kRead, false, &failure);
  ASSERT_TRUE(target.has_value()) << failure.message;
  EXPECT_EQ(target->kind, TargetKind::kRegularFile);
  EXPECT_EQ(target->size, 12345u);
  EXPECT_GT(target->direct_alignment, 0u);
  // For a regular file the alignment for direct I/O is the sector of the volume that holds it, so
  // the two fields must agree.
  EXPECT_EQ(target->direct_alignment, target->filesystem.sector_size);
  EXPECT_NE(target->filesystem.type, "unknown");
  EXPECT_FALSE(target->filesystem.mount_point.empty());
  EXPECT_GT(target->filesystem.total_bytes, 0u);
}

}  // namespace
}  // namespace kni::cli
