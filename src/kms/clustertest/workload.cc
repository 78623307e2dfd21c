/*
 * Drives creates and status reads against each target and records how they went. Start gives each
 * target a writer and a reader thread; writers put acknowledged names into acked_ and readers pick
 * from it, so reads begin only after a first success. All threads share stop_, and the two of a
 * target share its switch in on_. Failed operations go to the History as well.
 */
#include "kms/clustertest/workload.h"

#include <fmt/format.h>

#include <random>

#include "kms/clustertest/users.h"
#include "sdk/kms/client_ops.h"
#include "sdk/kms/error.h"

namespace ostrel::kms::clustertest {

namespace {

Op begin(int node, const char* cmd, const std::string& enclave, const std::string& name,
         bool write) {
  Op op;
  op.Node = node;
  op.Command = cmd;
  op.Arg = enclave + "/" + name;
  op.Write = write;
  op.Start = Clock::now();
  return op;
}

void end(Op& op, const base::Error& err) {
  op.End = Clock::now();
  op.Result = Classify(err);
  // An sdk::kms::Error gives its Err text alone, another error its whole message; on success
  // op.Error stays unset.
  if (err) {
    const sdk::kms::Error* e = sdk::kms::AsError(err);
    op.Error = e ? e->Err : err.Message();
  }
}

}  // namespace

Op CreateKey(const sdk::kms::Client& c, int node, const std::string& addr,
             const std::string& enclave, const std::string& name,
             std::chrono::milliseconds timeout) {
  Op op = begin(node, "KEY:CREATE", enclave, name, true);
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), timeout);
  sdk::kms::CreateKeyRequest req{.Name = name};
  end(op, sdk::kms::sendWrite(c, ctx, sdk::kms::cmds::kKeyCreate, enclave, addr, req));
  return op;
}

Op KeyStatus(const sdk::kms::Client& c, int node, const std::string& addr,
             const std::string& enclave, const std::string& name,
             std::chrono::milliseconds timeout) {
  Op op = begin(node, "KEY:STATUS", enclave, name, false);
  base::Context ctx = base::Context::WithTimeout(base::Context::Background(), timeout);
  sdk::kms::KeyStatusRequest req{.Name = name};
  base::Bytes frame;
  base::Error err = sdk::kms::cmds::Encode<::varrok::kms::KeyStatusRequest>(
      frame, sdk::kms::cmds::kKeyStatus, req);
  if (!err) {
    auto resp = c.Send(ctx, {.Host = addr, .Enclave = enclave, .Body = frame});
    if (!resp) {
      err = resp.error();
    } else {
      auto got = sdk::kms::decodeResponse<sdk::kms::KeyStatusResponse>(
          *resp, sdk::kms::cmds::kKeyStatus, 1);
      // The body is closed whether or not decoding worked; got holds the error until after that.
      resp->Body->Close();
      if (!got) err = got.error();
    }
  }
  end(op, err);
  return op;
}

Workload::Workload(History* h, std::vector<Target> targets, Options o)
    : h_(h), targets_(std::move(targets)), o_(std::move(o)) {
  for (size_t i = 0; i < targets_.size(); ++i)
    on_.push_back(std::make_unique<std::atomic<bool>>(true));
}

void Workload::Start() {
  stop_ = false;
  for (size_t i = 0; i < targets_.size(); ++i) {
    threads_.emplace_back([this, i] { writer(static_cast<int>(i)); });
    threads_.emplace_back([this, i] { reader(static_cast<int>(i)); });
  }
}

void Workload::Stop() {
  // A thread sees the flag only at the top of its loop, so the joins can last a request and its
  // pause. A second call finds no threads and does nothing.
  stop_ = true;
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

void Workload::writer(int i) {
  AsClient();
  const Target& t = targets_[static_cast<size_t>(i)];
  // seq advances while the target is switched off too, which leaves gaps: with Tag w, target 2
  // writes w2-0, w2-1 and may go on at w2-7.
  for (uint64_t seq = 0; !stop_; ++seq) {
    if (!on_[static_cast<size_t>(i)]->load()) {
      std::this_thread::sleep_for(o_.Pause * 4);
      continue;
    }
    std::string name = fmt::format("{}{}-{}", o_.Tag, i, seq);
    Op op = CreateKey(*t.Client, i, t.Addr, o_.Enclave, name, o_.Timeout);
    if (op.Result == Outcome::Ok) {
      ++writes_;
      std::lock_guard lock(mu_);
      acked_.push_back(name);
    }
    h_->Add(std::move(op));
    std::this_thread::sleep_for(o_.Pause);
  }
}

void Workload::reader(int i) {
  AsClient();
  const Target& t = targets_[static_cast<size_t>(i)];
  // A fixed seed per target (1 for target 0, 7920 for target 1) repeats the draws; which names
  // they hit still depends on how far acked_ has grown.
  std::mt19937 rnd(static_cast<unsigned>(i) * 7919u + 1u);
  while (!stop_) {
    if (!on_[static_cast<size_t>(i)]->load()) {
      std::this_thread::sleep_for(o_.Pause * 4);
      continue;
    }
    // A key whose creation some writer has had acknowledged.
    std::string name;
    {
      // The lock covers only the copying of a name, so a slow request never holds up the writers.
      std::lock_guard lock(mu_);
      if (!acked_.empty()) name = acked_[rnd() % acked_.size()];
    }
    if (name.empty()) {
      std::this_thread::sleep_for(o_.Pause * 4);
      continue;
    }
    h_->Add(KeyStatus(*t.Client, i, t.Addr, o_.Enclave, name, o_.Timeout));
    std::this_thread::sleep_for(o_.Pause);
  }
}

}  // namespace ostrel::kms::clustertest
