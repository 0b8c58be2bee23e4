#pragma once
// Driver.CoreInstall, the Visual C++ run times a package needs: which ones its programs and libraries
// import, whether each is present on the machine, and the run-time installer fetched from the server's
// "/redis/" and checked against its digest before it runs.
//
// Threads: the installation worker.

#include <string>
#include <vector>

namespace install {

// Makes sure every run time the package folder's files import is present; false when one could not be
// installed (the installation goes on regardless).
bool CheckAndInstallDependencies(const std::string& packageFolder);
// Logs which run-time libraries are in the system folder.
void CheckVsRedis();

// The lower-case names of the libraries the package imports: the lines of its import list file when it
// has one, else read from its programs and libraries.
std::vector<std::string> PackageImports(const std::string& packageFolder);
// The library names a PE file (".exe", ".dll", ".sys", ".ocx") imports, lower case; empty for anything
// else. Reads at most the first 64 MB.
std::vector<std::string> ReadImportedLibraries(const std::string& path);
// The run-time library of version ("140"...) the import list asks for, or empty.
std::string FindDependencyDll(const std::string& version, const std::vector<std::string>& imports);

// The expected MD5 of a run-time installer ("VS140x64.exe"), empty for an unknown name.
std::string ExpectedRedistDigest(const std::string& installerName);

} // namespace install
