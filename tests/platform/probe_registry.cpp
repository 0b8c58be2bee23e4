// Registry commands of the platform probe: a second process reading and writing the test's machine.

#include "tests/platform/Probe.h"

#include "platform/Errors.h"
#include "platform/Registry.h"

#include <cstdio>
#include <string>

namespace {

using namespace platform;

// reg-get FULLKEY NAME: prints "TYPE text" (strings) or "TYPE number".
ProbeCommand regGet("reg-get", [](const std::vector<std::string>& args) {
    HKey root;
    std::string sub;
    if (args.size() != 2 || !ParseKeyPath(args[0], root, sub))
        return 2;
    RegKey k;
    RegValue v;
    uint32_t rc = RegKey::Open(root, sub, KEY_READ, k);
    if (rc == ERROR_SUCCESS)
        rc = k.QueryValue(args[1], v);
    if (rc != ERROR_SUCCESS) {
        std::printf("error %u\n", rc);
        return 1;
    }
    bool text = v.type == REG_SZ || v.type == REG_EXPAND_SZ;
    std::printf("%s %s\n", RegTypeName(v.type),
                text ? v.AsString().c_str() : std::to_string(v.AsQword()).c_str());
    return 0;
});

// reg-set FULLKEY NAME TEXT: creates the key and writes a REG_SZ.
ProbeCommand regSet("reg-set", [](const std::vector<std::string>& args) {
    HKey root;
    std::string sub;
    if (args.size() != 3 || !ParseKeyPath(args[0], root, sub))
        return 2;
    RegKey k;
    uint32_t rc = RegKey::Create(root, sub, KEY_READ | KEY_WRITE, k);
    if (rc == ERROR_SUCCESS)
        rc = k.SetValue(args[1], RegValue::Sz(args[2]));
    if (rc != ERROR_SUCCESS)
        std::printf("error %u\n", rc);
    return rc == ERROR_SUCCESS ? 0 : 1;
});

// reg-stress HKLM-SUBKEY ID COUNT: COUNT rounds of mixed reads and writes; at the end writes count-ID.
// Any failure (a "database is locked" surfaces as an error code) ends it with exit code 1.
ProbeCommand regStress("reg-stress", [](const std::vector<std::string>& args) {
    if (args.size() != 3)
        return 2;
    const std::string base = args[0], id = args[1];
    const uint32_t count = static_cast<uint32_t>(std::stoul(args[2]));
    auto fail = [](const char* what, uint32_t i, uint32_t rc) {
        std::printf("%s failed in round %u: error %u\n", what, i, rc);
        return 1;
    };
    RegKey shared;
    uint32_t rc = RegKey::Create(HKey::LocalMachine, base, KEY_READ | KEY_WRITE, shared);
    if (rc != ERROR_SUCCESS)
        return fail("create", 0, rc);
    for (uint32_t i = 0; i < count; ++i) {
        std::string name = "v" + id + "-" + std::to_string(i % 50);
        if ((rc = shared.SetValue(name, RegValue::Dword(i))) != ERROR_SUCCESS)
            return fail("set", i, rc);
        RegValue v;
        if ((rc = shared.QueryValue(name, v)) != ERROR_SUCCESS || v.AsDword() != i)
            return fail("read back", i, rc);
        std::string other = (id == "a" ? "vb-" : "va-") + std::to_string(i % 50);
        rc = shared.QueryValue(other, v);
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
            return fail("read other", i, rc);
        if (i % 10 == 0) {
            RegKey sub;
            if ((rc = RegKey::Create(HKey::LocalMachine, base + "\\" + id + "\\k" + std::to_string(i % 7),
                                     KEY_READ | KEY_WRITE, sub)) != ERROR_SUCCESS)
                return fail("create key", i, rc);
            std::string n;
            for (uint32_t j = 0; shared.EnumValue(j, n) == ERROR_SUCCESS; ++j) {
            }
            if (GetLastError() != ERROR_NO_MORE_ITEMS)
                return fail("enumerate", i, GetLastError());
        }
        if (i % 100 == 99 && (rc = RegKey::DeleteTree(HKey::LocalMachine, base + "\\" + id)) != ERROR_SUCCESS)
            return fail("delete tree", i, rc);
    }
    if ((rc = shared.SetValue("count-" + id, RegValue::Dword(count))) != ERROR_SUCCESS)
        return fail("set count", count, rc);
    return 0;
});

} // namespace
