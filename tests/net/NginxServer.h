#pragma once
// nginx on 127.0.0.1 serving one folder, started by a test with a generated configuration in a temporary
// folder and stopped with it. Available() is false when nginx is not installed.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace nettest {

class NginxServer {
public:
    static std::string Program() {
        for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
            if (::access(p, X_OK) == 0)
                return p;
        return {};
    }
    static bool Available() { return !Program().empty(); }

    // Serves root (a host folder) on a free loopback port; false when nginx did not come up.
    bool Start(const std::string& root) {
        return StartWith([&](const std::string& p, int port) {
            std::ostringstream conf;
            conf << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << p << "/nginx.pid;\n"
                 << "error_log " << p << "/logs/error.log warn;\nevents { worker_connections 64; }\n"
                 << "http {\n  access_log off;\n  sendfile on;\n  client_body_temp_path " << p << "/cb;\n"
                 << "  proxy_temp_path " << p << "/px;\n  fastcgi_temp_path " << p
                 << "/fc;\n  uwsgi_temp_path " << p << "/uw;\n  scgi_temp_path " << p
                 << "/sc;\n  types { application/octet-stream bin 7z; }\n"
                 << "  server {\n    listen 127.0.0.1:" << port << ";\n    root " << root << ";\n  }\n}\n";
            return conf.str();
        });
    }
    // Runs nginx (in the foreground) with the configuration makeConfig(prefix folder, free port) gives.
    bool StartWith(const std::function<std::string(const std::string&, int)>& makeConfig) {
        prefix_ = std::filesystem::temp_directory_path() /
                  ("vandrel-nginx-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        std::filesystem::create_directories(prefix_ / "logs");
        port_ = FreePort();
        const std::string p = prefix_.string();
        std::ofstream(prefix_ / "nginx.conf") << makeConfig(p, port_);
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string program = Program(), conf = p + "/nginx.conf";
            ::execl(program.c_str(), program.c_str(), "-p", p.c_str(), "-c", conf.c_str(), nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 250; ++i) {
            if (CanConnect())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    ~NginxServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGQUIT);
            int status = 0;
            for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
        }
        std::error_code ec;
        if (!prefix_.empty())
            std::filesystem::remove_all(prefix_, ec);
    }
    int Port() const { return port_; }
    const std::filesystem::path& Prefix() const { return prefix_; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    static int FreePort() {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(s);
        return ntohs(a.sin_port);
    }
    bool CanConnect() const {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(s);
        return ok;
    }

    std::filesystem::path prefix_;
    int port_ = 0;
    pid_t pid_ = -1;
    static inline int counter_ = 0;
};

} // namespace nettest
