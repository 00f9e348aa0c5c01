// Ufs serves one host folder (Root) over 9P2000.u, falling back to 9P2000 for clients that do not ask for
// it. It is its own file server: the framework accepts connections and checks requests, and the operations
// below act on host paths, never outside Root.
#pragma once

#include "ninep/srv.h"
#include "ninep/ufs/host.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace ninep::ufs {

// The server's own record of each fid. Its lock guards every field, so a read in one request and a folder
// re-opened by another never meet.
struct ufsFid {
    std::mutex mu;
    Rel path;
    std::shared_ptr<HostFile> file;
    // The packed stats of a folder's entries at its last read at offset 0, and where each ends.
    std::vector<uint8_t> dirents;
    std::vector<uint64_t> direntends;
    HostStat st;
};

class Ufs : public Srv, public SrvReqOps, public ConnOps, public SrvFidOps, public FlushOp {
public:
    Ufs() = default;
    ~Ufs() override;

    std::string Root;

    // Start with this object as its own file server, serving Root.
    bool startUfs();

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

private:
    // The fid's record with its status read afresh, or null after answering the request.
    std::shared_ptr<ufsFid> lookup(SrvReq& req, const std::shared_ptr<SrvFid>& fid);
    // Root, "/" and the names: the host path as the server's messages show it.
    std::string pathText(const Rel& path) const;
    Qid qidOf(const HostStat& st);
    Result<Dir> dirOf(const Rel& path, const HostStat& st, bool dotu);
    void readFolder(SrvReq& req, ufsFid& f, uint8_t omode);
    Status wstatOwner(const Rel& path, const Dir& d, bool dotu);
    Status wstatRename(ufsFid& f, const std::string& name);
    Error toError(const HostError& e) const;

    std::unique_ptr<HostRoot> host_;
    std::mutex devMu_;
    std::map<uint64_t, uint64_t> devices_;
};

// Host access for the low bits of a 9P open mode (OEXEC reads).
Access accessOf(uint8_t mode);
// Host permission bits for a 9P permission word; the set-id bits only in 9P2000.u.
uint32_t hostMode(uint32_t perm, bool dotu);

// Serves root on address (host:port) until listening or accepting fails; only connections from peer when
// it is not empty.
void StartServer(std::string_view address, int debuglevel, std::string_view root, std::string_view peer = "");

// The server StartServer runs, started and not yet serving.
std::unique_ptr<Ufs> NewServer(int debuglevel, std::string_view root, std::string_view peer = "");
// As StartServer, on a listener already bound, so its port is known before anyone is told of it.
void Serve(Ufs& ufs, lib::net::Socket& listener);

// The server's start-up: the 9P library's.
void init();

} // namespace ninep::ufs
