#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "loop_fixture.hpp"

using loop_test::steady;
using tvk::libs::core::source_location;
using tvk::libs::core::timer;
using namespace std::chrono_literals;

namespace {
class events_loop : public loop_test::loop_fixture {};

// Threads that each run _body(index); their end is awaited with a deadline.
class thread_group {
public:
    thread_group(int _count, const std::function<void(int)>& _body) {
        for (int i = 0; i < _count; ++i) {
            m_threads.emplace_back([this, _body, i] {
                _body(i);
                std::lock_guard<std::mutex> lock(m_mutex);
                ++m_returned;
                m_returned_changed.notify_all();
            });
        }
    }

    // A thread that never returns cannot be joined: the test program ends instead of hanging
    // until the test's time limit.
    ~thread_group() {
        if (!join_within(10s)) {
            std::fputs("thread_group: a thread did not return within 10 s\n", stderr);
            std::abort();
        }
    }

    thread_group(const thread_group&) = delete;
    thread_group& operator=(const thread_group&) = delete;

    // True when every thread has returned within _limit; they are joined then.
    bool join_within(std::chrono::milliseconds _limit) {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_returned_changed.wait_for(lock, _limit,
                                         [this] { return m_returned == m_threads.size(); })) {
            return false;
        }
        lock.unlock();
        for (auto& thread : m_threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_returned_changed;
    std::size_t m_returned = 0;
    std::vector<std::thread> m_threads;
};

// How many threads run a loop that others post to, how they run it, how many posted handlers
// throw, and whether it has timers: only a loop run by one thread may.
struct shared_loop_case {
    const char* name;
    int loop_threads;
    bool catch_exceptions;
    int throw_every;  // every n-th posted handler throws; 0: none
    bool timers;
};

class events_loop_shared : public events_loop,
                           public ::testing::WithParamInterface<shared_loop_case> {};

// Whether the calling thread is one that runs the loop.
thread_local bool on_loop_thread = false;
}  // namespace

TEST_F(events_loop, run_catch_exceptions_logs_each_exception_and_runs_on) {
    int runs_after = 0;
    for (int i = 1; i <= 3; ++i) {
        m_loop->post([i] { throw std::runtime_error("boom " + std::to_string(i)); },
                     TVK_SOURCE_LOCATION);
    }
    m_loop->post(
        [&] {
            ++runs_after;
            m_loop->stop();
        },
        TVK_SOURCE_LOCATION);
    EXPECT_TRUE(run_bounded(5s, true, source_location(33, __FILE__, "int main(int, char**)")));
    EXPECT_EQ(runs_after, 1);
    EXPECT_TRUE(m_loop->is_stopped());

    const auto lines = wait_for_log_lines(6);
    const std::string caught =
        "&quillmere:main <t> /libs/core/tests/events_loop_test.cpp:33 Caught exeption";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         caught,
                         "&quillmere:core <t> std::exception::what(): boom 1",
                         caught,
                         "&quillmere:core <t> std::exception::what(): boom 2",
                         caught,
                         "&quillmere:core <t> std::exception::what(): boom 3",
                     }));
}

TEST_F(events_loop, stop_before_run_returns_at_once) {
    const auto work = m_loop->create_work();
    bool guard_fired = false;
    const auto stopper = guard(3s, guard_fired);
    // Shared: the destructor's drain runs the handler after this test's body.
    auto posted_ran = std::make_shared<bool>(false);
    m_loop->post([posted_ran] { *posted_ran = true; }, TVK_SOURCE_LOCATION);
    m_loop->stop();
    EXPECT_TRUE(m_loop->is_stopped());
    const auto start = steady::now();
    m_loop->run();
    m_loop->run_catch_exceptions(TVK_SOURCE_LOCATION);
    EXPECT_LT(steady::now() - start, 1s);
    EXPECT_FALSE(guard_fired);
    EXPECT_FALSE(*posted_ran);
    EXPECT_TRUE(m_loop->is_stopped());
}

TEST_F(events_loop, run_returns_for_lack_of_work_only_without_a_work_object) {
    m_loop->run();
    // Asio counts a loop that ran out of work as stopped.
    EXPECT_TRUE(m_loop->is_stopped());
    m_loop->get_io_context().restart();

    auto work = m_loop->create_work();
    const auto start = steady::now();
    auto release = m_loop->get_timers().create_timer(
        30ms, "release", [&](steady::time_point) { work.reset(); }, TVK_SOURCE_LOCATION);
    m_loop->run();
    EXPECT_GE(steady::now() - start, 30ms);
    EXPECT_FALSE(work);
}

TEST_F(events_loop, post_from_another_thread_runs_on_the_loop_thread) {
    const auto work = m_loop->create_work();
    std::thread::id ran_on;
    std::thread poster([&] {
        m_loop->post(
            [&] {
                ran_on = std::this_thread::get_id();
                m_loop->stop();
            },
            TVK_SOURCE_LOCATION);
    });
    EXPECT_TRUE(run_bounded());
    poster.join();
    EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST_F(events_loop, destructor_runs_what_is_queued_and_keeps_exceptions_in) {
    bool timer_ran = false;
    bool after_throw_ran = false;
    const auto start = steady::now();
    {
        // A stopped loop with queued work: the destructor still runs it.
        auto timer = std::make_shared<boost::asio::steady_timer>(m_loop->get_io_context(), 50ms);
        timer->async_wait(
            [timer, &timer_ran](const boost::system::error_code&) { timer_ran = true; });
        m_loop->post([] { throw std::runtime_error("thrown while draining"); },
                     TVK_SOURCE_LOCATION);
        m_loop->post([&] { after_throw_ran = true; }, TVK_SOURCE_LOCATION);
        m_loop->stop();
    }
    EXPECT_NO_THROW(m_loop.reset());
    const auto took = steady::now() - start;
    EXPECT_TRUE(timer_ran);
    EXPECT_TRUE(after_throw_ran);
    EXPECT_GE(took, 50ms);
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(
        m_collector.wait_for_line_containing("std::exception::what(): thrown while draining"));
}

TEST_F(events_loop, destructor_with_nothing_queued_returns_at_once) {
    m_loop->post([] {}, TVK_SOURCE_LOCATION);
    m_loop->run();
    const auto start = steady::now();
    m_loop.reset();
    EXPECT_LT(steady::now() - start, 500ms);
}

TEST_F(events_loop, destructor_gives_up_draining_after_ten_seconds) {
    // A handler that always queues itself again never lets the queue run dry.
    auto spins = std::make_shared<std::atomic<long>>(0);
    std::function<void()> spin;
    auto* loop = m_loop.get();
    spin = [&spin, loop, spins] {
        ++*spins;
        std::this_thread::sleep_for(1ms);
        loop->post(spin, TVK_SOURCE_LOCATION);
    };
    m_loop->post(spin, TVK_SOURCE_LOCATION);
    const auto start = steady::now();
    m_loop.reset();
    const auto took = steady::now() - start;
    EXPECT_GE(took, 10s);
    EXPECT_LT(took, 12s);
    EXPECT_GT(spins->load(), 0);
}

// Several threads post to a loop. Run by several threads, it runs only posted jobs; run by one,
// handlers also arm timers, a timer re-arms itself from its callback and re-arms another timer
// that is still waiting. Timers, streams and sockets belong to a loop that one thread runs: a
// re-arm on one thread racing with a completion on another is not guarded against.
TEST_P(events_loop_shared, every_handler_runs_once_and_stop_ends_every_thread) {
    const int loop_threads = GetParam().loop_threads;
    const bool timers = GetParam().timers;
    constexpr int posters = 4;
    constexpr int posts_each = 200;
    constexpr int arm_every = 10;  // every n-th posted handler arms a timer
    constexpr int early_timers = 16;
    constexpr int chain_length = 100;
    constexpr int posted = posters * posts_each;
    constexpr int armed = posted / arm_every;
    // The posted handlers and, with timers, the timers they arm, the early timers and the
    // chain's last tick.
    const int total = posted + (timers ? armed + early_timers + 1 : 0);
    const int throw_every = GetParam().throw_every;

    std::vector<std::atomic<int>> runs(total);
    std::atomic<int> remaining{total};
    std::atomic<int> off_loop_runs{0};
    // Counts one run of _index; the last of all stops the loop.
    const auto ran = [&](int _index) {
        ++runs[_index];
        if (!on_loop_thread) {
            ++off_loop_runs;
        }
        if (--remaining == 0) {
            m_loop->stop();
        }
    };

    const auto work = m_loop->create_work();
    bool timed_out = false;
    const auto stopper = guard(5s, timed_out);
    const auto now = steady::now();
    std::vector<timer::ptr> early;
    for (int i = 0; timers && i < early_timers; ++i) {
        const int index = posted + armed + i;
        early.push_back(m_loop->create_timer(
            now + std::chrono::milliseconds(i), "early",
            [&ran, index](steady::time_point) { ran(index); }, TVK_SOURCE_LOCATION));
    }
    // Pushed back by every tick of the chain while it waits, so never due; the completions
    // of its cancelled waits run between the posted jobs.
    bool pushed_fired = false;
    timer::ptr pushed;
    int chain_ticks = 0;  // one tick at a time: each arms the next
    timer::ptr chain;
    if (timers) {
        pushed = m_loop->create_timer(
            now + 1h, "pushed", [&](steady::time_point) { pushed_fired = true; },
            TVK_SOURCE_LOCATION);
        chain = m_loop->create_timer(
            now, "chain",
            [&](steady::time_point) {
                pushed->reset(steady::now() + 1h);
                if (++chain_ticks < chain_length) {
                    chain->reset(steady::now());
                } else {
                    ran(total - 1);
                }
            },
            TVK_SOURCE_LOCATION);
    }
    std::mutex armed_mutex;
    std::vector<timer::ptr> armed_timers;

    {
        thread_group loop(loop_threads, [&](int) {
            on_loop_thread = true;
            if (GetParam().catch_exceptions) {
                m_loop->run_catch_exceptions(TVK_SOURCE_LOCATION);
            } else {
                m_loop->run();
            }
        });
        thread_group poster(posters, [&](int _poster) {
            for (int i = 0; i < posts_each; ++i) {
                const int index = _poster * posts_each + i;
                m_loop->post(
                    [&, index] {
                        if (timers && index % arm_every == 0) {
                            const int timer_index = posted + index / arm_every;
                            auto timer = m_loop->create_timer(
                                steady::now() + 1ms, "armed",
                                [&ran, timer_index](steady::time_point) { ran(timer_index); },
                                TVK_SOURCE_LOCATION);
                            std::lock_guard<std::mutex> lock(armed_mutex);
                            armed_timers.push_back(std::move(timer));
                        }
                        ran(index);
                        if (throw_every > 0 && index % throw_every == 0) {
                            throw std::runtime_error("thrown by " + std::to_string(index));
                        }
                    },
                    TVK_SOURCE_LOCATION);
            }
        });
        EXPECT_TRUE(poster.join_within(5s));
        EXPECT_TRUE(loop.join_within(10s));
    }

    EXPECT_FALSE(timed_out);
    EXPECT_TRUE(m_loop->is_stopped());
    if (timers) {
        EXPECT_EQ(chain_ticks, chain_length);
        EXPECT_TRUE(pushed->is_waiting());
        EXPECT_FALSE(pushed_fired);
    }
    EXPECT_EQ(off_loop_runs.load(), 0);
    std::vector<int> not_once;
    for (int i = 0; i < total; ++i) {
        if (runs[i] != 1) {
            not_once.push_back(i);
        }
    }
    EXPECT_EQ(not_once, std::vector<int>()) << "indices of handlers that did not run once";

    if (throw_every > 0) {
        // Each exception is logged by the thread it left, which then runs on.
        const std::size_t thrown = (posted + throw_every - 1) / throw_every;
        const auto lines = wait_for_log_lines(2 * thrown);
        std::size_t caught = 0;
        std::vector<std::string> texts;
        for (const auto& line : lines) {
            if (line.find("Caught exeption") != std::string::npos) {
                ++caught;
            }
            const auto at = line.find("std::exception::what(): ");
            if (at != std::string::npos) {
                texts.push_back(line.substr(at));
            }
        }
        EXPECT_EQ(caught, thrown);
        std::vector<std::string> expected;
        for (int index = 0; index < posted; index += throw_every) {
            expected.push_back("std::exception::what(): thrown by " + std::to_string(index));
        }
        std::sort(texts.begin(), texts.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(texts, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    threads, events_loop_shared,
    ::testing::Values(shared_loop_case{"four_run_posted_jobs", 4, false, 0, false},
                      shared_loop_case{"four_run_catch_exceptions_with_throwing_jobs", 4, true, 10,
                                       false},
                      shared_loop_case{"one_runs_timers_and_throwing_jobs", 1, true, 10, true}),
    [](const ::testing::TestParamInfo<shared_loop_case>& _info) { return _info.param.name; });
