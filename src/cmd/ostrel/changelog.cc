/*
 * Turns the changelog pages of a file tree into the text that the command prints. changelog
 * handles the flags and finds the running version, then renderChangelog picks the entries that
 * readChangelog has loaded. Release files are sorted by ascending tag and the entry from
 * latest.man goes behind them, so walking the list backwards prints the newest first. The
 * functions that take a FileTree hand errors back to their caller; changelog alone ends the
 * process.
 */
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/escape.h"
#include "cmd/ostrel/cli.h"
#include "cmd/ostrel/commands.h"
#include "cmd/ostrel/help.h"
#include "internal/sys/binary_info.h"

namespace ostrel::cmd {

namespace {

constexpr std::string_view kChangelogDir = "man/changelog";

constexpr std::string_view kChangelogUsage =
    "Usage:\n"
    "    ostrel changelog [RELEASE [RELEASE]]\n"
    "\n"
    "Examples:\n"
    "    1. Print the behavior changes of all releases, newest first\n"
    "       $ ostrel changelog\n"
    "\n"
    "    2. Print the behavior changes of one release\n"
    "       $ ostrel changelog RELEASE.2026-11-17T00-11-12Z\n"
    "\n"
    "    3. Print the behavior changes after the first release, up to and\n"
    "       including the second release\n"
    "       $ ostrel changelog RELEASE.2026-09-24T14-00-23Z RELEASE.2026-11-17T00-11-12Z\n";

struct changelogOptions {
  bool help = false;
  void define(flag::FlagSet& fs) { flagsHelp(fs, help); }
};

// True for an empty text as well, which render relies on once it has stripped the newlines.
bool blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// Trailing newlines are dropped and one is put back, so the gap between two entries does not
// depend on how a page ends. A body with nothing visible in it prints as "None." under its
// heading.
std::string render(const changelogEntry& e) {
  std::string body = e.body;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  if (blank(body)) body = "       None.";
  return e.heading + "\n\n" + body + "\n";
}

}  // namespace

// Splits a page into its first line, the heading, and the rest without leading newlines:
// "A\n\nB\n" gives "A" and "B\n". A page without a newline is all heading and has an empty body.
base::Result<std::pair<std::string, std::string>> readChangelogFile(const FileTree& tree,
                                                                    std::string_view name) {
  auto text = tree.Read(std::string(kChangelogDir) + "/" + std::string(name));
  if (!text)
    return base::Fail(base::Wrapf(text.error(), "failed to read changelog file {}: {}", name,
                                  text.error().Message()));
  std::string_view t = *text;
  size_t nl = t.find('\n');
  if (nl == std::string_view::npos) return std::pair{std::string(t), std::string()};
  std::string_view body = t.substr(nl + 1);
  while (!body.empty() && body.front() == '\n') body.remove_prefix(1);
  return std::pair{std::string(t.substr(0, nl)), std::string(body)};
}

base::Result<std::vector<changelogEntry>> readChangelog(const FileTree& tree,
                                                        std::string_view version) {
  auto names = tree.List(kChangelogDir);
  if (!names)
    return base::Fail(
        base::Wrapf(names.error(), "failed to read changelog: {}", names.error().Message()));
  std::vector<changelogEntry> entries;
  for (const std::string& n : *names) {
    // latest.man fails this test and is read separately below.
    if (!n.starts_with("RELEASE.") || !n.ends_with(".man")) continue;
    auto file = readChangelogFile(tree, n);
    if (!file) return base::Fail(file.error());
    // Cutting the four characters of ".man" leaves the tag: "RELEASE.1.man" becomes "RELEASE.1".
    entries.push_back({n.substr(0, n.size() - 4), std::move(file->first), std::move(file->second)});
  }
  // Tags hold a fixed-width time from year down to second, so text order is also time order.
  std::sort(entries.begin(), entries.end(),
            [](const changelogEntry& a, const changelogEntry& b) { return a.tag < b.tag; });
  auto latest = readChangelogFile(tree, "latest.man");
  if (!latest) return base::Fail(latest.error());
  // Without a known version the entry keeps an empty tag. It then shows up only in the full
  // listing, as findEntry and the range selection both skip empty tags.
  if (version == "<unknown>") {
    entries.push_back({"", std::move(latest->first), std::move(latest->second)});
    return entries;
  }
  std::string tag = "RELEASE." + std::string(version);
  // A running release that already has its own page keeps it, and latest.man is not added a second
  // time.
  if (std::none_of(entries.begin(), entries.end(),
                   [&](const changelogEntry& e) { return e.tag == tag; }))
    entries.push_back({tag, tag, std::move(latest->second)});
  return entries;
}

base::Result<changelogEntry> findEntry(std::span<const changelogEntry> entries,
                                       std::string_view tag) {
  for (const changelogEntry& e : entries)
    if (!e.tag.empty() && e.tag == tag) return e;
  std::vector<std::string_view> tags;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (!it->tag.empty()) tags.push_back(it->tag);
  return base::Fail(base::Errorf("unknown release '{}', valid releases are: {}", base::Escape(tag),
                                 fmt::join(tags, ", ")));
}

base::Result<std::string> renderChangelog(const FileTree& tree, std::string_view version,
                                          std::span<const std::string> args) {
  std::vector<std::string> wanted(args.begin(), args.end());
  // The same release given twice means that one release; as a range it would select nothing.
  if (wanted.size() == 2 && wanted[0] == wanted[1]) wanted.pop_back();
  if (wanted.size() > 2)
    return base::Fail(base::Errorf("too many arguments: expected at most two releases, got {}",
                                   wanted.size()));
  auto entries = readChangelog(tree, version);
  if (!entries) return base::Fail(entries.error());

  std::vector<changelogEntry> selected;
  if (wanted.empty()) {
    selected.assign(entries->rbegin(), entries->rend());
  } else if (wanted.size() == 1) {
    auto e = findEntry(*entries, wanted[0]);
    if (!e) return base::Fail(e.error());
    selected.push_back(std::move(*e));
  } else {
    // The two releases may be given in either order.
    const std::string& lo = std::min(wanted[0], wanted[1]);
    const std::string& hi = std::max(wanted[0], wanted[1]);
    // Both ends must exist, so a mistyped tag is reported instead of quietly changing the range.
    for (const std::string& t : {lo, hi})
      if (auto e = findEntry(*entries, t); !e) return base::Fail(e.error());
    // The lower end is left out and the upper one included: with tags A < B < C, the arguments A
    // and C select C, then B.
    for (auto it = entries->rbegin(); it != entries->rend(); ++it)
      if (!it->tag.empty() && it->tag > lo && it->tag <= hi) selected.push_back(*it);
  }
  std::string out;
  for (const changelogEntry& e : selected) {
    if (!out.empty()) out += "\n";
    out += render(e);
  }
  return out;
}

void listChangelogFlags(const std::function<void(const flag::Flag&)>& fn) {
  listFlagsOf<changelogOptions>(fn);
}

void changelog(const std::string& name, std::span<const std::string> args) {
  changelogOptions o;
  flag::FlagSet fs(name);
  o.define(fs);
  fs.SetUsage([] { std::fwrite(kChangelogUsage.data(), 1, kChangelogUsage.size(), stdout); });
  if (!parseFlags(fs, o.help, args)) return;

  const auto& [info, err] = internal::sys::ReadBinaryInfo();
  std::string version = err ? "<unknown>" : info.Version;
  auto text = renderChangelog(ManFiles(), version, fs.Args());
  if (!text) Exit(text.error());
  ExitWith(0, stdout, *text);
}

}  // namespace ostrel::cmd
