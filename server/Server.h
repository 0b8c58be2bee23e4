#pragma once
// The HTTP side of vandrel-server: every request the client makes, answered as the client accepts it.
//
//   GET  /{OSKEY}.json                         update information of the client database
//   GET  /databases/{OSKEY}/Drivers.7z?...     the client database archive (url of the update information)
//   GET  /downloads/{DriverID}/{segment}/?...  a package by driver number (new-system downloads)
//   GET  /downloads/{HASH}.7z?...              a package by file name
//   GET  /redis/VS{V}x64.exe, x86.exe          run-time installers
//   GET  /check-current/{DeviceKey}/{OSKEY}    the driver query ([Driver] lines)
//   GET  /si?p=&b=&c=                          install ping        GET /test/   server test ("passed")
//   POST /stat/install, /stat/install_ex       statistics records (multipart: data, File)
//   POST /upload/logs                          log archive (multipart: engine, File)
// File answers support HEAD and one byte range (several ranges get the whole file). Request values are
// checked before use; nothing outside the catalog folder is ever served. Connections are held by event
// loops, each with deadlines for its headers and body and a short keep-alive idle time; unauthenticated
// writes are limited per client address and on disk.

#include "server/Catalog.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace server {

struct ServerOptions {
    std::string host = "127.0.0.1";
    int port = 0; // 0: any free port
    std::string tlsCert, tlsKey;
    std::string logFile;               // access log; empty: none
    size_t maxUpload = 64u << 20;      // larger request bodies get 413
    int threads = 4;                   // event loops; slow clients cost a socket, not a thread
    int headerTimeoutMs = 10000;       // from connection or previous answer to a complete header
    int bodyTimeoutMs = 120000;        // to receive a whole request body
    int idleTimeoutMs = 5000;          // inactivity between keep-alive requests
    int sendTimeoutMs = 60000;         // inactivity while an answer is sent
    size_t maxHeaderBytes = 16u << 10; // request line and headers; more gets 431
    size_t maxHeaderCount = 64;
    size_t maxConnections = 10000;
    // Unauthenticated writes (/si, /stat/*, /upload/logs): per client address and day, and on disk.
    uint64_t clientQuotaBytes = 256ull << 20;
    uint64_t clientQuotaWrites = 2000;
    uint64_t diskQuotaBytes = 4ull << 30;
    std::string trustedProxy; // a front (nginx) whose X-Real-IP names the client
};

class Server {
public:
    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Opens the catalog and binds; false with a message. Port() tells the chosen port afterwards.
    bool Start(const std::string& catalogDir, const ServerOptions& options, std::string& error);
    int Port() const;
    // Serves until Stop (blocking). Returns false when the listener failed.
    bool Run();
    // Thread-safe; Run returns soon after.
    void Stop();
    Catalog& GetCatalog();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace server
