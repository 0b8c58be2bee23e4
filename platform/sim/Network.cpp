// The echo test of the simulated machine: name resolution stands in for the ICMP round trip.

#include "platform/Network.h"

#include "platform/Errors.h"

#include <algorithm>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <sys/socket.h>

namespace platform {

bool PingHost(const std::string& host, uint32_t /*timeoutMs*/, std::string& replyAddress) {
    replyAddress.clear();
    if (host.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET; // IcmpSendEcho speaks IPv4 only
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        SetLastError(WSAHOST_NOT_FOUND);
        return false;
    }
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    bool ok = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr;
    ::freeaddrinfo(found);
    if (!ok) {
        SetLastError(IP_REQ_TIMED_OUT);
        return false;
    }
    replyAddress = text;
    return true;
}

bool GetIpAddressTable(std::vector<std::string>& addresses) {
    addresses.clear();
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return false;
    }
    for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
        if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr)
            addresses.emplace_back(text);
    }
    ::freeifaddrs(list);
    std::sort(addresses.begin(), addresses.end());
    return true;
}

} // namespace platform
