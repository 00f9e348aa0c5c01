// A file server for testing the framework: a root folder holding "dir" (a folder), "file" and "slow" (files;
// a read of "slow" waits until the test opens the gate). It records the calls it gets, the fids it is asked
// to destroy and the connections it sees open and close.
#pragma once

#include "ninep/srv.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ninep::testing {

class FakeFs : public SrvReqOps, public ConnOps, public SrvFidOps, public FlushOp {
public:
    static constexpr Qid kRoot{QTDIR, 0, 1};
    static constexpr Qid kDir{QTDIR, 0, 2};
    static constexpr Qid kFile{QTFILE, 0, 3};
    static constexpr Qid kSlow{QTFILE, 0, 4};

    void Attach(SrvReq& req) override;
    void Clunk(SrvReq& req) override;
    void Create(SrvReq& req) override;
    void Open(SrvReq& req) override;
    void Read(SrvReq& req) override;
    void Remove(SrvReq& req) override;
    void Stat(SrvReq& req) override;
    void Walk(SrvReq& req) override;
    void Write(SrvReq& req) override;
    void Wstat(SrvReq& req) override;
    void ConnClosed(Conn& conn) override;
    void ConnOpened(Conn& conn) override;
    void FidDestroy(SrvFid& fid) override;
    void Flush(SrvReq& req) override;

    void openGate();
    // Waits until n reads stand at the gate; false after a few seconds.
    bool waitAtGate(int n);
    int atGate();
    // Waits until pred holds over the recorded state; false after a few seconds.
    bool waitFor(const std::function<bool()>& pred);

    // Guarded by mu; read through waitFor or after the server has stopped.
    std::mutex mu;
    std::vector<std::string> calls;
    // By fid number, and by the serial of each fid the file server gave a record of its own.
    std::map<uint32_t, int> destroyed;
    std::map<int, int> destroyedRecords;
    int records = 0;
    std::vector<std::weak_ptr<SrvFid>> seen;
    int opened = 0;
    int closed = 0;
    int flushes = 0;

private:
    void record(const std::string& call);
    void adopt(const std::shared_ptr<SrvFid>& fid, const std::string& name);

    std::condition_variable changed_;
    bool gateOpen_ = false;
    int atGate_ = 0;
};

// Lines of the 9P standard logger, collected while the object lives.
class CapturedLog {
public:
    CapturedLog();
    ~CapturedLog();
    std::vector<std::string> lines();
    // Waits until a line starts with prefix; false after a few seconds.
    bool waitFor(std::string_view prefix);

private:
    std::mutex mu_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::function<void(std::string_view)> previous_;
};

} // namespace ninep::testing
