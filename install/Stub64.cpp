#include "install/Stub64.h"

#include "core/Logger.h"
#include "platform/Errors.h"
#include "platform/Process.h"

namespace install {

std::string Stub64Path() {
    std::string exe = platform::GetModuleFileName();
    size_t slash = exe.find_last_of('\\');
    return (slash == std::string::npos ? std::string() : exe.substr(0, slash + 1)) + "stub64.exe";
}

bool RestoreStub64() {
    return false;
}

TStubResult RunStub64(const std::string&, const std::vector<std::string>&, uint32_t) {
    TStubResult r;
    r.lastError = platform::ERROR_CALL_NOT_IMPLEMENTED;
    return r;
}

TStubResult RunStub64DumpFiles(const std::string& enumKey, const std::string& infName,
                               const std::string& outputFolder) {
    return RunStub64("dumpfiles", {enumKey, infName, outputFolder}, 60000);
}

} // namespace install
