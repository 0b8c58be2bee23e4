// schtasks: the machine's task scheduler as far as programs use it from the command line: /Create,
// /Delete and /Query of tasks by name. A task is a key of the scheduler's task cache,
//   HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion\Schedule\TaskCache\Tree\<name>   (64-bit view)
// with the values Command (the /TR text), Trigger (the /SC schedule) and RunLevel (LIMITED or HIGHEST),
// so the tasks are plain registry data that anything reading the machine can check.

#include "tools/Command.h"

#include "platform/Errors.h"
#include "platform/Registry.h"

#include <cctype>
#include <cstdio>
#include <optional>
#include <string>

namespace tools {

namespace {

using namespace platform;

constexpr const char* kTreeKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache\\Tree";

struct TaskArgs {
    std::string op; // create, delete, query
    std::optional<std::string> name, run, schedule, level;
    bool force = false;
};

int Syntax(const std::string& why) {
    std::fprintf(stderr, "ERROR: Invalid syntax. %s\nType \"SCHTASKS /?\" for usage.\n", why.c_str());
    return 1;
}

void Usage() {
    std::printf(
        "SCHTASKS /Create /TN taskname /TR taskrun /SC schedule [/RL LIMITED | HIGHEST] [/F]\n"
        "SCHTASKS /Delete /TN taskname [/F]\n"
        "SCHTASKS /Query [/TN taskname]\n\n"
        "  schedule  ONLOGON | ONSTART | ONIDLE | ONCE | MINUTE | HOURLY | DAILY | WEEKLY | MONTHLY\n");
}

// Task names may start with the root folder's backslash; the cache keeps them without it.
std::string KeyOf(const std::string& name) {
    std::string n = name;
    while (!n.empty() && (n.front() == '\\' || n.front() == '/'))
        n.erase(0, 1);
    return std::string(kTreeKey) + "\\" + n;
}

std::string Upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

bool Parse(const Args& args, TaskArgs& out, std::string& why) {
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::optional<std::string>& into) {
            if (i + 1 >= args.size()) {
                why = "Missing value for \"" + a + "\".";
                return false;
            }
            into = args[++i];
            return true;
        };
        if (SameOption(a, "/Create") || SameOption(a, "/Delete") || SameOption(a, "/Query")) {
            if (!out.op.empty()) {
                why = "Only one of /Create, /Delete, /Query may be given.";
                return false;
            }
            out.op = Upper(a.substr(1));
        } else if (SameOption(a, "/TN")) {
            if (!value(out.name))
                return false;
        } else if (SameOption(a, "/TR")) {
            if (!value(out.run))
                return false;
        } else if (SameOption(a, "/SC")) {
            if (!value(out.schedule))
                return false;
        } else if (SameOption(a, "/RL")) {
            if (!value(out.level))
                return false;
        } else if (SameOption(a, "/F")) {
            out.force = true;
        } else {
            why = "Invalid argument/option - '" + a + "'.";
            return false;
        }
    }
    if (out.op.empty())
        out.op = "QUERY"; // as Windows does with no operation
    return true;
}

int Create(const TaskArgs& t) {
    if (!t.name || t.name->empty() || !t.run || !t.schedule)
        return Syntax("/Create needs /TN, /TR and /SC.");
    const std::string schedule = Upper(*t.schedule);
    static const char* const kSchedules[] = {"ONLOGON", "ONSTART", "ONIDLE", "ONCE",   "MINUTE",
                                             "HOURLY",  "DAILY",   "WEEKLY", "MONTHLY"};
    bool known = false;
    for (const char* s : kSchedules)
        known = known || schedule == s;
    if (!known)
        return Syntax("Invalid schedule type \"" + *t.schedule + "\".");
    const std::string level = t.level ? Upper(*t.level) : "LIMITED";
    if (level != "LIMITED" && level != "HIGHEST")
        return Syntax("Invalid run level \"" + *t.level + "\".");

    RegKey key;
    bool created = false;
    uint32_t rc =
        RegKey::Create(HKey::LocalMachine, KeyOf(*t.name), KEY_ALL_ACCESS | KEY_WOW64_64KEY, key, &created);
    if (rc == ERROR_ACCESS_DENIED) {
        std::fprintf(stderr, "ERROR: Access is denied.\n");
        return 1;
    }
    if (rc != ERROR_SUCCESS) {
        std::fprintf(stderr, "ERROR: %s\n", SystemErrorMessage(rc).c_str());
        return 1;
    }
    if (!created && !t.force) {
        std::fprintf(stderr, "ERROR: Cannot create a file when that file already exists.\n");
        return 1;
    }
    if ((rc = key.SetValue("Command", RegValue::Sz(*t.run))) != ERROR_SUCCESS ||
        (rc = key.SetValue("Trigger", RegValue::Sz(schedule))) != ERROR_SUCCESS ||
        (rc = key.SetValue("RunLevel", RegValue::Sz(level))) != ERROR_SUCCESS) {
        std::fprintf(stderr, "ERROR: %s\n", SystemErrorMessage(rc).c_str());
        return 1;
    }
    std::printf("SUCCESS: The scheduled task \"%s\" has successfully been created.\n", t.name->c_str());
    return 0;
}

int Delete(const TaskArgs& t) {
    if (!t.name || t.name->empty())
        return Syntax("/Delete needs /TN.");
    // Without /F Windows asks first; nobody answers a hidden run, so the deletion goes ahead.
    uint32_t rc = RegKey::DeleteTree(HKey::LocalMachine, KeyOf(*t.name), KEY_WOW64_64KEY);
    if (rc == ERROR_FILE_NOT_FOUND) {
        std::fprintf(stderr, "ERROR: The system cannot find the file specified.\n");
        return 1;
    }
    if (rc != ERROR_SUCCESS) {
        std::fprintf(stderr, "ERROR: %s\n", SystemErrorMessage(rc).c_str());
        return 1;
    }
    std::printf("SUCCESS: The scheduled task \"%s\" was successfully deleted.\n", t.name->c_str());
    return 0;
}

void PrintTask(const RegKey& key, const std::string& name) {
    RegValue trigger, command;
    key.QueryValue("Trigger", trigger);
    key.QueryValue("Command", command);
    std::printf("%-40s %-16s %s\n", ("\\" + name).c_str(), trigger.AsString().c_str(),
                command.AsString().c_str());
}

int Query(const TaskArgs& t) {
    RegKey tree;
    if (t.name) {
        if (RegKey::Open(HKey::LocalMachine, KeyOf(*t.name), KEY_READ | KEY_WOW64_64KEY, tree) !=
            ERROR_SUCCESS) {
            std::fprintf(stderr, "ERROR: The system cannot find the file specified.\n");
            return 1;
        }
        std::printf("%-40s %-16s %s\n", "TaskName", "Trigger", "Task To Run");
        PrintTask(tree, *t.name);
        return 0;
    }
    std::printf("%-40s %-16s %s\n", "TaskName", "Trigger", "Task To Run");
    if (RegKey::Open(HKey::LocalMachine, kTreeKey, KEY_READ | KEY_WOW64_64KEY, tree) != ERROR_SUCCESS)
        return 0;
    for (const std::string& name : tree.SubKeyNames()) {
        RegKey task;
        if (tree.OpenSubKey(name, KEY_READ, task) == ERROR_SUCCESS)
            PrintTask(task, name);
    }
    return 0;
}

} // namespace

static ToolCommand
    schtasks("schtasks",
             "/Create /TN name /TR run /SC schedule [/RL level] [/F] | /Delete /TN name [/F] | /Query",
             "the log-on tasks of the machine, as Windows' schtasks.exe", [](const Args& args) {
                 if (!args.empty() && (args[0] == "/?" || args[0] == "-?")) {
                     Usage();
                     return 0;
                 }
                 TaskArgs t;
                 std::string why;
                 if (!Parse(args, t, why))
                     return Syntax(why);
                 if (!OpenMachine())
                     return 1;
                 if (t.op == "CREATE")
                     return Create(t);
                 if (t.op == "DELETE")
                     return Delete(t);
                 return Query(t);
             });

} // namespace tools
