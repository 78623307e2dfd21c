/*
 * Compares recorded polls, operations and dumps with one another and words each contradiction as a
 * line of text. The four checks only read their arguments and share no state, so they can run in
 * any order. Polls are judged pair by pair within a round, dumps against the writes and then
 * against the first dump, and reads and liveness by comparing start and end times.
 */
#include "kms/clustertest/checker.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

namespace ostrel::kms::clustertest {

namespace {

int64_t msSince(Clock::time_point t0, Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t - t0).count();
}

// The members common to both sets: {a, b, c} and {b, c} give 2.
size_t overlap(const std::set<std::string>& a, const std::set<std::string>& b) {
  size_t n = 0;
  for (const std::string& x : a) n += b.count(x);
  return n;
}

}  // namespace

std::vector<std::string> CheckPolls(const std::vector<PollRound>& rounds) {
  std::vector<std::string> out;
  Clock::time_point t0 = rounds.empty() ? Clock::time_point{} : rounds.front().At;
  for (const PollRound& r : rounds) {
    for (auto a = r.Nodes.begin(); a != r.Nodes.end(); ++a) {
      const NodeView& va = a->second;
      if (!va.Up) continue;
      // Starting after a judges each pair once, with the lower index named first.
      for (auto b = std::next(a); b != r.Nodes.end(); ++b) {
        const NodeView& vb = b->second;
        if (!vb.Up) continue;
        // A lone node that leads only itself shares at most one member with another cluster, so it
        // stays below the limit of two while it waits to be added.
        if (va.Role == "Leader" && vb.Role == "Leader" && overlap(va.Members, vb.Members) >= 2)
          out.push_back(fmt::format("+{}ms: nodes {} and {} both lead overlapping memberships",
                                    msSince(t0, r.At), a->first, b->first));
        // Both must list each other: a node not yet added, or already removed, may lag by any
        // amount. The 1 is added to the lower commit, since subtracting it from an unsigned 0
        // would wrap. Commits 5 and 4 pass, 5 and 3 do not.
        bool mutual = va.Members.count(vb.Addr) && vb.Members.count(va.Addr);
        // The later of the two readings lagging behind the earlier one.
        bool behind = (vb.Sent >= va.Received && vb.Commit + 1 < va.Commit) ||
                      (va.Sent >= vb.Received && va.Commit + 1 < vb.Commit);
        if (mutual && behind)
          out.push_back(fmt::format("+{}ms: nodes {} and {} are at commits {} and {}",
                                    msSince(t0, r.At), a->first, b->first, va.Commit,
                                    vb.Commit));
      }
    }
  }
  return out;
}

std::vector<std::string> CheckDumps(const std::vector<Op>& ops, const std::map<int, Dump>& dumps,
                                    const std::set<std::string>& seeded) {
  std::vector<std::string> out;
  // Without a dump the loops below would find nothing wrong, and dumps.begin() could not be
  // dereferenced.
  if (dumps.empty()) return {"no node was dumped"};
  std::unordered_map<std::string, const Op*> writes;
  for (const Op& op : ops) {
    if (!op.Write) continue;
    // Writes of every outcome are entered, so a name whose write ended Unknown does not count as
    // invented; such a write is judged only by whether the nodes agree on it.
    writes[op.Arg] = &op;
    for (const auto& [i, d] : dumps) {
      bool has = d.Names.count(op.Arg) > 0;
      if (op.Result == Outcome::Ok && !has)
        out.push_back(fmt::format("lost write: {} is not on node {}", op.String(), i));
      if (op.Result == Outcome::Failed && has)
        out.push_back(fmt::format("failed write applied: {} is on node {}", op.String(), i));
    }
  }
  for (const auto& [i, d] : dumps)
    for (const std::string& name : d.Names)
      if (!writes.count(name) && !seeded.count(name))
        out.push_back(fmt::format("invented write: node {} holds {}, which no client wrote", i,
                                  name));

  // Comparing each node with the first is enough, because equality with the same dump makes all of
  // them equal.
  const auto& [first, ref] = *dumps.begin();
  for (const auto& [i, d] : dumps) {
    if (i == first) continue;
    if (d.Commit != ref.Commit)
      out.push_back(fmt::format("nodes {} and {} end at commits {} and {}", first, i, ref.Commit,
                                d.Commit));
    if (d.Cluster != ref.Cluster)
      out.push_back(fmt::format("nodes {} and {} have different memberships:\n{}--\n{}", first, i,
                                ref.Cluster, d.Cluster));
    if (d.Lines != ref.Lines) {
      // set_difference needs both inputs sorted, which Lines must already be. A line that changed
      // shows up once on each side.
      std::vector<std::string> only_a, only_b;
      std::set_difference(ref.Lines.begin(), ref.Lines.end(), d.Lines.begin(), d.Lines.end(),
                          std::back_inserter(only_a));
      std::set_difference(d.Lines.begin(), d.Lines.end(), ref.Lines.begin(), ref.Lines.end(),
                          std::back_inserter(only_b));
      out.push_back(fmt::format("dumps of nodes {} and {} differ: {} lines only on {} (first: {}), "
                                "{} only on {} (first: {})",
                                first, i, only_a.size(), first,
                                only_a.empty() ? "-" : only_a.front(), only_b.size(), i,
                                only_b.empty() ? "-" : only_b.front()));
    }
  }
  return out;
}

std::vector<std::string> CheckReads(const std::vector<Op>& ops) {
  std::unordered_map<std::string, Clock::time_point> acked;
  // Collected in a pass of its own, so a read is matched with its write wherever the two stand in
  // ops.
  for (const Op& op : ops)
    if (op.Write && op.Result == Outcome::Ok) acked[op.Arg] = op.End;
  std::vector<std::string> out;
  for (const Op& op : ops) {
    if (op.Write || op.Result != Outcome::Failed || op.Error != "key does not exist") continue;
    auto it = acked.find(op.Arg);
    // Strictly before: a read that began at 100 ms is stale if the write ended at 5 ms, but not if
    // it ended at 103 ms.
    if (it != acked.end() && it->second < op.Start)
      out.push_back(fmt::format("stale read: {} after its creation was acknowledged",
                                op.String()));
  }
  return out;
}

std::vector<std::string> CheckLiveness(const std::vector<Op>& ops, const std::vector<Event>& events,
                                       const std::vector<PollRound>& rounds,
                                       Clock::duration bound) {
  // The last heal in the list wins; earlier ones are not judged, and without a heal there is no
  // deadline to check.
  const Event* heal = nullptr;
  for (const Event& e : events)
    if (e.Heal) heal = &e;
  if (heal == nullptr) return {};
  Clock::time_point until = heal->At + bound;
  std::vector<std::string> out;

  bool led = false;
  for (const PollRound& r : rounds) {
    if (r.At < heal->At || r.At > until) continue;
    // The first node that is up sets the leader the others must name, and a negative ID breaks the
    // agreement. With no node up, agreed stays true, which is why any is needed as well.
    int64_t leader = -1;
    bool agreed = true, any = false;
    for (const auto& [i, v] : r.Nodes) {
      if (!v.Up) continue;
      if (!any) leader = v.LeaderID;
      any = true;
      agreed = agreed && v.LeaderID >= 0 && v.LeaderID == leader;
    }
    if (any && agreed) led = true;
  }
  if (!led)
    out.push_back(fmt::format("no agreed leader within {}ms of the heal \"{}\"",
                              msSince(heal->At, until), heal->What));
  // The write must both start and end inside the window; one already under way at the heal does
  // not count.
  bool wrote = std::any_of(ops.begin(), ops.end(), [&](const Op& op) {
    return op.Write && op.Result == Outcome::Ok && op.Start >= heal->At && op.End <= until;
  });
  if (!wrote)
    out.push_back(fmt::format("no acknowledged write within {}ms of the heal \"{}\"",
                              msSince(heal->At, until), heal->What));
  return out;
}

}  // namespace ostrel::kms::clustertest
