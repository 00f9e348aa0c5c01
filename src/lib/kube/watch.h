// A watch: the stream of change events of one kind of object, one JSON event per line of a chunked answer.
// Reading is pull-style: next() blocks until the next event (or a deadline or a stop), so events are handled
// one at a time, in order.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "lib/errors/error.h"
#include "lib/kube/object.h"
#include "lib/sync/clock.h"

namespace lib::kube {

struct Event {
    std::string type; // "ADDED", "MODIFIED", "DELETED" (ERROR events come out of next() as errors)
    Object object;
};

class Watch {
public:
    // Where the events come from: the API server's chunked answer, or an in-memory stand-in.
    class Stream {
    public:
        virtual ~Stream() = default;
        // The next event; CLOCK and DEADLINE bound the wait when CLOCK is set, STOP ends it. The errors
        // are those of next().
        virtual errors::Result<Event> next(sync::Clock* clock, sync::Clock::TimePoint deadline,
                                           const std::stop_token& stop) = 0;
    };

    explicit Watch(std::unique_ptr<Stream> stream);
    Watch(Watch&&) noexcept;
    Watch& operator=(Watch&&) noexcept;
    ~Watch();

    // The next event. Errors: an ERROR event as the API error of its Status; a line that is not an event
    // (reading goes on after it); the end of the stream (kind EndOfStream, also for every later call); a
    // transport failure; a stop requested on STOP (kind Stopped; the stream stays usable).
    errors::Result<Event> next(const std::stop_token& stop = {});
    // As next, and an error of kind DeadlinePassed when no event came before DEADLINE of CLOCK.
    errors::Result<Event> next(sync::Clock& clock, sync::Clock::TimePoint deadline,
                               const std::stop_token& stop = {});

private:
    std::unique_ptr<Stream> stream_;
};

} // namespace lib::kube
