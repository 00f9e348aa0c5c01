// The tunnel control protocol: frames of an 8-byte little-endian signed length and a JSON envelope
// {"Type":...,"Payload":{...}}, the ten message records, and reading and writing them on a connection.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "lib/errors/error.h"
#include "oskal/conn/conn.h"

namespace oskal::msg {

using lib::errors::Result;
using lib::errors::Status;

// The largest body a frame may declare.
inline constexpr std::int64_t MaxBodyLength = 1 << 20;

struct Auth {
    std::string Version, MmVersion, User, Password, OS, Arch, ClientId, ProjectName, PelornDomain;
    bool operator==(const Auth&) const = default;
};
struct AuthResp {
    std::string Version, MmVersion, ClientId, Error;
    bool operator==(const AuthResp&) const = default;
};
struct ReqTunnel {
    std::string ReqId, Protocol, Hostname, Subdomain, HttpAuth;
    std::uint16_t RemotePort = 0;
    bool operator==(const ReqTunnel&) const = default;
};
struct NewTunnel {
    std::string ReqId, Url, Protocol, Error;
    bool operator==(const NewTunnel&) const = default;
};
struct NewTunnelReq {
    std::string CustomService;
    bool operator==(const NewTunnelReq&) const = default;
};
struct ReqProxy {
    bool operator==(const ReqProxy&) const = default;
};
struct RegProxy {
    std::string ClientId;
    bool operator==(const RegProxy&) const = default;
};
struct StartProxy {
    std::string Url, ClientAddr;
    bool operator==(const StartProxy&) const = default;
};
struct Ping {
    bool operator==(const Ping&) const = default;
};
struct Pong {
    bool operator==(const Pong&) const = default;
};

using Message = std::variant<Auth, AuthResp, ReqTunnel, NewTunnel, NewTunnelReq, ReqProxy, RegProxy,
                             StartProxy, Ping, Pong>;

// The record's type name as written into "Type".
std::string_view typeName(const Message& m);

// The envelope's compact JSON text.
Result<std::string> Pack(const Message& m);
// The same text with the credentials masked, for logs.
std::string packMasked(const Message& m);
// A new record of the type that "Type" names.
Result<Message> Unpack(std::string_view body);
// Decodes the payload into TARGET whatever "Type" says.
Status UnpackInto(std::string_view body, Message& target);

// Reads one frame's body: the length, then until that many bytes came.
Result<std::string> readMsgShared(conn::Conn& c);
Result<Message> ReadMsg(conn::Conn& c);
Status ReadMsgInto(conn::Conn& c, Message& target);
// The length and the body in one write.
Status WriteMsg(conn::Conn& c, const Message& m);

// The text of a record in the client's logs, "{Field:value ...}".
std::string describe(const Message& m);

} // namespace oskal::msg
