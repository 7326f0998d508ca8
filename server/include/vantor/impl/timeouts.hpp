#pragma once

// The timeouts: every phase that waits on a client runs under a deadline. When it passes, the
// connection's socket is shut down and closed, which fails whatever is pending on it.

#include <memory>

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace Vantor {

template <class Socket>
typename ServerBase<Socket>::timer_ptr ServerBase<Socket>::arm_timeout(
    const std::shared_ptr<Socket>& socket, std::int32_t seconds) {
    if (seconds == 0) {
        return nullptr;
    }
    // On the socket's executor, so that the expiry runs on the connection's strand too.
    auto timer = std::make_shared<boost::asio::deadline_timer>(socket->get_executor());
    timer->expires_from_now(boost::posix_time::seconds(seconds));
    std::weak_ptr<boost::asio::deadline_timer> watched = timer;
    timer->async_wait([socket, watched](const boost::system::error_code& error) {
        const auto timer = watched.lock();
        // Gone, cancelled, or moved past now by cancel_timeout after the expiry was queued:
        // the phase ended in time.
        if (error || !timer ||
            timer->expires_at() > boost::asio::deadline_timer::traits_type::now()) {
            return;
        }
        boost::system::error_code ignored;
        socket->shutdown(boost::asio::socket_base::shutdown_both, ignored);
        socket->close(ignored);
    });
    return timer;
}

template <class Socket>
void ServerBase<Socket>::cancel_timeout(const timer_ptr& timer) {
    if (timer) {
        // Moving the deadline away cancels the wait, and also tells an expiry that was already
        // queued that its phase ended in time.
        timer->expires_at(boost::posix_time::pos_infin);
    }
}

}  // namespace Vantor
