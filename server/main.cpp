// vandrel-server: the reference update, download and report server, and its catalog tools.

#include "server/Catalog.h"
#include "server/DemoCatalog.h"
#include "server/Server.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

void Usage(FILE* out) {
    std::fprintf(out,
                 "usage: vandrel-server serve --catalog DIR [--listen HOST:PORT] [--tls-cert F --tls-key F]\n"
                 "                            [--log FILE] [--max-upload BYTES] [--threads N]\n"
                 "                            [--client-quota BYTES] [--client-writes N] [--disk-quota BYTES]\n"
                 "                            [--trusted-proxy ADDRESS]\n"
                 "       vandrel-server catalog build --packages DIR --out DIR [--known-devices FILE]\n"
                 "                                    [--date yyyy-mm-dd]\n"
                 "       vandrel-server catalog demo --out DIR [--no-hwdata]\n"
                 "       vandrel-server catalog info DIR\n\n"
                 "serve: PORT 0 picks a free port; the chosen port is the first line of standard output.\n"
                 "Pings, reports and log uploads are limited per client address and UTC day (default 256 MiB\n"
                 "in 2000 writes) and in total on disk (default 4 GiB); over a limit they get 429 or 507.\n"
                 "Behind nginx, --trusted-proxy names it, and its X-Real-IP is the client address.\n"
                 "SIGTERM or SIGINT stops the server.\n");
}

// Value of "--name VALUE" (also "--name=VALUE"); def when absent.
bool Option(const std::vector<std::string>& args, const char* name, std::string& value) {
    std::string n = name;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == n && i + 1 < args.size()) {
            value = args[i + 1];
            return true;
        }
        if (args[i].rfind(n + "=", 0) == 0) {
            value = args[i].substr(n.size() + 1);
            return true;
        }
    }
    return false;
}

bool Flag(const std::vector<std::string>& args, const char* name) {
    for (const auto& a : args)
        if (a == name)
            return true;
    return false;
}

int Serve(const std::vector<std::string>& args) {
    std::string catalog, listen = "127.0.0.1:0", value;
    server::ServerOptions options;
    if (!Option(args, "--catalog", catalog)) {
        Usage(stderr);
        return 2;
    }
    Option(args, "--listen", listen);
    Option(args, "--tls-cert", options.tlsCert);
    Option(args, "--tls-key", options.tlsKey);
    Option(args, "--log", options.logFile);
    if (Option(args, "--max-upload", value))
        options.maxUpload = std::strtoull(value.c_str(), nullptr, 10);
    if (Option(args, "--threads", value))
        options.threads = std::clamp(std::atoi(value.c_str()), 1, 64);
    if (Option(args, "--client-quota", value))
        options.clientQuotaBytes = std::strtoull(value.c_str(), nullptr, 10);
    if (Option(args, "--client-writes", value))
        options.clientQuotaWrites = std::strtoull(value.c_str(), nullptr, 10);
    if (Option(args, "--disk-quota", value))
        options.diskQuotaBytes = std::strtoull(value.c_str(), nullptr, 10);
    Option(args, "--trusted-proxy", options.trustedProxy);
    size_t colon = listen.rfind(':');
    if (colon == std::string::npos) {
        std::fprintf(stderr, "vandrel-server: --listen needs HOST:PORT\n");
        return 2;
    }
    options.host = listen.substr(0, colon);
    if (options.host.size() > 2 && options.host.front() == '[')
        options.host = options.host.substr(1, options.host.size() - 2);
    char* end = nullptr;
    long port = std::strtol(listen.c_str() + colon + 1, &end, 10);
    if (*end || port < 0 || port > 65535) {
        std::fprintf(stderr, "vandrel-server: bad port in %s\n", listen.c_str());
        return 2;
    }
    options.port = static_cast<int>(port);

    // Signals go to one waiting thread only, so the workers are never interrupted.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    // Every client holds a descriptor: allow as many as the system lets this process have.
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &files);
    }

    server::Server srv;
    std::string error;
    if (!srv.Start(catalog, options, error)) {
        std::fprintf(stderr, "vandrel-server: %s\n", error.c_str());
        return 1;
    }
    std::printf("%d\n", srv.Port());
    std::printf("serving %s on %s://%s:%d/\n", catalog.c_str(), options.tlsCert.empty() ? "http" : "https",
                options.host.c_str(), srv.Port());
    std::fflush(stdout);
    std::thread waiter([&] {
        int sig = 0;
        sigwait(&set, &sig);
        srv.Stop();
    });
    bool ok = srv.Run();
    // Run also ends when the listener fails: wake the waiter so it can be joined.
    if (!ok)
        pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    std::fprintf(stderr, "vandrel-server: stopped\n");
    return ok ? 0 : 1;
}

int CatalogCommand(const std::vector<std::string>& args) {
    if (args.empty()) {
        Usage(stderr);
        return 2;
    }
    const std::string& sub = args[0];
    auto progress = [](const std::string& line) { std::fprintf(stderr, "catalog: %s\n", line.c_str()); };
    std::string error;
    if (sub == "build") {
        server::BuildOptions o;
        if (!Option(args, "--packages", o.packagesDir) || !Option(args, "--out", o.outDir)) {
            Usage(stderr);
            return 2;
        }
        Option(args, "--known-devices", o.knownDevicesFile);
        Option(args, "--date", o.buildDate);
        o.progress = progress;
        server::BuildSummary summary;
        if (!server::BuildCatalog(o, error, &summary)) {
            std::fprintf(stderr, "vandrel-server: %s\n", error.c_str());
            return 1;
        }
        std::printf("catalog %s: %zu packages, %zu hardware IDs, %zu known devices, %zu ignore marks\n",
                    o.outDir.c_str(), summary.packages, summary.hardwareIds, summary.knownDevices,
                    summary.ignoreMarks);
        for (const auto& [os, rows] : summary.rowsPerOs)
            std::printf("  %s: %lld rows\n", os.c_str(), static_cast<long long>(rows));
        return 0;
    }
    if (sub == "demo") {
        server::DemoOptions o;
        if (!Option(args, "--out", o.outDir)) {
            Usage(stderr);
            return 2;
        }
        o.withHwdata = !Flag(args, "--no-hwdata");
        o.progress = progress;
        auto start = std::chrono::steady_clock::now();
        server::BuildSummary summary;
        if (!server::BuildDemoCatalog(o, error, &summary)) {
            std::fprintf(stderr, "vandrel-server: %s\n", error.c_str());
            return 1;
        }
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("demo catalog %s: %zu packages, %zu hardware IDs, %zu known devices in %.1f s\n",
                    o.outDir.c_str(), summary.packages, summary.hardwareIds, summary.knownDevices, secs);
        return 0;
    }
    if (sub == "info" && args.size() >= 2) {
        std::string text;
        if (!server::CatalogInfo(args[1], text, error)) {
            std::fprintf(stderr, "vandrel-server: %s\n", error.c_str());
            return 1;
        }
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    Usage(stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        Usage(args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (args[0] == "serve")
        return Serve(rest);
    if (args[0] == "catalog")
        return CatalogCommand(rest);
    std::fprintf(stderr, "vandrel-server: unknown command \"%s\"\n", args[0].c_str());
    Usage(stderr);
    return 2;
}
