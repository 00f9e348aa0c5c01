// A broadcast: every published value is handed to each registered listener in registration order, and a
// publication completes only when every listener has taken the value, so a slow listener holds back the
// producer. Listeners are channels without places (rendezvous): removing a listener closes it, which
// releases a publication that waits on it, so unregistering never waits on a value in flight.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "lib/sync/channel.h"

namespace lib::sync {

template <class T>
class Broadcast {
public:
    using ListenerPtr = std::shared_ptr<Channel<T>>;

    Broadcast() = default;
    Broadcast(const Broadcast&) = delete;
    Broadcast& operator=(const Broadcast&) = delete;
    ~Broadcast() { close(); }

    // Hands VALUE to every listener registered now, in order. A value published while nobody is
    // registered is dropped. False once the broadcast is closed.
    bool publish(const T& value) {
        std::lock_guard order(publishMutex_);
        std::vector<ListenerPtr> targets;
        {
            std::lock_guard lock(listMutex_);
            if (closed_) {
                return false;
            }
            targets = listeners_;
        }
        for (const auto& listener : targets) {
            listener->send(value);
        }
        return true;
    }

    // A new listener; it receives values published after this call.
    ListenerPtr reg() {
        auto listener = std::make_shared<Channel<T>>(0);
        std::lock_guard lock(listMutex_);
        if (closed_) {
            listener->close();
        } else {
            listeners_.push_back(listener);
        }
        return listener;
    }

    // Removes and closes the listener; a publication waiting on it moves on.
    void unreg(const ListenerPtr& listener) {
        {
            std::lock_guard lock(listMutex_);
            std::erase(listeners_, listener);
        }
        listener->close();
    }

    // Closes every listener; later publications are dropped.
    void close() {
        std::vector<ListenerPtr> old;
        {
            std::lock_guard lock(listMutex_);
            closed_ = true;
            old.swap(listeners_);
        }
        for (const auto& listener : old) {
            listener->close();
        }
    }

private:
    std::mutex publishMutex_;
    std::mutex listMutex_;
    std::vector<ListenerPtr> listeners_;
    bool closed_ = false;
};

} // namespace lib::sync
