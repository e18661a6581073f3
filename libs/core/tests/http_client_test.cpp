/*
 * Checks the HTTP client that an events loop creates against a local test server, whose answers
 * each test scripts by method and path. The fixture builds the server, a logger, a core and its
 * loop in member order, and make_client points a client at the server's URL unless another address
 * is given. Blocking calls return a result directly. Asynchronous calls return a handle whose
 * callback the tests expect on the thread that runs the loop, so each test drives the loop with
 * run_until until enough results arrive, or with settle to show that no more come. The gate and
 * release_witness helpers hold a worker in the middle of a request and record on which thread
 * callback captures are destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/optional/optional_io.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/core.hpp"
#include "core/events_loop.hpp"
#include "core/exception.hpp"
#include "core/http/client.hpp"
#include "core/logger.hpp"
#include "core/scope_guard.hpp"
#include "test_support/free_port.hpp"
#include "test_support/http_server.hpp"
#include "test_support/run_until.hpp"

namespace http = tvk::libs::core::http;
using std::chrono::milliseconds;
using tvk::libs::core::events_loop;

namespace {

// Where an answer handler waits, on the server's thread (before the server records the request),
// until the test opens it. It opens by itself after ten seconds, so that a test that fails first
// does not hold the server.
class gate {
public:
    // Sets the flag under the lock and notifies after releasing it; pass() checks m_open under the
    // same lock, so no wakeup is lost.
    void open() {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        m_changed.notify_all();
    }
    // Marks the gate reached before it waits, so wait_until_reached can return. It then blocks the
    // server's thread until open() or ten seconds; the result of wait_for is ignored, so after the
    // limit the answer goes out anyway.
    void pass() {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_reached = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_open; });
    }
    // Whether a handler has reached the gate within five seconds.
    bool wait_until_reached() {
        // A pass() that came before this call still counts, because m_reached stays set; false
        // only if nothing reached the gate within five seconds.
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(5), [this] { return m_reached; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    // Never reset, so a gate reports reached from the first pass() on.
    bool m_reached = false;
    bool m_open = false;
};

// Members are destroyed in reverse order, so the results, the loop and the core go before the
// logger, and the server goes last.
class http_client : public ::testing::Test {
protected:
    // An empty _address means the test server's URL. _disabled lists methods the client answers
    // itself without sending, and _threads is the worker count, which must be at least one.
    http::client::ptr make_client(std::vector<http::method> _disabled = {}, int _threads = 2,
                                  std::string _address = std::string()) {
        return m_loop->create_http_client(_address.empty() ? m_server.url() : _address,
                                          std::chrono::seconds(5), _disabled, _threads);
    }

    template <class Predicate>
    bool run_until(Predicate&& _done, milliseconds _timeout = std::chrono::seconds(5)) {
        // Drives the loop's io_context from the test thread until _done holds or _timeout passes;
        // false on timeout.
        return test_support::run_until(m_loop->get_io_context(), std::forward<Predicate>(_done),
                                       _timeout);
    }

    // Runs the loop for a while, for results that must not arrive.
    void settle(milliseconds _period = milliseconds(300)) {
        // A predicate that never holds makes run_until use the whole period, so late callbacks
        // have that long to show up.
        run_until([] { return false; }, _period);
    }

    // Stores each delivered result.
    http::client::handle::callback collect() {
        // Captures this, so results land in the fixture's vector that the tests read.
        return [this](http::result _result) { m_results.push_back(std::move(_result)); };
    }

    test_support::http_server m_server;
    tvk::libs::core::logger m_root{"quillmere", "test"};
    tvk::libs::core::core::ptr m_core = tvk::libs::core::core::create(m_root);
    events_loop::ptr m_loop = m_core->create_events_loop("main loop");
    std::vector<http::result> m_results;
};

}  // namespace

// The server must see the address appended to the base URL. A request without a body carries no
// content-type, and one with a body is sent as JSON.
TEST_F(http_client, blocking_requests_go_to_the_base_url_plus_the_address) {
    m_server.answer("GET", "/api/private/zones/", {200, "[1,2]"});
    m_server.answer("POST", "/api/v2/private/user_msg/", {500, "broken"});
    const auto client = make_client();

    const auto zones = client->perform_request(http::method::get, "/api/private/zones/");
    EXPECT_TRUE(zones.ok());
    EXPECT_EQ(*zones.data(), "[1,2]");

    const auto posted =
        client->perform_request(http::method::post, "/api/v2/private/user_msg/", "{}");
    EXPECT_FALSE(posted.ok());
    // A 500 is not ok, yet it keeps its status code and exposes the response body as the error
    // text.
    EXPECT_EQ(posted.status_code(), boost::optional<int>(500));
    EXPECT_EQ(posted.error(), std::string("broken"));

    const auto requests = m_server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].has_header("content-type"));
    EXPECT_EQ(requests[1].header("content-type"), "application/json");
    EXPECT_EQ(requests[1].body, "{}");
}

TEST_F(http_client, asynchronous_results_arrive_on_the_creating_loop) {
    m_server.answer("GET", "/a", {200, "alpha"});
    m_server.answer("PUT", "/b", {404, "missing"});
    const auto client = make_client();
    // The test thread runs the loop through run_until, so this is the id the callbacks must
    // report.
    const auto loop_thread = std::this_thread::get_id();
    std::vector<std::thread::id> threads;
    auto first = client->perform_async_request(http::method::get, "/a", [&](http::result _r) {
        threads.push_back(std::this_thread::get_id());
        m_results.push_back(std::move(_r));
    });
    auto second = client->perform_async_request(http::method::put, "/b", "{\"x\":1}", collect());
    ASSERT_TRUE(run_until([&] { return m_results.size() == 2; }));
    EXPECT_EQ(threads, std::vector<std::thread::id>{loop_thread});
    EXPECT_TRUE(first->is_complete());
    EXPECT_TRUE(second->is_complete());

    // The two requests may finish in either order, so results are told apart by ok() rather than
    // by position.
    const http::result* alpha = m_results[0].ok() ? &m_results[0] : &m_results[1];
    const http::result* missing = m_results[0].ok() ? &m_results[1] : &m_results[0];
    EXPECT_EQ(*alpha->data(), "alpha");
    EXPECT_EQ(missing->status_code(), boost::optional<int>(404));
    EXPECT_EQ(missing->error(), std::string("missing"));
    for (const auto& request : m_server.requests()) {
        if (request.method == "PUT") {
            EXPECT_EQ(request.body, "{\"x\":1}");
            EXPECT_EQ(request.header("content-type"), "application/json");
        }
    }
}

TEST_F(http_client, a_callback_attached_after_the_start_gets_the_result) {
    m_server.answer("POST", "/late", {201, "made"});
    const auto client = make_client();
    // Started with no callback; the result must still reach a callback that is set afterwards.
    auto handle = client->perform_async_request(http::method::post, "/late", "{}");
    handle->set_callback(collect());
    ASSERT_TRUE(run_until([&] { return m_results.size() == 1; }));
    EXPECT_EQ(*m_results[0].data(), "made");

    // No callback at all: the result is dropped, the handle reads complete.
    auto silent = client->perform_async_request(http::method::post, "/late", "{}");
    ASSERT_TRUE(run_until([&] { return silent->is_complete(); }));
    // Gives a dropped result time to show up; m_results must stay at one.
    settle(milliseconds(50));
    EXPECT_EQ(m_results.size(), 1u);
}

TEST_F(http_client, restart_repeats_the_request_and_delivers_again) {
    // The first request gets the 500 and the later one the 200, which is how the restart is told
    // apart from the first run.
    m_server.answer_once("GET", "/r", {500, "first"});
    m_server.answer("GET", "/r", {200, "second"});
    const auto client = make_client();
    auto handle = client->perform_async_request(http::method::get, "/r", collect());
    ASSERT_TRUE(run_until([&] { return m_results.size() == 1; }));
    EXPECT_EQ(m_results[0].error(), std::string("first"));
    // Sends the same request again through the same handle, whose callback then fires a second
    // time.
    handle->restart();
    ASSERT_TRUE(run_until([&] { return m_results.size() == 2; }));
    EXPECT_EQ(*m_results[1].data(), "second");
    EXPECT_EQ(m_server.request_count(), 2u);
}

TEST_F(http_client, a_handle_dropped_before_a_worker_takes_it_saves_the_transfer) {
    // The answer waits until the second request is dropped, however long that takes.
    const auto held = std::make_shared<gate>();
    m_server.answer_with("GET", "/slow", [held](const test_support::http_request&) {
        held->pass();
        return test_support::http_answer{200, "slow"};
    });
    m_server.answer("GET", "/dropped", {200, "dropped"});
    // One worker only, so while /slow is held at the gate the /dropped job has to wait in the
    // queue.
    const auto client = make_client({}, 1);
    // Opens the gate even if an assertion returns early, so the server's thread is not held for
    // the full ten seconds.
    const auto opener = tvk::libs::core::execute_on_scope_exit([held] { held->open(); });
    auto slow = client->perform_async_request(http::method::get, "/slow", collect());
    ASSERT_TRUE(held->wait_until_reached());  // the only worker is busy
    // The handle is destroyed at once, while its job is still queued behind /slow.
    client->perform_async_request(http::method::get, "/dropped", collect()).reset();
    held->open();
    ASSERT_TRUE(run_until([&] { return m_results.size() == 1; }));
    settle();
    EXPECT_EQ(m_results.size(), 1u);
    // Only /slow reached the server: the dropped request was never sent.
    EXPECT_EQ(m_server.request_count(), 1u);
}

TEST_F(http_client, a_handle_dropped_during_the_transfer_gets_no_callback) {
    m_server.answer("GET", "/slow", {200, "slow", milliseconds(200)});
    const auto client = make_client();
    auto handle = client->perform_async_request(http::method::get, "/slow", collect());
    // Waits until the server has the request, so the drop happens during the transfer, inside the
    // 200 ms answer delay.
    ASSERT_TRUE(m_server.wait_for_requests(1));
    handle.reset();
    settle(milliseconds(500));
    EXPECT_TRUE(m_results.empty());
}

TEST_F(http_client, disabled_methods_send_nothing_and_answer_200_empty) {
    m_server.set_default_answer({200, "real"});
    const auto client = make_client({http::method::post});
    const auto blocking =
        client->perform_request(http::method::post, "/api/v2/private/user_msg/", "{}");
    EXPECT_TRUE(blocking.ok());
    EXPECT_EQ(blocking.status_code(), boost::optional<int>(200));
    EXPECT_EQ(*blocking.data(), "");
    auto async = client->perform_async_request(http::method::post, "/x", "{}", collect());
    ASSERT_TRUE(run_until([&] { return m_results.size() == 1; }));
    EXPECT_TRUE(m_results[0].ok());
    EXPECT_EQ(*m_results[0].data(), "");
    // The disabled POSTs both reported 200 with an empty body, yet no connection was opened for
    // them.
    EXPECT_EQ(m_server.connection_count(), 0u);
    // Other methods still go out.
    EXPECT_EQ(*client->perform_request(http::method::get, "/x").data(), "real");
}

TEST_F(http_client, transfer_errors_reach_asynchronous_callers_too) {
    const auto client =
        make_client({}, 1, "http://127.0.0.1:" + std::to_string(test_support::free_port()));
    auto handle = client->perform_async_request(http::method::get, "/", collect());
    ASSERT_TRUE(run_until([&] { return m_results.size() == 1; }));
    EXPECT_FALSE(m_results[0].status_code());
    // rfind at position 0 checks a prefix only: the error must start with the curl failure text,
    // and there is no status code.
    EXPECT_EQ(m_results[0].error().value_or("").rfind("curl_easy_perform failed:", 0), 0u);
}

TEST_F(http_client, a_failing_job_leaves_the_worker_serving) {
    m_server.answer("GET", "/after", {200, "served"});
    const auto client = make_client({}, 1);
    // A method value outside the enumerated ones makes the blocking call throw on the caller's
    // thread.
    EXPECT_THROW(client->perform_request(http::method::_count, "/"), tvk::libs::core::exception);
    // The same kind of bad value on the asynchronous path does not throw here; it must become an
    // error result, after which the single worker still serves /after.
    auto failing = client->perform_async_request(static_cast<http::method>(7), "/", collect());
    auto after = client->perform_async_request(http::method::get, "/after", collect());
    ASSERT_TRUE(run_until([&] { return m_results.size() == 2; }));
    // The test expects the results in queue order, since one worker takes the jobs one by one.
    EXPECT_FALSE(m_results[0].status_code());
    EXPECT_NE(m_results[0].error().value_or("").find("Unknown enumeration value"),
              std::string::npos);
    EXPECT_EQ(*m_results[1].data(), "served");
    // Neither bad request reached the server.
    EXPECT_EQ(m_server.request_count(), 1u);
}

TEST_F(http_client, the_two_argument_factory_makes_a_working_client) {
    m_server.answer("GET", "/z", {200, "z"});
    // With no disabled methods and no worker count, the client must still handle ten queued
    // requests and a blocking one.
    const auto client = m_loop->create_http_client(m_server.url(), std::chrono::seconds(5));
    std::vector<http::client::handle::ptr> handles;
    for (int i = 0; i < 10; ++i) {
        handles.push_back(client->perform_async_request(http::method::get, "/z", collect()));
    }
    ASSERT_TRUE(run_until([&] { return m_results.size() == 10; }));
    EXPECT_EQ(*client->perform_request(http::method::get, "/z").data(), "z");
}

TEST_F(http_client, fewer_than_one_worker_is_refused) {
    // Zero workers fails a check when the client is created.
    EXPECT_THROW(make_client({}, 0), tvk::libs::core::check_failed_exception);
}

// Requests on several threads at once: each thread keeps to its own connections, and each
// reuses them.
TEST_F(http_client, concurrent_requests_on_workers_and_the_caller) {
    // Each answer is delayed 2 ms so that requests from different threads overlap.
    m_server.set_default_answer({200, "ok", milliseconds(2)});
    const int workers = 4;
    const auto client = make_client({}, workers);
    std::vector<http::client::handle::ptr> handles;
    for (int i = 0; i < 40; ++i) {
        handles.push_back(client->perform_async_request(
            http::method::post, "/frame", "{\"n\":" + std::to_string(i) + "}", collect()));
    }
    // These blocking calls run on the test thread while the workers handle the queued ones, which
    // makes the caller a fifth requesting thread.
    for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(client->perform_request(http::method::post, "/frame", "{}").ok());
    }
    ASSERT_TRUE(run_until([&] { return m_results.size() == 40; }));
    for (const auto& r : m_results) {
        EXPECT_TRUE(r.ok());
    }
    EXPECT_EQ(m_server.request_count(), 50u);
    // At most one connection per worker plus one for the caller, so connections are reused rather
    // than opened for each request.
    EXPECT_LE(m_server.connection_count(), static_cast<std::size_t>(workers + 1));
}

namespace {

// Made on the loop's thread; counts where it is destroyed, as the last thing a callback holds.
struct release_witness {
    release_witness(std::atomic<int>& _released, std::atomic<int>& _released_elsewhere)
        : released(_released), released_elsewhere(_released_elsewhere) {}
    release_witness(const release_witness&) = delete;
    release_witness& operator=(const release_witness&) = delete;
    // Counts every destruction, and separately those on a thread other than the one that made the
    // witness.
    ~release_witness() {
        if (std::this_thread::get_id() != loop_thread) {
            ++released_elsewhere;
        }
        ++released;
    }

    // Recorded when the witness is made, which in the test below is on the loop's thread.
    const std::thread::id loop_thread = std::this_thread::get_id();
    std::atomic<int>& released;
    std::atomic<int>& released_elsewhere;
};

}  // namespace

// In each round the first answer drops every handle of the round while the other workers are
// finishing theirs. A handle, and its callback with what that holds, is let go on the loop's
// thread only: the caller's objects must not be destroyed on a worker.
TEST_F(http_client, handles_and_their_callbacks_are_released_on_the_loop) {
    constexpr int workers = 4;
    constexpr int rounds = 100;
    m_server.answer("GET", "/first", {200, "first"});
    const auto client = make_client({}, workers);
    std::atomic<int> released{0};
    std::atomic<int> released_elsewhere{0};
    for (int round = 0; round < rounds; ++round) {
        std::vector<http::client::handle::ptr> handles;
        bool answered = false;
        // One request per worker, so all four can be in flight when the first answer arrives.
        for (int i = 0; i < workers; ++i) {
            auto witness = std::make_shared<release_witness>(released, released_elsewhere);
            handles.push_back(client->perform_async_request(
                http::method::get, "/first", [witness, &handles, &answered](http::result) {
                    answered = true;
                    handles.clear();
                }));
        }
        // answered is reset each round, so each round waits only for its first delivery.
        ASSERT_TRUE(run_until([&] { return answered; }));
    }
    // All witnesses must be destroyed in the end: 100 rounds times 4 workers gives 400.
    ASSERT_TRUE(run_until([&] { return released == rounds * workers; }));
    EXPECT_EQ(released_elsewhere.load(), 0);
}

TEST_F(http_client, destroying_the_client_performs_and_delivers_what_was_queued) {
    m_server.answer("GET", "/slow", {200, "slow", milliseconds(200)});
    m_server.answer("GET", "/queued", {200, "queued"});
    auto client = make_client({}, 1);
    auto slow = client->perform_async_request(http::method::get, "/slow", collect());
    // /slow is already on the server, so /queued waits behind it on the one worker when the client
    // is dropped.
    ASSERT_TRUE(m_server.wait_for_requests(1));
    auto queued = client->perform_async_request(http::method::get, "/queued", collect());
    // Destroying the client must still perform the queued request and deliver both results, in
    // that order.
    client.reset();
    ASSERT_TRUE(run_until([&] { return m_results.size() == 2; }));
    EXPECT_EQ(*m_results[0].data(), "slow");
    EXPECT_EQ(*m_results[1].data(), "queued");

    // The client is gone: a restart does nothing.
    queued->restart();
    settle(milliseconds(100));
    EXPECT_EQ(m_results.size(), 2u);
}

namespace {

// What becomes of a client with several workers while its many requests run.
struct many_requests_case {
    const char* name;
    bool destroy_client;  // at once: the client performs and delivers what was queued first
};

class http_client_many : public http_client,
                         public ::testing::WithParamInterface<many_requests_case> {};

}  // namespace

// Many requests at once on four workers: each whose handle is kept is answered once, with its
// own body, on the loop's thread; each whose handle is dropped at once never calls back.
TEST_P(http_client_many, each_request_is_answered_once_on_the_loop) {
    constexpr int workers = 4;
    constexpr int requests = 200;
    constexpr int drop_every = 4;
    // 200 requests with every fourth one dropped (indices 0, 4, ..., 196, which is 50 of them)
    // leave 150 kept.
    constexpr int kept = requests - requests / drop_every;
    // The server echoes each body, so every answer shows which request it belongs to.
    m_server.answer_with("POST", "/echo", [](const test_support::http_request& _request) {
        return test_support::http_answer{200, _request.body};
    });
    auto client = make_client({}, workers);
    const auto loop_thread = std::this_thread::get_id();
    std::vector<std::vector<std::string>> answers(requests);
    int delivered = 0;
    int off_loop = 0;
    std::vector<http::client::handle::ptr> handles;
    for (int i = 0; i < requests; ++i) {
        auto handle = client->perform_async_request(
            http::method::post, "/echo", "{\"n\":" + std::to_string(i) + "}",
            [&, i](http::result _result) {
                if (std::this_thread::get_id() != loop_thread) {
                    ++off_loop;
                }
                ++delivered;
                // Every answer a request gets is recorded, so a duplicate or a wrong body shows in
                // the comparison below.
                answers[i].push_back(_result.ok() ? *_result.data() : "failed");
            });
        // The reset handle is still pushed, so a dropped request stays as an empty pointer in
        // handles.
        if (i % drop_every == 0) {
            handle.reset();
        }
        handles.push_back(std::move(handle));
    }
    // Drops the client while many requests are still queued on its workers.
    if (GetParam().destroy_client) {
        client.reset();
    }
    // A longer limit, since up to 200 requests go through four workers, possibly after the client
    // is gone.
    ASSERT_TRUE(run_until([&] { return delivered >= kept; }, std::chrono::seconds(20)));
    // The extra run catches any delivery beyond the kept ones.
    settle(milliseconds(100));

    EXPECT_EQ(delivered, kept);
    EXPECT_EQ(off_loop, 0);
    for (int i = 0; i < requests; ++i) {
        const auto expected = i % drop_every == 0
                                  ? std::vector<std::string>()
                                  : std::vector<std::string>{"{\"n\":" + std::to_string(i) + "}"};
        EXPECT_EQ(answers[i], expected) << "request " << i;
    }
    // A dropped request may have been taken by a worker already; a kept one goes out once.
    EXPECT_GE(m_server.request_count(), static_cast<std::size_t>(kept));
    EXPECT_LE(m_server.request_count(), static_cast<std::size_t>(requests));
}

// Each case's name becomes the suffix of the test's name.
INSTANTIATE_TEST_SUITE_P(workers, http_client_many,
                         ::testing::Values(many_requests_case{"client_kept", false},
                                           many_requests_case{"client_destroyed_at_once", true}),
                         [](const ::testing::TestParamInfo<many_requests_case>& _info) {
                             return _info.param.name;
                         });
