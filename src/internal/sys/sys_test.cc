/*
 * Checks this package against independent sources: probe functions with known names, uname,
 * /proc/cpuinfo, the build record and the compiler's own macros. In the stack tests outer calls
 * capture, which calls Callers, so the innermost frames are known by name. The file and line
 * checks need a binary with debug information.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/build_info.h"
#include "internal/sys/binary_info.h"
#include "internal/sys/cpu.h"
#include "internal/sys/platform.h"
#include "internal/sys/stack.h"

// Outside the package's namespace, so that the names below are plainly ours.
namespace stack_probe {

int g_callLine = 0;

__attribute__((noinline)) size_t capture(size_t skip, std::span<uintptr_t> pcs) {
  // Must stay directly above the call: __LINE__ + 1 is the line that follows, so even a comment
  // between the two would break the line check.
  g_callLine = __LINE__ + 1;
  size_t n = ostrel::internal::sys::Callers(skip, pcs);
  asm volatile("" ::: "memory");  // keep this frame: no tail call
  return n;
}

// Not inlined, so that it has a frame and a return address of its own for the tests to find.
__attribute__((noinline)) size_t outer(size_t skip, std::span<uintptr_t> pcs) {
  size_t n = capture(skip, pcs);
  asm volatile("" ::: "memory");
  return n;
}

}  // namespace stack_probe

namespace ostrel::internal::sys {
namespace {

TEST(Stack, CallersStartsAtTheCaller) {
  uintptr_t pcs[8];
  size_t n = stack_probe::outer(0, pcs);
  // At least capture, outer and this test body.
  ASSERT_GE(n, 3u);
  const Symbol& s = Symbolize(pcs[0]);
  EXPECT_EQ(s.function, "stack_probe::capture");
  EXPECT_TRUE(s.file.ends_with("internal/sys/sys_test.cc")) << s.file;
  EXPECT_EQ(s.line, stack_probe::g_callLine);
  EXPECT_EQ(Symbolize(pcs[1]).function, "stack_probe::outer");
  EXPECT_EQ(&Symbolize(pcs[0]), &s);  // cached

  // Skipping one frame drops capture, so the walk starts at outer.
  n = stack_probe::outer(1, pcs);
  ASSERT_GE(n, 2u);
  EXPECT_EQ(Symbolize(pcs[0]).function, "stack_probe::outer");
}

// Collects names from the innermost frame outwards until one is marked as an entry. The entry must
// lie within the first 32 frames, or the walk is cut off before reaching it. join() comes before
// the checks, so names and entry need no lock.
TEST(Stack, ThreadStackEndsAtEntry) {
  std::vector<std::string> names;
  bool entry = false;
  std::thread([&] {
    uintptr_t pcs[32];
    size_t n = stack_probe::outer(0, pcs);
    for (size_t i = 0; i < n; ++i) {
      const Symbol& s = Symbolize(pcs[i]);
      if (s.entry) {
        entry = true;
        break;
      }
      names.push_back(s.function);
    }
  }).join();
  EXPECT_TRUE(entry);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "stack_probe::capture");
}

TEST(Stack, SymbolizesInForkedChild) {
  uintptr_t pcs[4];
  stack_probe::outer(0, pcs);
  Symbolize(pcs[0]);  // the worker runs in the parent
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The parent's worker thread does not exist here, so a lookup that waited for it would hang. The
  // child's symbol cache starts empty, which makes the lookup below a real one on this thread. The
  // outcome travels in the exit status, and _exit keeps the child from running the parent's exit
  // handlers.
  if (pid == 0) {
    uintptr_t cpcs[4];
    size_t n = stack_probe::outer(0, cpcs);
    bool ok = n > 1 && Symbolize(cpcs[1]).function == "stack_probe::outer";
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The cases cover the order of trimming. "ns::F::operator()(int) const" loses " const", then the
// last balanced pair "(int)", and keeps the parentheses of its name. A blank ends the return type
// only outside brackets, so "std::vector<int, std::allocator<int> >" stays whole, and the blank
// after "operator" in "operator bool" does not count.
TEST(Stack, TrimFunctionName) {
  struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"main", "main"},
      {"ns::deep(int) [clone .cold]", "ns::deep"},
      {"ns::f(int) [clone .isra.0] [clone .cold]", "ns::f"},
      {"ostrel::kms::Server::Start(ostrel::base::Context const&)", "ostrel::kms::Server::Start"},
      {"ostrel::X::size() const", "ostrel::X::size"},
      {"void ostrel::f<int>(int)", "ostrel::f<int>"},
      {"(anonymous namespace)::helper(int)", "(anonymous namespace)::helper"},
      {"ns::F::operator()(int) const", "ns::F::operator()"},
      {"ns::X::operator bool() const", "ns::X::operator bool"},
      {"std::vector<int, std::allocator<int> >::push_back(int&&)",
       "std::vector<int, std::allocator<int> >::push_back"},
      {"ns::t()::{lambda(int)#1}::operator()(int) const", "ns::t()::{lambda(int)#1}::operator()"},
  };
  for (auto& c : cases) EXPECT_EQ(TrimFunctionName(c.in), c.want) << c.in;
}

// Only slashes matter, not brackets: "x/ns::f<a/b>" is cut at its last slash and gives "b>".
TEST(Stack, BaseName) {
  struct {
    std::string in, want;
  } cases[] = {{"", "."},    {"/", "/"},    {"///", "/"},       {"a", "a"},
               {"a/b", "b"}, {"a/b/", "b"}, {"ns::f", "ns::f"}, {"x/ns::f<a/b>", "b>"}};
  for (auto& c : cases) EXPECT_EQ(BaseName(c.in), c.want) << c.in;
}

TEST(BinaryInfo, FromBuildInformation) {
  const auto& [info, err] = ReadBinaryInfo();
  EXPECT_FALSE(err) << err.Message();
  const base::BuildInfo& b = base::Build();
  if (!b.revision.empty()) {
    EXPECT_EQ(info.CommitID, b.revision);
    EXPECT_EQ(info.CommitID.size(), 40u);
  }
  if (!b.commitTime.empty()) {
    EXPECT_EQ(info.Version.size(), b.commitTime.size());
    EXPECT_EQ(info.Version.find(':'), std::string::npos);
  }
  // Needs a build that records its compiler: an empty one reads "<unknown>" in info and would
  // differ.
  EXPECT_EQ(info.Compiler, b.compiler);
  EXPECT_FALSE(info.Runtime.empty());
  EXPECT_EQ(&ReadBinaryInfo(), &ReadBinaryInfo());
}

TEST(Cpu, SupportsAESMatchesCpuinfo) {
  std::ifstream f("/proc/cpuinfo");
  std::string line;
  bool aes = false, pclmul = false;
  while (std::getline(f, line)) {
    // Where no line starts with "flags", both values stay false, which matches the answer of
    // SupportsAES off x86.
    if (!line.starts_with("flags")) continue;
    std::istringstream words(line);
    for (std::string w; words >> w;) {
      // Whole words are compared, so a flag such as "vaes" does not count as "aes".
      aes |= w == "aes";
      pclmul |= w == "pclmulqdq";
    }
    break;
  }
  EXPECT_EQ(SupportsAES(), aes && pclmul);
}

}  // namespace
}  // namespace ostrel::internal::sys

namespace ostrel::internal::sys {
namespace {

TEST(Platform, WordsOfThisBuild) {
  struct utsname u {};
  ASSERT_EQ(uname(&u), 0);
  EXPECT_EQ(OS(), "linux");
  const std::string machine = u.machine;
  if (machine == "x86_64") {
    EXPECT_EQ(Arch(), "amd64");
  } else if (machine == "aarch64") {
    EXPECT_EQ(Arch(), "arm64");
  }
  // Each must be a single word with a name and version joined by "-"; the fallback "unknown" has
  // no "-" and fails here.
  for (std::string_view w : {Compiler(), Runtime()}) {
    EXPECT_EQ(w.find(' '), std::string_view::npos) << w;
    EXPECT_NE(w.find('-'), std::string_view::npos) << w;
  }
#if defined(__GNUC__) && !defined(__clang__)
  EXPECT_EQ(Compiler(), fmt::format("gcc-{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__));
#endif
}

}  // namespace
}  // namespace ostrel::internal::sys
