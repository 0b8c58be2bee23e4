#pragma once
// A machine whose program folder is a folder of its own (not the link to the build's programs), so the
// program may write and rewrite its stub there; a network device with its snapshot taken; INF packages
// for it written into the machine; the stub64 processes of the machine seen from the host.

#include "core/Params.h"
#include "install/InfInstaller.h"
#include "install/InstallState.h"
#include "install/Stub64.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/sim/Host.h"
#include "platform/sim/InstallerScript.h"
#include "tests/install/InstallFixture.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace installtest {

inline constexpr const char* kNicId = "PCI\\VEN_1AF4&DEV_1041\\3&11583659&0&18";
inline constexpr const char* kNicHwid = "PCI\\VEN_1AF4&DEV_1041";

// An INF for the device: DriverVer date (mm/dd/yyyy) and version.
inline std::string NicInf(const std::string& date, const std::string& version) {
    return "[Version]\r\nSignature=\"$Windows NT$\"\r\nClass=Net\r\n"
           "ClassGUID={4d36e972-e325-11ce-bfc1-08002be10318}\r\nProvider=%P%\r\nDriverVer=" +
           date + "," + version +
           "\r\n\r\n[Manufacturer]\r\n%P%=M,NTamd64,NTx86\r\n\r\n[M.NTamd64]\r\n%D%=Kestrel_Inst, " +
           kNicHwid + "\r\n\r\n[M.NTx86]\r\n%D%=Kestrel_Inst, " + kNicHwid +
           "\r\n\r\n[Kestrel_Inst]\r\n\r\n[Strings]\r\nP=\"Kestrel\"\r\nD=\"Kestrel Gigabit Adapter\"\r\n";
}

class StubTest : public InstallTest {
protected:
    using InstallTest::InstallTest;

    void SetUp() override {
        SetOsVersionSourceForTesting(nullptr); // OS facts of an earlier case's machine are gone
        InstallTest::SetUp();
        install::ResetWaitingState(0);
        // The program folder becomes a real folder: the stub written there is this machine's own.
        const std::string folder = platform::ExtractFilePath(platform::GetModuleFileName());
        programFolder_ = platform::ToHostPath(platform::ExcludeTrailingBackslash(folder));
        ASSERT_FALSE(programFolder_.empty());
        std::error_code ec;
        std::filesystem::remove(programFolder_, ec);
        std::filesystem::create_directories(programFolder_);
        ASSERT_TRUE(install::CarriesStub64());
    }

    void TearDown() override {
        // A stub stopped by a case must not outlive it.
        for (pid_t pid : StubPids()) {
            ::kill(pid, SIGCONT);
            ::kill(pid, SIGKILL);
        }
    }

    // The network device, its snapshot, and the package's INF; the device of the collected list.
    install::TDevice& PrepareNic(const std::string& packageFolder = "C:\\Packages\\kestrel",
                                 bool newSystem = false) {
        Add({NetDevice(kNicId, kNicHwid)});
        Offer offer;
        offer.newSystem = newSystem;
        TakeSnapshot({kNicId}, offer);
        devices_ = Collect();
        EXPECT_EQ(devices_.Count(), 1u);
        inf_ = packageFolder + "\\kestrel.inf";
        EXPECT_TRUE(platform::ForceDirectories(packageFolder));
        EXPECT_TRUE(platform::WriteFileBytes(inf_, NicInf("03/04/2024", "4.0.0.1")));
        return devices_[0];
    }

    // Host processes of this machine's stub64.
    std::vector<pid_t> StubPids() const {
        std::vector<pid_t> out;
        DIR* proc = ::opendir("/proc");
        if (!proc)
            return out;
        const std::string machine = "VANDREL_MACHINE=" + machine_.Folder();
        while (dirent* e = ::readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0)
                continue;
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string name;
            std::getline(comm, name);
            if (name != "stub64" && name != "stub64.exe")
                continue;
            std::ifstream env("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
            std::stringstream s;
            s << env.rdbuf();
            std::string vars = s.str();
            // Zombies have no environment left: they are no longer running.
            if (vars.find(machine + '\0') != std::string::npos || vars.ends_with(machine))
                out.push_back(pid);
        }
        ::closedir(proc);
        return out;
    }

    static std::string DriverVersion() {
        platform::RegKey key;
        platform::RegKey::Open(platform::HKey::LocalMachine,
                               std::string(devices::kClassKeyRoot) + DriverKeyOf(kNicId), platform::KEY_READ,
                               key);
        platform::RegValue v;
        key.QueryValue("DriverVersion", v);
        return v.AsString();
    }

    std::string HostStubPath() const { return programFolder_ + "/stub64.exe"; }

    std::string programFolder_;
    install::TDeviceList devices_;
    std::string inf_;
};

} // namespace installtest
