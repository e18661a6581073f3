#pragma once

#include <boost/asio/execution_context.hpp>

namespace tvk {
namespace libs {
namespace core {

// Tells the handlers of an io_context whether its loop woke from waiting idle to run the one
// running now: nothing was ready while it waited, so what made this handler ready happened
// just before it runs. Only the events loop's run says so; any other runner of the io_context
// leaves it false.
class loop_wake : public boost::asio::execution_context::service {
public:
    using key_type = loop_wake;
    static inline boost::asio::execution_context::id id;

    explicit loop_wake(boost::asio::execution_context& _context) : service(_context) {}

    bool woke_from_idle() const { return m_woke_from_idle; }
    void set_woke_from_idle(bool _woke) { m_woke_from_idle = _woke; }

private:
    void shutdown() override {}

    bool m_woke_from_idle = false;
};

}  // namespace core
}  // namespace libs
}  // namespace tvk
