// The 9P client. Clnt is one connection: requests get a tag, go to a sending task and wait for the reply
// with their tag, which a receiving task delivers; when the connection ends every request still waiting
// fails. On top: synchronous file operations on fids, File (a fid with an offset), and Tag, a stream of
// requests under one tag whose replies arrive on the caller's queue.
#pragma once

#include "lib/net/socket.h"
#include "lib/sync/channel.h"
#include "ninep/fcall.h"
#include "ninep/log_ring.h"
#include "ninep/pool.h"
#include "ninep/users.h"

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ninep {

class Clnt;
class Tag;

// The end of a file, as ReadAt reports it.
inline const Error Eof{"EOF", 0};
inline bool isEof(const Error& e) {
    return e == Eof;
}

class Fid {
public:
    explicit Fid(ninep::Clnt* clnt) : Clnt(clnt) {}

    ninep::Clnt* const Clnt;

    struct State {
        uint32_t Iounit = 0;
        ninep::Qid Qid;
        uint8_t Mode = 0;
        uint32_t Fid = NOFID;
        std::shared_ptr<ninep::User> User;
        // The server knows the fid, so it must be clunked.
        bool walked = false;
    };
    State state() const;
    template <class F>
    void update(F change) {
        std::lock_guard lock(mu_);
        change(state_);
    }
    uint32_t number() const { return state().Fid; }
    // The fid prints as its qid.
    std::string String() const;

private:
    mutable std::mutex mu_;
    State state_;
};

struct Req {
    ninep::Clnt* Clnt = nullptr;
    Fcall Tc;
    Fcall Rc;
    std::optional<Error> Err;
    std::shared_ptr<lib::sync::Channel<std::shared_ptr<Req>>> Done;
    uint16_t tag = 0;
    // The fid the request concerns, for the Tag interface.
    std::shared_ptr<ninep::Fid> fid;
};

class File {
public:
    File(std::shared_ptr<ninep::Fid> fid) : fid_(std::move(fid)) {}

    Status Close();
    // Up to buf.size() bytes at offset; 0 and Eof at the end of the file.
    Result<size_t> ReadAt(std::span<uint8_t> buf, uint64_t offset);
    Result<size_t> Read(std::span<uint8_t> buf);
    // Until buf is full; the bytes read come back with the error that stopped it, Eof at the end.
    struct Count {
        size_t n = 0;
        std::optional<Error> err;
    };
    Count Readn(std::span<uint8_t> buf, uint64_t offset);
    Result<uint32_t> WriteAt(std::span<const uint8_t> data, uint64_t offset);
    Result<uint32_t> Write(std::span<const uint8_t> data);
    Count Writen(std::span<const uint8_t> data, uint64_t offset);
    // The next count entries (all with 0); the offset moves past the last entry returned.
    Result<std::vector<Dir>> Readdir(int count);

    const std::shared_ptr<ninep::Fid>& fid() const { return fid_; }
    uint64_t offset() const { return offset_; }

private:
    std::shared_ptr<ninep::Fid> fid_;
    uint64_t offset_ = 0;
};

struct ConnectOptions {
    uint32_t msize = 8192 + IOHDRSZ;
    bool dotu = true;
    std::shared_ptr<User> user;
    std::string aname;
};

class Clnt {
    // Only Connect makes clients.
    struct Key {
        explicit Key() = default;
    };

public:
    Clnt(Key, lib::net::Socket socket, uint32_t msize, bool dotu);
    // Negotiates the version on socket, starts the sending and receiving tasks and attaches Root.
    static Result<std::unique_ptr<Clnt>> Connect(lib::net::Socket socket, const ConnectOptions& options);
    ~Clnt();
    Clnt(const Clnt&) = delete;
    Clnt& operator=(const Clnt&) = delete;

    int Debuglevel = 0;
    uint32_t Msize = 0;
    bool Dotu = false;
    std::shared_ptr<Fid> Root;
    std::string Id;
    std::shared_ptr<Logger> Log;

    // Sends without waiting; the reply arrives on the request's Done queue, also when the connection ends.
    Status Rpcnb(const std::shared_ptr<Req>& req);
    Result<Fcall> Rpc(Fcall tc);
    Fcall NewFcall();
    void FreeFcall(Fcall fc);
    std::shared_ptr<Req> ReqAlloc();
    void ReqFree(std::shared_ptr<Req> req);
    std::shared_ptr<Fid> FidAlloc();

    Result<std::shared_ptr<Fid>> Auth(const std::shared_ptr<User>& user, const std::string& aname);
    Result<std::shared_ptr<Fid>> Attach(const std::shared_ptr<Fid>& afid, const std::shared_ptr<User>& user,
                                        const std::string& aname);
    Result<std::vector<Qid>> Walk(Fid& fid, Fid& newfid, const std::vector<std::string>& names);
    Result<std::shared_ptr<Fid>> FWalk(std::string_view path);
    Status Open(Fid& fid, uint8_t mode);
    Status Create(Fid& fid, const std::string& name, uint32_t perm, uint8_t mode, const std::string& ext);
    Result<File> FOpen(std::string_view path, uint8_t mode);
    Result<File> FCreate(std::string_view path, uint32_t perm, uint8_t mode);
    Result<std::vector<uint8_t>> Read(Fid& fid, uint64_t offset, uint32_t count);
    Result<uint32_t> Write(Fid& fid, std::span<const uint8_t> data, uint64_t offset);
    Status Clunk(Fid& fid);
    Status Remove(Fid& fid);
    Status FRemove(std::string_view path);
    Result<Dir> Stat(Fid& fid);
    Result<Dir> FStat(std::string_view path);
    Status Wstat(Fid& fid, const Dir& dir);
    // Every later request fails with "connection closed"; the connection is closed.
    void Unmount();

    // A tag whose finished requests go to reqchan.
    std::unique_ptr<Tag> TagAlloc(std::shared_ptr<lib::sync::Channel<std::shared_ptr<Req>>> reqchan);
    void TagFree(Tag& tag);

    // Test hooks: the pools' numbers in use are visible through them.
    pool& tagPool() { return tagpool_; }
    pool& fidPool() { return fidpool_; }

private:
    friend class Tag;

    void start();
    void sendTask();
    void receiveTask();
    // Fails every outstanding request with err (the connection's end).
    void failOutstanding();
    void deliver(std::shared_ptr<Req> req, Fcall reply);
    void iounitRule(Fid& fid, const Fcall& reply);
    Result<Fcall> call(const std::function<Status(Fcall&)>& pack);

    std::mutex mu_;
    lib::net::Socket conn_;
    pool tagpool_{NOTAG - 1};
    pool fidpool_{NOFID - 1};
    lib::sync::Channel<std::shared_ptr<Req>> reqout_{64};
    std::list<std::shared_ptr<Req>> outstanding_;
    std::optional<Error> err_;
    lib::sync::Channel<std::shared_ptr<Req>> reqchan_{16};
    lib::sync::Channel<Fcall> tchan_{16};
    std::thread sender_;
    std::thread receiver_;
};

// Requests of one tag: each operation sends at once and returns; its reply, with the fid it concerns
// updated, comes on the caller's queue in the order the server answers.
class Tag {
    struct Key {
        explicit Key() = default;
    };

public:
    Tag(Key, ninep::Clnt& clnt, uint16_t tag,
        std::shared_ptr<lib::sync::Channel<std::shared_ptr<Req>>> reqchan);
    ~Tag();
    Tag(const Tag&) = delete;
    Tag& operator=(const Tag&) = delete;

    Status Auth(const std::shared_ptr<Fid>& afid, const std::shared_ptr<User>& user,
                const std::string& aname);
    Status Attach(const std::shared_ptr<Fid>& fid, const std::shared_ptr<Fid>& afid,
                  const std::shared_ptr<User>& user, const std::string& aname);
    Status Walk(const std::shared_ptr<Fid>& fid, const std::shared_ptr<Fid>& newfid,
                const std::vector<std::string>& names);
    Status Open(const std::shared_ptr<Fid>& fid, uint8_t mode);
    Status Create(const std::shared_ptr<Fid>& fid, const std::string& name, uint32_t perm, uint8_t mode,
                  const std::string& ext);
    Status Read(const std::shared_ptr<Fid>& fid, uint64_t offset, uint32_t count);
    Status Write(const std::shared_ptr<Fid>& fid, std::span<const uint8_t> data, uint64_t offset);
    Status Clunk(const std::shared_ptr<Fid>& fid);
    Status Remove(const std::shared_ptr<Fid>& fid);
    Status Stat(const std::shared_ptr<Fid>& fid);
    Status Wstat(const std::shared_ptr<Fid>& fid, const Dir& dir);
    // Gives the request's message record back to the client; for every request taken from the queue.
    void ReqFree(const std::shared_ptr<Req>& req);
    uint16_t number() const { return tag_; }

private:
    friend class Clnt;

    Status send(const std::shared_ptr<Fid>& fid, const std::function<Status(Fcall&)>& pack);
    void reqproc();
    // Ends the task once; false when it had already ended.
    bool stop();

    ninep::Clnt& clnt_;
    const uint16_t tag_;
    std::shared_ptr<lib::sync::Channel<std::shared_ptr<Req>>> reqchan_;
    std::shared_ptr<lib::sync::Channel<std::shared_ptr<Req>>> respchan_;
    std::thread task_;
    bool stopped_ = false;
};

// The process's list of clients.
void initClientList();
size_t clientCount();

} // namespace ninep
