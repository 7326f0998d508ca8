#pragma once

// What the server did for each connection, as its handlers and hooks saw it: the reply bytes
// they wrote, in order, and the errors reported. Connections are told apart by the client's
// port, which is the request's remote port.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

namespace vantor_fuzz {

struct ConnectionRecord {
    std::string replies;  // every reply written, concatenated in the order they were written
    std::vector<boost::system::error_code> errors;
    bool ended = false;             // a reply was written after which the connection must end
    bool served_after_end = false;  // and yet another reply followed it
};

class ReplyLog {
  public:
    /// `last`: the connection must not carry another request after this reply.
    void reply(std::uint16_t port, std::string_view bytes, bool last) {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& connection = connections_[port];
        connection.served_after_end = connection.served_after_end || connection.ended;
        connection.ended = connection.ended || last;
        connection.replies.append(bytes);
    }

    void error(std::uint16_t port, const boost::system::error_code& error) {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_[port].errors.push_back(error);
    }

    ConnectionRecord read(std::uint16_t port) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = connections_.find(port);
        return found == connections_.end() ? ConnectionRecord{} : found->second;
    }

    void forget(std::uint16_t port) {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.erase(port);
    }

  private:
    std::mutex mutex_;
    std::map<std::uint16_t, ConnectionRecord> connections_;
};

}  // namespace vantor_fuzz
