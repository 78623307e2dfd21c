// Polls a condition every 50 ms until it holds or the limit passes.
#pragma once

#include <chrono>
#include <thread>

namespace ostrel::internal::testkit {

template <class F>
bool Eventually(std::chrono::milliseconds limit, F f) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(50)))
    if (f()) return true;
  return false;
}

}  // namespace ostrel::internal::testkit
