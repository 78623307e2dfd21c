/*
 * Records what clients did and what was done to the cluster, and sorts a call's error into an
 * outcome. Callers classify a result, store it with Add, and mark faults and heals with Note. One
 * mutex guards both lists; Ops and Events return copies, so a reader works on a fixed snapshot
 * while clients keep adding.
 */
#include "kms/clustertest/history.h"

#include <fmt/format.h>

#include <map>
#include <tuple>

#include "sdk/kms/error.h"

namespace ostrel::kms::clustertest {

Outcome Classify(const base::Error& err) {
  if (!err) return Outcome::Ok;
  const sdk::kms::Error* e = sdk::kms::AsError(err);
  if (e == nullptr) return Outcome::Unknown;
  // Must come before the general 4xx test, which would call this 409 Failed. A 409 with another
  // text, or a 404, still ends there.
  if (e->Code == 409 && e->Err.ends_with("already exists")) return Outcome::Unknown;
  if (e->Code >= 400 && e->Code < 500) return Outcome::Failed;
  if (e->Code == 503 &&
      (e->Err == "cluster leader is unknown" || e->Err == "write quorum not met"))
    return Outcome::Failed;
  return Outcome::Unknown;
}

const char* OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::Ok:
      return "ok";
    case Outcome::Failed:
      return "failed";
    case Outcome::Unknown:
      return "unknown";
  }
  return "?";
}

std::string Op::String() const {
  return fmt::format("{} {} on node {}: {}{}{}", Command, Arg, Node, OutcomeName(Result),
                     Error.empty() ? "" : ": ", Error);
}

void History::Add(Op op) {
  std::lock_guard lock(mu_);
  ops_.push_back(std::move(op));
}

void History::Note(std::string what, bool heal) {
  std::lock_guard lock(mu_);
  // The time is taken under the lock, so events are stored in time order and Summary can count
  // from the first one.
  events_.push_back({Clock::now(), std::move(what), heal});
}

std::vector<Op> History::Ops() const {
  std::lock_guard lock(mu_);
  return ops_;
}

void History::Unsettle(int node, Clock::time_point t) {
  std::lock_guard lock(mu_);
  // Only operations already added change; one that starts exactly at t keeps its outcome.
  for (Op& op : ops_)
    if (op.Node == node && op.Start < t) op.Result = Outcome::Unknown;
}

std::vector<Event> History::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::string History::Summary() const {
  std::lock_guard lock(mu_);
  std::map<std::tuple<std::string, Outcome>, int> counts;
  std::map<std::string, int> errors;
  for (const Op& op : ops_) {
    ++counts[{op.Command, op.Result}];
    if (!op.Error.empty()) ++errors[op.Error];
  }
  std::string out = "history:";
  // The map orders by command, then outcome: two successes and one refusal print as KEY:CREATE
  // ok=2 KEY:CREATE failed=1.
  for (const auto& [k, n] : counts)
    out += fmt::format(" {} {}={}", std::get<0>(k), OutcomeName(std::get<1>(k)), n);
  out += "\nerrors:";
  for (const auto& [e, n] : errors) out += fmt::format("\n  {} x {}", n, e);
  out += "\nevents:";
  Clock::time_point t0 = events_.empty() ? Clock::time_point{} : events_.front().At;
  for (const Event& e : events_)
    out += fmt::format("\n  +{}ms {}{}",
                       std::chrono::duration_cast<std::chrono::milliseconds>(e.At - t0).count(),
                       e.What, e.Heal ? " (heal)" : "");
  return out + "\n";
}

}  // namespace ostrel::kms::clustertest
