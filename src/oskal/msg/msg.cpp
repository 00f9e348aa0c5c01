/*
 * Turns message records into JSON envelopes and back, and moves them over a connection as
 * length-prefixed frames. The forFields overloads are the one list of field names, and encoding,
 * decoding and describe all walk it. On the way out WriteMsg packs the record, puts the length in
 * front and writes once. On the way in readMsgShared collects a body, then Unpack picks the record
 * by its type name, or UnpackInto fills a record the caller chose. Failures come back as error
 * values, and nothing is kept between calls.
 */
#include "oskal/msg/msg.h"

#include <array>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/text/strings.h"

namespace oskal::msg {

namespace {

using Json = nlohmann::ordered_json;
using lib::errors::fail;

// The order must be that of the alternatives in Message, because typeName and newRecord use one
// index for both: index 2 is ReqTunnel here and there. Two swapped names would still compile but
// label records wrongly.
constexpr std::array<std::string_view, 10> names{"Auth",         "AuthResp", "ReqTunnel", "NewTunnel",
                                                 "NewTunnelReq", "ReqProxy", "RegProxy",  "StartProxy",
                                                 "Ping",         "Pong"};

// Calls F(name, field) for each field of the record, in wire order.
template <class F>
void forFields(Auth& r, F&& f) {
    // These names are the JSON keys as well. A field missing from its list is neither written,
    // decoded nor described.
    f("Version", r.Version), f("MmVersion", r.MmVersion), f("User", r.User), f("Password", r.Password);
    f("OS", r.OS), f("Arch", r.Arch), f("ClientId", r.ClientId), f("ProjectName", r.ProjectName);
    f("PelornDomain", r.PelornDomain);
}
template <class F>
void forFields(AuthResp& r, F&& f) {
    f("Version", r.Version), f("MmVersion", r.MmVersion), f("ClientId", r.ClientId), f("Error", r.Error);
}
template <class F>
void forFields(ReqTunnel& r, F&& f) {
    f("ReqId", r.ReqId), f("Protocol", r.Protocol), f("Hostname", r.Hostname), f("Subdomain", r.Subdomain);
    f("HttpAuth", r.HttpAuth), f("RemotePort", r.RemotePort);
}
template <class F>
void forFields(NewTunnel& r, F&& f) {
    f("ReqId", r.ReqId), f("Url", r.Url), f("Protocol", r.Protocol), f("Error", r.Error);
}
template <class F>
void forFields(NewTunnelReq& r, F&& f) {
    f("CustomService", r.CustomService);
}
template <class F>
void forFields(RegProxy& r, F&& f) {
    f("ClientId", r.ClientId);
}
template <class F>
void forFields(StartProxy& r, F&& f) {
    f("Url", r.Url), f("ClientAddr", r.ClientAddr);
}
template <class F>
void forFields(ReqProxy&, F&&) {}
template <class F>
void forFields(Ping&, F&&) {}
template <class F>
void forFields(Pong&, F&&) {}

template <class R, class F>
void forFieldsConst(const R& r, F&& f) {
    // forFields takes a mutable record because decoding assigns through it; the cast lets reading
    // share the same list. Writing through F here would be undefined for an object that is really
    // const.
    forFields(const_cast<R&>(r), std::forward<F>(f)); // F only reads
}

Json payloadOf(const Message& m, bool masked) {
    // Starting from an object makes a record without fields encode as {} and not as null, which
    // decodePayload would treat differently.
    Json payload = Json::object();
    std::visit(
        [&](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            forFieldsConst(r, [&](std::string_view name, const auto& value) {
                // Masking depends on the record type as well as the field name. The value is not
                // looked at, so an empty Password is shown as asterisks too.
                constexpr bool secret = std::is_same_v<R, Auth> || std::is_same_v<R, ReqTunnel>;
                if (masked && secret && (name == "User" || name == "Password" || name == "HttpAuth")) {
                    payload[std::string(name)] = "********";
                } else {
                    payload[std::string(name)] = value;
                }
            });
        },
        m);
    return payload;
}

std::string dump(const Json& j) {
    // An indent of -1 gives compact text. The replace handler substitutes invalid UTF-8, where the
    // default handler would throw.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string_view kindOf(const Json& v) {
    switch (v.type()) {
    case Json::value_t::string:
        return "string";
    case Json::value_t::boolean:
        return "bool";
    case Json::value_t::array:
        return "array";
    case Json::value_t::object:
        return "object";
    case Json::value_t::null:
        return "null";
    // Signed, unsigned and floating-point values are separate types in the library and share this
    // answer.
    default:
        return "number";
    }
}

Result<Json> parseJson(std::string_view text) {
    // With exceptions turned off, a syntax error comes back as a discarded value, which has to be
    // checked before use.
    Json j = Json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded()) {
        // An empty or all-blank body gets its own message, apart from malformed text.
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
            return fail("unexpected end of JSON input");
        }
        return fail("invalid JSON in message body");
    }
    return j;
}

// One member into one field: texts from strings, the port from an integer in range; null leaves it.
Status assign(std::string_view record, std::string_view field, const Json& v, std::string& target) {
    if (v.is_null()) {
        return {};
    }
    if (!v.is_string()) {
        return fail("json: cannot unmarshal {} into field {}.{} of type string", kindOf(v), record, field);
    }
    target = v.get<std::string>();
    return {};
}

Status assign(std::string_view record, std::string_view field, const Json& v, std::uint16_t& target) {
    if (v.is_null()) {
        return {};
    }
    // The parser stores integers without a minus sign as unsigned, so a normal port such as 80 is
    // taken here. The range check comes before the cast, which would otherwise turn 70000 into
    // 4464.
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535) {
        target = static_cast<std::uint16_t>(v.get<std::uint64_t>());
        return {};
    }
    // Values held as signed are checked at both ends, so -1 falls through to the error below.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535) {
        target = static_cast<std::uint16_t>(v.get<std::int64_t>());
        return {};
    }
    // Integers out of range and all fractions end here and are quoted by value, as in "number
    // 70000"; other kinds are reported by kind alone.
    if (v.is_number()) {
        return fail("json: cannot unmarshal number {} into field {}.{} of type uint16", dump(v), record,
                    field);
    }
    return fail("json: cannot unmarshal {} into field {}.{} of type uint16", kindOf(v), record, field);
}

// A missing payload is an error, while a null one succeeds and leaves the target as it was. Fields
// without a member keep their earlier values, and when a member fails, those assigned before it
// stay changed.
Status decodePayload(const Json* payload, Message& target) {
    if (payload == nullptr) {
        return fail("unexpected end of JSON input");
    }
    if (payload->is_null()) {
        return {};
    }
    const std::string_view record = typeName(target);
    if (!payload->is_object()) {
        return fail("json: cannot unmarshal {} into value of type {}", kindOf(*payload), record);
    }
    return std::visit(
        [&](auto& r) -> Status {
            for (const auto& [key, value] : payload->items()) {
                bool exact = false;
                // The first pass only finds out whether some field has exactly this name; the
                // second then ignores case only if none has. So "clientid" reaches ClientId, and
                // an unknown key such as "Extra" matches nothing and is skipped.
                forFields(r, [&](std::string_view name, auto&) { exact = exact || name == key; });
                Status status;
                bool done = false;
                forFields(r, [&](std::string_view name, auto& field) {
                    // done limits each member to one field, the first that matches.
                    if (done || !status || !(exact ? name == key : lib::text::equalFold(name, key))) {
                        return;
                    }
                    done = true;
                    status = assign(record, name, value, field);
                });
                if (!status) {
                    return status;
                }
            }
            return {};
        },
        target);
}

// The member named NAME, exactly or else ignoring case.
const Json* member(const Json& object, std::string_view name) {
    // The result points into the object, so it is valid only as long as the object lives and is
    // not changed.
    if (auto it = object.find(std::string(name)); it != object.end()) {
        return &*it;
    }
    for (const auto& [key, value] : object.items()) {
        if (lib::text::equalFold(key, name)) {
            return &value;
        }
    }
    return nullptr;
}

// payload points into the parsed document given to envelope, or is null when there is no such
// member. The document must therefore outlive this struct, as the local j does in Unpack and
// UnpackInto.
struct Envelope {
    std::string type;
    const Json* payload;
};

Result<Envelope> envelope(const Json& j) {
    if (!j.is_object()) {
        return fail("json: cannot unmarshal {} into value of type Envelope", kindOf(j));
    }
    Envelope e{{}, member(j, "Payload")};
    // A missing or null type is accepted here and leaves the name empty. Unpack then rejects it as
    // unsupported, while UnpackInto does not look at it.
    if (const Json* type = member(j, "Type"); type != nullptr && !type->is_null()) {
        if (!type->is_string()) {
            return fail("json: cannot unmarshal {} into field Envelope.Type of type string", kindOf(*type));
        }
        e.type = type->get<std::string>();
    }
    return e;
}

std::optional<Message> newRecord(std::string_view type) {
    Message m;
    // A default Message already holds an Auth, so the variant alone cannot tell a match from a
    // miss.
    bool found = false;
    // The fold compares the name with each entry and, on a match, stores a fresh record of the
    // alternative at that index: "ReqProxy" matches at 5 and yields a ReqProxy.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((names[I] == type ? (m = std::variant_alternative_t<I, Message>{}, found = true) : false), ...);
    }
    (std::make_index_sequence<std::variant_size_v<Message>>{});
    if (!found) {
        return std::nullopt;
    }
    return m;
}

// One Read may deliver less than was asked for, so this repeats until want bytes are in. got is
// kept current on failure too, which lets the caller report how far it came. With want at zero it
// succeeds without reading.
Status readFull(conn::Conn& c, std::byte* data, std::size_t want, std::size_t& got) {
    got = 0;
    while (got < want) {
        auto n = c.Read(std::span(data + got, want - got));
        if (!n) {
            return std::unexpected(n.error());
        }
        // Zero bytes mean the end of the stream: a clean "EOF" before the first byte, "unexpected
        // EOF" after, say, 3 of 8.
        if (*n == 0) {
            return fail("{}", got == 0 ? "EOF" : "unexpected EOF");
        }
        got += *n;
    }
    return {};
}

} // namespace

std::string_view typeName(const Message& m) {
    return names[m.index()];
}

Result<std::string> Pack(const Message& m) {
    Json envelope = Json::object();
    // The ordered JSON type keeps insertion order, so Type comes before Payload in the text.
    envelope["Type"] = std::string(typeName(m));
    envelope["Payload"] = payloadOf(m, false);
    return dump(envelope);
}

std::string packMasked(const Message& m) {
    Json envelope = Json::object();
    envelope["Type"] = std::string(typeName(m));
    envelope["Payload"] = payloadOf(m, true);
    return dump(envelope);
}

Result<Message> Unpack(std::string_view body) {
    auto j = parseJson(body);
    if (!j) {
        return std::unexpected(j.error());
    }
    auto e = envelope(*j);
    if (!e) {
        return std::unexpected(e.error());
    }
    // The type is resolved before the payload is looked at, so an unknown type is reported even
    // when the payload is missing too.
    auto record = newRecord(e->type);
    if (!record) {
        return fail("Unsupported message type {}", e->type);
    }
    if (auto s = decodePayload(e->payload, *record); !s) {
        return std::unexpected(s.error());
    }
    return *record;
}

Status UnpackInto(std::string_view body, Message& target) {
    auto j = parseJson(body);
    if (!j) {
        return std::unexpected(j.error());
    }
    auto e = envelope(*j);
    if (!e) {
        return std::unexpected(e.error());
    }
    return decodePayload(e->payload, target);
}

Result<std::string> readMsgShared(conn::Conn& c) {
    c.logger().Debug("Waiting to read message");
    std::array<std::byte, 8> header{};
    std::size_t got = 0;
    if (auto s = readFull(c, header.data(), header.size(), got); !s) {
        return std::unexpected(s.error());
    }
    std::uint64_t raw = 0;
    // The lowest byte comes first on the wire, so the loop starts at the last one and shifts: 1c
    // followed by seven zero bytes gives 28.
    for (int i = 7; i >= 0; --i) {
        raw = (raw << 8) | std::to_integer<std::uint64_t>(header[static_cast<std::size_t>(i)]);
    }
    const auto length = static_cast<std::int64_t>(raw);
    c.logger().Debug("Reading message with length: {}", length);
    // The check precedes the allocation, so a frame cannot claim more than 1048576 bytes. Eight ff
    // bytes read as -1 and are refused here as well.
    if (length < 0 || length > MaxBodyLength) {
        return fail("Invalid message length {}", length);
    }
    std::string body(static_cast<std::size_t>(length), '\0');
    auto s = readFull(c, reinterpret_cast<std::byte*>(body.data()), body.size(), got);
    c.logger().Debug("Read message {}", body);
    if (!s) {
        // The two texts must stay equal to those in readFull. An end of stream inside the body
        // becomes a count of bytes, even when none arrived; other errors pass through unchanged.
        if (s.error().message() == "EOF" || s.error().message() == "unexpected EOF") {
            return fail("Expected to read {} bytes, but only read {}", length, got);
        }
        c.logger().Debug("Crashing here");
        return std::unexpected(s.error());
    }
    return body;
}

Result<Message> ReadMsg(conn::Conn& c) {
    auto body = readMsgShared(c);
    if (!body) {
        return std::unexpected(body.error());
    }
    return Unpack(*body);
}

Status ReadMsgInto(conn::Conn& c, Message& target) {
    auto body = readMsgShared(c);
    if (!body) {
        return std::unexpected(body.error());
    }
    return UnpackInto(*body, target);
}

Status WriteMsg(conn::Conn& c, const Message& m) {
    auto body = Pack(m);
    if (!body) {
        return std::unexpected(body.error());
    }
    // The check saves building the masked text when debug lines are off.
    if (log::enabled(log::Level::Debug)) {
        c.logger().Debug("Writing message: {}", packMasked(m));
    }
    // Length and body share one buffer and go out in a single Write. With two calls, a frame from
    // another thread could land between them.
    std::string frame(8 + body->size(), '\0');
    auto length = static_cast<std::uint64_t>(body->size());
    for (std::size_t i = 0; i < 8; ++i) {
        // Byte i carries bits 8i to 8i+7, lowest first: a body of 300 bytes starts with 2c 01 and
        // six zeros.
        frame[i] = static_cast<char>((length >> (8 * i)) & 0xffu);
    }
    std::memcpy(frame.data() + 8, body->data(), body->size());
    return c.Write(frame);
}

std::string describe(const Message& m) {
    std::string out = "&{";
    bool first = true;
    std::visit(
        [&](const auto& r) {
            forFieldsConst(r, [&](std::string_view, const auto& value) {
                if (!first) {
                    out += ' ';
                }
                first = false;
                out += fmt::format("{}", value);
            });
        },
        m);
    return out + "}";
}

} // namespace oskal::msg
