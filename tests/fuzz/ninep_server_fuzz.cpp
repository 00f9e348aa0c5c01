// libFuzzer target for the server path: each input is read as a sequence of requests (with reused tags
// and fids, hostile names, flushes, version changes and raw frames) sent on one connection to a folder
// server serving a fresh temporary folder. Whatever the requests, nothing outside that folder may change,
// every reply must decode and fit the connection's msize, and the server must end the connection cleanly.
#include "lib/net/tcp.h"
#include "ninep/codec.h"
#include "ninep/stdlog.h"
#include "ninep/testing/frames.h"
#include "ninep/testing/outside.h"
#include "ninep/ufs/ufs.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ninep::Fcall;
using ninep::testing::Bytes;

void expect(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "server fuzz: %s\n", what);
        std::abort();
    }
}

void put(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// top holds the served folder and, beside it, what a client must never reach.
struct Tree {
    fs::path top;
    fs::path root;
    ninep::testing::TreeRecord outside;

    Tree() {
        char tmpl[] = "/tmp/ninep-server-fuzz-XXXXXX";
        expect(::mkdtemp(tmpl) != nullptr, "no temporary folder");
        top = tmpl;
        root = top / "root";
        fs::create_directories(top / "outside" / "sub");
        put(top / "outside" / "secret", "secret");
        put(top / "outside" / "sub" / "file", "outside file");
        put(top / "beside", "beside the root");
        ::chmod((top / "outside" / "secret").c_str(), 0600);
        refill();
        outside = ninep::testing::recordOutside(top, root);
    }

    // The served folder as each input finds it: files, a folder, links that point outside, a named pipe.
    void refill() const {
        std::error_code ec;
        fs::create_directories(root);
        // The folder itself stays, so that the one above it is not changed by the refill.
        for (const auto& e : fs::directory_iterator(root)) {
            fs::remove_all(e.path(), ec);
        }
        ::chmod(root.c_str(), 0755);
        fs::create_directories(root / "dir");
        put(root / "file", "inside");
        put(root / "dir" / "inner", "inner");
        fs::create_symlink("../outside/secret", root / "link", ec);
        fs::create_symlink("../outside", root / "dirlink", ec);
        ::mkfifo((root / "pipe").c_str(), 0644);
    }
};

Tree& tree() {
    static Tree* t = [] {
        // The rename trace and the log would only slow the run down.
        std::freopen("/dev/null", "w", stdout);
        ninep::setLogSink([](std::string_view) {});
        return new Tree();
    }();
    return *t;
}

// Reads the input as fields; past its end every field is 0.
class Input {
public:
    Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
    bool more() const { return p_ < end_; }
    uint8_t u8() { return more() ? *p_++ : 0; }
    uint16_t u16() { return static_cast<uint16_t>(u8() | (u8() << 8)); }
    uint32_t u32() { return static_cast<uint32_t>(u16() | (static_cast<uint32_t>(u16()) << 16)); }
    std::string bytes(size_t n) {
        n = std::min(n, static_cast<size_t>(end_ - p_));
        std::string s(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return s;
    }

private:
    const uint8_t* p_;
    const uint8_t* end_;
};

const std::vector<std::string>& names() {
    static const std::vector<std::string> n = {
        "",
        ".",
        "..",
        "..\0"s,
        "..\0/outside"s,
        "..\0/outside/secret"s,
        "/..\0/outside/secret"s,
        "../outside",
        "../outside/secret",
        "/../outside/secret",
        "outside",
        "secret",
        "sub",
        "file",
        "dir",
        "dir/inner",
        "inner",
        "link",
        "dirlink",
        "pipe",
        "new",
        "a\0b"s,
        "/",
        "beside",
    };
    return n;
}

std::string name(Input& in) {
    uint8_t pick = in.u8();
    if (pick < names().size()) {
        return names()[pick];
    }
    return in.bytes(pick % 12);
}

uint32_t fid(Input& in) {
    uint8_t f = in.u8();
    return f == 0xFF ? ninep::NOFID : f % 8;
}

uint32_t msizeOf(uint8_t pick) {
    static const uint32_t sizes[] = {8192, 65536, 128, 24, 1 << 20, 8192 + 24, 300, 4096};
    return sizes[pick % 8];
}

ninep::Dir wstatDir(Input& in) {
    ninep::Dir d = ninep::testing::blankDir();
    uint8_t what = in.u8();
    if (what & 1) {
        d.Name = name(in);
    }
    if (what & 2) {
        d.Mode = in.u32();
    }
    if (what & 4) {
        d.Length = in.u8();
    }
    if (what & 8) {
        d.Uidnum = in.u8();
        d.Uid = name(in);
    }
    return d;
}

uint32_t perm(Input& in) {
    static const uint32_t kinds[] = {0,
                                     ninep::DMDIR,
                                     ninep::DMSYMLINK,
                                     ninep::DMLINK,
                                     ninep::DMNAMEDPIPE,
                                     ninep::DMDEVICE,
                                     ninep::DMSOCKET,
                                     ninep::DMSETUID | ninep::DMSETGID};
    uint8_t pick = in.u8();
    return kinds[pick % 8] | (0644u ^ (pick & 0700u));
}

// One request made from the input, or nothing when the packer refuses it.
Bytes request(Input& in, bool dotu) {
    uint8_t op = in.u8() % 15;
    uint16_t tag = in.u8() % 8;
    // One record for every request: zeroing a fresh megabyte each time would cost more than the run.
    static Fcall fc(1 << 20);
    ninep::Status packed;
    switch (op) {
    case 0:
        return ninep::testing::tversion(msizeOf(in.u8()), in.u8() & 1 ? "9P2000.u" : "9P2000", tag);
    case 1: {
        uint32_t f = fid(in);
        uint32_t afid = in.u8() & 1 ? fid(in) : ninep::NOFID;
        packed = ninep::PackTattach(fc, f, afid, name(in), name(in), in.u8(), dotu);
        break;
    }
    case 2: {
        uint32_t f = fid(in);
        uint32_t newfid = fid(in);
        std::vector<std::string> wname(in.u8() % 5);
        for (auto& n : wname) {
            n = name(in);
        }
        packed = ninep::PackTwalk(fc, f, newfid, wname);
        break;
    }
    case 3:
        packed = ninep::PackTopen(fc, fid(in), in.u8());
        break;
    case 4: {
        uint32_t f = fid(in);
        std::string n = name(in);
        uint32_t p = perm(in);
        uint8_t mode = in.u8();
        std::string ext = in.u8() & 1 ? std::to_string(in.u8() % 8) : name(in);
        packed = ninep::PackTcreate(fc, f, n, p, mode, ext, dotu);
        break;
    }
    case 5:
        packed = ninep::PackTread(fc, fid(in), in.u16(), in.u8() & 1 ? in.u32() : in.u16());
        break;
    case 6: {
        uint32_t f = fid(in);
        uint64_t offset = in.u16();
        std::string data = in.bytes(in.u8());
        uint32_t count = in.u8() & 1 ? in.u32() : static_cast<uint32_t>(data.size());
        packed = ninep::PackTwrite(fc, f, offset, count,
                                   std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
        break;
    }
    case 7:
        packed = ninep::PackTclunk(fc, fid(in));
        break;
    case 8:
        packed = ninep::PackTremove(fc, fid(in));
        break;
    case 9:
        packed = ninep::PackTstat(fc, fid(in));
        break;
    case 10: {
        uint32_t f = fid(in);
        packed = ninep::PackTwstat(fc, f, wstatDir(in), dotu);
        break;
    }
    case 11:
        return ninep::testing::tflush(in.u8() % 8, tag);
    case 12:
        packed = ninep::PackTauth(fc, fid(in), name(in), name(in), in.u8(), dotu);
        break;
    case 13: {
        // A frame of any type with whatever body follows.
        std::string body = in.bytes(in.u8() % 32);
        ninep::testing::Frame f;
        f.body.assign(body.begin(), body.end());
        return f.msg(in.u8(), tag);
    }
    default: {
        // Bytes as they come, framing included.
        std::string raw = in.bytes(in.u8() % 16);
        return Bytes(raw.begin(), raw.end());
    }
    }
    if (!packed) {
        return {};
    }
    ninep::SetTag(fc, tag);
    return Bytes(fc.Pkt.begin(), fc.Pkt.end());
}

uint32_t le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Reads every reply until the server ends the stream; each must decode and fit the server's msize.
void drain(lib::net::Socket& socket, bool& dotu) {
    std::vector<uint8_t> held;
    uint8_t buf[65536];
    for (;;) {
        auto n = socket.receive(std::as_writable_bytes(std::span(buf)));
        if (!n || n->count == 0) {
            break;
        }
        held.insert(held.end(), buf, buf + n->count);
        size_t at = 0;
        while (held.size() - at >= 4) {
            uint32_t size = le32(held.data() + at);
            expect(size >= 7 && size <= (1u << 20) + ninep::IOHDRSZ, "a reply larger than any msize");
            if (held.size() - at < size) {
                break;
            }
            // A reply packed as a Tversion changes the dialect may be in either.
            std::span<const uint8_t> frame(held.data() + at, size);
            auto fc = ninep::Unpack(frame, dotu);
            if (!fc) {
                fc = ninep::Unpack(frame, !dotu);
            }
            expect(fc.has_value(), "a reply that does not decode");
            if (fc->Type == ninep::Rversion) {
                dotu = fc->Version == "9P2000.u";
            }
            at += size;
        }
        held.erase(held.begin(), held.begin() + static_cast<ptrdiff_t>(at));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Tree& t = tree();
    t.refill();
    Input in(data, size);
    uint8_t head = in.u8();
    bool dotu = head & 1;
    {
        ninep::ufs::Ufs ufs;
        ufs.Dotu = true;
        ufs.Id = "ufs";
        ufs.Root = t.root.string();
        ufs.Maxpend = 1 + (head >> 4);
        expect(ufs.startUfs(), "the server does not start");
        if (head & 8) {
            // Few threads: connections and requests are refused as when the host has none to give.
            ufs.limitThreads(1 + in.u8() % 4);
        }
        auto pair = lib::net::socketPair();
        expect(pair.has_value(), "no socket pair");
        ufs.NewConn(std::move(pair->second));
        lib::net::Socket client = std::move(pair->first);
        bool replyDotu = dotu;
        std::thread reader([&] { drain(client, replyDotu); });
        Bytes out = ninep::testing::tversion(msizeOf(head >> 1), dotu ? "9P2000.u" : "9P2000");
        while (in.more()) {
            Bytes r = request(in, dotu);
            out.insert(out.end(), r.begin(), r.end());
        }
        // The server may close first (a bad frame): what it did not read is not sent.
        (void)client.writeAll(std::as_bytes(std::span(out)));
        client.shutdownWrite();
        reader.join();
        ufs.Stop();
    }
    auto now = ninep::testing::recordOutside(t.top, t.root);
    if (now != t.outside) {
        std::fprintf(stderr, "%s", ninep::testing::treeChanges(t.outside, now).c_str());
        expect(false, "something outside the served folder changed");
    }
    return 0;
}
