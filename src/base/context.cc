/*
 * Contexts form a tree of shared State nodes. Ending a node records the reason, wakes the waiters,
 * runs the callbacks and then ends the children. The first reason recorded stays. Deadlines are
 * enforced twice: a background thread ends contexts as their time comes, and Err also checks the
 * clock, so its answer does not depend on that thread. A null state stands for the background
 * context, which never ends.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace ostrel::base {

const Error& Canceled() {
  static const Error e = Error::New("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::New("context deadline exceeded");
  return e;
}

struct Context::State : std::enable_shared_from_this<State> {
  std::mutex mu;
  std::condition_variable cv;
  Error err;
  // Set only while the context is being created, which lets Deadline read it without mu.
  std::optional<Clock::time_point> deadline;
  // Weak, so that a parent does not keep dropped children alive.
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t nextID = 1;
  Context::Registration parentReg;

  // The lock covers only the change of state. Callbacks and children run after it is released, so
  // a callback may use this context again, through Err for instance, without deadlocking on mu.
  void end(const Error& reason) {
    std::vector<std::function<void()>> fns;
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lk(mu);
      if (err) return;
      err = reason;
      for (auto& [id, fn] : callbacks) fns.push_back(std::move(fn));
      callbacks.clear();
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& fn : fns) fn();
    for (auto& w : kids)
      if (auto k = w.lock()) k->end(reason);
  }
};

struct Context::Registration::Impl {
  std::weak_ptr<State> state;
  uint64_t id = 0;
};

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

Context::Registration::~Registration() { Release(); }

// Once end has taken the callbacks out, the id is no longer in the map and the erase does nothing;
// a callback already under way is not waited for.
void Context::Registration::Release() {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) {
    std::lock_guard lk(s->mu);
    s->callbacks.erase(impl_->id);
  }
  impl_.reset();
}

namespace {

// One thread ends contexts whose deadline has passed.
class Timer {
 public:
  static Timer& Get() {
    static Timer* t = new Timer;  // never destroyed: contexts may outlive statics
    return *t;
  }
  void Add(Context::Clock::time_point at, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard lk(mu_);
      q_.push({at, std::move(s)});
      if (!started_) {
        started_ = true;
        std::thread([this] { run(); }).detach();
      }
    }
    // Wakes run even while it sleeps towards a deadline, since the new one may be earlier.
    cv_.notify_one();
  }

 private:
  struct Item {
    Context::Clock::time_point at;
    std::weak_ptr<Context::State> s;
    bool operator>(const Item& o) const { return at > o.at; }
  };
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      // A copy, because wait_until releases mu_ and an Add may then move the queue's items.
      auto at = q_.top().at;
      if (Context::Clock::now() < at) {
        cv_.wait_until(lk, at);
        continue;
      }
      auto s = q_.top().s.lock();
      q_.pop();
      // Released because end runs callbacks, and one that creates a context with a deadline comes
      // back to Add, which takes mu_.
      lk.unlock();
      if (s) s->end(DeadlineExceeded());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  // With std::greater the top is the earliest deadline.
  std::priority_queue<Item, std::vector<Item>, std::greater<>> q_;
  bool started_ = false;
};

}  // namespace

Context::Context() : s_(nullptr) {}

Context Context::Background() { return Context(); }

Context Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  if (parent.s_) {
    s->deadline = parent.Deadline();
    // Checking err and joining children under one lock leaves no gap: end sets err and takes the
    // list under the same lock, so the child either sees the reason here or is in the list.
    std::unique_lock lk(parent.s_->mu);
    if (parent.s_->err) {
      Error e = parent.s_->err;
      lk.unlock();
      s->err = e;
    } else {
      // Children that are gone are dropped whenever the list would grow, so a
      // long-lived parent keeps only about as many entries as live children.
      auto& kids = parent.s_->children;
      if (kids.size() == kids.capacity()) {
        std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      }
      kids.push_back(s);
    }
  }
  return Context(std::move(s));
}

Context Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  Context c = WithCancel(parent);
  // A deadline later than the inherited one changes nothing: under a parent due in 5 s, asking for
  // 8 s keeps 5 s and queues no timer entry.
  if (!c.s_->deadline || deadline < *c.s_->deadline) {
    c.s_->deadline = deadline;
    if (Clock::now() >= deadline) c.s_->end(DeadlineExceeded());
    else Timer::Get().Add(deadline, c.s_);
  }
  return c;
}

void Context::Cancel() const {
  if (s_) s_->end(Canceled());
}

Error Context::Err() const {
  if (!s_) return {};
  {
    std::lock_guard lk(s_->mu);
    if (s_->err) return s_->err;
    if (!s_->deadline || Clock::now() < *s_->deadline) return {};
  }
  // The lock is gone by now because end takes it. Reading err again returns whichever reason came
  // first, so a Cancel that slips in between gives Canceled.
  s_->end(DeadlineExceeded());
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!s_) return std::nullopt;
  return s_->deadline;
}

bool Context::WaitFor(Clock::duration timeout) const {
  if (!s_) {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, timeout, [&] { return static_cast<bool>(s_->err); });
}

Context::Registration Context::OnDone(std::function<void()> fn) const {
  Registration r;
  if (!s_) return r;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->err) {
      uint64_t id = s_->nextID++;
      s_->callbacks.emplace(id, std::move(fn));
      r.impl_ = std::make_shared<Registration::Impl>(Registration::Impl{s_, id});
      return r;
    }
  }
  // Runs on the caller's thread without the lock; fn is still intact, as it is moved only in the
  // branch that returns.
  fn();
  return r;
}

}  // namespace ostrel::base
