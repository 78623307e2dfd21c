/*
 * Tests the helpers that the commands share, from exits, signals and styles to JSON output, the
 * command table, the manual tree and client set-up. Code that ends the process or depends on the
 * environment runs through RunChild, and the test then checks the status and the captured streams.
 * Styles are process-wide state, so a test that switches them on here sets them back with
 * SetStyles(false, false), or later tests would see escape codes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/os_error.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/client.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/interrupt.h"
#include "cmd/ostrel/json.h"
#include "cmd/ostrel/man.h"
#include "cmd/ostrel/run_test_util.h"
#include "sdk/kms/enclave_responses.h"

namespace ostrel::cmd {
namespace {

using testing::RunChild;
namespace fs = std::filesystem;

TEST(Exit, JoinedErrorsGoToStdoutOneLineEach) {
  base::Error errs[] = {base::Error::New("first"), base::Error::New("second")};
  base::Error joined = base::Join(errs);
  auto j = RunChild([&] { Exit(joined); });
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(j.out, "Error: first\nError: second\n");
  EXPECT_EQ(j.err, "");

  // Wrapping turns the join into a single error: it moves to standard error under one "Error: ",
  // and the newline between the two messages stays inside the text.
  auto w = RunChild([&] { Exit(base::Wrapf(joined, "outer: {}", joined)); });
  EXPECT_EQ(w.status, 1);
  EXPECT_EQ(w.out, "");
  EXPECT_EQ(w.err, "Error: outer: first\nsecond\n");
}

TEST(Exit, PlainPrintAndFormat) {
  // A blank only between two values of which neither is a text.
  auto r = RunChild([] { Exit("a", 1, 2, "b", base::Error::New("e"), 3); });
  EXPECT_EQ(r.status, 1);
  // No blank follows "a" because it is a text. 1 and 2 are both values, so one goes between them,
  // and so does one between the error "e" and 3. The error is not a text itself, but it follows
  // "b".
  EXPECT_EQ(r.err, "Error: a1 2be 3\n");
  auto f = RunChild([] { Exitf("failed: {}", 7); });
  EXPECT_EQ(f.status, 1);
  EXPECT_EQ(f.err, "Error: failed: 7\n");
  // Output written before the exit is flushed.
  auto flushed = RunChild([] {
    std::fputs("partial", stdout);
    Exitf("x");
  });
  EXPECT_EQ(flushed.out, "partial");
}

TEST(Exit, CanceledEndsWithStatusTwoSilently) {
  auto ctx = base::Context::WithCancel(base::Context::Background());
  ctx.Cancel();
  auto r = RunChild([&] {
    // An unrelated error and an empty one must both return. Only the third call ends the process,
    // and it has to find the cancellation inside a wrapped error. Reaching Exitf would show as
    // status 1 with a message.
    ExitIfCanceled(base::Error::New("other"));
    ExitIfCanceled({});
    ExitIfCanceled(base::Wrapf(ctx.Err(), "request: {}", ctx.Err()));
    Exitf("not reached");
  });
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out + r.err, "");
}

TEST(Interrupt, FirstSignalCancelsLaterOnesAreSwallowedUntilRelease) {
  auto r = RunChild([] {
    {
      InterruptContext ic;
      ::raise(SIGINT);
      // The wait is bounded, so a signal that never cancels the context fails the test instead of
      // hanging it.
      if (!ic.Context().WaitFor(std::chrono::seconds(5))) Exitf("not cancelled");
      ::raise(SIGINT);  // swallowed
      // Reaching this line shows that the second signal did not kill the child; the exit then
      // gives status 2.
      ExitIfCanceled(ic.Context().Err());
    }
  });
  EXPECT_EQ(r.status, 2);
  auto released = RunChild([] {
    { InterruptContext ic; }
    ::raise(SIGINT);  // default action again
  });
  // A death by signal is reported as 128 plus its number, which is 130 for SIGINT.
  EXPECT_EQ(released.status, 128 + SIGINT);
}

TEST(Styles, WhenTheyApply) {
  SetStyles(false, false);
  EXPECT_EQ(Bold("x"), "x");
  EXPECT_EQ(Red("x"), "x");
  // On a terminal with colour disabled, the weights still apply and only the colours go.
  SetStyles(true, true);
  EXPECT_EQ(Bold("x"), "\x1b[1mx\x1b[0m");
  EXPECT_EQ(Dim("x"), "\x1b[2mx\x1b[0m");
  EXPECT_EQ(Underline("x"), "\x1b[4mx\x1b[0m");
  EXPECT_EQ(Red("x"), "x");
  SetStyles(true, false);
  EXPECT_EQ(Red("x"), "\x1b[31mx\x1b[0m");
  EXPECT_EQ(Blue("x"), "\x1b[34mx\x1b[0m");
  EXPECT_EQ(Green("x"), "\x1b[32mx\x1b[0m");
  EXPECT_EQ(Yellow("x"), "\x1b[33mx\x1b[0m");
  SetStyles(false, false);

  // nullopt stands for an unset variable, which differs from an empty one. The rows show that an
  // empty NO_COLOR does not disable colour, and that CLICOLOR_FORCE undoes CLICOLOR=0 only when it
  // is neither empty nor "0".
  struct Case {
    std::optional<std::string> noColor, clicolor, force;
    bool disabled;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false}, {"1", std::nullopt, std::nullopt, true},
      {"", std::nullopt, std::nullopt, false},           {std::nullopt, "0", std::nullopt, true},
      {std::nullopt, "0", "", true},                      {std::nullopt, "0", "0", true},
      {std::nullopt, "0", "1", false},                    {std::nullopt, "1", std::nullopt, false},
  };
  for (auto& c : cases) {
    auto r = RunChild([] { std::fputs(ColorDisabled() ? "yes" : "no", stdout); },
                      {{"NO_COLOR", c.noColor}, {"CLICOLOR", c.clicolor}, {"CLICOLOR_FORCE", c.force}});
    EXPECT_EQ(r.out, c.disabled ? "yes" : "no");
  }
}

TEST(JSON, CompactWhenPipedIndentedOnAConsole) {
  // The brace, comma, colon and escaped quote inside the string must not be taken for structure.
  // Empty objects and arrays stay on one line, and 1.50e3 keeps its spelling because numbers are
  // copied, not parsed and reprinted.
  EXPECT_EQ(IndentJSON(R"({"a":"x,{\":y","b":[1,2],"c":{},"d":[],"e":{"f":1.50e3}})"),
            "{\n    \"a\": \"x,{\\\":y\",\n    \"b\": [\n        1,\n        2\n    ],\n"
            "    \"c\": {},\n    \"d\": [],\n    \"e\": {\n        \"f\": 1.50e3\n    }\n}");

  // Counts the calls as well as keeping the bytes, to show that the document arrives in a single
  // write.
  struct Sink : base::Writer {
    std::string got;
    int calls = 0;
    base::Error Write(std::span<const uint8_t> d) override {
      ++calls;
      got.append(d.begin(), d.end());
      return {};
    }
  };
  sdk::kms::EnclaveStatusResponse resp;
  resp.Name = "e1";
  resp.CreatedAt = base::Time::Unix(1700000000);
  Sink piped;
  ASSERT_FALSE(FprintJSON(piped, resp));
  EXPECT_EQ(piped.got, R"({"name":"e1","created_at":"2023-11-14T22:13:20Z"})");
  EXPECT_EQ(piped.calls, 1);
  // Indentation follows the terminal state held with the styles, so no real console is needed.
  SetStyles(true, false);
  Sink console;
  ASSERT_FALSE(FprintJSON(console, resp));
  SetStyles(false, false);
  EXPECT_EQ(console.got, "{\n    \"name\": \"e1\",\n    \"created_at\": \"2023-11-14T22:13:20Z\"\n}");
}

TEST(Masking, SecretsShowTheirKindOnly) {
  EXPECT_EQ(MaskSecret("k1:abcdef"), "k1:***");
  EXPECT_EQ(MaskSecret("k4:abcdef"), "k4:***");
  // Everything after the first colon is hidden, including the "aes256" part.
  EXPECT_EQ(MaskSecret("hsm:aes256:xyz"), "hsm:***");
  // Prefixes outside the masked list pass through unchanged.
  EXPECT_EQ(MaskSecret("k5:abc"), "k5:abc");
  EXPECT_EQ(MaskSecret("h1:abc"), "h1:abc");
}

TEST(Commands, TableAndFlags) {
  auto table = Commands();
  // Adding or removing a command means changing this number.
  ASSERT_EQ(table.size(), 38u);
  // Strictly ascending order also rules out duplicate names.
  for (size_t i = 1; i < table.size(); ++i) EXPECT_LT(table[i - 1].Name, table[i].Name);
  // Every command has --help (long form only, no usage) and a page, but help.
  for (auto& c : table) {
    std::vector<std::string> names;
    c.ListFlags([&](const flag::Flag& f) {
      names.push_back(f.Name);
      if (f.Name == "help") {
        EXPECT_EQ(f.Shorthand, 0);
        EXPECT_EQ(f.Usage, "");
      }
    });
    // Flags are listed in the order they were defined, so help must come last. A command that
    // lists no flags yields "" and fails here, without calling back() on an empty vector.
    EXPECT_EQ(names.empty() ? "" : names.back(), "help") << c.Name;
    if (c.Name != "help") {
      EXPECT_TRUE(ReadManPage(c.Name)) << c.Name;
    }
  }
  std::vector<std::string> envFlags;
  for (auto& c : table)
    if (c.Name == "env") c.ListFlags([&](const flag::Flag& f) { envFlags.push_back(f.Name); });
  EXPECT_EQ(envFlags, (std::vector<std::string>{"json", "share", "help"}));

  // The start of a name is enough to pick a command: "ser" resolves to "server". The words after
  // it are passed on as they are, including "-b", which is left for the command's own flags.
  auto sel = parseCommands(std::vector<std::string>{"ser", "a", "-b"}, table);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->Name, "server");
  EXPECT_EQ(sel->Args, (std::vector<std::string>{"a", "-b"}));
}

TEST(CommonFlags, EnvironmentDefaultsReadAtRegistration) {
  // Runs in a child because it changes the environment.
  auto r = RunChild(
      [] {
        std::string key, enclave;
        bool k = false, json = false;
        flag::FlagSet fs("x");
        flagsAPIKey(fs, key);
        flagsEnclave(fs, enclave);
        flagsInsecureSkipVerify(fs, k);
        flagsOutputJSON(fs, json);
        ::setenv("VARROK_KMS_API_KEY", "later", 1);
        fs.VisitAll([](const flag::Flag& f) {
          // A flag without a short form has Shorthand 0, printed here as "-".
          std::printf("%c,%s,%s|", f.Shorthand ? f.Shorthand : '-', f.Name.c_str(), f.Usage.c_str());
        });
        // The key is still "k4:env" although the variable now says "later", since the default was
        // taken when the flag was registered. The enclave is empty because its variable is unset.
        std::printf("%s,%s", key.c_str(), enclave.c_str());
      },
      {{"VARROK_KMS_API_KEY", "k4:env"}, {"VARROK_KMS_ENCLAVE", std::nullopt}});
  EXPECT_EQ(r.out,
            "a,api-key,API key to authenticate to the KMS cluster|e,enclave,Operate within an enclave|"
            "k,insecure,Skip server certificate verification|-,json,Print output in JSON format|k4:env,");
}

TEST(ManTree, ListAndRead) {
  static constexpr SortedTree::File files[] = {
      {"man/a.man", "A"}, {"man/b.man", "B"}, {"man/changelog/RELEASE.1.man", "R"},
      {"man/changelog/latest.man", "L"}};
  SortedTree tree(files);
  // Listing goes one level deep: the two files under changelog appear as a single "changelog/",
  // with a slash to mark a directory.
  EXPECT_EQ(tree.List("man").value(),
            (std::vector<std::string>{"a.man", "b.man", "changelog/"}));
  // A trailing slash on the directory is accepted. Upper case sorts before lower case, so RELEASE
  // comes ahead of latest.
  EXPECT_EQ(tree.List("man/changelog/").value(),
            (std::vector<std::string>{"RELEASE.1.man", "latest.man"}));
  EXPECT_EQ(tree.Read("man/changelog/latest.man").value(), "L");
  EXPECT_TRUE(base::IsNotExist(tree.Read("man/c.man").error()));
  // An unknown directory is an error, not an empty list.
  EXPECT_TRUE(base::IsNotExist(tree.List("man/none").error()));
  // The embedded tree holds the command pages in order.
  auto pages = ManFiles().List("man").value();
  EXPECT_TRUE(std::is_sorted(pages.begin(), pages.end()));
  EXPECT_TRUE(ManFiles().Read("man/server.man").value().starts_with("OSTREL-SERVER(1)"));
}

// Gives each test its own empty directory to use as a home and removes it with its contents
// afterwards.
class TempHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ostrel-home-XXXXXX";
    home_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(home_); }
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete when touch
    // returns.
    std::ofstream(p) << "x";
  }
  std::string home_;
};

TEST_F(TempHome, ConfigureTLSFindsPairsInOrder) {
  const fs::path dir = fs::path(home_) / ".ostrel";
  touch(dir / "public.crt");
  touch(dir / "private.key");
  touch(dir / "certs/public.crt");
  touch(dir / "certs/private.key");
  touch(dir / "certs/one/public.crt");
  touch(dir / "certs/one/private.key");
  touch(dir / "certs/half/public.crt");  // one file alone counts for nothing
  fs::create_directories(dir / "CAs");
  config::TLSConfig cfg;
  configureTLS(dir, cfg);
  // Four directories hold certificate files, but the one with only public.crt is skipped. The
  // order is certs itself, then its subdirectories, then the top directory, although the top pair
  // was created first.
  ASSERT_EQ(cfg.Certificates.size(), 3u);
  EXPECT_EQ(cfg.Certificates[0].Certificate, (dir / "certs/public.crt").string());
  EXPECT_EQ(cfg.Certificates[1].PrivateKey, (dir / "certs/one/private.key").string());
  EXPECT_EQ(cfg.Certificates[2].Certificate, (dir / "public.crt").string());
  // The CAs directory is taken up even though it is empty.
  EXPECT_EQ(cfg.RootCAs, (dir / "CAs").string());

  // A RootCAs value that is already set wins over the CAs directory found on disk.
  config::TLSConfig preset;
  preset.RootCAs = "/elsewhere";
  configureTLS(dir, preset);
  EXPECT_EQ(preset.RootCAs, "/elsewhere");

  // A missing directory contributes nothing.
  config::TLSConfig none;
  configureTLS(home_ + "/missing", none);
  EXPECT_TRUE(none.Certificates.empty());
  EXPECT_EQ(none.RootCAs, "");
}

TEST_F(TempHome, NewClientEndpointAndKeyFailures) {
  // Unset and empty differ here too. An empty server list is an error while an unset one gets as
  // far as the key check, and an empty key is called invalid while an unset one is called missing.
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    clientOptions opts;
    std::string err;
  } cases[] = {
      {{{"VARROK_KMS_SERVER", ""}, {"VARROK_KMS_API_KEY", "k4:x"}}, {}, "Error: 'VARROK_KMS_SERVER' contains no URLs\n"},
      {{{"VARROK_KMS_SERVER", std::nullopt}, {"VARROK_KMS_API_KEY", std::nullopt}}, {},
       "Error: no API key provided. Consider setting $VARROK_KMS_API_KEY'\n"},
      {{{"VARROK_KMS_API_KEY", ""}}, {}, "Error: invalid API key: "},
      {{{"VARROK_KMS_API_KEY", "k4:x"}}, {{}, false, "bogus"}, "Error: invalid API key: "},
  };
  for (auto& c : cases) {
    // The child sees the temporary home, so files in the real one cannot affect the result.
    c.env["HOME"] = home_;
    auto r = RunChild([&] { NewClient(c.opts); }, c.env);
    EXPECT_EQ(r.status, 1);
    // Only the start is compared, as the invalid key messages go on with a detail that the table
    // leaves out.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
}

}  // namespace
}  // namespace ostrel::cmd
