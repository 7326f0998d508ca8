#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace Vantor::detail {

/// The connections a server holds, so that a stop can reach each of them and learn when the
/// last is gone, and the accept loop can learn when fewer are left than it may hold. Safe from any
/// thread; what it lists is reached only through weak handles, so it keeps no connection alive. It
/// outlives its server while connections still refer to it.
template <class Connection>
class ConnectionRegistry : public std::enable_shared_from_this<ConnectionRegistry<Connection>> {
    using List = std::list<std::weak_ptr<Connection>>;

  public:
    /// One connection's place on the list, given up when the entry is destroyed.
    class Entry {
      public:
        Entry() = default;
        Entry(std::shared_ptr<ConnectionRegistry> registry, typename List::iterator place)
            : registry_(std::move(registry)), place_(place) {}
        Entry(Entry&& other) noexcept
            : registry_(std::move(other.registry_)), place_(other.place_) {}
        Entry& operator=(Entry&& other) noexcept {
            if (this != &other) {
                leave();
                registry_ = std::move(other.registry_);
                place_ = other.place_;
            }
            return *this;
        }
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry() { leave(); }

      private:
        void leave() noexcept {
            if (registry_) {
                registry_->remove(place_);
                registry_.reset();
            }
        }

        std::shared_ptr<ConnectionRegistry> registry_;
        typename List::iterator place_{};
    };

    /// Lists `connection` until the returned entry is destroyed.
    Entry add(const std::shared_ptr<Connection>& connection) {
        std::lock_guard<std::mutex> lock(mutex_);
        connections_.push_front(connection);
        return Entry(this->shared_from_this(), connections_.begin());
    }

    /// Every connection listed now that is still alive.
    std::vector<std::shared_ptr<Connection>> snapshot() const {
        std::vector<std::shared_ptr<Connection>> alive;
        std::lock_guard<std::mutex> lock(mutex_);
        alive.reserve(connections_.size());
        for (const auto& listed : connections_) {
            if (auto connection = listed.lock()) {
                alive.push_back(std::move(connection));
            }
        }
        return alive;
    }

    /// Calls `notify` once, as soon as the list is empty: at once if it is empty now, else on
    /// the thread that removes the last entry. An empty `notify` forgets an earlier one.
    void notify_when_empty(std::function<void()> notify) {
        std::unique_lock<std::mutex> lock(mutex_);
        on_empty_ = std::move(notify);
        notify_if_empty(lock);
    }

    /// Counts one connection more until the returned handle is let go: one accepted and not
    /// yet listed.
    std::shared_ptr<void> hold_place() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++places_;
        }
        return std::shared_ptr<void>(nullptr, [registry = this->shared_from_this()](void*) {
            std::unique_lock<std::mutex> lock(registry->mutex_);
            --registry->places_;
            registry->notify_if_fewer(lock);
        });
    }

    /// The connections listed, and those accepted and not yet listed.
    std::size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return connections_.size() + places_;
    }

    /// Calls `notify` once, as soon as `count()` is below `limit`: at once if it is now, else
    /// on the thread that lets the connection go. An empty `notify` forgets an earlier one.
    void notify_when_fewer(std::size_t limit, std::function<void()> notify) {
        std::unique_lock<std::mutex> lock(mutex_);
        fewer_than_ = limit;
        on_fewer_ = std::move(notify);
        notify_if_fewer(lock);
    }

  private:
    void remove(typename List::iterator place) noexcept {
        std::unique_lock<std::mutex> lock(mutex_);
        connections_.erase(place);
        notify_if_empty(lock);
        if (lock.owns_lock()) {
            notify_if_fewer(lock);
        }
    }

    void notify_if_empty(std::unique_lock<std::mutex>& lock) noexcept {
        if (connections_.empty() && on_empty_) {
            // If even the post it makes fails, the stop's deadline ends the run.
            call_once_unlocked(on_empty_, lock);
        }
    }

    void notify_if_fewer(std::unique_lock<std::mutex>& lock) noexcept {
        if (on_fewer_ && connections_.size() + places_ < fewer_than_) {
            // If even the accept it posts fails, accepting stays paused until the next
            // connection goes.
            call_once_unlocked(on_fewer_, lock);
        }
    }

    /// Takes `notify` and calls it without the lock, so that it may use the registry itself.
    static void call_once_unlocked(std::function<void()>& notify,
                                   std::unique_lock<std::mutex>& lock) noexcept {
        auto taken = std::move(notify);
        notify = nullptr;
        lock.unlock();
        try {
            taken();
        } catch (...) {
            // A notification only posts work; a failure to post is handled by its caller's
            // fallback, described where it is set.
        }
    }

    mutable std::mutex mutex_;
    List connections_;
    std::function<void()> on_empty_;
    // Accepted connections not yet listed.
    std::size_t places_ = 0;
    std::size_t fewer_than_ = 0;
    std::function<void()> on_fewer_;
};

}  // namespace Vantor::detail
