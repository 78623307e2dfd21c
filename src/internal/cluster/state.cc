/*
 * Runs a node's consensus loop and keeps its role, known leader and contact times consistent
 * around it. Start claims started_, resets the role under mu_, fires startCh_, then turns election
 * ticks into requestVotes and heartbeat ticks into sendHeartbeats. Stop takes started_ back,
 * cancels the loop's context and repeats the reset. Where both locks are held, ctxMu_ is taken
 * after mu_.
 */
#include "internal/cluster/state.h"

#include <filesystem>

#include "internal/log/log.h"

namespace ostrel::internal::cluster {

namespace {

constexpr base::Duration kDefaultElectionTimeout = std::chrono::milliseconds(1500);

}  // namespace

State::State(StateConfig config)
    : metrics_(config.Metrics),
      addr_(std::move(config.Addr)),
      dir_(std::move(config.Dir)),
      client_(std::move(config.Client)),
      db_(std::move(config.DB)),
      cluster_(std::move(config.Cluster)),
      id_(config.ID),
      minWriteQuorum_(config.MinWriteQuorum),
      electionTimeout_(config.ElectionTimeout.count() > 0 ? config.ElectionTimeout
                                                          : kDefaultElectionTimeout),
      maxPeerBody_(config.MaxPeerBody > 0 ? config.MaxPeerBody : kMaxPeerBody),
      onRoleChange_(std::move(config.OnRoleChange)) {}

State::~State() { Stop(); }

std::optional<base::Context> State::loopContext() const {
  std::lock_guard lk(ctxMu_);
  return ctx_;
}

void State::cancelLoop() {
  std::lock_guard lk(ctxMu_);
  if (ctx_) ctx_->Cancel();
}

// The flag stays true during both callbacks: it is set before a gain is announced and cleared
// after a loss is. A call that changes nothing returns early, so onRoleChange_ hears only real
// transitions.
void State::setLeader(bool leader) {
  if (isLeader_.load() == leader) return;
  if (leader) {
    isLeader_.store(true);
    if (onRoleChange_) onRoleChange_(true, cluster_);
  } else {
    if (onRoleChange_) onRoleChange_(false, cluster_);
    isLeader_.store(false);
  }
}

void State::markHeartbeat(base::Time t) {
  lastHeartbeat_ = t;
  heartbeatGen_++;
}

std::string State::clusterPath() const {
  return (std::filesystem::path(dir_) / kClusterFile).string();
}

std::string State::OwnNode() const {
  const cluster::Addr* a = cluster_.Get(id_);
  return a == nullptr ? std::string() : a->String();
}

void State::clusterMap(const cluster::Cluster& c,
                       google::protobuf::Map<uint32_t, std::string>& out) const {
  for (const auto& [id, addr] : c) out[static_cast<uint32_t>(id)] = addr.String();
}

// id_ is left as it was; Start looks it up again by address.
void State::SetCluster(cluster::Cluster c) {
  cluster_ = std::move(c);
  clusterUpdates_++;
}

// With the default timeout of 1500 ms the window lasts 15 s.
void State::BeginJoin() { joinUntil_ = SteadyClock::now() + 10 * electionTimeout_; }

// Creating the signal on demand lets a caller wait before Start runs, which then fires this same
// object.
std::shared_ptr<const Signal> State::Running() {
  std::lock_guard lk(mu_);
  if (!startCh_) startCh_ = std::make_shared<Signal>();
  return startCh_;
}

base::Error State::Start(const base::Context& ctx, base::Ticker& heartbeats,
                         base::Ticker& elections) {
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true))
    return base::Error::New("cluster: already started");

  // A derived context lets cancelLoop end this loop without cancelling the caller's ctx.
  base::Context loop = base::Context::WithCancel(ctx);
  {
    std::lock_guard lk(mu_);
    {
      std::lock_guard clk(ctxMu_);
      ctx_ = loop;
    }
    setLeader(false);
    isCandidate_ = false;
    leaderID_ = -1;
    markHeartbeat(base::Time());
    receivedHeartbeat_ = false;
    replicated_ = false;
    replicatedCluster_ = false;
    if (!startCh_) startCh_ = std::make_shared<Signal>();
    startTime_ = base::Time::Now();
    // A sole member has no one to ask for votes, so it leads at once. With two or more members
    // leaderID_ stays -1 here.
    if (auto id = cluster_.Lookup(addr_)) {
      id_ = *id;
      if (cluster_.size() == 1) {
        leaderID_ = id_;
        setLeader(true);
        markHeartbeat(startTime_);
      }
    }
    startCh_->Fire();
  }

  base::Error result;
  for (;;) {
    base::Ticker::Selected s = base::Ticker::Select(loop, {&elections, &heartbeats});
    if (s.index < 0) {
      result = loop.Err();
      break;
    }
    if (s.event == base::Ticker::Event::kClosed) {
      // Stop does not wait for the loop to end, so the loop thread can call it.
      Stop();
      return {};
    }
    // Stop may have run while this tick was being selected; the next Select then sees the
    // cancelled context.
    if (!started_.load()) continue;
    if (s.index == 0) {
      // A contact uses up one tick: after a heartbeat the first election tick only clears the
      // flag, and the second campaigns.
      if (!receivedHeartbeat_.exchange(false)) requestVotes();
    } else if (isLeader_.load()) {
      sendHeartbeats();
    }
  }

  // The loop has ended without Stop: a node whose loop no longer runs does
  // not claim to lead.
  {
    std::lock_guard lk(mu_);
    setLeader(false);
  }
  started_.store(false);
  return result;
}

void State::Stop() {
  bool expected = true;
  if (!started_.compare_exchange_strong(expected, false)) return;
  // Cancelled before the lock is taken: a write or a broadcast that holds the
  // lock while it waits for a peer ends at once.
  cancelLoop();
  std::lock_guard lk(mu_);
  {
    std::lock_guard clk(ctxMu_);
    ctx_.reset();
  }
  setLeader(false);
  isCandidate_ = false;
  leaderID_ = -1;
  markHeartbeat(base::Time());
  startTime_ = base::Time();
  receivedHeartbeat_ = false;
  replicated_ = false;
  replicatedCluster_ = false;
  // A fired signal is replaced so that Running waits for the next start; an unfired one is kept
  // because waiters may already hold it.
  if (!startCh_ || startCh_->Fired()) startCh_ = std::make_shared<Signal>();
}

}  // namespace ostrel::internal::cluster
