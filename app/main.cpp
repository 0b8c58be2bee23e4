// Vandrel: the main program. The first argument selects the run mode.

#include "app/ProgramHooks.h"
#include "platform/Machine.h"

int main(int argc, char** argv) {
    platform::Machine::Current(); // ends the process with a message when there is no machine
    InstallProgramHooks();
    TRunHooks hooks = ProgramRunHooks(argc, argv);
    int code = RunMain(argc, argv, hooks);
    ReleaseProgram();
    return code;
}
