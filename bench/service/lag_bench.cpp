// Devices whose enters wait for sequence numbers while the service reads a backlog of its
// stream. Answered numbers rest by the stream's read time, which stands still while frames wait
// unread, so the waiting enters wait as long as the backlog lasts, and the service keeps looking
// whether they may go. Each repetition starts the service afresh on an empty Redis with 200
// registered devices (--count) whose tags enter 250 zones each: 192 enters of each device go
// out at once and the other 58 wait for numbers. Every device acknowledges each frame as soon as
// it is posted. Right behind the answers of the first enters comes a backlog of 50 000 zone
// events of tags without devices (each entering and leaving zones, so each one a Redis write),
// then a marker registration, which the service acknowledges once it has read everything before.
// Timed from the backlog's publication: until the marker's acknowledgement (the service caught
// up), until the first enter that waited goes out, until every device holds its tag's 250
// zones, and the service's processor time (user and system, all threads) over the backlog until
// whole and up to the marker. A repetition in which the read time moved before the backlog had
// been read (the service found the stream empty on the way) times something else: it is run
// again, and counted.

#include <iostream>
#include <set>
#include <unordered_map>

#include "bench_support.hpp"
#include "core/json.hpp"
#include "device_numbers.hpp"

namespace bench {

namespace {

const std::string zone_type = "room";
const std::string marker = "marker";
constexpr std::size_t zone_count = 250;
// The enters of one device that may wait for their answers at once.
constexpr std::size_t enters_at_once = tvk::device_numbers::ENTER_NUMBERS;
// Several seconds of reading; each repetition's set-up (the devices' first enters and their
// answers) takes longer still, so a run of three repetitions takes about three minutes.
constexpr std::size_t backlog_events = 50000;
// Walks that follow the last tag's enters, read while its answers and the backlog are published.
constexpr std::size_t lead_events = 1000;
// The tags whose enters are published ahead of the one whose frames are being answered.
constexpr std::size_t tags_ahead = 2;
// Tags without devices that make the backlog.
constexpr std::size_t walker_count = 1000;
constexpr std::size_t default_devices = 200;

std::string device_uid(std::size_t _index) {
    return "device-" + std::to_string(_index);
}

std::string walker_uid(std::size_t _index) {
    return "walker-" + std::to_string(_index);
}

std::string stream_frame(const std::string& _topic, const Json::Value& _message) {
    return "#" + _topic + " " + tvk::libs::core::json::to_string(_message);
}

struct repetition {
    double to_barrier = 0;      // seconds from the backlog to the marker's acknowledgement
    double to_waiting = 0;      // seconds from the backlog to the first enter that waited
    double to_whole = 0;        // seconds from the backlog until every device holds its zones
    double cpu = 0;             // the service's processor seconds over the backlog to whole
    double cpu_to_barrier = 0;  // the same up to the marker
    std::size_t enters = 0;     // enter frames posted, resends included
};

// The tag of device _device enters every zone.
std::vector<std::string> enters_of(std::size_t _device) {
    std::vector<std::string> frames;
    for (std::size_t zone = 0; zone < zone_count; ++zone) {
        frames.push_back(stream_frame(
            "zone_event", test_support::site::zone_event(device_uid(_device), zone_uid(zone),
                                                         zone_type, "enter", 1700000000)));
    }
    return frames;
}

// Zone events _from to _to (not included) of the walkers: each enters a zone and leaves it,
// then the next zone, the walkers in turn.
std::vector<std::string> walks(std::size_t _from, std::size_t _to) {
    std::vector<std::string> frames;
    frames.reserve(_to - _from + 1);
    for (std::size_t i = _from; i < _to; ++i) {
        const std::size_t walker = i % walker_count;
        const std::size_t step = i / walker_count;
        frames.push_back(stream_frame(
            "zone_event",
            test_support::site::zone_event(
                walker_uid(walker), zone_uid((walker + step / 2) % zone_count), zone_type,
                step % 2 == 0 ? "enter" : "leave", 1700000100 + static_cast<long long>(step / 10),
                static_cast<long long>(step % 10) * 100)));
    }
    return frames;
}

repetition run_once(const options& _options, test_support::location_site& _site,
                    stream_publisher& _publisher, const post_recorder& _posts,
                    std::size_t _devices) {
    bare_redis(_site.redis().address(), _site.redis().port()).command({"FLUSHALL"});
    service_instance service(_options, _site, _publisher, std::vector<std::string>{zone_type});
    service.wait_until_running(60s);

    std::size_t next = _posts.count();
    for (std::size_t i = 0; i < _devices; ++i) {
        _publisher.publish("user_msg", test_support::site::user_msg(
                                           device_uid(i), registration_frame(1), mac_address(i)));
    }
    next += _devices;
    if (!_posts.wait_for(next, 30s)) {
        throw failure("the devices' registrations were not acknowledged");
    }

    // Built beforehand: publishing them takes only the queue's lock.
    std::vector<std::string> behind = walks(lead_events, lead_events + backlog_events);
    behind.push_back(stream_frame(
        "user_msg",
        test_support::site::user_msg(marker, registration_frame(1), "AA:BB:CC:DD:EE:FF")));
    struct device_state {
        std::size_t index = 0;
        std::string mac;
        std::set<unsigned long> held;  // zone ids
        std::size_t enters = 0;        // posted to it
    };
    std::unordered_map<std::string, device_state> states;
    for (std::size_t i = 0; i < _devices; ++i) {
        states[device_uid(i)].index = i;
        states[device_uid(i)].mac = mac_address(i);
    }

    repetition result;
    const std::size_t first_enters = _devices * std::min(zone_count, enters_at_once);
    std::size_t whole = 0;
    bool caught_up = false;
    clock::time_point start;
    double cpu_start = 0;
    // The tags' enters go a few tags ahead of the answers: each device's answers are read
    // moments after its frames, long before a tick would resend them, while the stream always
    // holds enters still to read, so the service never finds it empty, and its read time stays
    // before the first answer until the backlog has been read. The last tag's enters come with
    // walks that keep the service reading while its answers and the backlog are published.
    const auto publish_enters = [&](std::size_t _device) {
        std::vector<std::string> frames = enters_of(_device);
        if (_device + 1 == _devices) {
            for (auto& frame : walks(0, lead_events)) {
                frames.push_back(std::move(frame));
            }
        }
        _publisher.publish_all(std::move(frames));
    };
    for (std::size_t i = 0; i <= tags_ahead && i < _devices; ++i) {
        publish_enters(i);
    }
    const auto deadline = clock::now() + 300s;
    while (whole < _devices || !caught_up) {
        const auto remaining =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        const auto arrived = _posts.wait_for(next + 1, std::max(remaining, 1ms));
        if (!arrived) {
            throw failure("the devices do not hold their zones in time (" + std::to_string(whole) +
                          " of " + std::to_string(_devices) + " whole, the marker " +
                          (caught_up ? "acknowledged)" : "not acknowledged)"));
        }
        const std::string body = _posts.bodies(next, next + 1)[0];
        ++next;
        if (body.find("\"uid\":\"" + marker + "\"") != std::string::npos) {
            result.to_barrier = seconds_between(start, *arrived);
            result.cpu_to_barrier = cpu_seconds(service.pid()) - cpu_start;
            caught_up = true;
            continue;
        }
        const std::string hex = posted_hex(body);
        const std::size_t uid_at = body.find("\"uid\":\"") + 7;
        const std::string uid = body.substr(uid_at, body.find('"', uid_at) - uid_at);
        const auto device = states.find(uid);
        if (device == states.end() || hex.compare(0, 4, "0401") != 0) {
            throw failure("a post that is not an enter of a device: " + body);
        }
        device_state& state = device->second;
        if (++state.enters > enters_at_once) {
            if (result.enters < first_enters) {
                throw failure(
                    "an enter that waits for a number went out before the backlog: "
                    "the service found the stream empty");
            }
            if (result.to_waiting == 0) {
                result.to_waiting = seconds_between(start, *arrived);
            }
        }
        if (state.enters == 1 && state.index + tags_ahead + 1 < _devices) {
            publish_enters(state.index + tags_ahead + 1);
        }
        _publisher.publish(
            "user_msg", test_support::site::user_msg(uid, ack_frame(frame_seq_no(hex)), state.mac));
        // A resend of a zone held already changes nothing.
        if (state.held.insert(frame_zone_id(hex)).second && state.held.size() == zone_count) {
            ++whole;
        }
        if (++result.enters == first_enters) {
            // The answers of the first enters are queued: the backlog right behind them.
            start = clock::now();
            cpu_start = cpu_seconds(service.pid());
            _publisher.publish_all(std::move(behind));
        }
        if (whole == _devices && result.to_whole == 0) {
            result.to_whole = seconds_between(start, *arrived);
            result.cpu = cpu_seconds(service.pid()) - cpu_start;
        }
    }
    return result;
}

}  // namespace

int lag_benchmark(const options& _options) {
    const std::size_t devices = _options.count != 0 ? _options.count : default_devices;
    test_support::location_site site;
    Json::Value tags(Json::arrayValue);
    for (std::size_t i = 0; i < devices; ++i) {
        tags.append(test_support::site::tag(device_uid(i), mac_address(i)));
    }
    for (std::size_t i = 0; i < walker_count; ++i) {
        tags.append(test_support::site::tag(walker_uid(i)));
    }
    site.set_trackable_objects(tags);
    site.set_zones(numbered_zones(zone_count, zone_type));
    stream_publisher publisher;
    post_recorder posts(site.server());

    std::vector<double> to_barrier, to_waiting, to_whole, after_barrier, cpu, cpu_to_barrier;
    int again = 0;
    for (int r = 0; r < _options.repetitions; ++r) {
        repetition result = run_once(_options, site, publisher, posts, devices);
        // An enter that waited went out before the service had read the backlog, or frames were
        // resent: the service found the stream empty on the way (a loaded machine can stall the
        // publisher that long), so its read time moved on and what is timed is another thing.
        for (int attempt = 1;
             result.to_waiting < result.to_barrier || result.enters != devices * zone_count;
             ++attempt) {
            std::cerr << "repetition " << r + 1 << ": the read time moved before the backlog was "
                      << "read (first waiting enter " << fixed(result.to_waiting, 3)
                      << " s, marker " << fixed(result.to_barrier, 3) << " s, " << result.enters
                      << " enters); run again\n";
            if (attempt == 3) {
                throw failure("three runs of a repetition in a row found the stream empty");
            }
            ++again;
            result = run_once(_options, site, publisher, posts, devices);
        }
        to_barrier.push_back(result.to_barrier);
        to_waiting.push_back(result.to_waiting);
        to_whole.push_back(result.to_whole);
        after_barrier.push_back(result.to_whole - result.to_barrier);
        cpu.push_back(result.cpu);
        cpu_to_barrier.push_back(result.cpu_to_barrier);
        std::cerr << "repetition " << r + 1 << " of " << _options.repetitions << ": to the marker "
                  << fixed(result.to_barrier, 3) << " s, first waiting enter "
                  << fixed(result.to_waiting, 3) << " s, whole " << fixed(result.to_whole, 3)
                  << " s, processor " << fixed(result.cpu, 2) << " s ("
                  << fixed(result.cpu_to_barrier, 2) << " s to the marker), " << result.enters
                  << " enters; " << machine_note() << "\n";
    }

    std::cout << "\n"
              << devices << " devices in " << zone_count << " zones each ("
              << std::min(zone_count, enters_at_once) << " enters at once), a backlog of "
              << backlog_events << " zone events behind their answers, medians of "
              << _options.repetitions << " runs (min..max):\n\n"
              << "| measure | value |\n|---|---|\n"
              << "| from the backlog to the marker's acknowledgement, s | " << spread(to_barrier, 2)
              << " |\n"
              << "| from the backlog to the first enter that waited for a number, s | "
              << spread(to_waiting, 2) << " |\n"
              << "| from the backlog until every device holds its zones, s | "
              << spread(to_whole, 2) << " |\n"
              << "| whole after the marker, s | " << spread(after_barrier, 2) << " |\n"
              << "| service processor time over the backlog until whole, s | " << spread(cpu, 2)
              << " |\n"
              << "| of it up to the marker, s | " << spread(cpu_to_barrier, 2) << " |\n"
              << "| repetitions run again, the read time having moved early | " << again << " |\n";
    return 0;
}

}  // namespace bench
