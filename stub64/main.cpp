// stub64: the 64-bit helper. Runs one device-installer command for the 32-bit main program and answers in
// the shared block; its exit code carries nothing.

#include "devices/CoreDevicesHelpers.h"
#include "driverinfo/DeviceInstallReaders.h"
#include "install/DriverFiles.h"
#include "install/Stub64.h"
#include "platform/Clock.h"
#include "platform/DeviceInstall.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Ipc.h"
#include "platform/Process.h"

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace install;

class Block {
public:
    Block() {
        bool existed = false;
        memory_ = platform::SharedMemory::Create(kStubBlockName, kStubBlockSize, existed);
        if (!memory_)
            return;
        uint8_t* d = memory_->Data();
        StubBlockWriteU32(d, kStubErrorCodeOffset, 0);
        StubBlockWriteText(d, kStubMessageOffset, kStubMessageChars, "");
        StubBlockWriteU32(d, kStubRebootOffset, 0);
        StubBlockWriteText(d, kStubStatusOffset, kStubStatusChars, "started");
    }
    void Error(uint32_t code) {
        if (memory_)
            StubBlockWriteU32(memory_->Data(), kStubErrorCodeOffset, code);
    }
    void Message(const std::string& text) {
        if (memory_)
            StubBlockWriteText(memory_->Data(), kStubMessageOffset, kStubMessageChars, text);
    }
    void Reboot(bool reboot) {
        if (memory_)
            StubBlockWriteU32(memory_->Data(), kStubRebootOffset, reboot ? 1 : 0);
    }
    void Finish() {
        if (memory_)
            StubBlockWriteText(memory_->Data(), kStubStatusOffset, kStubStatusChars, "finished");
        memory_.reset();
    }

private:
    std::unique_ptr<platform::SharedMemory> memory_;
};

void Uninstall(Block& block, const std::string& enumKey) {
    if (enumKey.empty()) {
        block.Message("EnumKey not provided");
        return;
    }
    platform::HDEVINFO set = platform::SetupDiGetClassDevs(nullptr, nullptr, platform::DIGCF_ALLCLASSES);
    if (set == platform::INVALID_DEVINFO_HANDLE) {
        block.Error(platform::GetLastError());
        block.Message("SetupDiGetClassDevs failed");
        return;
    }
    platform::SP_DEVINFO_DATA element{};
    uint32_t index = 0;
    bool reboot = false;
    if (!devices::FindDevice(set, enumKey, element, index)) {
        block.Error(platform::GetLastError());
        block.Message("FindDevice failed");
    } else if (!platform::DiUninstallDevice(set, &element, 0, &reboot)) {
        block.Error(platform::GetLastError());
        block.Message("DiUninstallDevice failed");
    } else {
        block.Message("UninstallDevice success");
    }
    platform::SetupDiDestroyDeviceInfoList(set);
}

void Install(Block& block, const std::string& hardwareId, const std::string& infPath) {
    if (hardwareId.empty()) {
        block.Message("Empty HardwareId");
        return;
    }
    if (!platform::FileExists(infPath)) {
        block.Message("File not exists: " + infPath);
        return;
    }
    bool reboot = false;
    if (!platform::UpdateDriverForPlugAndPlayDevices(hardwareId.c_str(), infPath.c_str(),
                                                     platform::INSTALLFLAG_FORCE, &reboot)) {
        block.Error(platform::GetLastError());
        block.Message("UpdateDriverForPlugAndPlayDevices fail");
        return;
    }
    block.Message("UpdateDriverForPlugAndPlayDevices success");
    block.Reboot(reboot);
}

void DiInstall(Block& block, const std::string& infPath) {
    if (!platform::FileExists(infPath)) {
        block.Message("File not exists: " + infPath);
        return;
    }
    bool reboot = false;
    if (!platform::DiInstallDriver(infPath.c_str(), platform::DIIRFLAG_FORCE_INF, &reboot)) {
        block.Error(platform::GetLastError());
        block.Message("DiInstallDriver fail");
        return;
    }
    block.Message("DiInstallDriver success");
    block.Reboot(reboot);
}

} // namespace

int main(int argc, char** argv) {
    // Held for the whole run, released by the system even when the stub is killed: the main program
    // starts no new run while it exists.
    bool running = false;
    std::unique_ptr<platform::NamedMutex> run = platform::NamedMutex::Create(kStubRunMutex, running);
    driverinfo::UseForDeviceInstaller();

    Block block;
    const std::string command = argc > 1 ? argv[1] : "";
    std::vector<std::string> ops = StubOperands(platform::GetCommandLine());
    ops.resize(std::max<size_t>(ops.size(), 3));
    if (command == "uninstall")
        Uninstall(block, ops[0]);
    else if (command == "install")
        Install(block, ops[0], ops[1]);
    else if (command == "diinstall")
        DiInstall(block, ops[0]);
    else if (command == "dumpfiles")
        GetDriverFiles(ops[2], ops[0], ops[1]);
    else if (command == "test")
        platform::Sleep(3000);
    else
        block.Message("Invalid parameter: " + command);
    block.Finish();
    return 0;
}
