// vandrel-server: the reference update, download and report server, and its catalog tools.

#include "cliutil/Program.h"
#include "cliutil/Terminal.h"
#include "server/Catalog.h"
#include "server/DemoCatalog.h"
#include "server/Server.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

constexpr const char* kName = "vandrel-server";

cliutil::ProgramInfo Info() {
    cliutil::ProgramInfo info;
    info.name = kName;
    info.description = "The reference update, download and report server, and its catalog tools.";
    info.exitCodes = {{cliutil::kOk, "success (serve: stopped by SIGTERM or SIGINT)"},
                      {cliutil::kFailed,
                       "the operation failed (the server could not start, a catalog could not be "
                       "built or read)"},
                      {cliutil::kUsage, "usage error or bad input"}};
    info.example = "vandrel-server serve --catalog demo-catalog --listen 127.0.0.1:8080";
    return info;
}

struct ServeArgs {
    std::string catalog, listen = "127.0.0.1:0";
    server::ServerOptions options;
};

int Serve(ServeArgs& a) {
    const std::string& catalog = a.catalog;
    const std::string& listen = a.listen;
    server::ServerOptions& options = a.options;
    if (options.tlsCert.empty() != options.tlsKey.empty())
        return cliutil::Fail(kName, false, cliutil::kUsage, "--tls-cert and --tls-key go together");
    size_t colon = listen.rfind(':');
    if (colon == std::string::npos)
        return cliutil::Fail(kName, false, cliutil::kUsage,
                             "bad value \"" + listen + "\" for --listen: HOST:PORT wanted");
    options.host = listen.substr(0, colon);
    if (options.host.size() > 2 && options.host.front() == '[')
        options.host = options.host.substr(1, options.host.size() - 2);
    char* end = nullptr;
    long port = std::strtol(listen.c_str() + colon + 1, &end, 10);
    if (colon + 1 == listen.size() || *end || port < 0 || port > 65535)
        return cliutil::Fail(kName, false, cliutil::kUsage, "bad port in --listen " + listen);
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

// "yyyy-mm-dd hh:mm:ss" (UTC, as stored) -> "yyyy-mm-ddThh:mm:ssZ".
std::string IsoUtc(std::string text) {
    if (text.size() == 19 && text[10] == ' ')
        return text.substr(0, 10) + "T" + text.substr(11) + "Z";
    return text;
}

int Reports(const std::string& dir, bool json) {
    server::Catalog catalog;
    std::string error;
    std::vector<server::DriverReportSummary> drivers;
    if (!catalog.Open(dir, error) || !catalog.ReportsByDriver(drivers, error))
        return cliutil::Fail(kName, json, cliutil::kFailed, error);
    int64_t total = 0;
    for (const auto& d : drivers)
        total += d.attempts;
    if (json) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& d : drivers) {
            nlohmann::json failures = nlohmann::json::array();
            for (const auto& [name, count] : d.failures)
                failures.push_back({{"error", name}, {"count", count}});
            list.push_back({{"driverId", d.driverId},
                            {"name", d.description},
                            {"attempts", d.attempts},
                            {"successes", d.successes},
                            {"failures", failures},
                            {"lastSeen", IsoUtc(d.lastSeen)}});
        }
        nlohmann::json out = {{"summary", {{"file", dir}, {"drivers", drivers.size()}, {"reports", total}}},
                              {"drivers", list}};
        cliutil::PrintJson(out.dump(2));
        return cliutil::kOk;
    }
    std::printf("%lld reports about %zu drivers in %s\n", static_cast<long long>(total), drivers.size(),
                dir.c_str());
    if (drivers.empty())
        return cliutil::kOk;
    std::vector<std::vector<std::string>> rows;
    for (const auto& d : drivers) {
        std::string failures;
        for (const auto& [name, count] : d.failures)
            failures += (failures.empty() ? "" : ", ") + (name.empty() ? std::string("(none)") : name) + " " +
                        std::to_string(count);
        rows.push_back({std::to_string(d.driverId), d.description, std::to_string(d.attempts),
                        std::to_string(d.successes), failures, d.lastSeen});
    }
    for (const std::string& line :
         cliutil::RenderTable({{"DRIVER", 0, true},
                               {"NAME", 12},
                               {"ATTEMPTS", 0, true},
                               {"SUCCESSES", 0, true},
                               {"FAILURES", 16},
                               {"LAST SEEN (UTC)", 0}},
                              rows, static_cast<size_t>(cliutil::TerminalWidth(1)), false))
        std::printf("%s\n", line.c_str());
    return cliutil::kOk;
}

} // namespace

int main(int argc, char** argv) {
    const cliutil::ProgramInfo info = Info();
    auto app = cliutil::MakeApp(info);

    ServeArgs serve;
    CLI::App* serveCmd = cliutil::AddCommand(
        *app, "serve", "serve a catalog over HTTP(S); PORT 0 picks a free port, printed as the first line",
        "vandrel-server serve --catalog demo-catalog --listen 127.0.0.1:0");
    serveCmd->add_option("--catalog", serve.catalog, "catalog folder")->required()->type_name("DIR");
    serveCmd->add_option("--listen", serve.listen, "address and port (default 127.0.0.1:0)")
        ->type_name("HOST:PORT");
    serveCmd->add_option("--tls-cert", serve.options.tlsCert, "certificate (PEM) for https")
        ->type_name("FILE");
    serveCmd->add_option("--tls-key", serve.options.tlsKey, "private key (PEM) for https")->type_name("FILE");
    serveCmd->add_option("--log", serve.options.logFile, "request log file")->type_name("FILE");
    serveCmd->add_option("--max-upload", serve.options.maxUpload, "largest request body accepted")
        ->type_name("BYTES")
        ->check(cliutil::WholeNumber(1, 1LL << 40));
    serveCmd->add_option("--threads", serve.options.threads, "event loops (default 4)")
        ->type_name("N")
        ->check(cliutil::WholeNumber(1, 64));
    // Pings, reports and log uploads come from anyone: limited per client address and UTC day, and on disk.
    serveCmd
        ->add_option("--client-quota", serve.options.clientQuotaBytes,
                     "bytes one client address may write a day (default 256 MiB; over it: 429)")
        ->type_name("BYTES")
        ->check(cliutil::WholeNumber(0, 1LL << 50));
    serveCmd
        ->add_option("--client-writes", serve.options.clientQuotaWrites,
                     "writes one client address may make a day (default 2000)")
        ->type_name("N")
        ->check(cliutil::WholeNumber(0, 1LL << 40));
    serveCmd
        ->add_option("--disk-quota", serve.options.diskQuotaBytes,
                     "bytes all reports and uploads may take on disk (default 4 GiB; over it: 507)")
        ->type_name("BYTES")
        ->check(cliutil::WholeNumber(0, 1LL << 50));
    serveCmd
        ->add_option("--trusted-proxy", serve.options.trustedProxy,
                     "address of a front (nginx) whose X-Real-IP names the client")
        ->type_name("ADDRESS");

    CLI::App* catalog = cliutil::AddCommand(*app, "catalog", "build and inspect catalogs", "");
    catalog->require_subcommand(1);
    server::BuildOptions build;
    CLI::App* buildCmd = cliutil::AddCommand(
        *catalog, "build", "build a catalog from a folder of driver packages",
        "vandrel-server catalog build --packages packages --out catalog --date 2024-05-01");
    buildCmd->add_option("--packages", build.packagesDir, "folder of driver packages")
        ->required()
        ->type_name("DIR");
    buildCmd->add_option("--out", build.outDir, "catalog folder to write")->required()->type_name("DIR");
    buildCmd->add_option("--known-devices", build.knownDevicesFile, "known devices list")->type_name("FILE");
    buildCmd->add_option("--date", build.buildDate, "the catalog's date")
        ->type_name("yyyy-mm-dd")
        ->check(CLI::Validator(
            [](std::string& v) {
                return v.size() == 10 && v[4] == '-' && v[7] == '-' ? std::string() : "yyyy-mm-dd wanted";
            },
            "", "date"));
    server::DemoOptions demo;
    bool noHwdata = false;
    CLI::App* demoCmd = cliutil::AddCommand(*catalog, "demo", "build the demo catalog (generated packages)",
                                            "vandrel-server catalog demo --out demo-catalog");
    demoCmd->add_option("--out", demo.outDir, "catalog folder to write")->required()->type_name("DIR");
    demoCmd->add_flag("--no-hwdata", noHwdata, "without the host's PCI/USB ID lists");
    std::string infoDir;
    CLI::App* infoCmd = cliutil::AddCommand(*catalog, "info", "print what a catalog holds",
                                            "vandrel-server catalog info demo-catalog");
    infoCmd->add_option("DIR", infoDir, "catalog folder")->required()->type_name("");

    std::string reportsDir;
    bool reportsJson = false;
    CLI::App* reportsCmd = cliutil::AddCommand(*app, "reports", "what installations reported, per driver",
                                               "vandrel-server reports --catalog demo-catalog --json");
    reportsCmd->add_option("--catalog", reportsDir, "catalog folder")->required()->type_name("DIR");
    cliutil::AddJsonFlag(*reportsCmd, reportsJson);

    int rc = cliutil::Parse(*app, info, std::vector<std::string>(argv + 1, argv + argc));
    if (rc >= 0)
        return rc;
    if (serveCmd->parsed())
        return Serve(serve);
    if (reportsCmd->parsed())
        return Reports(reportsDir, reportsJson);
    std::string error;
    auto progress = [](const std::string& line) { std::fprintf(stderr, "catalog: %s\n", line.c_str()); };
    if (buildCmd->parsed()) {
        build.progress = progress;
        server::BuildSummary summary;
        if (!server::BuildCatalog(build, error, &summary))
            return cliutil::Fail(kName, false, cliutil::kFailed, error);
        std::printf("catalog %s: %zu packages, %zu hardware IDs, %zu known devices, %zu ignore marks\n",
                    build.outDir.c_str(), summary.packages, summary.hardwareIds, summary.knownDevices,
                    summary.ignoreMarks);
        for (const auto& [os, rows] : summary.rowsPerOs)
            std::printf("  %s: %lld rows\n", os.c_str(), static_cast<long long>(rows));
        return cliutil::kOk;
    }
    if (demoCmd->parsed()) {
        demo.withHwdata = !noHwdata;
        demo.progress = progress;
        auto start = std::chrono::steady_clock::now();
        server::BuildSummary summary;
        if (!server::BuildDemoCatalog(demo, error, &summary))
            return cliutil::Fail(kName, false, cliutil::kFailed, error);
        double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("demo catalog %s: %zu packages, %zu hardware IDs, %zu known devices in %.1f s\n",
                    demo.outDir.c_str(), summary.packages, summary.hardwareIds, summary.knownDevices, secs);
        return cliutil::kOk;
    }
    std::string text;
    if (!server::CatalogInfo(infoDir, text, error))
        return cliutil::Fail(kName, false, cliutil::kFailed, error);
    std::fputs(text.c_str(), stdout);
    return cliutil::kOk;
}
