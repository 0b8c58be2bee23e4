#include "tests/cli/CliRun.h"

#include "tests/support/TempMachine.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace clitest {

std::string Quote(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

} // namespace

Run RunProgram(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& env) {
    const std::string dir = testsupport::MakeTempDir("vandrel-cli-run");
    std::string cmd = "env";
    for (const auto& e : env)
        cmd += " " + Quote(e);
    cmd += " " + Quote(testsupport::BinPath(program));
    for (const auto& a : args)
        cmd += " " + Quote(a);
    cmd += " </dev/null >" + Quote(dir + "/out") + " 2>" + Quote(dir + "/err");
    Run r;
    const int status = std::system(cmd.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadAll(dir + "/out");
    r.err = ReadAll(dir + "/err");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return r;
}

// A small driver INF: one model installs from a section the file has, the other from one it lacks.
constexpr const char* kFixtureInf = R"([Version]
Signature="$Windows NT$"
Class=Net
ClassGuid={4d36e972-e325-11ce-bfc1-08002be10318}
Provider=%Maker%
DriverVer=03/01/2024,1.2.3.4

[Manufacturer]
%Maker%=Models,NTamd64

[Models.NTamd64]
%Dev%=Install_Good,PCI\VEN_1234&DEV_0001
%Dev2%=Install_Missing,PCI\VEN_1234&DEV_0002

[Install_Good]
CopyFiles=Files

[Files]
good.sys

[SourceDisksNames]
1=%Disk%

[SourceDisksFiles]
good.sys=1

[Strings]
Maker="Fixture Maker"
Dev="Fixture Device"
Dev2="Fixture Device Two"
Disk="Disk 1"
)";

std::string WriteFixtureInf(const std::string& dir) {
    const std::string path = dir + "/fixture.inf";
    std::ofstream(path) << kFixtureInf;
    return path;
}

std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

} // namespace clitest
