/*
 * Provides two IPv4 network queries. PingHost resolves a name through Winsock, then sends one ICMP
 * echo through the ICMP helper API and reports which address replied. GetIpAddressTable returns
 * the local interface addresses as dotted strings, sorted.
 */
#include "platform/win32/Win.h"

#include <algorithm>

namespace platform {

namespace {

std::string Dotted(IN_ADDR a) {
    // The zero-filled buffer gives an empty string if the conversion fails.
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

} // namespace

bool PingHost(const std::string& host, uint32_t timeoutMs, std::string& replyAddress) {
    WSADATA wsa;
    // Winsock is needed only for the name lookup and is released before the echo is sent.
    if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0)
        return win32::Fail(ERROR_NOT_SUPPORTED);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || !found) {
        ::WSACleanup();
        return win32::Fail(WSAHOST_NOT_FOUND);
    }
    // Only the first IPv4 result is pinged.
    IN_ADDR target = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    ::WSACleanup();

    HANDLE icmp = ::IcmpCreateFile();
    if (icmp == INVALID_HANDLE_VALUE)
        return win32::FailWin32();
    char payload[32] = "vandrel echo";
    // Has room for one reply carrying the echoed payload, plus ICMP error data.
    char reply[sizeof(ICMP_ECHO_REPLY) + sizeof payload + 8 + 64];
    DWORD n = ::IcmpSendEcho(icmp, target.S_un.S_addr, payload, sizeof payload, nullptr, reply, sizeof reply,
                             timeoutMs);
    DWORD error = ::GetLastError();
    ::IcmpCloseHandle(icmp);
    if (n == 0)
        return win32::Fail(error == IP_REQ_TIMED_OUT || error == 0 ? IP_REQ_TIMED_OUT : error);
    const auto* r = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply);
    // A reply whose status is not success, such as unreachable, is also reported as a timeout.
    if (r->Status != IP_SUCCESS)
        return win32::Fail(IP_REQ_TIMED_OUT);
    IN_ADDR from;
    from.S_un.S_addr = r->Address;
    replyAddress = Dotted(from);
    return win32::Ok();
}

bool GetIpAddressTable(std::vector<std::string>& addresses) {
    ULONG size = 0;
    // The null buffer asks for the required size.
    if (::GetIpAddrTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER || size == 0)
        return win32::Fail(ERROR_NOT_SUPPORTED);
    std::string buf(size, '\0');
    auto* table = reinterpret_cast<MIB_IPADDRTABLE*>(buf.data());
    if (::GetIpAddrTable(table, &size, FALSE) != NO_ERROR)
        return win32::Fail(ERROR_NOT_SUPPORTED);
    addresses.clear();
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        IN_ADDR a;
        a.S_un.S_addr = table->table[i].dwAddr;
        addresses.push_back(Dotted(a));
    }
    std::sort(addresses.begin(), addresses.end());
    return win32::Ok();
}

} // namespace platform
