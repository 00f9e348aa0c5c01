// The 9P server framework. Srv listens and accepts; each Conn cuts its byte stream into frames, decodes
// them and runs every request (SrvReq) as a task of its own through the message checks and then through
// the file server's operations; each reply leaves as soon as it is answered, written by the answering task. A
// file server is an object that provides SrvReqOps and any of the other operation sets, found out at Start.
#pragma once

#include "lib/errors/error.h"
#include "lib/net/socket.h"
#include "lib/sync/channel.h"
#include "lib/sync/task_group.h"
#include "ninep/fcall.h"
#include "ninep/log_ring.h"
#include "ninep/stdlog.h"
#include "ninep/users.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ninep {

class Srv;
class Conn;
class SrvReq;
class SrvFid;

// Debug bits of Srv::Debuglevel.
inline constexpr int DebugPrintCalls = 1;
inline constexpr int DebugPrintPackets = 2;
inline constexpr int DebugKeepCalls = 4;
inline constexpr int DebugKeepPackets = 8;

// Kinds of the records the server keeps in its Log ring.
inline constexpr int LogCall = 4;
inline constexpr int LogPacket = 8;

class Ops {
public:
    virtual ~Ops() = default;
};

// Each operation answers its request exactly once, before it returns or later from another task.
class SrvReqOps : public virtual Ops {
public:
    virtual void Attach(SrvReq& req) = 0;
    virtual void Clunk(SrvReq& req) = 0;
    virtual void Create(SrvReq& req) = 0;
    virtual void Open(SrvReq& req) = 0;
    virtual void Read(SrvReq& req) = 0;
    virtual void Remove(SrvReq& req) = 0;
    virtual void Stat(SrvReq& req) = 0;
    virtual void Walk(SrvReq& req) = 0;
    virtual void Write(SrvReq& req) = 0;
    virtual void Wstat(SrvReq& req) = 0;
};

class ConnOps : public virtual Ops {
public:
    virtual void ConnClosed(Conn& conn) = 0;
    virtual void ConnOpened(Conn& conn) = 0;
};

class SrvFidOps : public virtual Ops {
public:
    // The fid has left its table (or its connection has closed): release what its Aux holds.
    virtual void FidDestroy(SrvFid& fid) = 0;
};

class FlushOp : public virtual Ops {
public:
    // A Tflush names req while it is working or parked; req may be abandoned with req.Flush().
    virtual void Flush(SrvReq& req) = 0;
};

class AuthOps : public virtual Ops {
public:
    virtual Status AuthCheck(SrvFid& fid, SrvFid* afid, const std::string& aname) = 0;
    virtual void AuthDestroy(SrvFid& afid) = 0;
    virtual Result<Qid> AuthInit(SrvFid& afid, const std::string& aname) = 0;
    virtual Result<uint32_t> AuthRead(SrvFid& afid, uint64_t offset, std::span<uint8_t> buf) = 0;
    virtual Result<uint32_t> AuthWrite(SrvFid& afid, uint64_t offset, std::span<const uint8_t> data) = 0;
};

class SrvReqProcessOps : public virtual Ops {
public:
    virtual void SrvReqProcess(SrvReq& req) = 0;
    virtual void SrvReqRespond(SrvReq& req) = 0;
};

class StatsOps : public virtual Ops {
public:
    virtual void statsRegister() = 0;
    virtual void statsUnregister() = 0;
};

class Srv {
public:
    Srv() = default;
    // A file server that embeds Srv calls Stop() in its own destructor, before its members go.
    virtual ~Srv();
    Srv(const Srv&) = delete;
    Srv& operator=(const Srv&) = delete;

    std::string Id;
    uint32_t Msize = 0;
    bool Dotu = false;
    int Debuglevel = 0;
    Users* Upool = nullptr;
    // Requests each connection has in flight at most (received and not yet answered); the next frame is
    // read only once one of them is answered. Start makes it 64 when it is 0 or less.
    int Maxpend = 0;
    std::shared_ptr<Logger> Log;
    // When not empty, the one host connections are accepted from; others are closed at once.
    std::string Peer;

    // False, changing nothing, when ops does not provide SrvReqOps.
    bool Start(Ops& ops);
    Status StartNetListener(std::string_view network, std::string_view address);
    // Accepts until accepting fails; does not close the listener.
    Status StartListener(lib::net::Socket& listener);
    std::shared_ptr<Conn> NewConn(lib::net::Socket socket);
    std::string String() const { return Id; }

    // Stops accepting, ends every connection and waits until every task of the server has ended.
    void Stop();
    int connections() const;
    // Most threads the server's tasks use at once; past it a connection or request is refused as when the
    // host cannot make a thread. 0 (the default) sets no bound.
    void limitThreads(int n) { tasks_.limitThreads(n); }

private:
    friend class Conn;
    friend class SrvReq;

    bool admitted(const lib::net::Socket& socket) const;
    void forget(const std::shared_ptr<Conn>& conn);

    mutable std::mutex mu_;
    std::set<std::shared_ptr<Conn>> conns_;
    lib::net::Socket* listening_ = nullptr;
    bool stopping_ = false;
    lib::sync::TaskGroup tasks_{[](std::string_view line) { logLine(line); }};

    SrvReqOps* reqops_ = nullptr;
    ConnOps* connops_ = nullptr;
    SrvFidOps* fidops_ = nullptr;
    FlushOp* flushop_ = nullptr;
    AuthOps* authops_ = nullptr;
    SrvReqProcessOps* processops_ = nullptr;
};

class SrvFid {
public:
    SrvFid(uint32_t number, Conn* conn) : fid(number), Fconn(conn) {}
    SrvFid(const SrvFid&) = delete;
    SrvFid& operator=(const SrvFid&) = delete;

    const uint32_t fid;
    Conn* const Fconn;

    void IncRef();
    void DecRef();
    // The reference the client holds from the reply that made the fid until its Tclunk or Tremove: taken
    // and dropped once, and dropped for the client when its connection closes.
    void takeClientRef();
    void dropClientRef();

    // The fid's state, each read and written under the fid's own lock.
    bool opened() const;
    void setOpened(bool on);
    uint8_t Omode() const;
    void setOmode(uint8_t mode);
    uint8_t Type() const;
    void setType(uint8_t type);
    uint64_t Diroffset() const;
    void setDiroffset(uint64_t off);
    void addDiroffset(uint64_t n);
    std::shared_ptr<ninep::User> User() const;
    void setUser(std::shared_ptr<ninep::User> user);
    // The file server's own record.
    std::shared_ptr<void> Aux() const;
    void setAux(std::shared_ptr<void> aux);
    // Aux, first set to make() when the fid has none.
    template <class T, class Make>
    std::shared_ptr<T> auxOr(Make make) {
        std::lock_guard lock(mu_);
        if (!aux_) {
            aux_ = make();
        }
        return std::static_pointer_cast<T>(aux_);
    }

private:
    friend class Conn;

    mutable std::mutex mu_;
    bool opened_ = false;
    uint8_t omode_ = 0;
    uint8_t type_ = 0;
    uint64_t diroffset_ = 0;
    std::shared_ptr<ninep::User> user_;
    std::shared_ptr<void> aux_;

    // Guarded by the connection's lock, so that dropping the last reference and leaving the table are one
    // step that no FidGet can come between.
    int refcount_ = 1;
    bool clientRef_ = false;
    std::atomic<bool> destroyed_{false};
};

struct ConnCounters {
    int nreqs = 0;
    uint64_t tsz = 0;
    uint64_t rsz = 0;
    int npend = 0;
    int maxpend = 0;
    int nreads = 0;
    int nwrites = 0;
};

class Conn : public std::enable_shared_from_this<Conn> {
public:
    Conn(ninep::Srv& srv, lib::net::Socket socket);
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    ninep::Srv* const Srv;
    std::atomic<uint32_t> Msize;
    std::atomic<bool> Dotu;
    std::string Id;
    const int Debuglevel;

    // Null when the number is in use.
    std::shared_ptr<SrvFid> FidNew(uint32_t number);
    // The fid with one more reference, or null.
    std::shared_ptr<SrvFid> FidGet(uint32_t number);
    std::string RemoteAddr() const { return remote_; }
    std::string LocalAddr() const { return local_; }
    std::string String() const;

    ConnCounters counters() const;
    size_t fids() const;
    // Bytes the connection keeps between requests: its receive buffer and the reply records kept for
    // reuse.
    size_t idleBytes() const;

private:
    friend class Srv;
    friend class SrvReq;
    friend class SrvFid;

    void start();
    void receiveTask();
    // Waits until fewer than Maxpend requests are in flight; false once the connection is ending.
    bool waitForRoom();
    void finished();
    void send(SrvReq& req);
    bool handleFrame(std::shared_ptr<const uint8_t[]> buf, std::span<const uint8_t> frame);
    void close();
    void shutdown();
    // Runs req on a task of its own; when no thread can be had, a Tflush runs here and any other request
    // is refused.
    void spawn(const std::shared_ptr<SrvReq>& req);
    Fcall replyRecord();
    void debug(const Fcall& fc, std::string_view packetMark, std::string_view callMark);
    void destroyFid(SrvFid& fid);

    mutable std::mutex mu_;
    lib::net::Socket socket_;
    std::string remote_;
    std::string local_;
    // Set when the receive task ends: no reply is sent and no fid gains a client reference after it.
    bool closing_ = false;
    bool closed_ = false;
    // Set when the socket is shut down: the receive task stops waiting for room.
    bool halted_ = false;
    int inflight_ = 0;
    std::condition_variable room_;
    std::map<uint32_t, std::shared_ptr<SrvFid>> fidpool_;
    std::map<uint16_t, std::shared_ptr<SrvReq>> reqs_;
    ConnCounters counters_;
    // Held while a reply is written, so that replies leave one by one.
    std::mutex sendMu_;
    lib::sync::Channel<Fcall> rchan_{64};
    std::atomic<size_t> bufferBytes_{0};
    std::atomic<size_t> keptBytes_{0};
};

// Status bits of a request.
inline constexpr uint8_t flushedBit = 1;
inline constexpr uint8_t workingBit = 2;
inline constexpr uint8_t respondedBit = 4;
inline constexpr uint8_t parkedBit = 8;

class SrvReq : public std::enable_shared_from_this<SrvReq> {
public:
    SrvReq(std::shared_ptr<ninep::Conn> conn, Fcall tc, Fcall rc);

    Fcall Tc;
    Fcall Rc;
    std::shared_ptr<SrvFid> Fid;
    std::shared_ptr<SrvFid> Afid;
    std::shared_ptr<SrvFid> Newfid;
    const std::shared_ptr<ninep::Conn> Conn;

    void Process();
    void PostProcess();
    void Respond();
    // Abandons the request: its reply is not sent, its Tflush requests are answered.
    void Flush();
    uint8_t status() const;

    void RespondError(const Error& err);
    // Any other error: its text with errno 5.
    void RespondError(const lib::errors::Error& err);
    void RespondRversion(uint32_t msize, std::string_view version);
    void RespondRauth(const Qid& aqid);
    void RespondRflush();
    void RespondRattach(const Qid& qid);
    void RespondRwalk(std::span<const Qid> wqids);
    void RespondRopen(const Qid& qid, uint32_t iounit);
    void RespondRcreate(const Qid& qid, uint32_t iounit);
    void RespondRread(std::span<const uint8_t> data);
    void RespondRwrite(uint32_t count);
    void RespondRclunk();
    void RespondRremove();
    void RespondRstat(const Dir& dir);
    void RespondRwstat();

private:
    friend class ninep::Conn;

    // Runs the request: its operation unless it was cancelled first.
    void run();
    // Takes the answered request out of its tag's chain: the newer request of its tag that may start now,
    // and the Tflush requests to answer.
    struct Leaving {
        std::shared_ptr<SrvReq> waiting;
        std::vector<std::shared_ptr<SrvReq>> flushes;
    };
    Leaving leaveChain();
    // Packs with pack into the reply record, given a whole msize of room when its first try finds too
    // little, and answers what it packed or its failure.
    void answer(const std::function<Status()>& pack);
    void growReply(size_t size);
    void refuse();
    void applyEffects();
    void releaseFids();

    void version();
    void auth();
    void attach();
    void flush();
    void walk();
    void open();
    void create();
    void read();
    void write();
    void clunk();

    mutable std::mutex mu_;
    uint8_t status_ = 0;
    // Guarded by the connection's lock: the Tflush requests that wait for this one (newest first), and the
    // newer and the older request of the same tag.
    std::vector<std::shared_ptr<SrvReq>> flushes_;
    std::weak_ptr<SrvReq> prev_;
    std::shared_ptr<SrvReq> next_;
    bool unsendable_ = false;
};

} // namespace ninep
