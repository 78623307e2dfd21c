// One page of a listing.
#pragma once

#include <string>
#include <vector>

namespace ostrel::sdk::kms {

// T is the listed response type. A plain value.
template <class T>
struct Page {
  // The items in the order of the reply.
  std::vector<T> Items{};
  // Where the server would go on; pass it back in the next ListRequest. Empty
  // on the last page.
  std::string ContinueAt{};
};

}  // namespace ostrel::sdk::kms
