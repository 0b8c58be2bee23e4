#pragma once
// What the main program hands to core's start-up: its windows and dialogs (TRunHooks) and the steps of
// the higher layers linked into it (TCoreHooks).

#include "core/CoreInit.h"

// Installs the core hooks of the libraries linked into this program.
void InstallProgramHooks();
// The program's run hooks; argc/argv must outlive the call (QApplication keeps them).
TRunHooks ProgramRunHooks(int& argc, char** argv);
// Ends Qt if a run started it; called by main before the process ends.
void ReleaseProgram();
