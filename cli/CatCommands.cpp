// vandrel-cli cat dump FILE / vandrel-cli signers FILE: catalogs and Authenticode signers.
// FILE is a Windows path of the machine ("C:\...") or a path of the host.
#include "base/DateTime.h"
#include "base/IniFile.h"
#include "cli/ArgFiles.h"
#include "cli/Command.h"
#include "driverinfo/Catalog.h"
#include "driverinfo/Signatures.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

namespace {

// The file's bytes, or false with one line on stderr.
bool ReadInput(const std::string& path, std::string& bytes, bool json) {
    std::string error;
    if (ReadArgFile(path, bytes, error))
        return true;
    CliFail(json, cliutil::kFailed, error);
    return false;
}

std::string IsoUtc(base::TDateTime dt) {
    return base::FormatDateTime("yyyy-mm-ddThh:nn:ssZ", dt);
}

int RunCatDump(const std::string& path, bool json) {
    std::string bytes;
    if (!ReadInput(path, bytes, json))
        return cliutil::kFailed;
    driverinfo::CatalogInfo info;
    auto status = driverinfo::DecodeCatalog(bytes, info);
    if (status != driverinfo::CatDecodeStatus::Ok) {
        const char* why = status == driverinfo::CatDecodeStatus::WrongContent
                              ? "is signed data but not a catalog"
                          : status == driverinfo::CatDecodeStatus::Malformed ? "is a damaged catalog"
                                                                             : "is not a catalog";
        return CliFail(json, cliutil::kFailed, path + " " + why);
    }
    auto dump = driverinfo::ParseCatBytes(bytes, path);
    if (!dump)
        return CliFail(json, cliutil::kFailed, path + " is not a catalog");
    base::TDateTime signDate = driverinfo::GetSignDateOfCatBytes(bytes, platform::NowUtc(), path);

    if (json) {
        nlohmann::ordered_json j;
        nlohmann::ordered_json& summary = j["summary"];
        summary["file"] = path;
        summary["signDate"] =
            signDate != 0 ? nlohmann::ordered_json(IsoUtc(signDate)) : nlohmann::ordered_json();
        summary["thisUpdate"] = IsoUtc(info.thisUpdate);
        summary["members"] = info.members.size();
        nlohmann::ordered_json general = nlohmann::ordered_json::object();
        for (const auto& key : dump->ReadSection("General"))
            general[key] = dump->ReadString("General", key, "");
        summary["general"] = general;
        nlohmann::ordered_json members = nlohmann::ordered_json::array();
        for (size_t i = 0; i < info.members.size(); ++i) {
            std::string section = std::to_string(i);
            nlohmann::ordered_json m;
            m["tag"] = dump->ReadString(section, "Tag", "");
            nlohmann::ordered_json attrs = nlohmann::ordered_json::object();
            for (const auto& key : dump->ReadSection(section))
                if (key != "Tag")
                    attrs[key] = dump->ReadString(section, key, "");
            m["attributes"] = attrs;
            m["digestAlgorithm"] = info.members[i].digestAlgorithm;
            m["digest"] = info.members[i].digest;
            members.push_back(m);
        }
        j["members"] = members;
        cliutil::PrintJson(j.dump(2));
        return cliutil::kOk;
    }
    std::cout << dump->GetText();
    if (signDate != 0)
        std::cout << "\nSigning date: " << base::FormatDateTime("yyyy-mm-dd hh:nn:ss", signDate) << " UTC\n";
    else
        std::cout << "\nSigning date: none (" << base::FormatDateTime("yyyy-mm-dd hh:nn:ss", info.thisUpdate)
                  << " UTC is not plausible)\n";
    return 0;
}

int RunSigners(const std::string& path, bool json) {
    std::string bytes;
    if (!ReadInput(path, bytes, json))
        return cliutil::kFailed;
    driverinfo::SignatureStatus status = driverinfo::SignatureStatus::NotSigned;
    auto signers = driverinfo::GetSignaturesInfoFromBytes(bytes, path, &status);
    if (signers.empty())
        return CliFail(json, cliutil::kFailed,
                       path + (status == driverinfo::SignatureStatus::Malformed
                                   ? " has a signature that does not decode"
                                   : " is not signed"));
    if (json) {
        nlohmann::ordered_json j;
        j["summary"] = {{"file", path}, {"count", signers.size()}};
        j["signers"] = nlohmann::ordered_json::array();
        for (const auto& s : signers)
            j["signers"].push_back({{"owner", s.Owner},
                                    {"issuer", s.Centre},
                                    {"email", s.Email},
                                    {"distinguishedName", s.FullInfo}});
        cliutil::PrintJson(j.dump(2));
        return cliutil::kOk;
    }
    // One signer a line: owner, issuer, e-mail, distinguished name, separated by tabs.
    for (const auto& s : signers)
        std::cout << s.Owner << '\t' << s.Centre << '\t' << s.Email << '\t' << s.FullInfo << '\n';
    return 0;
}

// FILE and --json, shared by both commands.
CliSetup FileCommand(int (*run)(const std::string&, bool)) {
    return [run](CLI::App& cmd) {
        auto file = std::make_shared<std::string>();
        auto json = std::make_shared<bool>(false);
        cmd.add_option("FILE", *file, "a path of the machine (C:\\...) or of this host")
            ->required()
            ->type_name("");
        cliutil::AddJsonFlag(cmd, *json);
        return CliRun([run, file, json] { return run(*file, *json); });
    };
}

CliCommand regCatDump({"cat", "dump"},
                      "the catalog's attributes and members (cat_file.ini form) and its signing date",
                      "vandrel-cli cat dump C:\\Windows\\INF\\oem1.cat --json", FileCommand(RunCatDump));
CliCommand
    regSigners({"signers"},
               "Authenticode signers of a program or catalog, one a line (owner, issuer, e-mail, name), "
               "outer before nested",
               "vandrel-cli signers setup.exe", FileCommand(RunSigners));

} // namespace
