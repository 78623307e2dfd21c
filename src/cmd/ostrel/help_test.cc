// The help topics, the manual pages and the release notes as the embedded
// tree holds them and as the tool prints them.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/help.h"
#include "cmd/ostrel/run_test_util.h"
#include "internal/metrics/metrics.h"

namespace ostrel::cmd {
namespace {

using testing::RunTool;

// Splits at newlines without keeping them. A final newline adds no empty last line, while blank
// lines inside the text stay: "a\n\nb\n" gives "a", "", "b". Empty text gives no lines at all, so
// callers check the count before they index.
std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then passes the end and the
    // loop stops.
    if (nl == std::string_view::npos) nl = text.size();
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Characters, not bytes: pages may hold UTF-8.
size_t width(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80 and they are
  // skipped. The two bytes C3 A9 count as one character.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string upper(std::string_view s) {
  std::string u(s);
  // toupper is undefined for negative values, so the char goes through unsigned char first. Digits
  // and hyphens stay as they are: "add-key" becomes "ADD-KEY".
  for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

// The header and footer frame: left text, a centred middle, right text in 80
// columns.
std::string frame(std::string_view left, std::string_view mid, std::string_view right) {
  // Signed arithmetic lets a long left text give a negative gap, which is then raised to one
  // blank. For "OSTREL-LS(1)" (12) around "General Commands Manual" (23), the gap is (80 - 23) / 2
  // - 12 = 16.
  size_t lg = std::max<ptrdiff_t>(1, (80 - ptrdiff_t(mid.size())) / 2 - ptrdiff_t(left.size()));
  // The right gap takes what is left of the 80 columns, 80 - 12 - 16 - 23 - 12 = 17 in the same
  // example, so rounding in the centring lands here. The subtraction is unsigned: the three texts
  // and the left gap must fit in 80 columns together.
  size_t rg = 80 - left.size() - lg - mid.size() - right.size();
  return std::string(left) + std::string(lg, ' ') + std::string(mid) + std::string(rg, ' ') +
         std::string(right);
}

// The manual section digit and the header title a page must show. The title views string literals,
// so it stays valid for the whole run.
struct pageKind {
  char section;
  std::string_view title;
};

// Builds the list of pages that must exist, keyed by topic, from the same tables the tool uses, so
// a new command or topic is tested without a change here. "help" is left out because it has no
// page. Guides share section 7 with the concepts but carry another title.
std::map<std::string, pageKind> pageKinds() {
  std::map<std::string, pageKind> kinds;
  for (const CommandEntry& c : Commands())
    if (c.Name != "help") kinds[std::string(c.Name)] = {'1', "General Commands Manual"};
  for (const helpTopic& t : conceptTopics())
    kinds[std::string(t.Key)] = {'7', "Miscellaneous Information Manual"};
  for (const helpTopic& t : guideTopics())
    kinds[std::string(t.Key)] = {'7', "Ostrel Workflow Guide"};
  return kinds;
}

// A missing page is recorded as a failure and read as empty text. ASSERT cannot be used here
// because the function returns a value, so tests that index into the page check for emptiness
// themselves.
std::string page(std::string_view key) {
  auto p = ManFiles().Read("man/" + std::string(key) + ".man");
  EXPECT_TRUE(p) << key;
  return p ? std::string(*p) : std::string();
}

// The sections of a page: heading to its body lines.
std::vector<std::pair<std::string, std::vector<std::string>>> sections(const std::string& text) {
  auto ls = lines(text);
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  // The first and last lines are the header and footer. They start in column 1 and would otherwise
  // pass for headings. Writing the bound as i + 1 keeps it correct for a page with no lines, where
  // size() - 1 would wrap.
  for (size_t i = 1; i + 1 < ls.size(); ++i) {
    // Any line that starts in column 1 opens a section; blank and indented lines belong to the
    // section before them. Lines ahead of the first heading are dropped.
    if (!ls[i].empty() && ls[i][0] != ' ') out.push_back({ls[i], {}});
    else if (!out.empty()) out.back().second.push_back(ls[i]);
  }
  return out;
}

// The order matters: Layout walks this list forward only, so a command page may skip sections but
// not reorder them.
const std::vector<std::string> kCommandSections = {
    "NAME",        "SYNOPSIS", "DESCRIPTION",   "OPTIONS",  "ENVIRONMENT",
    "FILES",       "EXIT STATUS", "POLICY FORMAT", "EXAMPLES", "SEE ALSO"};

// The sections that concept and guide pages may use. Only membership is checked, so their order is
// free, and a page with a new heading needs an entry here.
const std::set<std::string> kOtherSections = {
    "NAME",          "DESCRIPTION",     "OVERVIEW",        "ISOLATION",
    "PRIVILEGES",    "COMMAND LINE",    "ENVIRONMENT",     "AUTHENTICATION",
    "API KEYS",      "ACCESS CONTROL",  "KEY RINGS",       "KEY TYPES",
    "OPERATIONS",    "DATA KEYS",       "ROLE",            "SUPPORTED HSMS",
    "CONFIGURATION", "CLIENT TLS",      "CERTIFICATES",    "VERSIONS AND CIPHER SUITES",
    "FIPS 140",      "REPLICATION",     "AVAILABILITY",    "LEADER ELECTION",
    "MEMBERSHIP",    "ROOT OF TRUST",   "SECURITY",        "FILES",
    "LOCATION",      "FORMAT",          "GENERAL KEYS",    "TLS SECTION",
    "HSM SECTION",   "EXAMPLE",         "EXAMPLES",        "ENDPOINTS",
    "PROTOCOL",      "COMMANDS",        "ENCODING",        "READS AND WRITES",
    "METRICS",       "LABELS",          "GUIDES",          "EXAMPLE NAMES",
    "GROUND RULES",  "BEFORE YOU BEGIN", "STEPS",          "IF A STEP FAILS",
    "OBRIX IMPACT",  "LIMITS",          "SETTINGS",          "SEE ALSO"};

bool isHeading(const std::string& l) {
  // The whole line must match: capitals, digits and blanks, at least two characters, starting with
  // a capital and not ending in a blank. "FIPS 140" passes, "Exit status" does not.
  return std::regex_match(l, std::regex("[A-Z][A-Z0-9 ]*[A-Z0-9]"));
}

TEST(ManPages, Layout) {
  static const std::regex date("\\d{4}-\\d{2}-\\d{2}");
  for (const auto& [key, kind] : pageKinds()) {
    SCOPED_TRACE(key);
    const std::string text = page(key);
    // These are ASSERTs because the code below calls back() on the text and indexes fixed lines,
    // which needs a page that is not empty and has enough lines.
    ASSERT_FALSE(text.empty());
    ASSERT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\t'), std::string::npos);
    auto ls = lines(text);
    ASSERT_GE(ls.size(), 6u);
    const std::string name = "OSTREL-" + upper(key) + "(" + kind.section + ")";
    EXPECT_EQ(ls[0], frame(name, kind.title, name));
    EXPECT_EQ(ls[1], "");
    EXPECT_EQ(ls[2], "NAME");
    EXPECT_TRUE(ls[3].starts_with("       ostrel-" + key + " - ")) << ls[3];
    const std::string& footer = ls.back();
    EXPECT_EQ(ls[ls.size() - 2], "");
    ASSERT_GE(footer.size(), 80u - 10u);
    // The date is ten characters centred in 80 columns, so it starts at offset (80 - 10) / 2 = 35.
    // The size check above keeps that offset inside the footer. The date is then put back into the
    // expected frame, so its form and place are fixed but not its value.
    std::string d = footer.substr(6 + (80 - 10) / 2 - 6, 10);
    EXPECT_TRUE(std::regex_match(d, date)) << footer;
    EXPECT_EQ(footer, frame("Ostrel", d, name));

    std::vector<std::string> headings;
    for (size_t i = 1; i + 1 < ls.size(); ++i) {
      const std::string& l = ls[i];
      EXPECT_LE(width(l), 80u) << l;
      if (l.empty()) continue;
      EXPECT_NE(l.back(), ' ') << "trailing blank: " << l;
      if (l[0] != ' ') {
        EXPECT_TRUE(isHeading(l)) << l;
        headings.push_back(l);
        continue;
      }
      size_t indent = l.find_first_not_of(' ');
      // Body text starts at offset 7 and nested text at 14 or deeper; offsets between are
      // rejected.
      EXPECT_TRUE(indent == 7 || indent >= 14) << "indent " << indent << ": " << l;
      // An "o" at offset 7 followed by a blank marks a list item, whose text must line up with the
      // nested text at offset 14.
      if (indent == 7 && l.size() > 8 && l[7] == 'o' && l[8] == ' ') {
        EXPECT_EQ(l.find_first_not_of(' ', 8), 14u) << "item: " << l;
      }
    }
    if (kind.section == '1') {
      // The position in kCommandSections carries over from one heading to the next. NAME,
      // SYNOPSIS, OPTIONS move it to 0, 1, 3; a DESCRIPTION after that finds no match ahead and
      // runs to the end, as an unknown heading does. Headings after such a failure are reported
      // too.
      size_t at = 0;
      for (const std::string& h : headings) {
        while (at < kCommandSections.size() && kCommandSections[at] != h) ++at;
        EXPECT_LT(at, kCommandSections.size()) << "section out of order or unknown: " << h;
        if (h == "POLICY FORMAT") {
          EXPECT_EQ(key, "add-policy");
        }
      }
      for (std::string_view must : {"SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS"})
        EXPECT_NE(std::find(headings.begin(), headings.end(), must), headings.end()) << must;
    } else {
      for (const std::string& h : headings) EXPECT_TRUE(kOtherSections.contains(h)) << h;
      EXPECT_NE(std::find(headings.begin(), headings.end(), "DESCRIPTION"), headings.end());
    }
    EXPECT_EQ(headings.front(), "NAME");
    // A set drops duplicates, so equal sizes mean no heading occurs twice. The walk above would
    // accept a repeat, since it stays on the entry it has matched.
    EXPECT_EQ(std::set<std::string>(headings.begin(), headings.end()).size(), headings.size());
  }
}

// Every flag a command registers, in both forms, is described in OPTIONS,
// and a hidden one nowhere.
TEST(ManPages, OptionsListEveryFlag) {
  for (const CommandEntry& c : Commands()) {
    if (c.Name == "help") continue;
    SCOPED_TRACE(std::string(c.Name));
    std::string options;
    // Only the OPTIONS text counts for the search below, so a flag that is mentioned just in an
    // example is still reported as undocumented.
    for (const auto& [h, body] : sections(page(c.Name)))
      if (h == "OPTIONS")
        for (const std::string& l : body) options += l + "\n";
    c.ListFlags([&](const flag::Flag& f) {
      // The characters required on both sides keep "--key" from being found inside "--key-file".
      // The flag name goes into the pattern unescaped, so it must hold no regex metacharacters.
      std::regex lng("(^|[ ,])--" + f.Name + "([ ,=\n]|$)");
      // A hidden flag parses but is documented nowhere.
      if (f.Hidden) {
        // The whole page is searched here, not just OPTIONS, so a hidden flag in an example fails
        // as well.
        EXPECT_FALSE(std::regex_search(page(c.Name), lng)) << "--" << f.Name;
        return;
      }
      EXPECT_TRUE(std::regex_search(options, lng)) << "--" << f.Name;
      // A zero shorthand means that the flag has only its long form.
      if (f.Shorthand) {
        std::regex shrt(std::string("(^|[ ,])-") + f.Shorthand + "([ ,\n]|$)");
        EXPECT_TRUE(std::regex_search(options, shrt)) << "-" << f.Shorthand;
      }
    });
  }
}

// Every page reference names a topic whose page has that section.
TEST(ManPages, CrossReferences) {
  auto kinds = pageKinds();
  static const std::regex ref("ostrel-([a-z0-9-]+)\\(([0-9])\\)");
  for (const auto& [key, kind] : kinds) {
    SCOPED_TRACE(key);
    const std::string text = page(key);
    // The iterator keeps pointers into the text and to the regex, so both are named objects that
    // outlive the loop.
    for (std::sregex_iterator it(text.begin(), text.end(), ref), end; it != end; ++it) {
      auto k = kinds.find((*it)[1]);
      // This has to stop the test, because the next line reads through the iterator. The section
      // digit is compared too: a reference to "ostrel-ls(7)" fails, as commands are in section 1.
      ASSERT_NE(k, kinds.end()) << it->str();
      EXPECT_EQ(k->second.section, (*it)[2].str()[0]) << it->str();
    }
    bool seeAlso = false;
    for (const auto& [h, body] : sections(text)) {
      if (h != "SEE ALSO") continue;
      seeAlso = true;
      std::string all;
      for (const std::string& l : body) all += l + " ";
      // One page reference anywhere in the section is enough; the loop above has already checked
      // that it resolves.
      EXPECT_TRUE(std::regex_search(all, ref)) << all;
    }
    // Layout does not demand SEE ALSO, so its presence is enforced here for command, concept and
    // guide pages alike.
    EXPECT_TRUE(seeAlso);
  }
}

TEST(ManPages, ReleaseFiles) {
  auto names = ManFiles().List("man/changelog");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), 27u);
  static const std::regex tag("RELEASE\\.\\d{4}-\\d{2}-\\d{2}T\\d{2}-\\d{2}-\\d{2}Z");
  auto kinds = pageKinds();
  std::string newest;
  for (const std::string& n : *names) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(n.ends_with(".man"));
    auto text = ManFiles().Read("man/changelog/" + n);
    ASSERT_TRUE(text);
    auto ls = lines(*text);
    ASSERT_GE(ls.size(), 3u);
    if (n == "latest.man") {
      // latest.man must name the newest release before it. This relies on the listing giving the
      // release files first, as byte order does with "R" before "l", so that newest is final by
      // now.
      EXPECT_EQ(ls[0], "Since " + newest);
    } else {
      EXPECT_TRUE(std::regex_match(ls[0], tag)) << ls[0];
      EXPECT_EQ(ls[0] + ".man", n);
      // Tags hold zero-padded fields from year down to second, so comparing them as strings
      // compares them by time.
      newest = std::max(newest, ls[0]);
    }
    EXPECT_EQ(ls[1], "");
    if (ls.size() == 3 && ls[2] == "       None.") continue;
    // Items: "o" at column 8, continuation at 10, then Action: and See:.
    enum { kStart, kSummary, kAction, kSee } state = kStart;
    for (size_t i = 2; i < ls.size(); ++i) {
      const std::string& l = ls[i];
      EXPECT_LE(width(l), 80u) << l;
      if (l.empty()) {
        // A blank line ends an item, and the item must be complete by then: summary, Action, See.
        // Two blank lines in a row fail, because the second one finds the state back at kStart.
        EXPECT_EQ(state, kSee) << "item without See: line " << i;
        state = kStart;
      } else if (l.starts_with("       o ")) {
        EXPECT_EQ(state, kStart) << l;
        state = kSummary;
      } else if (l.starts_with("         Action: ")) {
        EXPECT_EQ(state, kSummary) << l;
        state = kAction;
      } else if (l.starts_with("         See: ")) {
        EXPECT_EQ(state, kAction) << l;
        state = kSee;
        // The prefix "See: " with its nine blanks is 14 characters and "ostrel help " is 12. Both
        // "See: ostrel help cluster" and "See: cluster" therefore yield "cluster", which must have
        // a page.
        std::string see = l.substr(14);
        std::string topic = see.starts_with("ostrel help ") ? see.substr(12) : see;
        EXPECT_TRUE(kinds.contains(topic)) << l;
      } else {
        // Any other line continues the text above it and must start exactly at offset 9. A See
        // line cannot be continued, so its topic has to fit on one line.
        EXPECT_TRUE(l.starts_with("         ") && l[9] != ' ') << l;
        EXPECT_TRUE(state == kSummary || state == kAction) << l;
      }
    }
    // The last item has no blank line after it, so the file must end in kSee. A trailing blank
    // line would leave kStart and fail.
    EXPECT_EQ(state, kSee) << "last item without See: line";
  }
  // Adding a release file changes this tag and the file count above, so both are updated together.
  EXPECT_EQ(newest, "RELEASE.2026-12-02T14-38-53Z");
  for (std::string_view empty : {"RELEASE.2024-08-14T10-17-32Z", "RELEASE.2025-08-21T08-20-29Z",
                                 "RELEASE.2026-06-03T18-18-01Z"}) {
    auto text = ManFiles().Read("man/changelog/" + std::string(empty) + ".man");
    ASSERT_TRUE(text) << empty;
    EXPECT_EQ(*text, std::string(empty) + "\n\n       None.\n");
  }
}

constexpr std::string_view kTopicRows =
    "\n"
    "Available help topics:\n"
    "\n"
    "    enclave           Namespace isolation and multi-tenancy.\n"
    "    iam               Identity and access management.\n"
    "    keys              Cryptographic keys and data keys.\n"
    "    hsm               Hardware security modules.\n"
    "    tls               TLS and mutual TLS.\n"
    "    cluster           Clustering, consensus and high availability.\n"
    "    config            Server configuration file.\n"
    "    api               Server HTTP API.\n"
    "    metrics           Server metrics and monitoring.\n"
    "\n"
    "Available workflow guides (see 'ostrel help workflows'):\n"
    "\n"
    "    workflows         Overview of all workflow guides.\n"
    "    cluster-deploy    Install a new cluster.\n"
    "    cluster-scale     Add a node or remove a node.\n"
    "    cluster-repair    Fix a cluster with a failed node.\n"
    "    cluster-backup    Back up and rebuild a cluster.\n"
    "    cluster-issue     Find the cause of a cluster problem.\n"
    "    cluster-upgrade   Install a new version and restart nodes.\n"
    "    key-rotation      Add a new version to a key.\n"
    "    change-hsm        Add, remove or replace an HSM.\n"
    "    renew-cert        Renew the TLS certificate of a server.\n"
    "    change-cred       Replace the SysAdmin, enclave admin or user API key.\n"
    "    obrix             Connect Varrok Obrix to Ostrel.\n"
    "    zelt              Migrate the master keys in ZELT to Ostrel.\n";

TEST(Help, UsageText) {
  const std::string usage = std::string(Usage()) + std::string(kTopicRows);
  EXPECT_EQ(helpUsage(), usage);
  // Without a topic the usage goes to stderr with status 2, as for a wrong call; when asked for
  // with -h or --help the same text goes to stdout with status 0.
  auto alone = RunTool({"help"});
  EXPECT_EQ(alone.status, 2);
  EXPECT_EQ(alone.out, "");
  EXPECT_EQ(alone.err, usage);
  for (std::string h : {"-h", "--help"}) {
    auto r = RunTool({"help", h});
    EXPECT_EQ(r.status, 0) << h;
    EXPECT_EQ(r.out, usage) << h;
    EXPECT_EQ(r.err, "") << h;
  }
  // The flag is rejected although "ls" is a valid topic, so nothing is looked up after a bad flag.
  auto bad = RunTool({"help", "--json", "ls"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: unknown flag: --json\n");
}

TEST(Help, Overview) {
  // The expected text is written out instead of being taken from helpOverview(), so any change to
  // the overview, even in spacing, has to be made here as well.
  auto r = RunTool({"help", "all"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "Usage:\n"
            "    ostrel [options] <command>\n"
            "\n"
            "Commands:\n"
            "    server            Start a KMS server.\n"
            "\n"
            "    env               Print KMS environment variables.\n"
            "    identity          Generate or re-compute an identity.\n"
            "    changelog         Print behavior changes per release.\n"
            "    pprof             Profile KMS server performance.\n"
            "    logs              Print KMS server logs.\n"
            "    restart           Restart KMS servers.\n"
            "    help              Print help information.\n"
            "\n"
            "    add               Add a node to a cluster.\n"
            "    add-hsm           Restore a HSM entry at cluster.\n"
            "    add-enclave       Create a new enclave.\n"
            "    add-key           Create a new key or key version.\n"
            "    add-policy        Create or overwrite a policy.\n"
            "    add-identity      Create a new identity.\n"
            "\n"
            "    rm                Remove a node from a cluster.\n"
            "    rm-hsm            Remove a HSM from a cluster.\n"
            "    rm-enclave        Remove a enclave.\n"
            "    rm-key            Remove a key or key version.\n"
            "    rm-policy         Remove a policy.\n"
            "    rm-identity       Remove an identity.\n"
            "\n"
            "    ls                List cluster nodes.\n"
            "    ls-hsm            List HSMs.\n"
            "    ls-enclave        List enclaves.\n"
            "    ls-key            List keys or key versions.\n"
            "    ls-policy         List policies.\n"
            "    ls-identity       List identities.\n"
            "\n"
            "    stat              Print cluster status information.\n"
            "    stat-enclave      Print enclave status information.\n"
            "    stat-key          Print key status information.\n"
            "    stat-policy       Print policy status information.\n"
            "\n"
            "    get-policy        Print a policy.\n"
            "    get-identity      Print an identity.\n"
            "\n"
            "    set-policy        Assign a policy to an identity.\n"
            "\n"
            "    edit              Edit the cluster configuration.\n"
            "    backup            Backup the cluster state.\n"
            "    restore           Restore the cluster state from a backup.\n"
            "\n"
            "    keygen            Generate a new data key.\n"
            "    decrypt           Decrypt an encrypted message.\n"
            "\n"
            "Options:\n"
            "    -v, --version     Print version information.\n"
            "        --soft-hsm    Generate a new software HSM key.\n"
            "                      The HSM unseals the root key of a cluster.\n");
}

TEST(Help, Lookup) {
  auto topics = helpTopics(ManFiles());
  ASSERT_TRUE(topics);
  // 37 command pages, 9 concepts, 13 guides and "all" make 60.
  EXPECT_EQ(topics->size(), 60u);
  struct Case {
    std::string arg;
    int status;
    std::string out, err;
  } cases[] = {
      {"ls", 0, page("ls"), ""},  // exact, although a prefix of five others
      {"ls-h", 0, page("ls-hsm"), ""},
      {"workf", 0, page("workflows"), ""},
      {"cluster-", 0,
       "Help for the following commands and concepts is available:\n\n"
       "\t cluster-backup\n\t cluster-deploy\n\t cluster-issue\n\t cluster-repair\n"
       "\t cluster-scale\n\t cluster-upgrade\n",
       ""},
      {"xyz", 1, "", "Error: no help for 'xyz' available\n"},
  };
  for (const Case& c : cases) {
    // The second argument must not change the result: only the first one selects the topic. An
    // ambiguous prefix such as "cluster-" is no error; its list goes to stdout with status 0.
    auto r = RunTool({"help", c.arg, "ignored"});
    EXPECT_EQ(r.status, c.status) << c.arg;
    EXPECT_EQ(r.out, c.out) << c.arg;
    EXPECT_EQ(r.err, c.err) << c.arg;
  }
  // The empty argument begins every key.
  auto all = lookupHelp(ManFiles(), "");
  ASSERT_TRUE(all);
  // Each listed key has one tab before it, so counting tabs counts keys.
  EXPECT_EQ(std::count(all->begin(), all->end(), '\t'), 60);
}

TEST(Help, CommandHelpIsItsPage) {
  int n = 0;
  for (const CommandEntry& c : Commands()) {
    if (c.Name == "help") continue;
    ++n;
    const std::string name(c.Name);
    // --help prints the full manual page and ignores whatever follows it, so it must equal "help"
    // followed by the name.
    auto viaFlag = RunTool({name, "--help", "extra", "args"});
    auto viaHelp = RunTool({"help", name});
    EXPECT_EQ(viaFlag.status, 0) << name;
    EXPECT_EQ(viaHelp.status, 0) << name;
    EXPECT_EQ(viaFlag.out, page(name)) << name;
    EXPECT_EQ(viaHelp.out, viaFlag.out) << name;
  }
  // The count keeps the loop from passing on an empty or shortened command table.
  EXPECT_EQ(n, 37);
}

// A tree of release notes for the selection rules.
class FakeChangelog : public ::testing::Test {
 protected:
  // Each file covers one reading rule. The second has blank lines to trim at its end, the third a
  // body of blanks only, the fourth a heading without even a newline; the last two count as
  // "None.". latest.man has a surplus blank line before its notes, and notes.txt must be passed
  // over.
  std::vector<SortedTree::File> files_ = {
      {"man/changelog/RELEASE.2026-08-04T13-17-26Z.man",
       "RELEASE.2026-08-04T13-17-26Z\n\n       o A\n"},
      {"man/changelog/RELEASE.2026-09-16T11-16-36Z.man",
       "RELEASE.2026-09-16T11-16-36Z\n\n       o B\n\n\n"},
      {"man/changelog/RELEASE.2026-09-24T14-00-23Z.man", "RELEASE.2026-09-24T14-00-23Z\n \n"},
      {"man/changelog/RELEASE.2026-10-21T10-41-52Z.man", "RELEASE.2026-10-21T10-41-52Z"},
      {"man/changelog/latest.man", "Since RELEASE.2026-10-21T10-41-52Z\n\n\n       o L\n"},
      {"man/changelog/notes.txt", "not a release"},
  };
  // Members are initialised in declaration order, so files_ has to stay above tree_.
  SortedTree tree_{files_};

  // The version is given without the "RELEASE." prefix that the tags carry.
  base::Result<std::string> render(std::string_view version, std::vector<std::string> args) {
    return renderChangelog(tree_, version, args);
  }
};

TEST_F(FakeChangelog, Selection) {
  const std::string a = "RELEASE.2026-08-04T13-17-26Z\n\n       o A\n";
  const std::string b = "RELEASE.2026-09-16T11-16-36Z\n\n       o B\n";
  const std::string c = "RELEASE.2026-09-24T14-00-23Z\n\n       None.\n";
  const std::string d = "RELEASE.2026-10-21T10-41-52Z\n\n       None.\n";
  const std::string v = "RELEASE.2026-10-21T10-41-52Z";
  // Without arguments all releases come newest first, a blank line between them. Two names select
  // what came after the older one up to and including the newer one, in whichever order they are
  // given: from 08-04 to 09-24 yields 09-24 and 09-16. The same name twice yields that one
  // release, not an empty range.
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{}, d + "\n" + c + "\n" + b + "\n" + a},
      {{"RELEASE.2026-09-16T11-16-36Z"}, b},
      {{"RELEASE.2026-08-04T13-17-26Z", "RELEASE.2026-09-24T14-00-23Z"}, c + "\n" + b},
      {{"RELEASE.2026-09-24T14-00-23Z", "RELEASE.2026-08-04T13-17-26Z"}, c + "\n" + b},
      {{"RELEASE.2026-09-16T11-16-36Z", "RELEASE.2026-09-16T11-16-36Z"}, b},
  };
  for (const Case& k : cases) {
    // This version has a release file of its own, so the notes in latest.man must not appear in
    // any of the cases.
    auto r = render("2026-10-21T10-41-52Z", k.args);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, k.want) << ::testing::PrintToString(k.args);
  }
  (void)v;
}

TEST_F(FakeChangelog, RunningBuild) {
  // A build without a file of its own: its tag heads the notes of latest.man,
  // newest, and may be named.
  auto own = render("2026-12-01T00-00-00Z", {});
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->starts_with("RELEASE.2026-12-01T00-00-00Z\n\n       o L\n\nRELEASE.2026-10-21"))
      << *own;
  auto named = render("2026-12-01T00-00-00Z", {"RELEASE.2026-12-01T00-00-00Z"});
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, "RELEASE.2026-12-01T00-00-00Z\n\n       o L\n");
  // The older end of a range is left out, so going from the newest release file to the running
  // build leaves only the build's own notes.
  auto range = render("2026-12-01T00-00-00Z",
                      {"RELEASE.2026-12-01T00-00-00Z", "RELEASE.2026-10-21T10-41-52Z"});
  ASSERT_TRUE(range);
  EXPECT_EQ(*range, "RELEASE.2026-12-01T00-00-00Z\n\n       o L\n");

  // An unknown build: the notes under their own heading, first, not nameable.
  auto unknown = render("<unknown>", {});
  ASSERT_TRUE(unknown);
  EXPECT_TRUE(unknown->starts_with("Since RELEASE.2026-10-21T10-41-52Z\n\n       o L\n\n"));
  auto none = render("<unknown>", {""});
  ASSERT_FALSE(none);
  // The valid releases are listed newest first. The notes of the unknown build are not among them,
  // since they have no tag to ask for.
  EXPECT_EQ(none.error().Message(),
            "unknown release '', valid releases are: RELEASE.2026-10-21T10-41-52Z, "
            "RELEASE.2026-09-24T14-00-23Z, RELEASE.2026-09-16T11-16-36Z, "
            "RELEASE.2026-08-04T13-17-26Z");
}

TEST_F(FakeChangelog, Errors) {
  // The first name is valid, so the message has to pick out the second.
  auto unknown = render("2026-10-21T10-41-52Z", {"RELEASE.2026-08-04T13-17-26Z", "v1"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(),
            "unknown release 'v1', valid releases are: RELEASE.2026-10-21T10-41-52Z, "
            "RELEASE.2026-09-24T14-00-23Z, RELEASE.2026-09-16T11-16-36Z, "
            "RELEASE.2026-08-04T13-17-26Z");
  // None of the three names exists, yet the error is about their number: the count is checked
  // before any lookup.
  auto many = render("2026-10-21T10-41-52Z", {"a", "b", "c"});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().Message(), "too many arguments: expected at most two releases, got 3");

  SortedTree empty(std::span<const SortedTree::File>{});
  auto noDir = renderChangelog(empty, "x", {});
  ASSERT_FALSE(noDir);
  EXPECT_TRUE(noDir.error().Message().starts_with("failed to read changelog: ")) << noDir.error().Message();
  // The underlying error stays reachable behind the added prefix.
  EXPECT_TRUE(noDir.error().Unwrap());

  // Only the first two release files are kept, so the listing works and reading latest.man is what
  // fails. The message then names the file, unlike the one for a failed listing.
  std::vector<SortedTree::File> noLatest(files_.begin(), files_.begin() + 2);
  SortedTree broken(noLatest);
  auto r = renderChangelog(broken, "x", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("failed to read changelog file latest.man: "))
      << r.error().Message();
}

// A tree whose listing fails, as a broken embedding would.
class brokenTree final : public FileTree {
 public:
  base::Result<std::vector<std::string>> List(std::string_view) const override {
    return base::Fail(base::Error::New("disk on fire"));
  }
  base::Result<std::string_view> Read(std::string_view) const override {
    return base::Fail(base::Error::New("disk on fire"));
  }
};

TEST(Changelog, BrokenTree) {
  auto r = renderChangelog(brokenTree(), "2026-12-02T14-38-53Z", {});
  ASSERT_FALSE(r);
  // Both methods fail alike, so the wording shows which was tried first: a failed read would name
  // a file after "changelog file".
  EXPECT_EQ(r.error().Message(), "failed to read changelog: disk on fire");
  EXPECT_EQ(r.error().Unwrap().Message(), "disk on fire");
}

TEST(Changelog, Tool) {
  auto all = RunTool({"changelog"});
  EXPECT_EQ(all.status, 0);
  EXPECT_EQ(all.err, "");
  EXPECT_NE(all.out.find("RELEASE.2024-06-03T11-27-16Z\n\n"), std::string::npos);
  EXPECT_NE(all.out.find("RELEASE.2024-08-14T10-17-32Z\n\n       None.\n"), std::string::npos);
  auto one = RunTool({"changelog", "RELEASE.2026-06-03T18-18-01Z"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(one.out, "RELEASE.2026-06-03T18-18-01Z\n\n       None.\n");
  auto range = RunTool({"changelog", "RELEASE.2026-09-24T14-00-23Z", "RELEASE.2026-08-04T13-17-26Z"});
  EXPECT_EQ(range.status, 0);
  EXPECT_TRUE(range.out.starts_with("RELEASE.2026-09-24T14-00-23Z\n")) << range.out;
  EXPECT_NE(range.out.find("\nRELEASE.2026-09-16T11-16-36Z\n"), std::string::npos);
  // The older end is excluded from the output altogether, and the notes of the newer releases must
  // not mention its tag either.
  EXPECT_EQ(range.out.find("RELEASE.2026-08-04T13-17-26Z"), std::string::npos);
  auto bad = RunTool({"changelog", "v1"});
  EXPECT_EQ(bad.status, 1);
  // The running build, when it has no file of its own, stands first.
  EXPECT_TRUE(bad.err.starts_with("Error: unknown release 'v1', valid releases are: RELEASE."));
  // The pair is searched for inside the message, not at its start, because the tag of the running
  // build may come before it.
  EXPECT_NE(bad.err.find("RELEASE.2026-12-02T14-38-53Z, RELEASE.2026-11-17T00-11-12Z, "),
            std::string::npos)
      << bad.err;
  // -h prints this short usage, whereas --help prints the manual page.
  auto usage = RunTool({"changelog", "-h"});
  EXPECT_EQ(usage.status, 0);
  EXPECT_TRUE(usage.out.starts_with("Usage:\n    ostrel changelog [RELEASE [RELEASE]]\n\nExamples:\n"
                                    "    1. Print the behavior changes of all releases, newest first\n"
                                    "       $ ostrel changelog\n\n"));
}

}  // namespace
}  // namespace ostrel::cmd

namespace ostrel::cmd {
namespace {

// The names of the term lines (column 8) of a page's section.
std::set<std::string> terms(std::string_view key, std::string_view heading) {
  std::set<std::string> out;
  for (const auto& [h, body] : sections(page(key))) {
    if (h != heading) continue;
    for (const std::string& l : body)
      if (l.size() > 7 && l.compare(0, 7, "       ") == 0 && l[7] != ' ') {
        // Takes the first word from offset 7: "       /v1/kms/ENCLAVE  text" gives
        // "/v1/kms/ENCLAVE". Without a later blank, the length becomes huge and substr cuts it at
        // the end of the line.
        std::string t = l.substr(7, l.find(' ', 7) - 7);
        // Names only, not the paragraphs between the groups.
        if (std::regex_match(t, std::regex("[a-z_/][a-zA-Z0-9_/]*"))) out.insert(t);
      }
  }
  return out;
}

TEST(ManPages, MetricsPageNamesEveryFamily) {
  auto m = internal::metrics::Metrics::New();
  ASSERT_TRUE(m);
  std::set<std::string> families;
  // The exposition has one "# TYPE name kind" line per family; the name is captured. Only
  // lower-case letters and underscores match.
  static const std::regex type("# TYPE ([a-z_]+) [a-z]+");
  const std::string text = (*m)->Exposition();
  for (std::sregex_iterator it(text.begin(), text.end(), type), end; it != end; ++it)
    families.insert((*it)[1]);
  // Keeps an exposition without families from being compared as if it were a real list.
  ASSERT_FALSE(families.empty());
  // Comparing whole sets works both ways: a family missing from the page fails, and so does a page
  // entry whose family is gone.
  EXPECT_EQ(terms("metrics", "METRICS"), families);
}

TEST(ManPages, APIPageListsEveryRoute) {
  // The routes are read from the source text, not from a running server, so this test needs the
  // source tree at the path set when it was built.
  std::ifstream in(OSTREL_SOURCE_DIR "/src/kms/routes.cc");
  ASSERT_TRUE(in);
  std::string src((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> routes;
  // Picks quoted literals that are "/version" or start with "/v1/" and go on in lower-case letters
  // and slashes. A route with a digit or hyphen after "/v1/" would not be collected.
  static const std::regex path("\"(/version|/v1/[a-z/]*)\"");
  for (std::sregex_iterator it(src.begin(), src.end(), path), end; it != end; ++it)
    routes.insert((*it)[1]);
  // If the routes were written in another form, the pattern would find few or none; this bound
  // reports that directly.
  ASSERT_GE(routes.size(), 14u);
  // The page writes the enclave path as "/v1/kms/ENCLAVE".
  std::set<std::string> listed;
  // Trailing capitals are a placeholder and are removed one by one, so "/v1/kms/ENCLAVE" becomes
  // "/v1/kms/", slash kept, as a route literal with a variable tail is written. Paths in lower
  // case stay whole. The loop takes copies because it shortens them.
  for (std::string t : terms("api", "ENDPOINTS")) {
    while (!t.empty() && std::isupper(static_cast<unsigned char>(t.back()))) t.pop_back();
    listed.insert(t);
  }
  EXPECT_EQ(listed, routes);
}

}  // namespace
}  // namespace ostrel::cmd
