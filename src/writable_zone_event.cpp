/*
 * Holds the delivery state of one zone event in a move-only record whose setters return the
 * record, so calls chain. enter_carried, leave_earlier_zone_id and forget_zone_ids track which
 * zone ids the device may hold: each later enter with a new id stacks the one carried before,
 * leaves pop them latest first, and a reboot clears them. The record owns its resend timer, and
 * the running flag follows each set, restart and stop.
 */
#include "writable_zone_event.hpp"

#include <algorithm>
#include <utility>

namespace tvk {

writable_zone_event::writable_zone_event(const std::string& _uid, const std::string& _obj_uid,
                                         unsigned int _zone_id)
    : m_uid(_uid), m_obj_uid(_obj_uid), m_zone_id(_zone_id) {}

writable_zone_event& writable_zone_event::set_zone_id(unsigned int _zone_id) {
    m_zone_id = _zone_id;
    return *this;
}

writable_zone_event& writable_zone_event::set_sending_time(libs::core::timestamp _sending_time) {
    m_sending_time = _sending_time;
    return *this;
}

writable_zone_event& writable_zone_event::set_sending_status(snd_stat _sending_status) {
    m_sending_status = _sending_status;
    return *this;
}

writable_zone_event& writable_zone_event::set_attempt_counter(unsigned int _attempt_counter) {
    m_attempt_counter = _attempt_counter;
    return *this;
}

writable_zone_event& writable_zone_event::set_seq_no(unsigned int _seq_no) {
    m_seq_no = _seq_no;
    return *this;
}

writable_zone_event& writable_zone_event::set_leave_seq_no(unsigned int _leave_seq_no) {
    m_leave_seq_no = _leave_seq_no;
    return *this;
}

writable_zone_event& writable_zone_event::enter_carried(unsigned int _zone_id) {
    auto& earlier = m_earlier_zone_ids;
    // Erasing first keeps each id on the stack once and never equal to the current one: with stack
    // {5}, current 7 already sent, enter_carried(5) gives stack {7} and current 5.
    earlier.erase(std::remove(earlier.begin(), earlier.end(), _zone_id), earlier.end());
    // Before the first enter, the id from construction is replaced without being stacked.
    if (m_enter_sent && m_zone_id != _zone_id) {
        earlier.push_back(m_zone_id);
    }
    m_zone_id = _zone_id;
    m_enter_sent = true;
    m_zone_id_held = true;
    return *this;
}

bool writable_zone_event::leave_earlier_zone_id() {
    if (m_earlier_zone_ids.empty()) {
        return false;
    }
    // An enter carried it since the device last lost everything: the device holds it unless
    // another zone took it since, as for the id before.
    m_zone_id = m_earlier_zone_ids.back();
    // Latest first: stack {3, 7} yields 7, then 3, then false.
    m_earlier_zone_ids.pop_back();
    return true;
}

writable_zone_event& writable_zone_event::forget_zone_ids() {
    m_earlier_zone_ids.clear();
    m_enter_sent = false;
    m_zone_id_held = false;
    return *this;
}

unsigned int writable_zone_event::increase_attempt_counter() {
    return ++m_attempt_counter;
}

writable_zone_event& writable_zone_event::set_timer(libs::core::periodic_timer::ptr& _timer) {
    // The old timer goes first, so that two timers of one record never run side by side.
    m_timer.reset();
    m_timer = std::move(_timer);
    // An empty _timer leaves is_pending false.
    m_timer_running = static_cast<bool>(m_timer);
    return *this;
}

writable_zone_event& writable_zone_event::restart_timer() {
    if (m_timer) {
        m_timer->restart();
        m_timer_running = true;
    }
    return *this;
}

writable_zone_event& writable_zone_event::stop_timer() {
    if (m_timer) {
        m_timer->stop();
        m_timer_running = false;
    }
    return *this;
}

}  // namespace tvk
