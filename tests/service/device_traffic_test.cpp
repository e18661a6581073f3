// The dispatcher over the real message stream, messenger and events loop, as the application
// assembles them, with a device of the test's own that answers on the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher.hpp"
#include "messenger_impl.hpp"
#include "test_support/location_site.hpp"
#include "updater_parts.hpp"

namespace site = test_support::site;
using test_support::posted_frame;
using namespace std::chrono_literals;

namespace {

class device_traffic : public ::testing::Test, protected updater_parts {
protected:
    // The service's own: half of it bounds the walk of 192 posts under the sanitizers too.
    static constexpr std::chrono::milliseconds period{tvk::DELIVERY_TIMEOUT_MS};

    device_traffic() : updater_parts({"restricted"}) {}

    ~device_traffic() override { stop_loop(); }

    // T1 in _zones zones of the site, the parts built over them, the loop running.
    void start(unsigned int _zones) {
        m_site.set_trackable_objects(site::list({site::tag("T1", "AA:01")}));
        Json::Value zones(Json::arrayValue);
        for (unsigned int i = 0; i < _zones; ++i) {
            char uid[16];
            std::snprintf(uid, sizeof(uid), "Z%03u", i);
            zones.append(site::zone(uid, 100 + i, "restricted", {{"T1", 1700000000}}));
        }
        m_site.set_zones(zones);
        build_updater();
        m_messenger = std::make_unique<tvk::messenger_impl>(*m_stream, *m_client, m_logger);
        m_dispatcher =
            std::make_unique<tvk::dispatcher>(*m_loop, m_context, m_logger, *m_messenger, period);
        run_loop();
    }

    static std::string hex_byte(unsigned int _value) {
        char text[3];
        std::snprintf(text, sizeof(text), "%02X", _value & 0xFFu);
        return text;
    }

    // The enter frames posted for T1 from the _first frame posted on, up to _end.
    std::vector<posted_frame> enters(std::size_t _first, std::size_t _end) const {
        const auto frames = m_site.frames();
        std::vector<posted_frame> found;
        for (std::size_t i = _first; i < std::min(_end, frames.size()); ++i) {
            if (frames[i].uid == "T1" && frames[i].hex.compare(0, 4, "0401") == 0) {
                found.push_back(frames[i]);
            }
        }
        return found;
    }

    // Registers the device "marker"; gives the index of its acknowledgement among the frames
    // posted once it came, so that everything published before it has been handled then.
    std::size_t mark(unsigned int _seq_no) {
        const std::string ack = "04000001" + hex_byte(_seq_no);
        m_site.publish("user_msg", site::user_msg("marker", "04050001" + hex_byte(_seq_no)));
        std::size_t index = 0;
        const bool posted = m_site.wait_for_frames([&](const std::vector<posted_frame>& _frames) {
            for (std::size_t i = 0; i < _frames.size(); ++i) {
                if (_frames[i].uid == "marker" && _frames[i].hex == ack) {
                    index = i;
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(posted) << "marker " << _seq_no;
        return index;
    }

    std::unique_ptr<tvk::messenger> m_messenger;
    std::unique_ptr<tvk::dispatcher> m_dispatcher;
};

constexpr std::chrono::milliseconds device_traffic::period;

}  // namespace

// The answers of 192 enters begin their numbers' rests; the stream then stays quiet past the
// rests' end. A reboot comes next, with a heartbeat right behind it: the reboot's walk finds the
// heartbeat unread, so the stream is not read past the rests' end yet, but the enters go as soon
// as it is, within half a period of the reboot.
TEST_F(device_traffic, a_reboot_after_a_quiet_spell_sends_its_192_enters_within_half_a_period) {
    const std::size_t count = tvk::device_numbers::ENTER_NUMBERS;
    start(count);
    m_site.publish("user_msg", site::user_msg("T1", "0405000101", "AA:01"));
    ASSERT_TRUE(m_site.wait_for_frames(
        [&](const std::vector<posted_frame>& _frames) {
            return enters(0, _frames.size()).size() == count;
        },
        10s));
    for (const auto& enter : enters(0, m_site.frames().size())) {
        m_site.publish("user_msg", site::user_msg("T1", "04000001" + enter.hex.substr(8, 2)));
    }
    const std::size_t answered = mark(1);

    std::this_thread::sleep_for(period + period / 5);
    const auto rebooted = std::chrono::steady_clock::now();
    m_site.publish_together("notify",
                            {site::device_notify("NA", "T1"), site::device_notify("HB", "T1")});
    ASSERT_TRUE(m_site.wait_for_frames(
        [&](const std::vector<posted_frame>& _frames) {
            return enters(answered, _frames.size()).size() == count;
        },
        10s));
    const auto walked = std::chrono::steady_clock::now() - rebooted;
    EXPECT_LT(walked, period / 2);
}
