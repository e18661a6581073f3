/*
 * Measuring helpers for the service benchmarks: statistics and report text, readings of a process
 * from /proc, a ZeroMQ XPUB publisher whose own thread drains a queue and records subscriptions,
 * HTTP handlers that timestamp the posts and GETs they answer, bare hiredis and libcurl clients,
 * and builders of zones, MAC addresses and device frames. The publisher, post_recorder and
 * list_server each guard their state with a mutex and wake waiters through a condition variable. A
 * benchmark thread can therefore block, with a deadline, on a subscription, on the Nth post or on
 * a fresh GET. A service_instance clears the publisher's subscriptions before it launches the
 * process, then waits for the three stream topics and the dispatcher's log line.
 */
#include "bench_support.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "core/json.hpp"

namespace bench {

// The steady-clock difference as fractional seconds; it is negative when _to comes before _from.
double seconds_between(clock::time_point _from, clock::time_point _to) {
    return std::chrono::duration<double>(_to - _from).count();
}

// Takes the vector by value so that sorting leaves the caller's order alone. Example: {3,1,2}
// sorts to 1,2,3, middle is 1, result 2; {4,1,3,2} sorts to 1,2,3,4, middle is 2, result (2+3)/2 =
// 2.5.
double median(std::vector<double> _values) {
    if (_values.empty()) {
        return 0;
    }
    std::sort(_values.begin(), _values.end());
    const std::size_t middle = _values.size() / 2;
    return _values.size() % 2 == 1 ? _values[middle] : (_values[middle - 1] + _values[middle]) / 2;
}

// The precision comes from _digits, so fixed(1.23456, 2) gives "1.23"; a text longer than the
// 64-byte buffer is cut short.
std::string fixed(double _value, int _digits) {
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f", _digits, _value);
    return text;
}

// Example: {1.5, 3, 2} with 1 digit gives "2.0 (1.5..3.0)".
std::string spread(const std::vector<double>& _values, int _digits) {
    if (_values.empty()) {
        return "-";
    }
    const auto range = std::minmax_element(_values.begin(), _values.end());
    return fixed(median(_values), _digits) + " (" + fixed(*range.first, _digits) + ".." +
           fixed(*range.second, _digits) + ")";
}

// When no "model name" line is found, the text stays "unknown processor"; an unreadable loadavg
// gives an empty load part.
std::string machine_note() {
    std::string model = "unknown processor";
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.compare(0, 10, "model name") == 0) {
            // Skips the colon and the blank after it, since cpuinfo lines read "model name<tab>:
            // <text>".
            model = line.substr(line.find(':') + 2);
            break;
        }
    }
    std::string load;
    std::ifstream loadavg("/proc/loadavg");
    std::getline(loadavg, load);
    // Keeps the first two blank-separated fields of loadavg: "0.52 0.48 0.40 1/234 5678" gives
    // "0.52 0.48".
    return model + ", " + std::to_string(std::thread::hardware_concurrency()) +
           " cores, load average " + load.substr(0, load.find(' ', load.find(' ') + 1));
}

// stream_publisher

stream_publisher::stream_publisher() : m_socket(m_context, zmq::socket_type::xpub) {
    // An sndhwm of 0 means no limit, so frames queue for a slow subscriber instead of being
    // dropped; a linger of 0 lets the socket close at once on destruction.
    m_socket.set(zmq::sockopt::sndhwm, 0);
    m_socket.set(zmq::sockopt::linger, 0);
    // Every subscription is reported, also one that a previous subscriber had made.
    m_socket.set(zmq::sockopt::xpub_verbose, 1);
    // The port "*" lets ZeroMQ pick a free port; last_endpoint reads back the concrete address
    // that the service's config needs.
    m_socket.bind("tcp://127.0.0.1:*");
    m_endpoint = m_socket.get(zmq::sockopt::last_endpoint);
    // The thread starts last, once the socket and endpoint are ready; after this only serve
    // touches the socket.
    m_thread = std::thread([this] { serve(); });
}

stream_publisher::~stream_publisher() {
    // serve checks m_stop after each poll of at most 1 ms, so join returns promptly.
    m_stop = true;
    m_thread.join();
}

// Example: topic "notify" and text "{}" queue the frame "#notify {}", and ZeroMQ matches
// subscriptions against that leading prefix.
void stream_publisher::publish(const std::string& _topic, const std::string& _text) {
    publish_all({"#" + _topic + " " + _text});
}

void stream_publisher::publish(const std::string& _topic, const Json::Value& _message) {
    publish(_topic, tvk::libs::core::json::to_string(_message));
}

// Only appends under the lock; the serve thread does the sending. Frames from one call stay
// together and in order, because serve swaps out the whole queue at once.
void stream_publisher::publish_all(std::vector<std::string> _frames) {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto& frame : _frames) {
        m_queue.push_back(std::move(frame));
    }
}

// Only serve adds entries, so after this call a wait sees only subscriptions that arrive later.
void stream_publisher::forget_subscriptions() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_subscriptions.clear();
}

// The predicate is checked under m_mutex before any waiting, so a subscription already recorded
// returns at once. The time returned is that of the serve pass that read the notice.
boost::optional<clock::time_point> stream_publisher::wait_for_subscription(
    const std::string& _topic, std::chrono::milliseconds _timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_changed.wait_for(lock, _timeout, [&] { return m_subscriptions.count(_topic) > 0; })) {
        return boost::none;
    }
    return m_subscriptions[_topic];
}

// Each pass waits up to 1 ms for subscription notices. Under the lock it then drains every notice
// and takes the whole queue. It sends outside the lock, so publishers never wait on the socket.
void stream_publisher::serve() {
    zmq::pollitem_t item{static_cast<void*>(m_socket), 0, ZMQ_POLLIN, 0};
    while (!m_stop) {
        zmq::poll(&item, 1, std::chrono::milliseconds(1));
        const auto now = clock::now();
        std::deque<std::string> frames;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            zmq::message_t notice;
            while (m_socket.recv(notice, zmq::recv_flags::dontwait)) {
                const auto* bytes = static_cast<const char*>(notice.data());
                // An XPUB notice starts with byte 1 for a subscribe and 0 for an unsubscribe, and
                // the rest is the topic; emplace keeps the first arrival time of a topic seen
                // twice.
                if (notice.size() > 0 && bytes[0] == 1) {
                    m_subscriptions.emplace(std::string(bytes + 1, notice.size() - 1), now);
                }
            }
            frames.swap(m_queue);
        }
        // Wakes the waiters on every pass, even when nothing changed; they check their predicate
        // again.
        m_changed.notify_all();
        for (const auto& frame : frames) {
            m_socket.send(zmq::buffer(frame), zmq::send_flags::none);
        }
    }
}

// post_recorder

post_recorder::post_recorder(test_support::http_server& _server) {
    // The handler captures the shared state rather than this, so the state stays alive as long as
    // the server holds the handler.
    const std::shared_ptr<state> shared = m_state;
    _server.answer_with("POST", test_support::location_site::user_msg_path,
                        [shared](const test_support::http_request& _request) {
                            // The time is taken before locking, so contention on the mutex does
                            // not delay the recorded arrival.
                            const auto now = clock::now();
                            {
                                std::lock_guard<std::mutex> lock(shared->mutex);
                                shared->times.push_back(now);
                                shared->bodies.push_back(_request.body);
                            }
                            shared->changed.notify_all();
                            return test_support::http_answer{200, "{}"};
                        });
}

std::size_t post_recorder::count() const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->times.size();
}

// Example: with posts at t1, t2 and t3 recorded, wait_for(2) returns t2 at once; a _count of 0
// returns none without waiting, as numbering starts at 1.
boost::optional<clock::time_point> post_recorder::wait_for(
    std::size_t _count, std::chrono::milliseconds _timeout) const {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (_count == 0 || !m_state->changed.wait_for(
                           lock, _timeout, [&] { return m_state->times.size() >= _count; })) {
        return boost::none;
    }
    return m_state->times[_count - 1];
}

// _to is clamped to the recorded count, and an empty or reversed range gives nothing. Example:
// with 5 bodies, bodies(3, 10) gives bodies 3 and 4.
std::vector<std::string> post_recorder::bodies(std::size_t _from, std::size_t _to) const {
    std::lock_guard<std::mutex> lock(m_state->mutex);
    _to = std::min(_to, m_state->bodies.size());
    if (_from >= _to) {
        return {};
    }
    return std::vector<std::string>(m_state->bodies.begin() + static_cast<long>(_from),
                                    m_state->bodies.begin() + static_cast<long>(_to));
}

// list_server

list_server::list_server(test_support::http_server& _server, const std::string& _path,
                         std::string _body) {
    // As in post_recorder, the handler holds the state through a shared_ptr rather than through
    // this.
    const std::shared_ptr<state> shared = m_state;
    // One copy of the body, shared by every answer: only the answer itself is copied.
    const auto body = std::make_shared<const std::string>(std::move(_body));
    _server.answer_with("GET", _path, [shared, body](const test_support::http_request&) {
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            shared->times.push_back(clock::now());
        }
        shared->changed.notify_all();
        return test_support::http_answer{200, *body};
    });
}

// Returns the latest GET time once any GET is later than _after; if several came, that time may be
// later than the first of them.
boost::optional<clock::time_point> list_server::wait_for_get_after(
    clock::time_point _after, std::chrono::milliseconds _timeout) const {
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (!m_state->changed.wait_for(lock, _timeout, [&] {
            return !m_state->times.empty() && m_state->times.back() > _after;
        })) {
        return boost::none;
    }
    return m_state->times.back();
}

// Example: key "zones" wraps _list as the only member "zones" of an object.
std::string list_body(const std::string& _key, const Json::Value& _list) {
    Json::Value answer(Json::objectValue);
    answer[_key] = _list;
    return tvk::libs::core::json::to_string(answer);
}

// VmRSS and VmHWM lines hold a number followed by " kB". stol skips the leading blanks and stops
// at the unit. A missing file or line leaves that field at 0.
memory_use read_memory(pid_t _pid) {
    memory_use use;
    std::ifstream status("/proc/" + std::to_string(_pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, 6, "VmRSS:") == 0) {
            use.rss_kib = std::stol(line.substr(6));
        } else if (line.compare(0, 6, "VmHWM:") == 0) {
            use.peak_kib = std::stol(line.substr(6));
        }
    }
    return use;
}

// The fields after ") " begin with the state, the 3rd field, so reading 11 words (fields 3 to 13)
// leaves utime and then stime, in clock ticks. Example: 250 + 50 ticks at 100 ticks per second
// give 3.0 s.
double cpu_seconds(pid_t _pid) {
    std::ifstream stat("/proc/" + std::to_string(_pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name in parentheses may hold blanks: the fields are counted after it.
    const std::size_t end = line.rfind(')');
    if (end == std::string::npos) {
        throw failure("cannot read the processor time of process " + std::to_string(_pid));
    }
    std::istringstream fields(line.substr(end + 2));
    std::string field;
    // utime and stime are the 14th and 15th fields; the state, the 3rd, comes first here.
    for (int i = 3; i < 14; ++i) {
        fields >> field;
    }
    unsigned long long user = 0;
    unsigned long long system = 0;
    fields >> user >> system;
    return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// service_instance

service_instance::service_instance(const options& _options, test_support::location_site& _site,
                                   stream_publisher& _publisher,
                                   const std::vector<std::string>& _zone_types)
    : m_publisher(_publisher) {
    // Builds the site's config for this temporary directory and log endpoint, then points the
    // proxy's output at the benchmark publisher so the service reads that stream.
    Json::Value config =
        test_support::service_config(_site, m_directory, m_log.endpoint(), _zone_types);
    config["proxy"]["output_port"] = _publisher.endpoint();
    // Cleared before the process starts, so wait_until_running sees only this service's
    // subscriptions and none left from an earlier one.
    m_publisher.forget_subscriptions();
    m_started = clock::now();
    m_process =
        std::make_unique<test_support::service_process>(_options.binary, m_directory, config);
}

service_instance::~service_instance() {
    m_process->stop();
}

// One deadline covers every wait. left() gives the time remaining, clamped at 0, so a late step
// still checks its condition once without waiting.
void service_instance::wait_until_running(std::chrono::milliseconds _timeout) {
    const auto deadline = clock::now() + _timeout;
    const auto left = [&] {
        return std::max(
            std::chrono::milliseconds(0),
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()));
    };
    // The raw topics carry the "#" that publish puts in front of each topic.
    for (const char* topic : {"#zone_event", "#notify", "#user_msg"}) {
        if (!m_publisher.wait_for_subscription(topic, left())) {
            throw failure(std::string("the service did not subscribe ") + topic);
        }
    }
    if (!m_log.wait_for_line_containing(": called", left())) {
        throw failure("the service's dispatcher did not start");
    }
}

// bare_redis

bare_redis::bare_redis(const std::string& _host, int _port) {
    m_context = redisConnect(_host.c_str(), _port);
    // redisConnect may return a context with err set instead of null, and both mean failure.
    if (m_context == nullptr || m_context->err != 0) {
        throw failure("cannot connect to Redis");
    }
}

bare_redis::~bare_redis() {
    redisFree(m_context);
}

namespace {
// Holds pointers into _words, so the words must outlive it; the lengths make the arguments
// binary-safe for hiredis.
struct argv {
    std::vector<const char*> texts;
    std::vector<std::size_t> lengths;
    explicit argv(const std::vector<std::string>& _words) {
        for (const auto& word : _words) {
            texts.push_back(word.data());
            lengths.push_back(word.size());
        }
    }
};

// A null reply means the connection failed, and the context's errstr says why. An error reply is
// freed before the throw, because the caller never gets it.
void check_reply(redisContext* _context, redisReply* _reply) {
    if (_reply == nullptr) {
        throw failure(std::string("Redis: ") + _context->errstr);
    }
    if (_reply->type == REDIS_REPLY_ERROR) {
        const std::string text(_reply->str, _reply->len);
        freeReplyObject(_reply);
        throw failure("Redis: " + text);
    }
}
}  // namespace

void bare_redis::command(const std::vector<std::string>& _words,
                         const std::function<void(const redisReply&)>& _read) {
    argv args(_words);
    auto* reply = static_cast<redisReply*>(redisCommandArgv(
        m_context, static_cast<int>(args.texts.size()), args.texts.data(), args.lengths.data()));
    check_reply(m_context, reply);
    if (_read) {
        _read(*reply);
    }
    freeReplyObject(reply);
}

// Example: 2500 commands with a _batch of 1000 go as 1000, 1000 and 500. Each batch is appended to
// the output buffer, and its replies are then read in order; the first read flushes the buffer.
void bare_redis::pipeline(const std::vector<std::vector<std::string>>& _commands,
                          std::size_t _batch) {
    for (std::size_t begin = 0; begin < _commands.size(); begin += _batch) {
        const std::size_t end = std::min(_commands.size(), begin + _batch);
        for (std::size_t i = begin; i < end; ++i) {
            argv args(_commands[i]);
            redisAppendCommandArgv(m_context, static_cast<int>(args.texts.size()),
                                   args.texts.data(), args.lengths.data());
        }
        for (std::size_t i = begin; i < end; ++i) {
            void* reply = nullptr;
            if (redisGetReply(m_context, &reply) != REDIS_OK) {
                throw failure(std::string("Redis: ") + m_context->errstr);
            }
            // A REDIS_OK result comes with a reply, so check_reply here raises only for an error
            // reply.
            check_reply(m_context, static_cast<redisReply*>(reply));
            freeReplyObject(reply);
        }
    }
}

// bare_http

namespace {
// The libcurl write callback appends each chunk to the string set as WRITEDATA; returning the full
// size tells libcurl that the chunk was taken.
std::size_t keep_answer(char* _data, std::size_t _size, std::size_t _count, void* _answer) {
    static_cast<std::string*>(_answer)->append(_data, _size * _count);
    return _size * _count;
}
}  // namespace

bare_http::bare_http() : m_easy(curl_easy_init()) {
    if (m_easy == nullptr) {
        throw failure("no libcurl easy handle");
    }
    // The JSON header list is built once and attached only by post. NOSIGNAL keeps libcurl from
    // using signals while other threads run.
    m_headers = curl_slist_append(nullptr, "content-type: application/json");
    curl_easy_setopt(m_easy, CURLOPT_WRITEFUNCTION, &keep_answer);
    curl_easy_setopt(m_easy, CURLOPT_WRITEDATA, &m_answer);
    curl_easy_setopt(m_easy, CURLOPT_NOSIGNAL, 1L);
}

bare_http::~bare_http() {
    curl_easy_cleanup(m_easy);
    curl_slist_free_all(m_headers);
}

void bare_http::perform(const std::string& _url) {
    // m_answer is cleared so that get returns only this request's body. Any code outside 200..299
    // fails, and so does a transport error, which leaves the code at 0.
    m_answer.clear();
    curl_easy_setopt(m_easy, CURLOPT_URL, _url.c_str());
    const CURLcode error = curl_easy_perform(m_easy);
    long code = 0;
    curl_easy_getinfo(m_easy, CURLINFO_RESPONSE_CODE, &code);
    if (error != CURLE_OK || code < 200 || code > 299) {
        throw failure("request to " + _url + " failed: " + curl_easy_strerror(error) + ", " +
                      std::to_string(code));
    }
}

// POSTFIELDS points at _body without copying it, so the body must live until perform returns, as
// it does here.
void bare_http::post(const std::string& _url, const std::string& _body) {
    curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, m_headers);
    curl_easy_setopt(m_easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(_body.size()));
    curl_easy_setopt(m_easy, CURLOPT_POSTFIELDS, _body.data());
    perform(_url);
}

std::string bare_http::get(const std::string& _url) {
    // Drops the JSON header and switches back from POST, since the same handle served the previous
    // request.
    curl_easy_setopt(m_easy, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(m_easy, CURLOPT_HTTPGET, 1L);
    perform(_url);
    return m_answer;
}

std::string zone_uid(std::size_t _index) {
    return "zone-" + std::to_string(_index);
}

// Zone i gets uid "zone-i" and id i + 1: a _count of 3 gives zone-0/1, zone-1/2 and zone-2/3.
Json::Value numbered_zones(std::size_t _count, const std::string& _type,
                           const std::vector<std::pair<std::string, long long>>& _trackables) {
    Json::Value zones(Json::arrayValue);
    for (std::size_t i = 0; i < _count; ++i) {
        zones.append(test_support::site::zone(zone_uid(i), static_cast<unsigned>(i + 1), _type,
                                              _trackables));
    }
    return zones;
}

// Example: index 258 gives "AA:BB:CC:00:01:02"; only indexes up to 65535 fit the two bytes.
std::string mac_address(std::size_t _index) {
    char text[32];
    std::snprintf(text, sizeof(text), "AA:BB:CC:00:%02X:%02X", static_cast<unsigned>(_index >> 8),
                  static_cast<unsigned>(_index & 0xFF));
    return text;
}

// Frames

std::string registration_frame(unsigned int _seq_no) {
    // Only the low byte of _seq_no is used, so 257 gives the same frame as 1.
    char text[16];
    std::snprintf(text, sizeof(text), "04050001%02X", _seq_no & 0xFFu);
    return text;
}

std::string ack_frame(unsigned int _seq_no) {
    char text[16];
    std::snprintf(text, sizeof(text), "04000001%02X", _seq_no & 0xFFu);
    return text;
}

std::string refusal_frame(unsigned int _seq_no, unsigned int _error_code) {
    char text[16];
    // Both the sequence number and the error code are cut to their low byte.
    std::snprintf(text, sizeof(text), "04FF0002%02X%02X", _seq_no & 0xFFu, _error_code & 0xFFu);
    return text;
}

std::string frame_body(const std::string& _uid, const std::string& _hex) {
    Json::Value body(Json::objectValue);
    body["uid"] = _uid;
    body["data"]["hex"] = _hex;
    return tvk::libs::core::json::to_string(body);
}

// Finds the first "hex":" in the compact text and returns everything up to the next quote; a body
// with a blank after the colon gives an empty string.
std::string posted_hex(const std::string& _body) {
    const std::string key = "\"hex\":\"";
    const std::size_t at = _body.find(key);
    if (at == std::string::npos) {
        return {};
    }
    const std::size_t begin = at + key.size();
    return _body.substr(begin, _body.find('"', begin) - begin);
}

unsigned long frame_zone_id(const std::string& _hex) {
    // An enter's descriptor begins with the area; a leave carries the zone id alone.
    const bool enter = _hex.compare(0, 4, "0401") == 0;
    return std::stoul(_hex.substr(enter ? 18 : 14, 4), nullptr, 16);
}

// Characters 8 and 9 are read as two hex digits: the frame from registration_frame(42) reads back
// 42.
unsigned int frame_seq_no(const std::string& _hex) {
    return static_cast<unsigned int>(std::stoul(_hex.substr(8, 2), nullptr, 16));
}

}  // namespace bench
