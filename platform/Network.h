#pragma once
// Network facilities below HTTP: the echo test that tells whether a host name leads where it should.
// Sets the thread's last error on failure.

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

constexpr uint32_t WSAHOST_NOT_FOUND = 11001; // the name does not resolve
constexpr uint32_t IP_REQ_TIMED_OUT = 11010;  // no echo reply in time

// IcmpSendEcho on the host's first IPv4 address: true when it answered within timeoutMs, with the
// address it answered from as dotted text. The simulated backend resolves the name through the host's
// resolver and counts the resolved address as the reply (no raw ICMP).
bool PingHost(const std::string& host, uint32_t timeoutMs, std::string& replyAddress);

// GetIpAddrTable: the IPv4 address of every interface in dotted text, sorted, loopback included.
// False (ERROR_NOT_SUPPORTED) when the table cannot be read.
bool GetIpAddressTable(std::vector<std::string>& addresses);

} // namespace platform
