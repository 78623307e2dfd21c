// Paging through a listing: Iter calls a list operation page after page and
// hands out the items one at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "sdk/kms/eof.h"
#include "sdk/kms/list_request.h"
#include "sdk/kms/page.h"

namespace ostrel::sdk::kms {

// T is EnclaveStatusResponse, KeyStatusResponse, PolicyStatusResponse or
// IdentityResponse. The first failure sticks: later calls return it without a
// request. The end of the listing is ErrEOF. One user at a time.
template <class T>
class Iter {
 public:
  // Fetches one page, for instance a bound Client::ListKeys.
  using NextFunc = std::function<base::Result<Page<T>>(const base::Context&, const ListRequest&)>;

  Iter() = default;
  explicit Iter(NextFunc next) : NextFn(std::move(next)) {}

  // The next item, or the error: ErrEOF at the end of the listing.
  base::Result<T> Next(const base::Context& ctx) {
    if (pos_ >= items_.size()) {
      if (err_) return base::Fail(err_);
      base::Result<Page<T>> page = NextFn(
          ctx,
          ListRequest{
              .Enclave = enclave_, .Prefix = prefix_, .ContinueAt = continueAt_, .Limit = limit_});
      if (!page) {
        err_ = page.error();
        items_.clear();
        pos_ = 0;
        return base::Fail(err_);
      }
      items_ = std::move(page->Items);
      pos_ = 0;
      continueAt_ = std::move(page->ContinueAt);
      // A page without items ends the listing even when it names a
      // continuation; one without a continuation is the last.
      if (items_.empty()) {
        err_ = ErrEOF();
        return base::Fail(err_);
      }
      if (continueAt_.empty()) err_ = ErrEOF();
    }
    return std::move(items_[pos_++]);
  }

  // Starts the listing anew at req and returns its first item. A failure other
  // than the end of a listing stays and is returned.
  base::Result<T> SeekTo(const base::Context& ctx, const ListRequest& req) {
    if (err_ && !base::Is(err_, ErrEOF())) return base::Fail(err_);
    enclave_ = req.Enclave;
    prefix_ = req.Prefix;
    continueAt_ = req.ContinueAt;
    limit_ = req.Limit;
    items_.clear();
    pos_ = 0;
    err_ = {};
    return Next(ctx);
  }

  NextFunc NextFn;

 private:
  // The current page; items_[pos_:] are still to come.
  std::vector<T> items_;
  size_t pos_ = 0;
  std::string enclave_;
  std::string prefix_;
  std::string continueAt_;
  int64_t limit_ = 0;
  base::Error err_;
};

}  // namespace ostrel::sdk::kms
