#pragma once
// vandrel-server started as a process for end-to-end tests, and a small command runner.

#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testsupport {

// `vandrel-server serve` on 127.0.0.1 with a free port (the first line of its output); stopped with the
// object.
class ServerProcess {
public:
    ServerProcess() = default;
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // logFile: the server's access log ("" for none).
    bool Start(const std::string& catalog, const std::string& logFile = "");
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// One report the server stored.
struct StoredReport {
    std::string kind, record;
    std::string attachment; // bytes
};

// vandrel-server on a catalog its own tool builds from the packages a test writes, named by VANDREL_SERVER
// from its start (unset again at the end); what it stored is the test's oracle. The folder goes with the
// object.
class CatalogServer {
public:
    CatalogServer();
    ~CatalogServer();
    CatalogServer(const CatalogServer&) = delete;
    CatalogServer& operator=(const CatalogServer&) = delete;

    // Host path of a package folder of the catalog-to-be (created).
    std::string PackageDir(const std::string& name) const;
    // Builds the catalog and starts the server; false with what went wrong in error.
    bool Start(std::string& error);
    const std::string& Catalog() const { return catalog_; }
    // The stored reports in arrival order; empty when the catalog cannot be read.
    std::vector<StoredReport> Reports() const;

private:
    std::string dir_, catalog_;
    std::optional<ServerProcess> server_;
};

// The catalog of `vandrel-server catalog demo`, built once per build tree (it takes a while) and shared by
// the suites, which ctest may run at the same time; "" when it could not be built.
std::string DemoCatalog();

// A package of a catalog with one device key and OS key the driver query answers for.
struct CatalogPackage {
    int driverId = 0;
    std::string hash; // 40 upper-case hex digits
    std::string file; // host path
    long long size = 0;
    std::string query; // "/check-current/<device key>/<OS key>"
};
// The n smallest packages of a catalog that some device is offered (empty when it cannot be read).
std::vector<CatalogPackage> SmallestCatalogPackages(const std::string& catalog, int n);

// Runs a shell command; its standard output, and its exit code (-1 when it could not run).
std::string RunCapture(const std::string& command, int& exitCode);

} // namespace testsupport
