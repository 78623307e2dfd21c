/*
 * Handle sorts patterns into two maps by their last character, and ServeHTTP consults exact_
 * before it scans prefix_. A match passes the writer and request on untouched; otherwise the 404
 * is written here. Both maps share ownership of their handlers.
 */
#include "kms/mux.h"

#include "base/base64.h"

namespace ostrel::kms {

void ServeMux::Handle(const std::string& pattern, std::shared_ptr<internal::api::HTTPHandler> h) {
  // The empty check comes first because back() on an empty string is undefined; an empty pattern
  // lands in exact_.
  if (!pattern.empty() && pattern.back() == '/')
    prefix_[pattern] = std::move(h);
  else
    exact_[pattern] = std::move(h);
}

void ServeMux::ServeHTTP(internal::api::ResponseWriter& w, internal::api::HTTPRequest& r) {
  const std::string& path = r.URL.Path;
  if (auto it = exact_.find(path); it != exact_.end()) {
    it->second->ServeHTTP(w, r);
    return;
  }
  // The longest pattern the path begins with; there are only a few.
  internal::api::HTTPHandler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, h] : prefix_) {
    // For /v1/kms/special/x both /v1/kms/ (8) and /v1/kms/special/ (16) match, and 16 wins.
    if (path.starts_with(pattern) && (best == nullptr || pattern.size() > best_len)) {
      best = h.get();
      best_len = pattern.size();
    }
  }
  if (best) {
    best->ServeHTTP(w, r);
    return;
  }
  w.Header().set("Content-Type", "text/plain; charset=utf-8");
  w.Header().set("X-Content-Type-Options", "nosniff");
  static constexpr std::string_view kNotFound = "404 page not found\n";
  w.Header().set("Content-Length", std::to_string(kNotFound.size()));
  w.WriteHeader(404);
  w.Write(base::AsBytes(kNotFound));
}

}  // namespace ostrel::kms
