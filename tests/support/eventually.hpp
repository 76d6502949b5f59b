#pragma once

// Waiting in a test for something another thread does: polls the condition every 10 ms for up to
// 20 s and gives its last value, so a broken server fails the test instead of hanging it.

#include <chrono>
#include <thread>

namespace qimo::testing {

template <class Condition>
bool eventually(Condition condition) {
    for (int i = 0; i < 2000 && !condition(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
}

}  // namespace qimo::testing
