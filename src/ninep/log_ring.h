// An in-memory ring of debug records kept by one task of its own. Callers add records, read them back by
// owner and kind, or change the ring's size, all through the task, so the ring itself needs no lock.
#pragma once

#include <any>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ninep {

struct Log {
    std::any Data;
    // Who the record belongs to, compared by identity (the server uses its connection); null for none.
    const void* Owner = nullptr;
    int Type = 0;
};

class Logger {
public:
    // Null for size 0.
    static std::shared_ptr<Logger> NewLogger(int size);
    explicit Logger(int size);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    // Returns at once unless 16 records already wait for the task.
    void Log(std::any data, const void* owner, int type);
    // The records of owner (any owner when null) and type (any when 0), oldest first.
    std::vector<std::shared_ptr<const ninep::Log>> Filter(const void* owner, int type);
    // Returns once the task has taken the new size; 0 or less changes nothing.
    void Resize(int size);

private:
    struct FilterRequest {
        const void* owner;
        int type;
        std::vector<std::shared_ptr<const ninep::Log>> answer;
        bool answered = false;
    };

    void run();
    void add(std::shared_ptr<const ninep::Log> rec);
    void resize(size_t n);
    std::vector<std::shared_ptr<const ninep::Log>> filter(const void* owner, int type) const;

    // Touched by the task only.
    std::vector<std::shared_ptr<const ninep::Log>> items_;
    size_t idx_ = 0;

    std::mutex mu_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<std::shared_ptr<const ninep::Log>> logchan_;
    FilterRequest* fltchan_ = nullptr;
    std::optional<size_t> rszchan_;
    bool stop_ = false;
    std::thread task_;
};

} // namespace ninep
