// Driver queries against a running vandrel-server (in this process, on loopback) from client threads,
// each with its own keep-alive connection, as the scan threads of many clients would ask.
// The catalog is the demo catalog: $VANDREL_BENCH_CATALOG when set, else built once into a temp folder.
// Goal: at least 5,000 answers per second from 8 threads (items_per_second of the 8-thread run).

#include "server/Catalog.h"
#include "server/DemoCatalog.h"
#include "server/Server.h"
#include "server/Sqlite.h"

#include <benchmark/benchmark.h>
#include <httplib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

namespace {

struct Fixture {
    std::string tempDir, catalog;
    server::Server srv;
    std::thread thread;
    std::vector<std::string> paths; // query paths, known keys and some unknown ones

    Fixture() {
        const char* env = std::getenv("VANDREL_BENCH_CATALOG");
        std::string error;
        if (env && *env) {
            catalog = env;
        } else {
            std::string pattern = (std::filesystem::temp_directory_path() / "vandrel-bench-XXXXXX").string();
            tempDir = ::mkdtemp(pattern.data()) ? pattern : "";
            catalog = tempDir + "/demo";
            server::DemoOptions o;
            o.outDir = catalog;
            if (!server::BuildDemoCatalog(o, error)) {
                std::fprintf(stderr, "demo catalog: %s\n", error.c_str());
                std::exit(1);
            }
        }
        server::Db db;
        if (!db.Open(catalog + "/catalog.db", true, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        server::Stmt s =
            db.Prepare("SELECT device, os FROM keys WHERE os='10_64' ORDER BY random() LIMIT 20000");
        while (s.Step() == SQLITE_ROW) {
            paths.push_back("/check-current/" + s.Text(0) + "/" + s.Text(1));
            if (paths.size() % 10 == 0) // one in ten is unknown to the server
                paths.push_back("/check-current/" + server::DeviceKey('1', std::to_string(paths.size())) +
                                "/10_64");
        }
        server::ServerOptions so;
        if (!srv.Start(catalog, so, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(1);
        }
        thread = std::thread([this] { srv.Run(); });
    }
    ~Fixture() {
        srv.Stop();
        thread.join();
        if (!tempDir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(tempDir, ec);
        }
    }
};

Fixture& Shared() {
    static Fixture f;
    return f;
}

void BM_DriverQueries(benchmark::State& state) {
    Fixture& f = Shared();
    httplib::Client c("127.0.0.1", f.srv.Port());
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true); // as libcurl does by default
    size_t i = static_cast<size_t>(state.thread_index()) * 7919;
    int64_t failures = 0;
    for (auto _ : state) {
        auto r = c.Get(f.paths[i++ % f.paths.size()].c_str());
        if (!r || r->status != 200 || r->body.rfind("result=", 0) != 0)
            ++failures;
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["failures"] = static_cast<double>(failures);
}
BENCHMARK(BM_DriverQueries)->Threads(1)->Threads(8)->UseRealTime()->MinTime(3.0);

} // namespace

BENCHMARK_MAIN();
