/*
 * Counts events, tracks rates that fade with time, and summarises recent values. A Meter has no
 * background thread: marking or reading a windowed rate first runs the ticks that have come due,
 * so time advances only when someone calls. A Timer passes each duration to a Histogram, whose
 * decaying sample keeps a bounded set of values, and marks one event on its Meter. Locking is per
 * object, and the private helpers catchUp and rescale expect their caller to hold the mutex.
 */
#include "lib/metrics/metrics.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace lib::metrics {

using namespace std::chrono_literals;

void Counter::inc(std::int64_t n) {
    std::lock_guard lock(mutex_);
    count_ += n;
}

void Counter::dec(std::int64_t n) {
    std::lock_guard lock(mutex_);
    count_ -= n;
}

void Counter::clear() {
    std::lock_guard lock(mutex_);
    count_ = 0;
}

std::int64_t Counter::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

void Gauge::update(std::int64_t v) {
    std::lock_guard lock(mutex_);
    value_ = v;
}

std::int64_t Gauge::value() const {
    std::lock_guard lock(mutex_);
    return value_;
}

namespace {
// Must match the 5.0 / 60.0 in alphaFor, which is the same interval in minutes.
constexpr auto tickInterval = 5s;
// Weight of one tick for an average over the given minutes: for 1 minute, 1 - exp(-1/12) is about
// 0.08, so twelve empty ticks shrink a rate by a factor of e.
double alphaFor(double minutes) {
    return 1 - std::exp(-5.0 / 60.0 / minutes);
}
} // namespace

// Folds the events since the last tick into the rate. 300 events make 300 / 5e9 = 6e-8 per
// nanosecond, which rate() reports as 60 per second.
void Ewma::tick() {
    const double instant =
        static_cast<double>(uncounted_) / static_cast<double>(std::chrono::nanoseconds(tickInterval).count());
    uncounted_ = 0;
    if (init_) {
        rate_ += alpha_ * (instant - rate_);
    } else {
        // The first tick takes the measured rate as it is, so the average does not have to climb
        // from zero.
        init_ = true;
        rate_ = instant;
    }
}

// lastTick_ copies start_, which works because start_ is declared before it in the class.
Meter::Meter(sync::Clock& clock)
    : clock_(clock), start_(clock.now()), lastTick_(start_), a1_(alphaFor(1)), a5_(alphaFor(5)),
      a15_(alphaFor(15)) {}

// Ticks the averages once for every whole interval that passed since the last tick.
void Meter::catchUp() const {
    const auto now = clock_.now();
    // After a long pause the first tick takes the pending events and the later ones see none, so
    // the rate decays as if ticked on time.
    while (now - lastTick_ >= tickInterval) {
        a1_.tick();
        a5_.tick();
        a15_.tick();
        // Advancing by whole intervals keeps the remainder: after 12 s two ticks run and 2 s count
        // towards the next.
        lastTick_ += tickInterval;
    }
}

void Meter::mark(std::int64_t n) {
    std::lock_guard lock(mutex_);
    // Due ticks run before the new events are added, so these land in the current interval and not
    // in one already over.
    catchUp();
    count_ += n;
    a1_.update(n);
    a5_.update(n);
    a15_.update(n);
}

std::int64_t Meter::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

double Meter::rate1() const {
    std::lock_guard lock(mutex_);
    catchUp();
    return a1_.rate();
}

double Meter::rate5() const {
    std::lock_guard lock(mutex_);
    catchUp();
    return a5_.rate();
}

double Meter::rate15() const {
    std::lock_guard lock(mutex_);
    catchUp();
    return a15_.rate();
}

double Meter::rateMean() const {
    std::lock_guard lock(mutex_);
    const double seconds = std::chrono::duration<double>(clock_.now() - start_).count();
    // No time has passed when read at the moment of creation, so the mean is 0 instead of a
    // division by zero.
    return seconds > 0 ? static_cast<double>(count_) / seconds : 0;
}

namespace {
constexpr auto rescaleThreshold = 1h;
bool keyLess(double a, double b) {
    return a > b; // std heap functions build a max-heap; invert for the smallest key on top
}
} // namespace

ExpDecaySample::ExpDecaySample(std::size_t reservoirSize, double alpha, sync::Clock& clock)
    : clock_(clock), reservoirSize_(reservoirSize), alpha_(alpha), t0_(clock.now()),
      t1_(t0_ + rescaleThreshold), random_(std::random_device{}()) {
    heap_.reserve(reservoirSize);
}

void ExpDecaySample::update(std::int64_t v) {
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    ++count_;
    // Rescaling comes before the key is computed, so the exponent below starts again from zero
    // even after a long idle time.
    if (now > t1_) {
        rescale(now);
    }
    // The lower bound just above zero keeps zero out of the divisor below.
    const double u = std::uniform_real_distribution<double>(std::nextafter(0.0, 1.0), 1.0)(random_);
    // The weight grows with age of the sample, so later values tend to get larger keys, while the
    // random divisor still lets some older ones stay.
    const double key = std::exp(alpha_ * std::chrono::duration<double>(now - t0_).count()) / u;
    auto less = [](const Item& a, const Item& b) { return keyLess(a.key, b.key); };
    if (heap_.size() < reservoirSize_) {
        heap_.push_back({key, v});
        std::push_heap(heap_.begin(), heap_.end(), less);
        return;
    }
    // The zero check must come first, since front() on an empty heap is undefined.
    if (reservoirSize_ == 0 || key <= heap_.front().key) {
        return;
    }
    // pop_heap moves the smallest key to the back, where the new item overwrites it before being
    // sifted into place.
    std::pop_heap(heap_.begin(), heap_.end(), less);
    heap_.back() = {key, v};
    std::push_heap(heap_.begin(), heap_.end(), less);
}

// Keeps the priorities within range: every key is scaled to the new start of time.
void ExpDecaySample::rescale(sync::Clock::TimePoint now) {
    const auto old = t0_;
    t0_ = now;
    t1_ = now + rescaleThreshold;
    // Gives each key the value it would have had with the new start. One positive factor for the
    // whole heap leaves its order valid.
    const double factor = std::exp(-alpha_ * std::chrono::duration<double>(t0_ - old).count());
    for (auto& item : heap_) {
        item.key *= factor;
    }
}

void ExpDecaySample::clear() {
    std::lock_guard lock(mutex_);
    count_ = 0;
    heap_.clear();
    // The decay restarts as well, so new keys begin at small weights again.
    t0_ = clock_.now();
    t1_ = t0_ + rescaleThreshold;
}

std::int64_t ExpDecaySample::count() const {
    std::lock_guard lock(mutex_);
    return count_;
}

std::size_t ExpDecaySample::size() const {
    std::lock_guard lock(mutex_);
    return heap_.size();
}

std::vector<std::int64_t> ExpDecaySample::values() const {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> out;
    out.reserve(heap_.size());
    for (const auto& item : heap_) {
        out.push_back(item.value);
    }
    return out;
}

double Snapshot::percentile(double q) const {
    if (sorted.empty()) {
        return 0;
    }
    const double size = static_cast<double>(sorted.size());
    // A 1-based rank: for four values and q = 0.5 it is 2.5, halfway between the second and third.
    const double pos = q * (size + 1);
    if (pos < 1) {
        return static_cast<double>(sorted.front());
    }
    // Also keeps sorted[index] below in range, as index is then at most size - 1.
    if (pos >= size) {
        return static_cast<double>(sorted.back());
    }
    const auto index = static_cast<std::size_t>(pos);
    const double lower = static_cast<double>(sorted[index - 1]);
    const double upper = static_cast<double>(sorted[index]);
    return lower + (pos - std::floor(pos)) * (upper - lower);
}

Histogram::Histogram(sync::Clock& clock) : Histogram(1028, 0.015, clock) {}

Histogram::Histogram(std::size_t reservoirSize, double alpha, sync::Clock& clock)
    : sample_(reservoirSize, alpha, clock) {}

void Histogram::update(std::int64_t v) {
    sample_.update(v);
}

std::int64_t Histogram::count() const {
    return sample_.count();
}

Snapshot Histogram::snapshot() const {
    Snapshot s;
    // The count covers every update, while the other statistics describe only the values still in
    // the sample.
    s.count = sample_.count();
    s.sorted = sample_.values();
    std::sort(s.sorted.begin(), s.sorted.end());
    if (s.sorted.empty()) {
        return s;
    }
    s.min = s.sorted.front();
    s.max = s.sorted.back();
    s.sum = std::accumulate(s.sorted.begin(), s.sorted.end(), std::int64_t{0});
    const double n = static_cast<double>(s.sorted.size());
    s.mean = static_cast<double>(s.sum) / n;
    double squares = 0;
    for (auto v : s.sorted) {
        const double d = static_cast<double>(v) - s.mean;
        squares += d * d;
    }
    // Divides by n, not n - 1: for 1 to 5 the squares add up to 10, giving sqrt(2).
    s.stdDev = std::sqrt(squares / n);
    return s;
}

Timer::Timer(sync::Clock& clock) : clock_(clock), meter_(clock), histogram_(clock) {}

void Timer::update(std::chrono::nanoseconds d) {
    histogram_.update(d.count());
    meter_.mark(1);
}

// time() calls this from a destructor, so a callable that throws is recorded too.
void Timer::updateSince(sync::Clock::TimePoint start) {
    update(std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.now() - start));
}

} // namespace lib::metrics
