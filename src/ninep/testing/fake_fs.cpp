// The test file server: each fid's Aux is the name it stands for.
#include "ninep/testing/fake_fs.h"

#include "ninep/stdlog.h"

namespace ninep::testing {

namespace {

// The upper bound of the timed waits below. A wait ends as soon as its condition holds, so the
// full five seconds pass only when a test is about to fail.
constexpr auto kPatience = std::chrono::seconds(5);

// The record hung on a fid. The name changes as the fid is walked or created on, while the serial
// stays, so two fids that use the same number one after the other can still be told apart in
// destroyedRecords.
struct FakeFile {
    std::string name;
    int serial;
};

// The root's name is the empty string, so "?" marks the other case: no fid, or a fid that was
// given no record.
std::string nameOf(const std::shared_ptr<SrvFid>& fid) {
    auto aux = fid ? std::static_pointer_cast<FakeFile>(fid->Aux()) : nullptr;
    return aux ? aux->name : "?";
}

// Looks at the name alone, not at the folder it is asked for in, so "file" is found below "dir" as
// well. The root's empty name gives null, which Open turns into kRoot.
const Qid* qidOf(const std::string& name) {
    if (name == "dir") {
        return &FakeFs::kDir;
    }
    if (name == "file") {
        return &FakeFs::kFile;
    }
    if (name == "slow") {
        return &FakeFs::kSlow;
    }
    return nullptr;
}

} // namespace

// Takes mu itself, and the mutex is not recursive, so a caller must have let go of it first.
void FakeFs::record(const std::string& call) {
    std::lock_guard lock(mu);
    calls.push_back(call);
    changed_.notify_all();
}

// Each fid gets one record for its life; a walk onto itself or a create only renames it.
void FakeFs::adopt(const std::shared_ptr<SrvFid>& fid, const std::string& name) {
    std::lock_guard lock(mu);
    // The lambda changes seen and records, so it has to run under mu. The list holds weak pointers
    // and so keeps no fid alive.
    fid->auxOr<FakeFile>([&] {
           seen.push_back(fid);
           return std::make_shared<FakeFile>(FakeFile{"", records++});
       })
        ->name = name;
}

void FakeFs::Attach(SrvReq& req) {
    // The name is set before the reply goes out, because the client may use the fid as soon as it
    // has the answer.
    adopt(req.Fid, "");
    record("Attach " + req.Tc.Aname);
    req.RespondRattach(kRoot);
}

void FakeFs::Walk(SrvReq& req) {
    std::vector<Qid> qids;
    // Starting from the fid's own name makes a walk of no names give Newfid the same name.
    std::string at = nameOf(req.Fid);
    for (const auto& name : req.Tc.Wname) {
        const Qid* q = qidOf(name);
        if (!q) {
            // The first unknown name ends the walk. For "dir", "nope" the reply holds one qid and
            // Newfid gets no record; for "nope" alone there is no qid and the reply is an error.
            break;
        }
        qids.push_back(*q);
        at = name;
    }
    record("Walk " + std::to_string(req.Tc.Wname.size()));
    if (qids.empty() && !req.Tc.Wname.empty()) {
        return req.RespondError(Enoent);
    }
    if (qids.size() == req.Tc.Wname.size()) {
        adopt(req.Newfid, at);
    }
    req.RespondRwalk(qids);
}

void FakeFs::Open(SrvReq& req) {
    record("Open " + nameOf(req.Fid));
    const Qid* q = qidOf(nameOf(req.Fid));
    req.RespondRopen(q ? *q : kRoot, 0);
}

void FakeFs::Create(SrvReq& req) {
    record("Create " + req.Tc.Name);
    adopt(req.Fid, "file");
    req.RespondRcreate(kFile, 0);
}

void FakeFs::Read(SrvReq& req) {
    std::string name = nameOf(req.Fid);
    if (name == "slow") {
        // The lock lives only in this block, since record takes mu again. The wait releases it, so
        // other calls go on meanwhile, and "Read slow" is recorded only once the gate is open.
        std::unique_lock lock(mu);
        // Counts arrivals and is not lowered when a read passes, so waitAtGate compares with the
        // total so far.
        atGate_++;
        changed_.notify_all();
        changed_.wait(lock, [&] { return gateOpen_; });
    }
    record("Read " + name);
    static const uint8_t data[] = {'d', 'a', 't', 'a'};
    req.RespondRread(data);
}

void FakeFs::Write(SrvReq& req) {
    record("Write " + nameOf(req.Fid));
    // Reports the full count as written; the data itself is dropped.
    req.RespondRwrite(req.Tc.Count);
}

void FakeFs::Clunk(SrvReq& req) {
    record("Clunk " + nameOf(req.Fid));
    req.RespondRclunk();
}

void FakeFs::Remove(SrvReq& req) {
    record("Remove " + nameOf(req.Fid));
    req.RespondError(Error{"cannot remove", 5});
}

void FakeFs::Stat(SrvReq& req) {
    record("Stat " + nameOf(req.Fid));
    Dir d;
    d.Name = nameOf(req.Fid);
    req.RespondRstat(d);
}

void FakeFs::Wstat(SrvReq& req) {
    record("Wstat " + nameOf(req.Fid));
    req.RespondRwstat();
}

void FakeFs::ConnOpened(Conn&) {
    std::lock_guard lock(mu);
    opened++;
    changed_.notify_all();
}

void FakeFs::ConnClosed(Conn&) {
    std::lock_guard lock(mu);
    closed++;
    changed_.notify_all();
}

void FakeFs::FidDestroy(SrvFid& fid) {
    std::lock_guard lock(mu);
    destroyed[fid.fid]++;
    // A fid without a record, such as the Newfid of a walk that stopped early, is counted by
    // number only.
    if (auto aux = std::static_pointer_cast<FakeFile>(fid.Aux())) {
        destroyedRecords[aux->serial]++;
    }
    changed_.notify_all();
}

// Only counts the flush. A read held at the gate stays there until openGate.
void FakeFs::Flush(SrvReq&) {
    std::lock_guard lock(mu);
    flushes++;
    changed_.notify_all();
}

void FakeFs::openGate() {
    std::lock_guard lock(mu);
    gateOpen_ = true;
    changed_.notify_all();
}

bool FakeFs::waitAtGate(int n) {
    std::unique_lock lock(mu);
    return changed_.wait_for(lock, kPatience, [&] { return atGate_ >= n; });
}

int FakeFs::atGate() {
    std::lock_guard lock(mu);
    return atGate_;
}

// pred runs with mu held, so it must read the fields directly; calling atGate or another method
// that locks would deadlock.
bool FakeFs::waitFor(const std::function<bool()>& pred) {
    std::unique_lock lock(mu);
    return changed_.wait_for(lock, kPatience, pred);
}

CapturedLog::CapturedLog() {
    previous_ = setLogSink([this](std::string_view line) {
        std::lock_guard lock(mu_);
        lines_.emplace_back(line);
        changed_.notify_all();
    });
}

// Puts back the sink found at construction, so nested captures must end in the reverse order of
// their start.
CapturedLog::~CapturedLog() {
    setLogSink(previous_);
}

std::vector<std::string> CapturedLog::lines() {
    std::lock_guard lock(mu_);
    return lines_;
}

bool CapturedLog::waitFor(std::string_view prefix) {
    std::unique_lock lock(mu_);
    // Searches from the first line each time, so a line logged before the call counts too.
    return changed_.wait_for(lock, kPatience, [&] {
        for (const auto& l : lines_) {
            if (l.starts_with(prefix)) {
                return true;
            }
        }
        return false;
    });
}

} // namespace ninep::testing
