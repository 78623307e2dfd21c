// The help topics and the release notes, both read from the embedded tree.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cmd/ostrel/flag/flag_set.h"
#include "cmd/ostrel/man.h"

namespace ostrel::cmd {

// A help topic: its key and a short description for the usage rows.
struct helpTopic {
  std::string_view Key;
  std::string_view Description;
};

// The nine concept topics and the thirteen workflow guides, in usage order.
std::span<const helpTopic> conceptTopics();
std::span<const helpTopic> guideTopics();

// The text printed by "help -h": the top-level usage and the topic rows.
std::string helpUsage();
// The overview of all commands ("help all").
std::string_view helpOverview();

// The topic table: every key with its text (a manual page, or the overview
// for "all"). A page missing from the tree fails.
base::Result<std::vector<std::pair<std::string, std::string>>> helpTopics(const FileTree& tree);

// Looks a topic up as "help" does: an exact key, else the only key it begins,
// else the list of the keys it begins; none fails with "no help for '%s'
// available".
base::Result<std::string> lookupHelp(const FileTree& tree, std::string_view arg);

// One release's notes; tag is empty for the notes of a build of unknown
// version.
struct changelogEntry {
  std::string tag;
  std::string heading;
  std::string body;
};

base::Result<std::pair<std::string, std::string>> readChangelogFile(const FileTree& tree,
                                                                    std::string_view name);
// Every release, oldest first, then the running build's notes where it has no
// release file of its own.
base::Result<std::vector<changelogEntry>> readChangelog(const FileTree& tree,
                                                        std::string_view version);
base::Result<changelogEntry> findEntry(std::span<const changelogEntry> entries,
                                       std::string_view tag);
base::Result<std::string> renderChangelog(const FileTree& tree, std::string_view version,
                                          std::span<const std::string> args);

// The command handlers.
void help(const std::string& name, std::span<const std::string> args);
void listHelpFlags(const std::function<void(const flag::Flag&)>& fn);
void changelog(const std::string& name, std::span<const std::string> args);
void listChangelogFlags(const std::function<void(const flag::Flag&)>& fn);

}  // namespace ostrel::cmd
