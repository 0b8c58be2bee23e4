#pragma once
// A private program folder for one test: VANDREL_PROGRAM_DIR names it while it lives, so a machine created
// meanwhile links its program folder here and what the programs write there stays apart from other
// tests. Holds links to the named programs of the build.

#include <initializer_list>
#include <optional>
#include <string>

namespace testsupport {

class ProgramFolder {
public:
    explicit ProgramFolder(std::initializer_list<const char*> programs = {"vandrel-machine"});
    // Puts VANDREL_PROGRAM_DIR back and removes the folder.
    ~ProgramFolder();
    ProgramFolder(const ProgramFolder&) = delete;
    ProgramFolder& operator=(const ProgramFolder&) = delete;

    // Host path of the folder, and of a file in it.
    const std::string& Path() const { return path_; }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
    std::optional<std::string> previousEnv_;
};

} // namespace testsupport
