// The 9P message records: one Fcall holds any message of 9P2000 or 9P2000.u, Dir a file's metadata, Qid a
// file's identity, Error the library's error value (a text paired with a POSIX errno). Names follow the
// protocol's own, so that traces and code read alike.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ninep {

inline constexpr uint16_t NOTAG = 0xFFFF;
inline constexpr uint32_t NOFID = 0xFFFFFFFF;
inline constexpr uint32_t NONUNAME = 0xFFFFFFFF;
// Room that a read or write keeps free below the negotiated message size.
inline constexpr uint32_t IOHDRSZ = 24;

// Message types.
enum : uint8_t {
    Tversion = 100,
    Rversion,
    Tauth,
    Rauth,
    Tattach,
    Rattach,
    Terror,
    Rerror,
    Tflush,
    Rflush,
    Twalk,
    Rwalk,
    Topen,
    Ropen,
    Tcreate,
    Rcreate,
    Tread,
    Rread,
    Twrite,
    Rwrite,
    Tclunk,
    Rclunk,
    Tremove,
    Rremove,
    Tstat,
    Rstat,
    Twstat,
    Rwstat,
    Tlast,
};

// Qid type bits.
inline constexpr uint8_t QTDIR = 0x80;
inline constexpr uint8_t QTAPPEND = 0x40;
inline constexpr uint8_t QTEXCL = 0x20;
inline constexpr uint8_t QTAUTH = 0x08;
inline constexpr uint8_t QTTMP = 0x04;
inline constexpr uint8_t QTSYMLINK = 0x02;
inline constexpr uint8_t QTFILE = 0x00;

// Mode and permission bits of Dir.Mode and Fcall.Perm.
inline constexpr uint32_t DMDIR = 0x80000000;
inline constexpr uint32_t DMAPPEND = 0x40000000;
inline constexpr uint32_t DMEXCL = 0x20000000;
inline constexpr uint32_t DMAUTH = 0x08000000;
inline constexpr uint32_t DMTMP = 0x04000000;
inline constexpr uint32_t DMSYMLINK = 0x02000000;
inline constexpr uint32_t DMLINK = 0x01000000;
inline constexpr uint32_t DMDEVICE = 0x00800000;
inline constexpr uint32_t DMNAMEDPIPE = 0x00200000;
inline constexpr uint32_t DMSOCKET = 0x00100000;
inline constexpr uint32_t DMSETUID = 0x00080000;
inline constexpr uint32_t DMSETGID = 0x00040000;

// Open modes of Topen and Tcreate.
inline constexpr uint8_t OREAD = 0;
inline constexpr uint8_t OWRITE = 1;
inline constexpr uint8_t ORDWR = 2;
inline constexpr uint8_t OEXEC = 3;
inline constexpr uint8_t OTRUNC = 0x10;

struct Error {
    std::string Err;
    uint32_t Errornum = 0;

    const std::string& message() const noexcept { return Err; }
    friend bool operator==(const Error&, const Error&) = default;
};

template <class T = void>
using Result = std::expected<T, Error>;
using Status = Result<void>;

inline std::unexpected<Error> failure(const Error& e) {
    return std::unexpected<Error>(e);
}
inline std::unexpected<Error> failure(std::string text, uint32_t errnum) {
    return std::unexpected<Error>(Error{std::move(text), errnum});
}

inline const Error Enoent{"file not found", 2};
inline const Error Eunknownfid{"unknown fid", 22};
inline const Error Enoauth{"no authentication required", 22};
inline const Error Einuse{"fid already in use", 22};
inline const Error Ebaduse{"bad use of fid", 22};
inline const Error Eopen{"fid already opened", 22};
inline const Error Enotdir{"not a directory", 20};
inline const Error Eperm{"permission denied", 1};
inline const Error Etoolarge{"i/o count too large", 22};
inline const Error Enotimpl{"not implemented", 22};

struct Qid {
    uint8_t Type = 0;
    uint32_t Version = 0;
    uint64_t Path = 0;
    friend bool operator==(const Qid&, const Qid&) = default;
};

struct Dir {
    uint16_t Size = 0;
    uint16_t Type = 0;
    uint32_t Dev = 0;
    ninep::Qid Qid;
    uint32_t Mode = 0;
    uint32_t Atime = 0;
    uint32_t Mtime = 0;
    uint64_t Length = 0;
    std::string Name;
    std::string Uid;
    std::string Gid;
    std::string Muid;
    // 9P2000.u
    std::string Ext;
    uint32_t Uidnum = 0;
    uint32_t Gidnum = 0;
    uint32_t Muidnum = 0;
    friend bool operator==(const Dir&, const Dir&) = default;
};

// The plain values of a message; only those of its type are meaningful.
struct FcallFields {
    uint32_t Size = 0;
    uint8_t Type = 0;
    uint32_t Fid = 0;
    uint16_t Tag = 0;
    uint32_t Msize = 0;
    std::string Version;
    uint16_t Oldtag = 0;
    std::string Error;
    ninep::Qid Qid;
    uint32_t Iounit = 0;
    uint32_t Afid = 0;
    std::string Uname;
    std::string Aname;
    uint32_t Perm = 0;
    std::string Name;
    uint8_t Mode = 0;
    uint32_t Newfid = 0;
    std::vector<std::string> Wname;
    std::vector<ninep::Qid> Wqid;
    uint64_t Offset = 0;
    uint32_t Count = 0;
    ninep::Dir Dir;
    uint32_t Errornum = 0;
    std::string Ext;
    uint32_t Unamenum = 0;
};

// One message. Pkt (the whole message) and Data (the payload of Rread and Twrite) are windows: into Buf for
// a packed message, into the caller's input for a decoded one. Hold, when set, keeps that input alive. A
// copy re-points windows that lie in Buf at its own Buf; moves keep them valid.
struct Fcall : FcallFields {
    std::span<const uint8_t> Pkt;
    std::span<const uint8_t> Data;
    std::vector<uint8_t> Buf;
    std::shared_ptr<const void> Hold;

    Fcall() = default;
    explicit Fcall(size_t bufSize) : Buf(bufSize) {}
    Fcall(const Fcall& other);
    Fcall& operator=(const Fcall& other);
    Fcall(Fcall&&) noexcept = default;
    Fcall& operator=(Fcall&&) noexcept = default;
    ~Fcall() = default;
};

// When true, error replies carry the errno in front of their text and the host-folder server keeps
// Akaros's habits. This program never serves Akaros, so the switch is fixed off.
inline constexpr bool Akaros = false;

// The library's start-up, called once before any server or client runs.
void init();

} // namespace ninep
