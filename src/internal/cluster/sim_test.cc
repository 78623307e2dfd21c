/*
 * Runs consensus states as threads of one process and carries their peer calls as function calls.
 * A client re-encodes each request and hands the network a closure; the network applies filter and
 * faults, runs the closure on the target's state in the caller's thread, then applies the faults
 * of the way back. Sim gives each node a directory, a database and tickers that outlive its state,
 * so a crashed node can boot again from them. Network and Sim number the nodes alike, and a node
 * joins the network only after its loop runs. Role changes are stamped from one counter, which
 * lets a test compare leaderships across nodes.
 */
#include "internal/cluster/sim_test.h"

#include <unistd.h>

#include <cstring>

#include "sdk/kms/error.h"
#include "sdk/kms/protobuf/codec.h"

namespace ostrel::internal::cluster::sim {

namespace {

// What crosses the wire: the message as its binary encoding reads back.
template <class M>
M wire(const M& m) {
  // The receiver gets a message that shares no memory with the sender's, and a field that the
  // encoding does not carry is lost here as it would be between processes.
  M out;
  auto data = sdk::kms::protobuf::EncodeBinary(m);
  EXPECT_TRUE(data.has_value());
  if (data) {
    EXPECT_FALSE(sdk::kms::protobuf::DecodeBinary(base::AsString(*data), out));
  }
  return out;
}

// An answer as the peer client reads it: an API error keeps its status and
// text, any other failure of the handler becomes 500 with its text.
base::Error onTheWire(const base::Error& err) {
  if (!err) return {};
  if (const sdk::kms::Error* api = sdk::kms::AsError(err))
    return sdk::kms::Error(api->Code, api->Err);
  return sdk::kms::Error(500, err.Message());
}

class StringStream final : public db::ReadCloser {
 public:
  explicit StringStream(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (closed_) return base::Fail(base::Error::New("read of closed stream"));
    // At the end this is 0, which readers take as the end of the stream. Ten bytes read through a
    // buffer of four arrive as 4, 4, 2 and 0.
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Error Close() override {
    closed_ = true;
    return {};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

// Host byte order is enough, because the same process writes and reads these numbers.
void putU64(std::string& s, uint64_t v) { s.append(reinterpret_cast<const char*>(&v), 8); }

bool getU64(const std::string& s, size_t& pos, uint64_t& v) {
  // Needs pos <= s.size(), or the unsigned difference wraps. On failure pos and v stay as they
  // were.
  if (s.size() - pos < 8) return false;
  std::memcpy(&v, s.data() + pos, 8);
  pos += 8;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------

std::vector<db::Commit> FakeDatabase::Log() const {
  std::lock_guard lk(mu_);
  return log_;
}

void FakeDatabase::FailApply(base::Error err) {
  std::lock_guard lk(mu_);
  // Passing an empty error lets Apply succeed again.
  failApply_ = std::move(err);
}

void FakeDatabase::FailSnapshot(base::Error err) {
  std::lock_guard lk(mu_);
  failSnapshot_ = std::move(err);
}

db::Commit FakeDatabase::Commit() const {
  std::lock_guard lk(mu_);
  return log_.empty() ? db::Commit() : log_.back();
}

// A failure to encode or an injected error leaves the log untouched.
base::Error FakeDatabase::Apply(const db::Change& change) {
  auto data = sdk::kms::protobuf::EncodeBinary(change.Message());
  if (!data) return data.error();
  std::lock_guard lk(mu_);
  if (failApply_) return failApply_;
  // Commits are numbered from 1 by their place in the log: after three commits the next is number
  // 4. A restored log goes on counting from its own length.
  log_.emplace_back(log_.size() + 1, change.Type(), std::move(*data));
  return {};
}

base::Result<db::SnapshotStream> FakeDatabase::Snapshot() const {
  std::lock_guard lk(mu_);
  if (failSnapshot_) return base::Fail(failSnapshot_);
  // Each commit is written as number, type and length, eight bytes each, followed by the change
  // itself, so a change of 5 bytes takes 29. Restore reads the same layout.
  std::string s;
  for (const db::Commit& c : log_) {
    putU64(s, c.N);
    putU64(s, c.Type);
    putU64(s, c.Change.size());
    s.append(base::AsString(c.Change));
  }
  db::SnapshotStream out;
  // The size has to be taken before the string is moved into the stream.
  out.Size = static_cast<int64_t>(s.size());
  out.Stream = std::make_unique<StringStream>(std::move(s));
  return out;
}

base::Result<std::shared_ptr<FakeDatabase>> FakeDatabase::Restore(const std::string& data) {
  std::vector<db::Commit> log;
  size_t pos = 0;
  while (pos < data.size()) {
    uint64_t n, type, len;
    // The length is compared with what remains instead of being added to pos, so a huge value
    // cannot overflow past the check. A partial record at the end fails the whole restore.
    if (!getU64(data, pos, n) || !getU64(data, pos, type) || !getU64(data, pos, len) ||
        data.size() - pos < len)
      return base::Fail(base::Error::New("fake database: truncated snapshot"));
    auto bytes = base::AsBytes(std::string_view(data).substr(pos, len));
    log.emplace_back(n, static_cast<uint32_t>(type), base::Bytes(bytes.begin(), bytes.end()));
    pos += len;
  }
  return std::make_shared<FakeDatabase>(std::move(log));
}

// ---------------------------------------------------------------------------

namespace {

// Plays the peer client of one node. It holds a plain pointer, so the network must outlive every
// client it hands out.
class FakeClient final : public cluster::Client {
 public:
  FakeClient(Network* net, int from) : net_(net), from_(from) {}

  base::Error Forward(const base::Context& ctx, const cluster::Addr& addr,
                      const pellmor::kms::rpc::ForwardRequest& req) override {
    auto msg = std::make_shared<pellmor::kms::rpc::ForwardRequest>(wire(req));
    return net_->Send(ctx, from_, addr, Op::kForward, [msg](State& s) -> base::Error {
      // This part runs at the receiver: the type number selects an empty change, and the bytes are
      // decoded into it. Both failures are answered with status 400 before the state is touched.
      std::unique_ptr<db::Change> c = db::ChangeTypeOf(msg->type());
      if (!c) return sdk::kms::Error(400, "unknown change type");
      if (base::Error err = sdk::kms::protobuf::DecodeBinary(msg->change(), c->Message()))
        return sdk::kms::Error(400, "invalid change");
      return s.Apply(*c);
    });
  }
  base::Error Replicate(const base::Context& ctx, const cluster::Addr& addr,
                        const pellmor::kms::rpc::ReplicateRequest& req) override {
    auto msg = std::make_shared<pellmor::kms::rpc::ReplicateRequest>(wire(req));
    return net_->Send(ctx, from_, addr, Op::kReplicate,
                      [msg](State& s) { return s.Replicate(*msg); });
  }
  base::Error RequestVote(const base::Context& ctx, const cluster::Addr& addr,
                          const pellmor::kms::rpc::VoteRequest& req) override {
    auto msg = std::make_shared<pellmor::kms::rpc::VoteRequest>(wire(req));
    return net_->Send(ctx, from_, addr, Op::kVote, [msg](State& s) { return s.Vote(*msg); });
  }
  base::Error Restart(const base::Context&, const cluster::Addr&) override {
    return base::Error::New("not supported");
  }
  base::Result<varrok::kms::ServerStatusResponse> Status(const base::Context&,
                                                         const cluster::Addr&) override {
    return base::Fail(base::Error::New("not supported"));
  }
  // The receiving side restores the snapshot, as the PUT of a database does:
  // only on a node that is alone.
  base::Error WriteDB(const base::Context& ctx, const cluster::Addr& addr, base::Reader& snapshot,
                      int64_t size) override {
    // The whole snapshot is read and measured first, so a failing or mis-sized stream never
    // reaches the target.
    std::string data;
    uint8_t buf[4096];
    for (;;) {
      auto n = snapshot.Read(buf);
      if (!n) return n.error();
      if (*n == 0) break;
      data.append(reinterpret_cast<const char*>(buf), *n);
    }
    if (static_cast<int64_t>(data.size()) != size)
      return base::Error::New("snapshot shorter than its size");
    return net_->Send(ctx, from_, addr, Op::kWriteDB, [data](State& s) -> base::Error {
      // Held from the size check to the end, so that the membership cannot change between finding
      // the node alone and replacing its database.
      std::lock_guard lk(s);
      if (s.Cluster().size() > 1)
        return sdk::kms::Error(422, "only single-node clusters accept state to restore");
      auto db = FakeDatabase::Restore(data);
      // Restoring before SetDB leaves the old database in place when the snapshot is malformed.
      if (!db) return db.error();
      s.SetDB(*db);
      s.BeginJoin();
      return {};
    });
  }

 private:
  Network* net_;
  int from_;
};

}  // namespace

int Network::Add(cluster::Addr addr) {
  std::lock_guard lk(mu_);
  // Nodes are never removed and each endpoint has its own allocation, so indexes and endpoint
  // pointers stay valid while the vector grows. Up, Down and Send rely on this when they use an
  // endpoint after releasing mu_.
  nodes_.push_back(std::make_unique<Endpoint>());
  nodes_.back()->addr = std::move(addr);
  return static_cast<int>(nodes_.size()) - 1;
}

void Network::Up(int i, std::shared_ptr<State> s) {
  Endpoint* e;
  {
    std::lock_guard lk(mu_);
    e = nodes_[i].get();
  }
  std::lock_guard lk(e->mu);
  e->state = std::move(s);
}

// Returns only when no delivery runs on the node any more. A handler that is itself waiting for
// the node's loop would hold this up, so the loop must be stopped at the same time, as Sim::Crash
// does.
void Network::Down(int i) {
  Endpoint* e;
  {
    // Released before the wait below; deliveries in flight may need mu_ for messages of their own.
    std::lock_guard lk(mu_);
    e = nodes_[i].get();
  }
  std::unique_lock lk(e->mu);
  e->state.reset();
  // Calls already delivering compare this number afterwards and report a broken connection in
  // place of their result.
  e->incarnation++;
  e->cv.wait(lk, [&] { return e->inflight == 0; });
}

void Network::SetLink(int from, int to, LinkFault f) {
  std::lock_guard lk(mu_);
  links_[{from, to}] = f;
}

// Lifts link faults and partitions, but leaves the filter set.
void Network::ClearFaults() {
  std::lock_guard lk(mu_);
  links_.clear();
  group_.clear();
}

void Network::Partition(std::vector<std::vector<int>> groups) {
  std::lock_guard lk(mu_);
  // A new partition replaces the former one and leaves link faults alone. With {{0}, {1, 2}},
  // messages between 0 and 1 fail while 1 and 2 still talk.
  group_.clear();
  for (size_t g = 0; g < groups.size(); g++)
    for (int n : groups[g]) group_[n] = static_cast<int>(g);
}

void Network::SetFilter(std::function<base::Error(const Call&)> f) {
  std::lock_guard lk(mu_);
  filter_ = std::move(f);
}

std::shared_ptr<cluster::Client> Network::ClientFor(int from) {
  return std::make_shared<FakeClient>(this, from);
}

// The caller holds mu_. Returns -1 for an address that was never added.
int Network::find(const cluster::Addr& a) const {
  for (size_t i = 0; i < nodes_.size(); i++)
    if (nodes_[i]->addr.Equal(a)) return static_cast<int>(i);
  return -1;
}

base::Error Network::traverse(const base::Context& ctx, int from, int to, bool answer) {
  LinkFault f;
  bool cut = false, lost = false;
  {
    // The lock also covers the random generator, which all sending threads share. Waiting happens
    // after it is released, so a slow link does not stall the others.
    std::lock_guard lk(mu_);
    auto gf = group_.find(from), gt = group_.find(to);
    cut = gf != group_.end() && gt != group_.end() && gf->second != gt->second;
    if (auto it = links_.find({from, to}); it != links_.end()) f = it->second;
    if (f.drop > 0) lost = std::uniform_real_distribution<double>(0, 1)(rng_) < f.drop;
  }
  // The order decides which fault shows: a partition fails at once, a blackhole hides delay and
  // loss, and a lost message still takes its delay before the sender learns of it.
  if (cut) return base::Error::New("dial: no route to host");
  if (f.blackhole) {
    // Nothing comes back: the sender waits for its context (the real
    // client's own limit is 60 s).
    if (!ctx.WaitFor(60s)) return base::Error::New("i/o timeout");
    return ctx.Err();
  }
  if (f.delay.count() > 0 && ctx.WaitFor(f.delay)) return ctx.Err();
  if (lost)
    return base::Error::New(answer ? "read: connection reset by peer" : "dial: connection refused");
  return {};
}

base::Error Network::Send(const base::Context& ctx, int from, const cluster::Addr& addr, Op op,
                          const std::function<base::Error(State&)>& deliver) {
  Endpoint* e = nullptr;
  int to;
  std::function<base::Error(const Call&)> filter;
  {
    std::lock_guard lk(mu_);
    to = find(addr);
    if (to >= 0) e = nodes_[to].get();
    // Copied so that it runs without the lock; a filter that holds back one call would otherwise
    // stop all traffic.
    filter = filter_;
  }
  // Counted before the filter and the faults, so refused calls and calls to unknown addresses are
  // included.
  counts_[static_cast<int>(op)]++;
  if (e == nullptr) return base::Error::New("dial: connection refused");
  if (ctx.Done()) return ctx.Err();
  if (filter) {
    if (base::Error err = filter(Call{from, to, op})) return err;
  }
  if (base::Error err = traverse(ctx, from, to, false)) return err;

  std::shared_ptr<State> s;
  uint64_t incarnation;
  {
    // State, incarnation and the in-flight count are taken under one lock. Down therefore either
    // waits for this call or has already removed the state, and the call is refused.
    std::lock_guard lk(e->mu);
    if (!e->state) return base::Error::New("dial: connection refused");
    s = e->state;
    incarnation = e->incarnation;
    e->inflight++;
  }
  base::Error result = onTheWire(deliver(*s));
  bool crashed;
  {
    std::lock_guard lk(e->mu);
    crashed = e->incarnation != incarnation;
    if (--e->inflight == 0) e->cv.notify_all();
  }
  // Dropped before the way back, so that a delayed answer does not keep a crashed node's state
  // alive.
  s.reset();
  // The handler may have finished its work, yet the caller only sees a broken connection.
  if (crashed) return base::Error::New("read: connection reset by peer");
  if (base::Error err = traverse(ctx, to, from, true)) return err;
  return result;
}

// ---------------------------------------------------------------------------

Sim::Sim(Options o) : net(o.seed), opts(o), rng_(o.seed) {
  char tmpl[] = "/tmp/ostrel-sim-XXXXXX";
  const char* d = mkdtemp(tmpl);
  EXPECT_NE(d, nullptr);
  // If no directory could be made, nodes fall back to /tmp itself, which the destructor must then
  // not delete.
  root_ = d ? d : "/tmp";
}

Sim::~Sim() {
  // Crashing joins every loop thread, which must happen before the members those threads use, and
  // their directories, go away.
  for (int i = 0; i < Size(); i++) Crash(i);
  std::error_code ec;
  if (root_ != "/tmp") std::filesystem::remove_all(root_, ec);
}

int Sim::newNode() {
  auto n = std::make_unique<Node>();
  n->index = Size();
  // The address only has to be unique for Network::find; node 3 gets port 17003.
  n->addr = cluster::Addr("127.0.0.1", std::to_string(17000 + n->index));
  n->dir = root_ + "/node" + std::to_string(n->index);
  std::filesystem::create_directories(n->dir);
  n->db = std::make_shared<FakeDatabase>();
  auto m = metrics::Metrics::New();
  EXPECT_TRUE(m.has_value());
  n->metrics = std::move(*m);
  // Both sides must give the node the same index, since Boot and Crash pass it straight to the
  // network.
  EXPECT_EQ(net.Add(n->addr), n->index);
  nodes_.push_back(std::move(n));
  return Size() - 1;
}

void Sim::Form(int n) {
  int first = Size();
  for (int i = 0; i < n; i++) newNode();
  cluster::Cluster c;
  for (int i = 0; i < n; i++) c.Add(AddrOf(first + i));
  // Every file is written before the first boot, because Boot reads the membership from it.
  for (int i = 0; i < n; i++) EXPECT_FALSE(WriteCluster(Dir(first + i) + "/cluster.json", c));
  for (int i = 0; i < n; i++) EXPECT_TRUE(Boot(first + i));
}

int Sim::NewLoner() {
  int i = newNode();
  EXPECT_TRUE(Boot(i));
  return i;
}

bool Sim::Boot(int i) {
  Node& n = *nodes_[i];
  // Booting a running node is a no-op that succeeds, so callers need not check first.
  if (n.state) return true;
  auto c = cluster::Init(n.dir + "/cluster.json", n.addr.Host(), n.addr.Port());
  if (!c) return false;
  StateConfig cfg;
  cfg.Metrics = n.metrics.get();
  cfg.Addr = n.addr;
  cfg.Dir = n.dir;
  cfg.Client = net.ClientFor(i);
  cfg.DB = n.db;
  cfg.Cluster = *c;
  // A node missing from its own cluster file gets the ID -1.
  cfg.ID = c->Lookup(n.addr).value_or(-1);
  cfg.MinWriteQuorum = opts.minWriteQuorum;
  cfg.ElectionTimeout = opts.election.count() > 0 ? opts.election : base::Duration(100ms);
  cfg.MaxPeerBody = opts.maxPeerBody;
  cfg.OnRoleChange = [this, i](bool leader, const cluster::Cluster& m) {
    roleChanged(i, leader, m);
  };
  n.state = std::make_shared<State>(std::move(cfg));
  if (opts.heartbeat.count() > 0) {
    n.heartbeat = std::make_unique<base::Ticker>(opts.heartbeat);
    // Each node's timeout differs by a delay below half a heartbeat.
    auto jitter = std::uniform_int_distribution<int64_t>(0, opts.heartbeat.count() / 2 - 1)(rng_);
    // With a 20 ms heartbeat and a 60 ms timeout, each node gets between 60 and just under 70 ms;
    // equal timeouts would invite split votes. The range needs a heartbeat of at least two clock
    // units.
    n.election = std::make_unique<base::Ticker>(opts.election + base::Duration(jitter));
  } else {
    // Without an interval these tick only through TickHeartbeat and TickElection.
    n.heartbeat = std::make_unique<base::Ticker>();
    n.election = std::make_unique<base::Ticker>();
  }
  std::shared_ptr<State> s = n.state;
  base::Ticker* hb = n.heartbeat.get();
  base::Ticker* el = n.election.get();
  // The thread shares ownership of the state but only borrows the tickers, so Crash joins it
  // before freeing them.
  n.loop = std::thread([s, hb, el] { (void)s->Start(base::Context::Background(), *hb, *el); });
  // The loop must be running before net.Up lets peers in; until then their messages are refused.
  EXPECT_TRUE(s->Running()->Wait(base::Context::WithTimeout(base::Context::Background(), 10s)));
  net.Up(i, s);
  return true;
}

void Sim::Crash(int i) {
  Node& n = *nodes_[i];
  if (!n.state) return;
  // Off the network first, so that nothing new arrives; then the loop ends
  // (which ends the writes and broadcasts it waits for).
  std::shared_ptr<State> s = n.state;
  // Runs beside Stop because Down waits for deliveries that may end only once the loop stops.
  // Calling one after the other could wait forever.
  std::thread down([&] { net.Down(i); });
  s->Stop();
  n.heartbeat->Close();
  n.election->Close();
  if (n.loop.joinable()) n.loop.join();
  down.join();
  {
    std::lock_guard lk(*s);
    // A restore may have given the state another database, and the next boot must start from that
    // one. With the network and loop finished, no delivery can replace it any more.
    n.db = s->DB();
  }
  n.state.reset();
  n.heartbeat.reset();
  n.election.reset();
}

std::shared_ptr<FakeDatabase> Sim::DBOf(int i) {
  Node& n = *nodes_[i];
  std::shared_ptr<db::Database> d = n.db;
  if (n.state) {
    std::shared_lock lk(*n.state);
    d = n.state->DB();
  }
  // The cast holds because newNode and WriteDB both supply a FakeDatabase.
  return std::static_pointer_cast<FakeDatabase>(d);
}

std::vector<int> Sim::Leaders() {
  std::vector<int> out;
  for (int i = 0; i < Size(); i++)
    if (nodes_[i]->state && nodes_[i]->state->IsLeader()) out.push_back(i);
  return out;
}

int Sim::WaitLeader(base::Duration timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  do {
    for (int i : Leaders()) {
      std::shared_lock lk(*nodes_[i]->state);
      // Checked again under the lock, since the node may have stepped down after Leaders() looked.
      // A node leading only itself does not count.
      if (nodes_[i]->state->Cluster().size() >= 2 && nodes_[i]->state->LeaderID() >= 0) return i;
    }
    std::this_thread::sleep_for(2ms);
  } while (std::chrono::steady_clock::now() < end);
  return -1;
}

base::Error Sim::Write(int i, const std::string& name) {
  // The copy keeps the state alive if the node crashes during the write.
  std::shared_ptr<State> s = nodes_[i]->state;
  if (!s) return base::Error::New("node down");
  return s->Apply(EnclaveChange(name));
}

void Sim::roleChanged(int node, bool leader, const cluster::Cluster& members) {
  std::lock_guard lk(leadMu_);
  // One counter under one lock orders the changes of all nodes without comparing clocks. A node
  // that gains the lead at 4 and loses it at 9 leaves the interval 4-9.
  uint64_t now = ++seq_;
  if (leader) {
    Leadership l{node, now, UINT64_MAX, {}};
    for (const auto& [id, a] : members) l.members.insert(a.String());
    leadership_.push_back(std::move(l));
    return;
  }
  // Searches from the newest entry for the node's open interval; if there is none, nothing
  // changes.
  for (auto it = leadership_.rbegin(); it != leadership_.rend(); ++it) {
    if (it->node == node && it->to == UINT64_MAX) {
      it->to = now;
      break;
    }
  }
}

std::vector<Leadership> Sim::LeadershipLog() {
  std::lock_guard lk(leadMu_);
  return leadership_;
}

db::CreateEnclave EnclaveChange(const std::string& name) {
  db::CreateEnclave c;
  c.Msg.set_name(name);
  return c;
}

int StatusOf(const base::Error& err) {
  if (!err) return 0;
  const sdk::kms::Error* api = sdk::kms::AsError(err);
  // Handler errors that came through Network::Send carry a status, 500 at least for plain ones,
  // while the network's own failures give -1.
  return api ? api->Code : -1;
}

}  // namespace ostrel::internal::cluster::sim
