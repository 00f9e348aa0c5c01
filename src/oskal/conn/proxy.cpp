// Dialing through an HTTP CONNECT proxy.
#include <cctype>
#include <optional>

#include <openssl/evp.h>

#include "lib/text/escape.h"
#include "lib/text/strings.h"
#include "oskal/conn/conn.h"

namespace oskal::conn {

namespace {

using lib::errors::fail;

// The two flags tell an absent part from an empty one: "user:@host" has an empty password and is
// sent as "user:", while "user@host" is sent as "user".
struct ProxyUrl {
    std::string scheme;
    // Passed to Dial as it stands in the URL, including the brackets of an IPv6 literal.
    std::string hostPort;
    bool hasUser = false;
    std::string user;
    bool hasPassword = false;
    std::string password;
};

Result<ProxyUrl> parseProxyUrl(std::string_view url) {
    ProxyUrl u;
    const auto sep = url.find("://");
    if (sep == std::string_view::npos || sep == 0) {
        return fail("parse {}: missing protocol scheme", url);
    }
    u.scheme = lib::text::lower(url.substr(0, sep));
    std::string_view rest = url.substr(sep + 3);
    // Path, query and fragment go first, so an '@' in them is not taken for the end of the
    // credentials.
    rest = rest.substr(0, rest.find_first_of("/?#"));
    // The last '@' separates the host, so an unescaped one in the credentials stays with them.
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
        std::string_view info = rest.substr(0, at);
        rest = rest.substr(at + 1);
        u.hasUser = true;
        // Split at the first colon before unescaping: "us%40er:p%3Ass" gives "us@er" and "p:ss",
        // and an escaped colon never acts as the separator.
        const auto colon = info.find(':');
        u.user = lib::text::percentUnescape(info.substr(0, colon));
        if (colon != std::string_view::npos) {
            u.hasPassword = true;
            u.password = lib::text::percentUnescape(info.substr(colon + 1));
        }
    }
    u.hostPort = std::string(rest);
    return u;
}

std::string base64(std::string_view bytes) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // appends. Ten bytes need 4 * 4 + 1 = 17, and the resize below drops the NUL to leave 16.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Reads the proxy's answer head (status line and headers, up to the empty line) one byte at a time, so
// nothing of the tunnelled stream that follows is consumed.
Result<std::string> readResponseHead(Conn& c) {
    std::string head;
    std::byte b{};
    // Caps the head at 64 KiB, so a proxy that never sends an empty line cannot grow it without
    // end.
    while (head.size() < std::size_t{64} * 1024) {
        auto n = c.Read(std::span(&b, 1));
        if (!n) {
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            return fail("unexpected EOF");
        }
        head.push_back(static_cast<char>(b));
        // Bare line feeds are accepted as line ends too.
        if (head.ends_with("\r\n\r\n") || head.ends_with("\n\n")) {
            return head;
        }
    }
    return fail("proxy response head too long");
}

// "403 Forbidden" from "HTTP/1.1 403 Forbidden".
Result<std::string> statusOf(const std::string& head) {
    std::string line = head.substr(0, head.find('\n'));
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    const auto space = line.find(' ');
    if (!line.starts_with("HTTP/") || space == std::string::npos) {
        return fail("malformed HTTP response {}", line);
    }
    return line.substr(space + 1);
}

} // namespace

// Opens the connection to the proxy, asks it for a tunnel to ADDRESS, then starts TLS with the
// target inside that tunnel. TLS describes the target; an https proxy gets a separate
// configuration. The caller receives a connection only after every step has succeeded.
Result<LoggedConnPtr> DialHttpProxy(const std::string& proxyUrl, const std::string& address, std::string type,
                                    const TlsConfig& tls, const Connected& connected) {
    auto url = parseProxyUrl(proxyUrl);
    if (!url) {
        return std::unexpected(url.error());
    }
    std::string credentials;
    if (url->hasUser) {
        credentials = "Basic " + base64(url->hasPassword ? url->user + ":" + url->password : url->user);
    }
    // Lives in the function's scope because Dial receives a pointer to it.
    std::optional<TlsConfig> proxyTls;
    if (url->scheme == "https") {
        auto ctx = newClientContext(true, {}, {});
        if (!ctx) {
            return std::unexpected(ctx.error());
        }
        // Cutting at the last colon keeps IPv6 intact: "[::1]:8080" becomes "[::1]", and without
        // its brackets "::1", the form used as the TLS name.
        auto host = url->hostPort.substr(0, url->hostPort.rfind(':'));
        if (host.size() > 1 && host.front() == '[') {
            host = host.substr(1, host.size() - 2);
        }
        proxyTls = TlsConfig{*ctx, host};
    } else if (url->scheme != "http") {
        return fail("Proxy URL scheme must be http or https, got: {}", url->scheme);
    }
    auto c = Dial(url->hostPort, std::move(type), proxyTls ? &*proxyTls : nullptr, connected);
    if (!c) {
        return std::unexpected(c.error());
    }
    // Every failure after the dial goes through here, so the half-open connection is closed before
    // the error is returned.
    auto failed = [&](lib::errors::Error e) -> Result<LoggedConnPtr> {
        (*c)->Close();
        return std::unexpected(std::move(e));
    };
    std::string request = "CONNECT " + address + " HTTP/1.1\r\nHost: " + address + "\r\n";
    if (!credentials.empty()) {
        request += "Proxy-Authorization: " + credentials + "\r\n";
    }
    request += "User-Agent: Mozilla/5.0 (compatible; oskal)\r\n\r\n";
    if (auto s = (*c)->Write(request); !s) {
        return failed(s.error());
    }
    auto head = readResponseHead(**c);
    if (!head) {
        return failed(head.error());
    }
    auto status = statusOf(*head);
    if (!status) {
        return failed(status.error());
    }
    // Only the code is compared, as the reason text is up to the proxy. Other success codes such
    // as 204 are refused.
    if (!status->starts_with("200")) {
        return failed(lib::errors::Error("Non-200 response from proxy server: " + *status));
    }
    // The head was read up to its empty line and no further, so the next byte on the connection
    // belongs to the target. With an https proxy this adds a second TLS layer inside the first.
    if (auto s = (*c)->StartTLS(tls); !s) {
        return failed(s.error());
    }
    return c;
}

} // namespace oskal::conn
