/*
 * Builds the status report of a node from its cluster state, its settings and figures of the
 * running process. Server::status reads the state under one shared lock, held until it returns, so
 * role, commit and membership belong together. The helpers above it supply memory and CPU figures
 * and fall back to another source or to 0 when a system call fails. A failed HSM listing is the
 * one case that turns the whole report into an error.
 */
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <mutex>

#include "internal/metrics/runtime.h"
#include "internal/sys/binary_info.h"
#include "internal/sys/platform.h"
#include "kms/server.h"

// tcmalloc's statistics, when it is linked into the executable.
extern "C" int MallocExtension_GetNumericProperty(const char* property, size_t* value)
    __attribute__((weak));

namespace ostrel::kms {
namespace {

// Splits nanoseconds into the two fields: 1,500,000,000 gives 1 second and 500,000,000 nanos.
// Division truncates toward zero, so a negative duration gets the same sign in both parts, as the
// protobuf type requires.
void setDuration(google::protobuf::Duration& d, base::Duration v) {
  d.set_seconds(v.count() / 1'000'000'000);
  d.set_nanos(static_cast<int32_t>(v.count() % 1'000'000'000));
}

uint64_t heapInUse() {
  if (MallocExtension_GetNumericProperty) {
    size_t n = 0;
    // A result of 0 means that the property is unknown, and the runtime figures are used instead.
    if (MallocExtension_GetNumericProperty("generic.current_allocated_bytes", &n)) return n;
  }
  internal::metrics::RuntimeFigures f;
  internal::metrics::ReadRuntime(f);
  return static_cast<uint64_t>(f.heapInUse);
}

// Every thread's stack counted at the size a new thread gets.
uint64_t stackInUse() {
  internal::metrics::RuntimeFigures f;
  internal::metrics::ReadRuntime(f);
  size_t stack = 0;
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  }
  return static_cast<uint64_t>(f.threads) * stack;
}

uint32_t usableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // 0 stands for unknown, since a running process has at least one CPU.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<uint32_t>(CPU_COUNT(&set));
}

}  // namespace

base::Result<varrok::kms::ServerStatusResponse> Server::status() const {
  varrok::kms::ServerStatusResponse s;
  std::shared_lock lock(*state_);
  auto hsms = state_->DB()->ListHSMs();
  if (!hsms) return base::Fail(hsms.error());

  s.set_version(internal::sys::ReadBinaryInfo().first.Version);
  s.set_host(Addr.String());
  setDuration(*s.mutable_uptime(),
              std::chrono::round<std::chrono::seconds>(base::Since(state_->StartedAt())));
  s.set_role(state_->IsLeader() ? "Leader" : "Follower");
  s.set_commit(state_->DB()->Commit().N);
  for (const auto& [id, a] : state_->Cluster())
    (*s.mutable_nodes())[static_cast<uint32_t>(id)] = a.String();
  s.set_id(static_cast<uint32_t>(state_->ID()));
  s.set_leaderid(state_->LeaderID());
  // Before the first heartbeat the field stays unset, which readers can tell apart from a
  // heartbeat just now.
  if (!state_->LastHeartbeat().IsZero())
    setDuration(*s.mutable_lastheartbeat(), base::Since(state_->LastHeartbeat()));
  setDuration(*s.mutable_heartbeatinterval(), heartbeatInterval_);
  setDuration(*s.mutable_electiontimeout(), electionTimeout_);
  s.set_os(std::string(internal::sys::OS()));
  s.set_arch(std::string(internal::sys::Arch()));
  long cpus = sysconf(_SC_NPROCESSORS_ONLN);
  s.set_cpus(cpus > 0 ? static_cast<uint32_t>(cpus) : 0);
  s.set_usablecpus(usableCPUs());
  s.set_heapmeminuse(heapInUse());
  s.set_stackmeminuse(stackInUse());
  for (auto& name : *hsms) s.add_hsms(std::move(name));
  for (const auto& h : HSMs) s.add_configuredhsms(h->Name());
  return s;
}

}  // namespace ostrel::kms
