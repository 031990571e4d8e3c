// kit/proc: where a child's streams go, its working folder, what it used,
// and failures told apart from a missing program.
#include "kit/proc.h"
#include "tests/support/host.h"
#include "tests/support/run.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

void append_output(void* context, const char* data, int32_t len) {
  static_cast<std::string*>(context)->append(data, static_cast<size_t>(len));
}

class ProcTest : public ::testing::Test {
 protected:
  std::string p(const char* name) const { return tmp_.native_path(name); }

  // Runs the child with exit code 7 and options; its output through the sink.
  int32_t run_child(ProcOptions options, std::string* out, ProcUsage* usage) {
    const std::string exe = built_program(PROC_CHILD_EXE);
    const char* argv[] = {exe.c_str(), "7", nullptr};
    options.sink = append_output;
    options.context = out;
    return proc_run_with(argv, &options, usage);
  }

  TempDir tmp_;
};

TEST_F(ProcTest, StreamsFolderAndUsageGoWhereTheOptionsSay) {
  write_file(p("in.txt"), "typed input\n");
  std::filesystem::create_directory(p("work"));
  const struct {
    const char* what;
    int32_t out_to;
    int32_t err_to;
    const char* sink_holds;  // besides the folder line, when the output goes there
    const char* out_file_holds;
    const char* err_file_holds;
  } cases[] = {
      {"output to the sink, error to a file", PROC_TO_SINK, PROC_TO_FILE, "typed input\n", nullptr, "to stderr"},
      {"both to the sink", PROC_TO_SINK, PROC_TO_SINK, "typed input\nto stderr", nullptr, nullptr},
      {"output to a file, error to nothing", PROC_TO_FILE, PROC_TO_NOTHING, nullptr, "typed input\n", nullptr},
      {"output to nothing, error to a file", PROC_TO_NOTHING, PROC_TO_FILE, nullptr, nullptr, "to stderr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(p("out.txt"));
    std::filesystem::remove(p("err.txt"));
    ProcOptions options = {};
    const std::string folder = p("work");
    options.folder = folder.c_str();
    const std::string in = p("in.txt");
    const std::string out_path = p("out.txt");
    const std::string err_path = p("err.txt");
    options.in_path = in.c_str();
    options.out_to = c.out_to;
    options.out_path = out_path.c_str();
    options.err_to = c.err_to;
    options.err_path = err_path.c_str();
    std::string sink;
    ProcUsage usage = {};
    ASSERT_EQ(run_child(options, &sink, &usage), 7);
    std::string out = c.sink_holds ? sink : std::string();
    if (c.out_file_holds) {
      const Bytes b = read_file(out_path);
      out.assign(b.begin(), b.end());
      EXPECT_EQ(sink, "");
    }
    if (c.sink_holds || c.out_file_holds) {
      // The folder as the child spells it, then what it read.
      const size_t eol = out.find('\n');
      ASSERT_NE(eol, std::string::npos) << out;
      // The line ends in "\r\n" on Windows.
      const size_t end = eol > 0 && out[eol - 1] == '\r' ? eol - 1 : eol;
      EXPECT_TRUE(std::filesystem::equivalent(out.substr(0, end), folder)) << out;
      std::string rest = out.substr(eol + 1);
      rest.erase(std::remove(rest.begin(), rest.end(), '\r'), rest.end());
      EXPECT_EQ(rest, c.sink_holds ? c.sink_holds : c.out_file_holds);
    } else {
      EXPECT_EQ(sink, "");
    }
    if (c.err_file_holds) {
      const Bytes b = read_file(err_path);
      EXPECT_EQ(std::string(b.begin(), b.end()), c.err_file_holds);
    }
    EXPECT_GE(usage.wall_us, 0);
    EXPECT_GE(usage.cpu_us, 0);
    EXPECT_NE(usage.peak_kib, 0);  // -1 where the platform does not tell
  }
}

// Each argument reaches the child as it was given, whatever the command
// line that carries it on Windows must quote: blanks, quotes, backslashes
// before a quote, and (under code page 936) a folder ending in 誠, D5 5C,
// whose second byte is no backslash to double before the closing quote.
TEST_F(ProcTest, ArgumentsArriveWhole) {
  const std::vector<std::string> args = {
      "C:\\game dir\\", "say \"hi\"", "a\\\"b", "tab\there", "C:\\game \xD5\x5C", "\xD5\x5C \xD5\x5C\\",
  };
  if (!host_is_posix() && host_ansi_code_page() != 936)
    GTEST_SKIP() << "the ANSI code page is " << host_ansi_code_page()
                 << ", not 936 (GBK): run the Windows tests under LANG=zh_CN.UTF-8";
  const std::string exe = built_program(PROC_CHILD_EXE);
  const std::string err_path = p("err.txt");
  std::vector<const char*> argv = {exe.c_str(), "7"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  std::string out;
  ASSERT_EQ(proc_run(argv.data(), append_output, &out, err_path.c_str()), 7);
  const Bytes b = read_file(err_path);
  std::string err(b.begin(), b.end());
  err.erase(std::remove(err.begin(), err.end(), '\r'), err.end());
  std::string expected;
  for (const std::string& a : args) expected += a + "\n";
  EXPECT_EQ(err, expected + "to stderr");
}

TEST_F(ProcTest, FailuresToStartAreNotAMissingProgram) {
  const std::string missing = p("no-such-file.txt");
  const std::string no_folder = p("no-such-folder");
  const struct {
    const char* what;
    const char* in_path;
    const char* folder;
    int32_t out_to;
    const char* out_path;
  } cases[] = {
      {"standard input from a missing file", missing.c_str(), nullptr, PROC_TO_SINK, nullptr},
      {"a missing working folder", nullptr, no_folder.c_str(), PROC_TO_SINK, nullptr},
      {"output to a file with no name", nullptr, nullptr, PROC_TO_FILE, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ProcOptions options = {};
    options.in_path = c.in_path;
    options.folder = c.folder;
    options.out_to = c.out_to;
    options.out_path = c.out_path;
    std::string sink;
    ProcUsage usage = {0, 0, 0};
    EXPECT_EQ(run_child(options, &sink, &usage), -1);
    EXPECT_EQ(usage.peak_kib, -1);
    EXPECT_EQ(usage.cpu_us, -1);
    EXPECT_EQ(usage.wall_us, -1);
  }
  const std::string nothing = p("no-such-program");
  const char* argv[] = {nothing.c_str(), nullptr};
  ProcOptions options = {};
  EXPECT_EQ(proc_run_with(argv, &options, nullptr), PROC_NOT_FOUND);
}

}  // namespace
