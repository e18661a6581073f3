#pragma once

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

namespace test_support {

// Waits until every thread of this process in _threads (ids as in /proc/self/task) sleeps in
// epoll_wait, as an events loop with nothing to do does; false after _timeout. A kernel that
// does not tell where a thread sleeps (its wchan reads "0", or cannot be read) leaves only a
// pause: it waits _pause instead and returns true.
inline bool wait_until_in_epoll_wait(
    const std::set<std::string>& _threads,
    std::chrono::milliseconds _timeout = std::chrono::seconds(5),
    std::chrono::milliseconds _pause = std::chrono::milliseconds(100)) {
    const auto deadline = std::chrono::steady_clock::now() + _timeout;
    for (;;) {
        bool all = true;
        for (const std::string& id : _threads) {
            std::ifstream wchan("/proc/self/task/" + id + "/wchan");
            std::string where;
            if (!std::getline(wchan, where) || where.empty() || where == "0") {
                std::this_thread::sleep_for(_pause);
                return true;
            }
            all = all && where.find("epoll_wait") != std::string::npos;
        }
        if (all) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace test_support
