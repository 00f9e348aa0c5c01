// The ring's task serves one request at a time, choosing at random among the kinds that are waiting.
#include "ninep/log_ring.h"

#include <random>

namespace ninep {

namespace {

// Bounds the queue of records waiting for the task, not the ring, whose size is chosen by the
// caller.
constexpr size_t kLogPlaces = 16;

} // namespace

// Negative sizes give null too. A ring without slots would make filter divide by zero, and a
// negative size would turn huge in the constructor's cast.
std::shared_ptr<Logger> Logger::NewLogger(int size) {
    if (size <= 0) {
        return nullptr;
    }
    return std::make_shared<Logger>(size);
}

Logger::Logger(int size) : items_(static_cast<size_t>(size)) {
    task_ = std::thread([this] { run(); });
}

Logger::~Logger() {
    {
        // Setting the flag under the lock keeps the task from missing it between its check and its
        // sleep. Records still queued are dropped, since run looks at stop_ first.
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    wake_.notify_all();
    task_.join();
}

void Logger::Log(std::any data, const void* owner, int type) {
    auto rec = std::make_shared<ninep::Log>(ninep::Log{std::move(data), owner, type});
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return logchan_.size() < kLogPlaces; });
    logchan_.push_back(std::move(rec));
    wake_.notify_all();
}

std::vector<std::shared_ptr<const ninep::Log>> Logger::Filter(const void* owner, int type) {
    FilterRequest req{owner, type, {}};
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return fltchan_ == nullptr; });
    fltchan_ = &req;
    wake_.notify_all();
    // The request lives on this stack frame, so the call must not return before the task has
    // answered. It waits for its own flag because another caller may already have taken the free
    // slot.
    done_.wait(lock, [&] { return req.answered; });
    return std::move(req.answer);
}

void Logger::Resize(int size) {
    if (size <= 0) {
        return;
    }
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return !rszchan_; });
    rszchan_ = static_cast<size_t>(size);
    wake_.notify_all();
    done_.wait(lock, [&] { return !rszchan_; });
}

void Logger::run() {
    std::minstd_rand pick(static_cast<std::minstd_rand::result_type>(std::random_device{}()));
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || !logchan_.empty() || fltchan_ || rszchan_; });
        if (stop_) {
            return;
        }
        int ready[3];
        int n = 0;
        if (!logchan_.empty()) {
            ready[n++] = 0;
        }
        if (fltchan_) {
            ready[n++] = 1;
        }
        if (rszchan_) {
            ready[n++] = 2;
        }
        // Drawing among the waiting kinds keeps a steady flow of one from shutting out the others.
        // With records and a resize waiting, ready is {0, 2} and n is 2.
        switch (ready[pick() % static_cast<unsigned>(n)]) {
        case 0:
            add(std::move(logchan_.front()));
            logchan_.pop_front();
            break;
        case 1:
            fltchan_->answer = filter(fltchan_->owner, fltchan_->type);
            fltchan_->answered = true;
            fltchan_ = nullptr;
            break;
        default:
            if (rszchan_) {
                resize(*rszchan_);
                rszchan_.reset();
            }
            break;
        }
        // Callers with different conditions share done_, so waking just one could pick a caller
        // that still cannot go on.
        done_.notify_all();
    }
}

void Logger::add(std::shared_ptr<const ninep::Log> rec) {
    // The index wraps at the next write, so between writes it may equal the size; readers
    // therefore take it modulo the size.
    if (idx_ >= items_.size()) {
        idx_ = 0;
    }
    items_[idx_++] = std::move(rec);
}

void Logger::resize(size_t n) {
    std::vector<std::shared_ptr<const ninep::Log>> fresh(n);
    size_t old = items_.size();
    for (size_t i = 0; i < n && i < old; i++) {
        // Copying starts at the oldest slot. Four slots that took 1 to 6 hold 5, 6, 3, 4 with idx_
        // at 2, so a new size of 2 keeps 3 and 4.
        fresh[i] = items_[(idx_ + i) % old];
    }
    items_ = std::move(fresh);
    idx_ = 0;
}

std::vector<std::shared_ptr<const ninep::Log>> Logger::filter(const void* owner, int type) const {
    std::vector<std::shared_ptr<const ninep::Log>> out;
    size_t n = items_.size();
    for (size_t i = 0; i < n; i++) {
        // Slots not yet written are null and are skipped.
        const auto& rec = items_[(idx_ + i) % n];
        if (rec && (!owner || rec->Owner == owner) && (type == 0 || rec->Type == type)) {
            out.push_back(rec);
        }
    }
    return out;
}

} // namespace ninep
