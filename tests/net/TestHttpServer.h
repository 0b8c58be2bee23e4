#pragma once
// An HTTP server inside the test process on 127.0.0.1 (port 0 or a given port), serving on its own thread.
// Another loopback address (127.0.0.2) gives a second host that the loopback no-proxy rules do not cover.

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace nettest {

class TestHttpServer {
public:
    // Short keep-alive: the client keeps its connections, and Stop waits for idle ones to time out.
    TestHttpServer() : server_(std::make_unique<httplib::Server>()) { server_->set_keep_alive_timeout(1); }
    ~TestHttpServer() { Stop(); }
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    httplib::Server& http() { return *server_; }

    // Binds (port 0: any free port) and serves; false when the port cannot be bound.
    bool Start(int port = 0, const std::string& address = "127.0.0.1") {
        address_ = address;
        if (port == 0)
            port_ = server_->bind_to_any_port(address_);
        else
            port_ = server_->bind_to_port(address_, port) ? port : -1;
        if (port_ <= 0)
            return false;
        thread_ = std::thread([this] { server_->listen_after_bind(); });
        for (int i = 0; i < 500 && !server_->is_running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return true;
    }
    void Stop() {
        if (thread_.joinable()) {
            server_->stop();
            thread_.join();
        }
    }
    int Port() const { return port_; }
    std::string Host() const { return address_ + ":" + std::to_string(port_); }
    std::string Url() const { return "http://" + Host(); }

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    std::string address_ = "127.0.0.1";
    int port_ = -1;
};

// Bytes that differ at every offset, so a shifted or repeated block shows.
inline std::string PatternBytes(size_t size, uint32_t seed = 7) {
    std::string out(size, '\0');
    uint32_t x = seed;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>(x >> 24);
    }
    return out;
}

} // namespace nettest
