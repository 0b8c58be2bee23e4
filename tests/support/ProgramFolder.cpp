#include "tests/support/ProgramFolder.h"

#include "tests/support/TempMachine.h"

#include <cstdlib>
#include <filesystem>

namespace testsupport {

ProgramFolder::ProgramFolder(std::initializer_list<const char*> programs)
    : path_(MakeTempDir("vandrel-program")) {
    for (const char* name : programs)
        std::filesystem::create_symlink(BinPath(name), File(name));
    if (const char* before = std::getenv("VANDREL_PROGRAM_DIR"))
        previousEnv_ = before;
    ::setenv("VANDREL_PROGRAM_DIR", path_.c_str(), 1);
}

ProgramFolder::~ProgramFolder() {
    if (previousEnv_)
        ::setenv("VANDREL_PROGRAM_DIR", previousEnv_->c_str(), 1);
    else
        ::unsetenv("VANDREL_PROGRAM_DIR");
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

} // namespace testsupport
