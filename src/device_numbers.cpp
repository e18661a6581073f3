/*
 * Keeps the sequence-number books of one device. `m_held` maps each number to its frame. Two
 * deques list the frames in the order their waits end and in the order their rests end. Each deque
 * entry carries the frame's serial, so entries made stale by an answer or a re-hold are dropped
 * lazily in `head`. Lapsed numbers sit in a deque (oldest first) mirrored by a bitset. Waiting
 * notices sit in a set of (kind, ticket, uid) tuples, so leaves sort first and then tickets
 * ascend. Callers run `release_expired` (via the owner), then `may_take`, `next_number` and `hold`
 * in that order.
 */
#include "device_numbers.hpp"

#include <algorithm>
#include <utility>

namespace tvk {

std::map<unsigned int, device_numbers::frame>::iterator device_numbers::head(line& _line,
                                                                             bool _resting) {
    // Lazy deletion. If number 7 is held under serial 5 and then answered, `rest` gives it serial
    // 6 and queues (7, 6) in `m_resting`. The (7, 5) entry in `m_by_age` no longer matches and is
    // popped here.
    while (!_line.empty()) {
        const auto found = m_held.find(_line.front().first);
        if (found != m_held.end() && found->second.serial == _line.front().second &&
            found->second.answered == _resting) {
            return found;
        }
        _line.pop_front();
    }
    return m_held.end();
}

void device_numbers::release_expired(clock::time_point _read_until) {
    // Each line ends in order: the first entry still due holds every later one back.
    for (auto found = head(m_by_age, false);
         found != m_held.end() && found->second.until <= _read_until;
         found = head(m_by_age, false)) {
        // Copied first, because `release` erases the map entry that `found` points into.
        const unsigned int seq_no = found->first;
        release(found);
        m_lapsed.push_back(seq_no);
        m_is_lapsed.set(seq_no);
        // `head` left the matching entry at the front, so this pop removes exactly the released
        // one.
        m_by_age.pop_front();
    }
    for (auto found = head(m_resting, true);
         found != m_held.end() && found->second.until <= _read_until;
         found = head(m_resting, true)) {
        // A rest that ends frees the number without marking it lapsed.
        release(found);
        m_resting.pop_front();
    }
}

boost::optional<device_numbers::clock::time_point> device_numbers::next_release() {
    boost::optional<clock::time_point> next;
    // Each line ends in order, so the earlier of the two heads is the earliest release.
    for (const bool resting : {false, true}) {
        const auto found = head(resting ? m_resting : m_by_age, resting);
        if (found != m_held.end() && (!next || found->second.until < *next)) {
            next = found->second.until;
        }
    }
    return next;
}

boost::optional<device_numbers::waiting_notice> device_numbers::first_waiting(
    const still_waits& _still_waits) {
    while (!m_waiting.empty()) {
        const place& first = *m_waiting.begin();
        const waiting_notice notice{static_cast<kind>(std::get<0>(first)), std::get<1>(first),
                                    std::get<2>(first)};
        if (_still_waits(notice.what, notice.ticket, notice.uid)) {
            return notice;
        }
        // The front no longer waits; erase it and look at the next one in order.
        m_waiting.erase(m_waiting.begin());
    }
    return boost::none;
}

bool device_numbers::is_resting(unsigned int _seq_no) const {
    const auto found = m_held.find(_seq_no);
    return found != m_held.end() && found->second.answered;
}

bool device_numbers::rests_after_refusal(unsigned int _seq_no) const {
    const auto found = m_held.find(_seq_no);
    return found != m_held.end() && found->second.answered && found->second.refused;
}

unsigned int device_numbers::next_number(unsigned int _last) const {
    // Tries all 256 numbers after `_last`, wrapping: `_last` 255 with step 1 gives 0.
    for (unsigned int step = 1; step <= NUMBERS; ++step) {
        const unsigned int seq_no = (_last + step) % NUMBERS;
        if (!m_is_lapsed[seq_no] && m_held.count(seq_no) == 0) {
            return seq_no;
        }
    }
    // When no number is free, the oldest lapse is reused. With no lapse either, the result is only
    // `_last` + 1, which relies on `may_take` having found room.
    return m_lapsed.empty() ? (_last + 1) % NUMBERS : m_lapsed.front();
}

void device_numbers::hold(unsigned int _seq_no, kind _kind, const std::string& _uid,
                          clock::time_point _until) {
    // Reusing a lapsed number ends its lapse in both the bitset and the deque.
    forget_lapse(_seq_no);
    // A fresh serial makes every older line entry for this number stale.
    const std::uint64_t serial = ++m_last_serial;
    m_held[_seq_no] = frame{_uid, _kind, _until, serial, false, false, false};
    m_by_age.emplace_back(_seq_no, serial);
    if (_kind == enter) {
        ++m_enters_held;
    }
}

boost::optional<device_numbers::frame> device_numbers::answer(unsigned int _seq_no,
                                                              clock::time_point _rest_until,
                                                              bool _refusal) {
    const auto found = m_held.find(_seq_no);
    if (found == m_held.end()) {
        // The number comes from the device, so it is bounds-checked before the bitset is indexed.
        if (_seq_no < NUMBERS && m_is_lapsed[_seq_no]) {
            // A late answer, which may come twice too: nothing waits for it.
            forget_lapse(_seq_no);
            frame& lapsed = m_held[_seq_no];
            // Kind `leave`, so a later `release` does not decrement `m_enters_held`, which never
            // counted this frame.
            lapsed = frame{std::string(), leave, {}, 0, false, false, false};
            rest(_seq_no, lapsed, _rest_until, _refusal);
        }
        return boost::none;
    }
    if (found->second.answered) {
        // A copy of the answer that began the rest.
        return boost::none;
    }
    // A copy taken before `rest` changes `until`, `serial` and `answered`, so the caller sees the
    // frame as it was while it waited.
    const frame answered = found->second;
    rest(_seq_no, found->second, _rest_until, _refusal);
    return answered;
}

void device_numbers::rest(unsigned int _seq_no, frame& _frame, clock::time_point _until,
                          bool _refusal) {
    _frame.answered = true;
    _frame.refused = _refusal;
    _frame.until = _until;
    _frame.serial = ++m_last_serial;
    m_resting.emplace_back(_seq_no, _frame.serial);
}

void device_numbers::release(std::map<unsigned int, frame>::iterator _held) {
    // Mirrors the count kept by `hold`.
    if (_held->second.what == enter) {
        --m_enters_held;
    }
    m_held.erase(_held);
}

void device_numbers::supersede(unsigned int _seq_no, const std::string& _uid) {
    const auto found = m_held.find(_seq_no);
    // The uid check keeps a number that another record has taken since from being marked.
    if (found != m_held.end() && found->second.uid == _uid) {
        found->second.superseded = true;
    }
}

bool device_numbers::has_room_for_first() const {
    // Resting numbers count in `m_held`. A leave needs any free number; an enter also needs room
    // under ENTER_NUMBERS.
    return !m_waiting.empty() && m_held.size() < NUMBERS &&
           (std::get<0>(*m_waiting.begin()) == leave || m_enters_held < ENTER_NUMBERS);
}

bool device_numbers::may_take(kind _kind, const std::string& _uid, std::uint64_t* _ticket,
                              const still_waits& _still_waits) {
    const std::size_t free = NUMBERS - m_held.size();
    // Clamped at 0, so the difference cannot wrap below zero.
    const std::size_t enter_room =
        ENTER_NUMBERS > m_enters_held ? ENTER_NUMBERS - m_enters_held : 0;
    // With no ticket yet, the place uses ticket 0, which `++m_last_ticket` never hands out.
    const place own(_kind, _ticket != nullptr ? *_ticket : 0, _uid);
    // The notices before this one, all of them and the enters among them, as far as they
    // take the numbers that this one could get.
    std::size_t ahead = 0;
    std::size_t enters_ahead = 0;
    const auto has_room = [&] {
        return ahead < free && (_kind == leave || enters_ahead < enter_room);
    };
    bool waits = false;
    for (auto it = m_waiting.begin(); it != m_waiting.end() && has_room();) {
        if (*it == own) {
            waits = true;
            break;
        }
        const kind what = static_cast<kind>(std::get<0>(*it));
        // Because the set sorts by kind, the first enter ends the run of leaves ahead of a leave.
        if (what > _kind) {
            // Enters wait behind every leave.
            break;
        }
        if (!_still_waits(what, std::get<1>(*it), std::get<2>(*it))) {
            it = m_waiting.erase(it);
            continue;
        }
        ++ahead;
        enters_ahead += what == enter ? 1 : 0;
        ++it;
    }
    // Example: with 2 free numbers and 2 live leaves ahead, `ahead` is 2, which is not less than
    // 2, so the notice must wait.
    const bool take = has_room();
    // The walk may stop before reaching its own place, so the set is checked directly.
    if (!waits && _ticket != nullptr && *_ticket != 0) {
        waits = m_waiting.count(own) != 0;
    }
    if (take) {
        if (waits) {
            m_waiting.erase(own);
        }
        if (_ticket != nullptr) {
            *_ticket = 0;
        }
    } else if (!waits && _ticket != nullptr) {
        *_ticket = ++m_last_ticket;
        m_waiting.emplace(_kind, *_ticket, _uid);
    }
    return take;
}

void device_numbers::forget_lapse(unsigned int _seq_no) {
    if (_seq_no < NUMBERS && m_is_lapsed[_seq_no]) {
        m_is_lapsed.reset(_seq_no);
        m_lapsed.erase(std::find(m_lapsed.begin(), m_lapsed.end(), _seq_no));
    }
}

bool device_numbers::forget_stale(const still_waits& _still_waits) {
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if (_still_waits(static_cast<kind>(std::get<0>(*it)), std::get<1>(*it), std::get<2>(*it))) {
            ++it;
        } else {
            it = m_waiting.erase(it);
        }
    }
    // True tells the caller that this device's entry can be dropped.
    return m_held.empty() && m_waiting.empty();
}

}  // namespace tvk
