/*
 * Finds the writer that handles a connection control when response writers wrap one another: each
 * walk starts at the given writer and follows Unwrap until one accepts or a writer returns itself,
 * which marks the end of the chain.
 */
#include "internal/api/http.h"

namespace ostrel::internal::api {
namespace {

template <class F>
base::Error alongChain(ResponseWriter& w, F f) {
  for (ResponseWriter* cur = &w;;) {
    base::Error err = f(*cur);
    // Only ErrNotSupported moves the walk on. Success or a real failure ends it, so a failure in
    // an outer writer is not retried further in.
    if (!err.SameAs(ErrNotSupported())) return err;
    ResponseWriter* next = &cur->Unwrap();
    if (next == cur) return err;
    cur = next;
  }
}

}  // namespace

const base::Error& ErrNotSupported() {
  static const base::Error* err = new base::Error(base::Error::New("feature not supported"));
  return *err;
}

base::Error SetReadDeadline(ResponseWriter& w, Deadline d) {
  return alongChain(w, [d](ResponseWriter& x) { return x.SetReadDeadline(d); });
}

base::Error SetWriteDeadline(ResponseWriter& w, Deadline d) {
  return alongChain(w, [d](ResponseWriter& x) { return x.SetWriteDeadline(d); });
}

bool CloseAfterReply(ResponseWriter& w) {
  for (ResponseWriter* cur = &w;;) {
    if (cur->CloseAfterReply()) return true;
    ResponseWriter* next = &cur->Unwrap();
    if (next == cur) return false;
    cur = next;
  }
}

bool Abort(ResponseWriter& w) {
  for (ResponseWriter* cur = &w;;) {
    if (cur->Abort()) return true;
    ResponseWriter* next = &cur->Unwrap();
    if (next == cur) return false;
    cur = next;
  }
}

}  // namespace ostrel::internal::api
