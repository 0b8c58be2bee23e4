// Vandrel: the main program. The first argument selects the run mode.

#include "app/ProgramHooks.h"
#include "platform/System.h"

int main(int argc, char** argv) {
    platform::RequireSystem();
    InstallProgramHooks();
    TRunHooks hooks = ProgramRunHooks(argc, argv);
    int code = RunMain(argc, argv, hooks);
    ReleaseProgram();
    return code;
}
