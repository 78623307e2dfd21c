// Randomized runs of a simulated cluster: writes through random members,
// crashes and restarts, lost and late messages, partitions, joins and
// removals, with the cluster's invariants checked after every step. Each run
// is drawn from a seed, printed when a check fails; OSTREL_SIM_SEED replays
// one, OSTREL_SIM_RUNS and OSTREL_SIM_SECONDS make longer soaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <shared_mutex>

#include "internal/cluster/sim_test.h"
#include "sdk/kms/protobuf/codec.h"

namespace ostrel::internal::cluster {
namespace {

using namespace std::chrono_literals;
using sim::Sim;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds run slower, so every timing below stretches alike: the heartbeat becomes 60 ms
// and the election timeout 180 ms.
constexpr int kSlow = 3;
#else
constexpr int kSlow = 1;
#endif

const base::Duration kHeartbeat = 20ms * kSlow;
const base::Duration kElection = 60ms * kSlow;

// An unset or empty variable gives the fallback. Text that does not start with a number parses as
// 0, which for the seed means the same as unset.
uint64_t envNumber(const char* name, uint64_t otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : otherwise;
}

// Compares only the first n commits, n being the shorter length, so the order of the arguments
// does not matter and an empty log matches every other.
bool prefix(const std::vector<db::Commit>& a, const std::vector<db::Commit>& b) {
  size_t n = std::min(a.size(), b.size());
  return std::equal(a.begin(), a.begin() + n, b.begin());
}

// Decoding returns an error, so the negated call is the successful case; a commit that does not
// decode counts as no match.
bool contains(const std::vector<db::Commit>& log, const std::string& name) {
  for (const db::Commit& c : log) {
    if (c.Type != db::CreateEnclave::kType) continue;
    db::CreateEnclave e;
    if (!sdk::kms::protobuf::DecodeBinary(base::AsString(c.Change), e.Msg) && e.Msg.name() == name)
      return true;
  }
  return false;
}

// Drives one cluster from a single test thread and keeps its own model of who is a member and
// which writes were acknowledged, which check() compares with the nodes' logs. The seed fixes the
// random draws, but not the timing of the nodes' threads.
class SimRun {
 public:
  SimRun(uint64_t seed, base::Duration length)
      : seed_(seed),
        length_(length),
        rng_(seed),
        s_({.seed = seed, .heartbeat = kHeartbeat, .election = kElection}) {}

  void Go() {
    s_.Form(3);
    members_ = {0, 1, 2};
    auto end = std::chrono::steady_clock::now() + length_;
    for (int step = 0; std::chrono::steady_clock::now() < end; step++) {
      act(step);
      // A fatal assertion only returns from the helper it stands in, so the loop has to ask for it
      // here before going on with a broken model.
      if (::testing::Test::HasFatalFailure()) return;
      check();
      if (::testing::Test::HasFailure()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(pick(5, 25)) * kSlow);
    }
    settle();
    check();
    checkLeadership();
    if (envNumber("OSTREL_SIM_VERBOSE", 0))
      fprintf(stderr,
              "seed %llu: %zu acknowledged of %d writes, %d joins, %d removals, %d crashes, "
              "%zu leaderships, %zu members\n",
              static_cast<unsigned long long>(seed_), acked_.size(), next_, joins_, removals_,
              crashes_, s_.LeadershipLog().size(), members_.size());
  }

 private:
  // Both bounds are inclusive, so lo must not exceed hi. This is why any() needs a non-empty
  // vector.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <class V>
  int any(const V& v) {
    return v[pick(0, static_cast<int>(v.size()) - 1)];
  }

  std::vector<int> up() {
    std::vector<int> out;
    for (int m : members_)
      if (s_.Up(m)) out.push_back(m);
    return out;
  }

  // A member that knows it is one: writes go to such nodes, as a client of
  // the cluster sends them.
  std::vector<int> writers() {
    // A node that sees a cluster of one is left out: a write it accepted would say nothing about
    // the cluster under test. The shared lock covers the read of a membership that the node may be
    // changing.
    std::vector<int> out;
    for (int m : up()) {
      std::shared_lock lk(s_.At(m));
      if (s_.At(m).Cluster().size() >= 2) out.push_back(m);
    }
    return out;
  }

  // The counter makes each name unique, so a name in a log identifies one write. A failed write is
  // not recorded, since it may or may not have been committed; an acknowledged one keeps the
  // membership of that moment.
  void write(int via) {
    std::string name = "w" + std::to_string(next_++);
    if (!s_.Write(via, name)) acked_.push_back({name, members_, uncertain_});
  }

  // One draw from 0 to 99 picks the step: 50 in 100 write, 5 crash, 12 restart, 8 fault a link, 4
  // partition, 10 clear faults, 6 add a node and 5 remove one. A step whose precondition fails
  // does nothing.
  void act(int step) {
    int a = pick(0, 99);
    std::vector<int> w = writers();
    if (a < 50) {
      if (!w.empty()) write(any(w));
    } else if (a < 55) {
      std::vector<int> u = up();
      if (!u.empty()) {
        s_.Crash(any(u));
        crashes_++;
      }
    } else if (a < 67) {
      for (int m : members_)
        if (!s_.Up(m)) {
          // Restarts only the first member found down, so several crashed members need several
          // such steps.
          EXPECT_TRUE(s_.Boot(m)) << "member " << m << " does not start";
          break;
        }
    } else if (a < 75) {
      int from = any(members_), to = any(members_);
      sim::LinkFault f;
      if (pick(0, 1) == 0) {
        f.drop = 0.3;
      } else {
        f.delay = std::chrono::milliseconds(pick(1, 30));
      }
      // Only this direction is affected, and the new fault replaces an earlier one on the same
      // link.
      s_.net.SetLink(from, to, f);
    } else if (a < 79) {
      std::vector<int> ms = members_;
      std::shuffle(ms.begin(), ms.end(), rng_);
      // The cut leaves at least one node on each side. Three members give a cut of 1 or 2; the
      // range stays valid because removals stop at two members.
      size_t cut = pick(1, static_cast<int>(ms.size()) - 1);
      s_.net.Partition({std::vector<int>(ms.begin(), ms.begin() + cut),
                        std::vector<int>(ms.begin() + cut, ms.end())});
    } else if (a < 89) {
      s_.net.ClearFaults();
    } else if (a < 95) {
      if (w.empty() || members_.size() >= 5) return;
      int j = s_.NewLoner();
      db::AddNode c;
      ASSERT_FALSE(s_.AddrOf(j).MarshalPB(*c.Msg.mutable_node()));
      base::Error err = s_.StateOf(any(w))->Apply(c);
      if (!err) {
        joins_++;
        members_.push_back(j);
      } else {
        // A failed join may still have been committed. The node is remembered as pending, and the
        // checks that depend on the membership pause until resync() asks a leader.
        uncertain_ = true;
        pending_.push_back(j);
      }
    } else {
      if (w.empty() || members_.size() <= 2) return;
      int r = any(members_);
      db::RemoveNode c;
      ASSERT_FALSE(s_.AddrOf(r).MarshalPB(*c.Msg.mutable_node()));
      c.Msg.set_deleteclusteronnode(pick(0, 1) == 1);
      base::Error err = s_.StateOf(any(w))->Apply(c);
      if (!err) {
        removals_++;
        std::erase(members_, r);
        // The removed node goes down but keeps its database, so check() still compares its log
        // with the others.
        s_.Crash(r);
      } else {
        uncertain_ = true;
      }
    }
    (void)step;
  }

  // Takes the membership over from the leader after a membership change
  // whose outcome was not known.
  void resync(int leader) {
    std::set<std::string> view;
    {
      std::shared_lock lk(s_.At(leader));
      for (const auto& [id, a] : s_.At(leader).Cluster()) view.insert(a.String());
    }
    // Candidates are the known members plus the pending joins. Those in the leader's view become
    // the membership; the rest are crashed, so that a removed or never admitted node does not keep
    // running.
    std::vector<int> all = members_;
    all.insert(all.end(), pending_.begin(), pending_.end());
    members_.clear();
    for (int n : all) {
      if (view.contains(s_.AddrOf(n).String())) {
        members_.push_back(n);
      } else {
        s_.Crash(n);
      }
    }
    std::sort(members_.begin(), members_.end());
    pending_.clear();
    uncertain_ = false;
  }

  void check() {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    std::vector<std::vector<db::Commit>> logs(s_.Size());
    // Crashed and removed nodes are read too, as their databases outlive their states.
    for (int i = 0; i < s_.Size(); i++) logs[i] = s_.Log(i);
    // Every node's history is a prefix of every other's.
    for (int i = 0; i < s_.Size(); i++)
      for (int j = i + 1; j < s_.Size(); j++)
        ASSERT_TRUE(prefix(logs[i], logs[j])) << "nodes " << i << " and " << j << " diverged";
    // The prefix rule above holds for all nodes whatever the membership; the rules below need to
    // know exactly who is a member.
    if (uncertain_) return;
    // Members are at most one commit apart.
    size_t lo = SIZE_MAX, hi = 0;
    // Crashed members count as well, with the log they had when they went down. Lengths 7, 7 and 6
    // pass with a spread of 1, while 8, 7 and 6 fail with 2.
    for (int m : members_) {
      lo = std::min(lo, logs[m].size());
      hi = std::max(hi, logs[m].size());
    }
    ASSERT_LE(hi - lo, 1u) << "members' commits spread";
    // An acknowledged change is on every node that was a member then and is
    // one now.
    for (const Acked& a : acked_) {
      // Only the overlap of then and now is checked. A write acknowledged by members 0, 1 and 2 is
      // looked for on 0 and 2 once node 1 has been removed.
      if (a.uncertain) continue;
      for (int m : a.members) {
        if (std::find(members_.begin(), members_.end(), m) != members_.end()) {
          ASSERT_TRUE(contains(logs[m], a.name)) << a.name << " missing on node " << m;
        }
      }
    }
  }

  // Faults end: within ten election timeouts there is a leader and a write
  // succeeds.
  void settle() {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    s_.net.ClearFaults();
    for (int m : members_) ASSERT_TRUE(s_.Boot(m)) << "member " << m << " does not start";
    for (int p : pending_) s_.Boot(p);
    // Half a heartbeat is the bound of the random delay that Boot adds to each election timeout.
    // At normal speed this gives 10 * (60 + 10) = 700 ms, shared by the election and the write.
    const auto limit = 10 * (kElection + kHeartbeat / 2);
    auto end = std::chrono::steady_clock::now() + limit;
    int leader = s_.WaitLeader(limit);
    ASSERT_GE(leader, 0) << "no leader within ten election timeouts";
    // Must come before the write, so that the write is recorded with a membership that is known.
    if (uncertain_) resync(leader);
    bool written = false;
    while (!written && std::chrono::steady_clock::now() < end) {
      std::vector<int> w = writers();
      if (!w.empty()) {
        std::string name = "final" + std::to_string(next_++);
        int via = any(w);
        if (!s_.Write(via, name)) {
          acked_.push_back({name, members_, false});
          written = true;
        }
      }
      if (!written) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(written) << "no write succeeded within ten election timeouts";
  }

  // Leaders of overlapping memberships of two or more never overlap in time.
  void checkLeadership() {
    SCOPED_TRACE("seed " + std::to_string(seed_));
    std::vector<sim::Leadership> l = s_.LeadershipLog();
    for (size_t i = 0; i < l.size(); i++)
      for (size_t j = i + 1; j < l.size(); j++) {
        const auto &a = l[i], &b = l[j];
        if (a.node == b.node || a.members.size() < 2 || b.members.size() < 2) continue;
        bool share = std::any_of(a.members.begin(), a.members.end(),
                                 [&](const std::string& m) { return b.members.contains(m); });
        // Two intervals overlap when each starts before the other ends. Stamps 3-7 and 5-9
        // overlap; 3-7 and 8-12 do not. An open interval ends at UINT64_MAX and so overlaps
        // everything later.
        bool together = a.from < b.to && b.from < a.to;
        EXPECT_FALSE(share && together)
            << "nodes " << a.node << " and " << b.node << " led at once (" << a.from << "-" << a.to
            << ", " << b.from << "-" << b.to << ")";
      }
  }

  // A write that returned without error, with the membership and the uncertainty flag as they
  // stood then. Later changes to either must not alter the record.
  struct Acked {
    std::string name;
    std::vector<int> members;
    bool uncertain;
  };

  uint64_t seed_;
  base::Duration length_;
  std::mt19937_64 rng_;
  Sim s_;
  std::vector<int> members_;
  std::vector<int> pending_;  // joins of unknown outcome
  // Set by a failed join or removal and cleared only by resync().
  bool uncertain_ = false;
  std::vector<Acked> acked_;
  int next_ = 0;
  int joins_ = 0, removals_ = 0, crashes_ = 0;
};

TEST(Simulation, RandomRuns) {
  uint64_t only = envNumber("OSTREL_SIM_SEED", 0);
  uint64_t runs = envNumber("OSTREL_SIM_RUNS", 3);
  auto length = std::chrono::seconds(envNumber("OSTREL_SIM_SECONDS", 1));
  uint64_t first = only ? only : envNumber("OSTREL_SIM_FIRST_SEED", 1);
  // By default this runs seeds 1, 2 and 3 for a second each. OSTREL_SIM_SEED=7 makes the loop run
  // for 7 alone. The first failing seed ends the test.
  for (uint64_t seed = first; seed < first + (only ? 1 : runs); seed++) {
    SimRun(seed, length).Go();
    if (HasFailure()) {
      ADD_FAILURE() << "replay with OSTREL_SIM_SEED=" << seed;
      return;
    }
  }
}

}  // namespace
}  // namespace ostrel::internal::cluster
