// An in-process tunnel server for tests: TLS on 127.0.0.1 with a certificate of a test CA, its own frame
// codec, control and proxy connections, and a public listener per allocated tunnel (TLS for https) whose
// connections it hands to the client's proxy connections. Every frame it receives is recorded; hooks let a
// test break the protocol in each way a real server might.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/tls/test_ca.h"
#include "fakes/tunnel/stream.h"

namespace fakes::tunnel {

using Json = nlohmann::ordered_json;

// The double's frame codec: an 8-byte little-endian length, then the JSON envelope.
std::string frame(std::string_view body);
std::string envelope(std::string_view type, Json payload);
// Reads one frame's body; nothing at the end of the stream or on a bad length.
std::optional<std::string> readFrame(Stream& s);

struct Received {
    std::string connection; // "ctl" or "pxy"
    std::string type;
    Json payload;
};

class TunnelServer;

// A control connection as a script sees it.
class Control {
public:
    void send(std::string_view type, Json payload);
    void sendRaw(std::string_view bytes);
    void close();
    TunnelServer& server;
    std::shared_ptr<Stream> stream;
};

struct ServerOptions {
    std::string token;     // the token Auth must carry; empty accepts any
    std::string authError; // refuse every Auth with this text
    std::string tunnelError;
    bool answerPing = true;
    bool silent = false; // accept TCP and never answer, not even the TLS handshake
    std::string clientId = "c1d2e3f4";
    std::string version = "2.3";
    std::string baseDomain = "tunnel.test";
    // Runs on the control connection's thread after the AuthResp and after each ReqTunnel is answered;
    // returns false to stop answering that ReqTunnel.
    std::function<void(Control&)> afterAuth;
    std::function<bool(Control&, const Json& reqTunnel)> onReqTunnel;
};

class TunnelServer {
public:
    // Issues its certificate from CA (for localhost and 127.0.0.1).
    TunnelServer(TestCA& ca, ServerOptions options = {});
    ~TunnelServer();
    TunnelServer(const TunnelServer&) = delete;
    TunnelServer& operator=(const TunnelServer&) = delete;

    std::string address() const; // "127.0.0.1:PORT"
    int port() const { return port_; }

    // The frames received so far, in order.
    std::vector<Received> received();
    // Waits until a frame of TYPE has arrived COUNT times in all; the frames of that type.
    std::vector<Received> waitFor(std::string_view type, std::size_t count = 1,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
    int controlConnections();
    // Waits for the next control connection after the AuthResp; valid until the server ends.
    Control& waitForControl(int nth, std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // The public address of an allocated tunnel, once it exists.
    std::optional<std::string> publicAddress(const std::string& url,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Sends ReqProxy on the newest control connection and queues a scripted public side for it: the
    // client's proxy connection gets StartProxy with URL, then the stream is handed to FN.
    void scriptProxy(const std::string& url, std::string clientAddr, std::function<void(Stream&)> fn);
    // Closes every open connection (control, proxy and public).
    void dropAll();

    SSL_CTX* publicTlsContext() const { return ctx_.get(); }

private:
    friend class Control;
    struct Job {
        std::string url;
        std::string clientAddr;
        std::shared_ptr<Stream> publicSide;
        std::function<void(Stream&)> script;
    };
    struct Listener {
        std::string url;
        int fd = -1;
        int port = 0;
        bool tls = false;
    };

    void acceptLoop();
    void serve(std::shared_ptr<Stream> s);
    void serveControl(std::shared_ptr<Stream> s, const Json& auth);
    void serveProxy(std::shared_ptr<Stream> s, const Json& regProxy);
    void answerReqTunnel(Control& control, const Json& req);
    void openPublic(const std::string& url, bool tls);
    void publicLoop(std::shared_ptr<Listener> l);
    void record(std::string connection, const std::string& body);
    void track(const std::shared_ptr<Stream>& s);
    void spawn(std::function<void()> fn);

    ServerOptions options_;
    std::shared_ptr<SSL_CTX> ctx_;
    int listenFd_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Received> received_;
    std::vector<std::unique_ptr<Control>> controls_;
    std::map<std::string, std::shared_ptr<Listener>> listeners_;
    std::deque<Job> jobs_;
    std::vector<std::weak_ptr<Stream>> open_;
    std::vector<std::shared_ptr<Stream>> held_; // silent connections, never answered
    bool stopping_ = false;
    std::vector<std::jthread> threads_;
    std::jthread acceptThread_;
};

} // namespace fakes::tunnel
