// Files as a Windows program sees them: case-insensitive names, attributes, share modes across
// processes, WOW64 redirection, searches and drives.

#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Process.h"
#include "platform/sim/Host.h"
#include "platform/sim/Machine.h"
#include "tests/support/TempMachine.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace platform;

namespace {

class FilesTest : public ::testing::Test {
protected:
    void TearDown() override { SetCurrentProcessBitnessForTesting(0); }

    testsupport::TempMachine machine_;
};

std::string ProbeImage() {
    return ToWindowsPath(testsupport::BinPath("platform_probe"));
}

// Starts `platform_probe ARGS` with captured output and returns its first line.
std::string StartProbe(const std::string& args, Process& p) {
    StartInfo si;
    si.application = ProbeImage();
    si.commandLine = "probe " + args;
    si.captureOutput = true;
    if (!Process::Start(si, p))
        return "start failed " + std::to_string(GetLastError());
    std::string line;
    char c;
    while (p.ReadOutput(&c, 1, 5000) == 1 && c != '\n')
        line += c;
    return line;
}

std::vector<std::string> Names(const std::vector<FindData>& found) {
    std::vector<std::string> names;
    for (const auto& f : found)
        names.push_back(f.name);
    return names;
}

} // namespace

TEST_F(FilesTest, NamesResolveWithoutRegardToCase) {
    ASSERT_TRUE(ForceDirectories("C:\\Foo"));
    ASSERT_TRUE(WriteFileBytes("C:\\Foo\\Bar.TXT", "hello"));
    std::string text;
    ASSERT_TRUE(ReadFileBytes("c:/FOO/bar.txt", text));
    EXPECT_EQ(text, "hello");
    EXPECT_EQ(ToHostPath("c:\\foo\\BAR.txt"), machine_.Folder() + "/drive_c/Foo/Bar.TXT");

    // Writing under another spelling replaces the same file instead of making a second one.
    ASSERT_TRUE(WriteFileBytes("C:\\FOO\\BAR.TXT", "again"));
    EXPECT_EQ(Names(FindFiles("C:\\foo\\*")), std::vector<std::string>{"Bar.TXT"});

    // A missing tail is kept as written after the part that exists.
    EXPECT_EQ(ToHostPath("C:\\foo\\New\\File.Txt"), machine_.Folder() + "/drive_c/Foo/New/File.Txt");
}

// The name mapping remembers folder listings; a file created, renamed or deleted behind its back, by
// another process or by this one, must be seen at once. The pauses let a listing be remembered (a folder
// changed a moment ago is always read afresh), so each step tests a remembered listing going stale.
TEST_F(FilesTest, NameMappingSeesEveryChangeOfAFolder) {
    ASSERT_TRUE(ForceDirectories("C:\\cache"));
    const std::string host = ToHostPath("C:\\cache");
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(250)); };
    auto inChild = [](const std::function<void()>& change) {
        const pid_t pid = fork();
        if (pid == 0) {
            change();
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
    };
    ASSERT_TRUE(WriteFileBytes("C:\\cache\\Data.TXT", "1"));
    settle();
    EXPECT_TRUE(FileExists("C:\\cache\\data.txt"));
    EXPECT_FALSE(FileExists("C:\\cache\\other.txt")); // remembered as missing too

    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::pair<const char*, bool>> expect;
    } steps[] = {
        {"created by another process",
         [&] { inChild([&] { std::ofstream(host + "/OTHER.txt") << "x"; }); },
         {{"C:\\cache\\other.txt", true}, {"C:\\cache\\data.txt", true}}},
        {"renamed by another process",
         [&] { inChild([&] { std::rename((host + "/Data.TXT").c_str(), (host + "/Moved.txt").c_str()); }); },
         {{"C:\\cache\\data.txt", false}, {"C:\\cache\\MOVED.TXT", true}}},
        {"deleted by another process",
         [&] { inChild([&] { std::remove((host + "/Moved.txt").c_str()); }); },
         {{"C:\\cache\\moved.txt", false}, {"C:\\cache\\other.txt", true}}},
        {"created by this process",
         [] { ASSERT_TRUE(WriteFileBytes("C:\\cache\\New.bin", "2")); },
         {{"C:\\cache\\NEW.BIN", true}}},
        {"renamed by this process",
         [] { ASSERT_TRUE(MoveFile("C:\\cache\\new.bin", "C:\\cache\\Renamed.bin")); },
         {{"C:\\cache\\new.bin", false}, {"C:\\cache\\renamed.BIN", true}}},
        {"deleted by this process",
         [] { ASSERT_TRUE(DeleteFile("C:\\cache\\RENAMED.bin")); },
         {{"C:\\cache\\renamed.bin", false}}},
    };
    for (const Step& step : steps) {
        for (const auto& [path, exists] : step.expect) // remember the listing before the change
            FileExists(path);
        settle();
        for (const auto& [path, exists] : step.expect)
            FileExists(path);
        step.change();
        for (const auto& [path, exists] : step.expect)
            EXPECT_EQ(FileExists(path), exists) << step.what << ": " << path;
    }
    // A mapped name keeps the spelling on disk.
    const std::string mapped = ToHostPath("C:\\CACHE\\other.TXT");
    EXPECT_EQ(mapped.substr(mapped.size() - 10), "/OTHER.txt");
}

TEST_F(FilesTest, PathsNormaliseAndCannotLeaveTheDrive) {
    ASSERT_TRUE(SetCurrentDirectory("C:\\Windows"));
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"C:/a/./b/../c", "C:\\a\\c"},
        {"C:\\..\\..\\etc\\passwd", "C:\\etc\\passwd"},
        {"c:\\a\\b\\..\\..\\..\\..", "C:\\"},
        {"INF\\x.inf", "C:\\Windows\\INF\\x.inf"},
        {"..\\..\\..\\x", "C:\\x"},
        {"\\Temp\\y", "C:\\Temp\\y"},
        {"\\\\?\\C:\\Temp\\z", "C:\\Temp\\z"},
        {"C:\\Temp\\name.", "C:\\Temp\\name"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ToWindowsPath(ToHostPath(c.in)), c.out) << c.in;
    EXPECT_EQ(GetCurrentDirectory(), "C:\\Windows");
    EXPECT_FALSE(SetCurrentDirectory("C:\\NoSuchFolder"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST_F(FilesTest, ExeNameFindsTheNativeProgram) {
    ASSERT_TRUE(ForceDirectories("C:\\Tools"));
    ASSERT_TRUE(WriteFileBytes("C:\\Tools\\helper", "x"));
    EXPECT_TRUE(FileExists("C:\\tools\\HELPER.exe"));
    EXPECT_EQ(ToHostPath("C:\\Tools\\helper.exe"), machine_.Folder() + "/drive_c/Tools/helper");
    EXPECT_FALSE(FileExists("C:\\Tools\\other.exe"));
    // A real "name.exe" wins over the native name.
    ASSERT_TRUE(WriteFileBytes("C:\\Tools\\both", "native"));
    ASSERT_TRUE(WriteFileBytes("C:\\Tools\\both.exe", "windows"));
    std::string text;
    ASSERT_TRUE(ReadFileBytes("C:\\Tools\\both.exe", text));
    EXPECT_EQ(text, "windows");

    // The program folder is the build's program folder.
    std::string folder = ExtractFilePath(ProbeImage());
    EXPECT_TRUE(FileExists(folder + "platform_probe.exe"));
    ASSERT_EQ(FindFiles(folder + "platform_probe.exe").size(), 1u);
    EXPECT_EQ(FindFiles(folder + "platform_probe.exe")[0].name, "platform_probe.exe");
}

TEST_F(FilesTest, Wow64RedirectsSystem32ForThirtyTwoBitProcesses) {
    std::string sys32 = machine_.Folder() + "/drive_c/Windows/System32/";
    std::string wow = machine_.Folder() + "/drive_c/Windows/SysWOW64/";
    ASSERT_TRUE(ForceDirectories("C:\\Windows\\System32\\drivers\\etc"));

    SetCurrentProcessBitnessForTesting(32);
    ASSERT_TRUE(IsWow64Process());
    EXPECT_EQ(ToHostPath("C:\\WINDOWS\\system32\\x.dll"), wow + "x.dll");
    EXPECT_EQ(ToHostPath("C:\\Windows\\System32\\drivers\\etc\\hosts"), sys32 + "drivers/etc/hosts");
    EXPECT_EQ(ToHostPath("C:\\Windows\\System32\\drivers\\x.sys"), wow + "drivers/x.sys");
    EXPECT_EQ(ToHostPath("C:\\Windows\\System32\\catroot2\\a"), sys32 + "catroot2/a");
    EXPECT_EQ(ToHostPath("C:\\Windows\\Sysnative\\x.dll"), sys32 + "x.dll");

    void* old = nullptr;
    ASSERT_TRUE(DisableWow64FsRedirection(&old));
    EXPECT_TRUE(IsWow64FsRedirectionDisabled());
    EXPECT_EQ(ToHostPath("C:\\Windows\\System32\\x.dll"), sys32 + "x.dll");
    std::string otherThread;
    std::thread([&] { otherThread = ToHostPath("C:\\Windows\\System32\\x.dll"); }).join();
    EXPECT_EQ(otherThread, wow + "x.dll") << "the switch belongs to the thread";
    ASSERT_TRUE(RevertWow64FsRedirection(old));
    EXPECT_EQ(ToHostPath("C:\\Windows\\System32\\x.dll"), wow + "x.dll");

    // A 64-bit process sees System32 itself; the switch succeeds and changes nothing.
    SetCurrentProcessBitnessForTesting(64);
    EXPECT_EQ(ToHostPath("C:\\Windows\\System32\\x.dll"), sys32 + "x.dll");
    ASSERT_TRUE(DisableWow64FsRedirection(&old));
    EXPECT_EQ(ToHostPath("C:\\Windows\\SysWOW64\\x.dll"), wow + "x.dll");
    ASSERT_TRUE(RevertWow64FsRedirection(old));
}

TEST_F(FilesTest, AttributesPersistAcrossProcessesAndMoves) {
    ASSERT_TRUE(ForceDirectories("C:\\Data"));
    ASSERT_TRUE(WriteFileBytes("C:\\Data\\a.txt", "a"));
    EXPECT_EQ(GetFileAttributes("C:\\Data\\a.txt"), FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_EQ(GetFileAttributes("C:\\Data"), FILE_ATTRIBUTE_DIRECTORY);

    const uint32_t wanted = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
    ASSERT_TRUE(SetFileAttributes("C:\\Data\\a.txt", wanted));
    EXPECT_EQ(GetFileAttributes("C:\\Data\\a.txt"), wanted);
    Process p;
    EXPECT_EQ(StartProbe("attributes C:\\Data\\A.TXT", p), std::to_string(wanted));

    // Renaming a read-only file is allowed; the attributes travel with it, and a copy keeps them.
    ASSERT_TRUE(MoveFile("C:\\Data\\a.txt", "C:\\Data\\b.txt"));
    EXPECT_EQ(GetFileAttributes("C:\\Data\\b.txt"), wanted);
    ASSERT_TRUE(CopyFile("C:\\Data\\b.txt", "C:\\Data\\c.txt", true));
    EXPECT_EQ(GetFileAttributes("C:\\Data\\c.txt"), wanted | FILE_ATTRIBUTE_ARCHIVE);

    ASSERT_TRUE(SetFileAttributes("C:\\Data\\b.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_EQ(GetFileAttributes("C:\\Data\\b.txt"), FILE_ATTRIBUTE_NORMAL);
    File f; // writing archives the file anew
    ASSERT_TRUE(File::Open("C:\\Data\\b.txt", GENERIC_WRITE, 0, OPEN_EXISTING, f));
    f.Close();
    EXPECT_EQ(GetFileAttributes("C:\\Data\\b.txt"), FILE_ATTRIBUTE_ARCHIVE);
}

TEST_F(FilesTest, ReadOnlyFilesRefuseWritesUntilCleared) {
    ASSERT_TRUE(WriteFileBytes("C:\\ro.txt", "keep"));
    ASSERT_TRUE(SetFileAttributes("C:\\ro.txt", FILE_ATTRIBUTE_READONLY));

    EXPECT_FALSE(DeleteFile("C:\\ro.txt"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    File f;
    EXPECT_FALSE(File::Open("C:\\ro.txt", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, f));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(WriteFileBytes("C:\\ro.txt", "lost"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(WriteFileBytes("C:\\other.txt", "x"));
    EXPECT_FALSE(MoveFileReplace("C:\\other.txt", "C:\\ro.txt"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    std::string text;
    ASSERT_TRUE(ReadFileBytes("C:\\ro.txt", text));
    EXPECT_EQ(text, "keep");

    ASSERT_TRUE(SetFileAttributes("C:\\ro.txt", FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFile("C:\\ro.txt"));
    EXPECT_FALSE(FileExists("C:\\ro.txt"));
}

// A second process holds the file open; what may this process do with it?
TEST_F(FilesTest, ShareModesOfAnotherProcessGuardTheFile) {
    ASSERT_TRUE(WriteFileBytes("C:\\held.dat", "data"));
    struct Case {
        uint32_t share;
        bool canRead, canDelete;
    } cases[] = {
        {0, false, false},
        {FILE_SHARE_READ | FILE_SHARE_WRITE, true, false},
        {FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("share " + std::to_string(c.share));
        ASSERT_TRUE(FileExists("C:\\held.dat"));
        Process holder;
        ASSERT_EQ(StartProbe("hold-file C:\\HELD.dat " + std::to_string(c.share), holder), "ready");

        File f;
        EXPECT_EQ(
            File::Open("C:\\held.dat", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, f),
            c.canRead);
        if (!c.canRead) {
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        }
        f.Close();
        if (!c.canDelete) {
            EXPECT_FALSE(DeleteFile("C:\\held.dat"));
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
            EXPECT_FALSE(MoveFile("C:\\held.dat", "C:\\moved.dat"));
            EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
            EXPECT_TRUE(FileExists("C:\\held.dat"));
        } else {
            EXPECT_TRUE(MoveFile("C:\\held.dat", "C:\\moved.dat"));
            EXPECT_TRUE(MoveFile("C:\\moved.dat", "C:\\held.dat"));
        }

        // The lock dies with its holder.
        ASSERT_TRUE(holder.Terminate(1));
        ASSERT_EQ(holder.Wait(5000), WAIT_OBJECT_0);
        EXPECT_TRUE(File::Open("C:\\held.dat", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, f));
        f.Close();
    }
    EXPECT_TRUE(DeleteFile("C:\\held.dat"));
}

// A loaded program image: readable and renamable by others, never deleted or written while mapped.
TEST_F(FilesTest, MappedImageCanBeRenamedButNotDeleted) {
    ASSERT_TRUE(WriteFileBytes("C:\\lib.dll", "image"));
    Process holder;
    ASSERT_EQ(StartProbe("map-image C:\\lib.dll", holder), "ready");
    EXPECT_FALSE(DeleteFile("C:\\lib.dll"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    File f;
    EXPECT_FALSE(File::Open("C:\\lib.dll", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, f));
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_TRUE(MoveFile("C:\\lib.dll", "C:\\lib.dll.old"));
    EXPECT_FALSE(DeleteFile("C:\\lib.dll.old")) << "the mapping follows the file";
    ASSERT_TRUE(holder.Terminate(1));
    ASSERT_EQ(holder.Wait(5000), WAIT_OBJECT_0);
    EXPECT_TRUE(DeleteFile("C:\\lib.dll.old"));
}

TEST_F(FilesTest, ShareModesWithinOneProcess) {
    ASSERT_TRUE(WriteFileBytes("C:\\s.dat", "data"));
    const uint32_t all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    struct Case {
        uint32_t firstAccess, firstShare, secondAccess, secondShare;
        bool secondOpens;
    } cases[] = {
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_READ, FILE_SHARE_READ, true},
        {GENERIC_READ, FILE_SHARE_READ, GENERIC_WRITE, all, false},  // the first refuses writers
        {GENERIC_WRITE, all, GENERIC_READ, FILE_SHARE_READ, false},  // the second refuses the writer
        {GENERIC_READ, all, GENERIC_READ | GENERIC_WRITE, 0, false}, // exclusive needs no one else
        {GENERIC_READ | GENERIC_WRITE, all, GENERIC_READ, all, true},
    };
    for (const auto& c : cases) {
        File first, second;
        ASSERT_TRUE(File::Open("C:\\s.dat", c.firstAccess, c.firstShare, OPEN_EXISTING, first));
        EXPECT_EQ(File::Open("C:\\s.dat", c.secondAccess, c.secondShare, OPEN_EXISTING, second),
                  c.secondOpens)
            << c.firstAccess << "/" << c.firstShare << " then " << c.secondAccess << "/" << c.secondShare;
    }
}

TEST_F(FilesTest, FileHandleReadsWritesAndReportsDispositions) {
    File f;
    ASSERT_TRUE(File::Open("C:\\f.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, f));
    ASSERT_TRUE(f.Write("0123456789"));
    EXPECT_EQ(f.Size(), 10);
    ASSERT_TRUE(f.Seek(4, 0));
    char buf[4];
    EXPECT_EQ(f.Read(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "456");
    EXPECT_EQ(f.Position(), 7);
    ASSERT_TRUE(f.SetEndOfFile());
    std::string all;
    ASSERT_TRUE(f.ReadAll(all));
    EXPECT_EQ(all, "0123456");
    f.Close();

    File g;
    EXPECT_FALSE(File::Open("C:\\f.bin", GENERIC_READ, FILE_SHARE_READ, CREATE_NEW, g));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    EXPECT_TRUE(File::Open("C:\\f.bin", GENERIC_READ, FILE_SHARE_READ, OPEN_ALWAYS, g));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(g.Write("x"), false);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    g.Close();
    EXPECT_FALSE(File::Open("C:\\missing.bin", GENERIC_READ, 0, OPEN_EXISTING, g));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(File::Open("C:\\NoDir\\x.bin", GENERIC_READ, 0, OPEN_ALWAYS, g));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    File a; // FILE_APPEND_DATA writes at the end whatever the position
    ASSERT_TRUE(File::Open("C:\\f.bin", FILE_APPEND_DATA, FILE_SHARE_READ, OPEN_EXISTING, a));
    ASSERT_TRUE(a.Write("!"));
    a.Close();
    ASSERT_TRUE(ReadFileBytes("C:\\f.bin", all));
    EXPECT_EQ(all, "0123456!");
}

TEST_F(FilesTest, FolderAndMoveErrorsAreWindowsOwn) {
    ASSERT_TRUE(ForceDirectories("C:\\A\\B\\C"));
    EXPECT_TRUE(ForceDirectories("c:\\a\\b\\c")) << "existing levels are fine";
    EXPECT_FALSE(CreateDirectory("C:\\A\\B"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CreateDirectory("C:\\X\\Y"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(RemoveDirectory("C:\\A\\B"));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);
    EXPECT_FALSE(DeleteFile("C:\\A\\nothing.txt"));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteFile("C:\\Nowhere\\nothing.txt"));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(DeleteFile("C:\\A"));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

    ASSERT_TRUE(WriteFileBytes("C:\\A\\one.txt", "1"));
    ASSERT_TRUE(WriteFileBytes("C:\\A\\two.txt", "2"));
    EXPECT_FALSE(MoveFile("C:\\A\\one.txt", "C:\\A\\TWO.txt"));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_FALSE(CopyFile("C:\\A\\one.txt", "C:\\A\\two.txt", true));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
    ASSERT_TRUE(MoveFileReplace("C:\\A\\one.txt", "C:\\A\\TWO.txt"));
    std::string text;
    ASSERT_TRUE(ReadFileBytes("C:\\A\\two.txt", text));
    EXPECT_EQ(text, "1");
    // Changing only the letter case renames the file.
    ASSERT_TRUE(MoveFile("C:\\A\\two.txt", "C:\\A\\Two.TXT"));
    EXPECT_EQ(Names(FindFiles("C:\\A\\*.txt")), std::vector<std::string>{"Two.TXT"});
}

TEST_F(FilesTest, FindFilesMatchesPatternsAndSortsWithoutCase) {
    ASSERT_TRUE(ForceDirectories("C:\\F\\Sub"));
    for (const char* n : {"b.txt", "A.txt", "c.log", "README"})
        ASSERT_TRUE(WriteFileBytes(std::string("C:\\F\\") + n, "12345"));

    EXPECT_EQ(Names(FindFiles("C:\\f\\*.TXT")), (std::vector<std::string>{"A.txt", "b.txt"}));
    EXPECT_EQ(Names(FindFiles("C:\\F\\*.*")),
              (std::vector<std::string>{"A.txt", "b.txt", "c.log", "README", "Sub"}));
    EXPECT_EQ(Names(FindFiles("C:\\F\\?.log")), std::vector<std::string>{"c.log"});
    auto all = FindFiles("C:\\F\\*");
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[0].size, 5u);
    EXPECT_EQ(all[0].attributes, FILE_ATTRIBUTE_ARCHIVE);
    EXPECT_TRUE(all[4].attributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_GT(all[0].lastWriteTime, 130000000000000000ull) << "a FILETIME after 2012";

    EXPECT_TRUE(FindFiles("C:\\F\\*.exe").empty());
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(FindFiles("C:\\NoSuch\\*").empty());
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);

    const uint64_t stamp = 132000000000000000ull; // 2019-04-15
    ASSERT_TRUE(SetFileTime("C:\\F\\c.log", stamp));
    FindData info;
    ASSERT_TRUE(GetFileInfo("C:\\f\\C.LOG", info));
    EXPECT_EQ(info.lastWriteTime, stamp);
    EXPECT_EQ(info.name, "c.log");
    EXPECT_EQ(GetFileSize("C:\\F\\c.log"), 5);
    EXPECT_EQ(GetFileSize("C:\\F\\gone.log"), -1);
}

TEST_F(FilesTest, SymbolicLinksAreRemovedWithoutTouchingTheirTarget) {
    ASSERT_TRUE(ForceDirectories("C:\\Target"));
    ASSERT_TRUE(WriteFileBytes("C:\\Target\\kept.txt", "k"));
    ASSERT_TRUE(CreateSymbolicLink("C:\\Link", "C:\\Target", true));
    EXPECT_TRUE(IsSymbolicLink("C:\\link"));
    EXPECT_FALSE(IsSymbolicLink("C:\\Target"));
    EXPECT_TRUE(FileExists("C:\\Link\\kept.txt"));
    EXPECT_TRUE(GetFileAttributes("C:\\Link") & FILE_ATTRIBUTE_REPARSE_POINT);
    EXPECT_FALSE(CreateSymbolicLink("C:\\Link", "C:\\Target", true));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(RemoveDirectory("C:\\Link"));
    EXPECT_FALSE(DirectoryExists("C:\\Link"));
    EXPECT_TRUE(FileExists("C:\\Target\\kept.txt"));
}

TEST_F(FilesTest, ProgramFolderMapsBothWays) {
    std::string image = ProbeImage();
    EXPECT_TRUE(base::StartsWithNoCase(image, "C:\\Program Files (x86)\\Vandrel\\")) << image;
    EXPECT_EQ(ExtractFileName(image), "platform_probe");
    EXPECT_EQ(ToWindowsPath(machine_.Folder() + "/drive_c/Windows/INF"), "C:\\Windows\\INF");
    EXPECT_EQ(ToWindowsPath("/definitely/not/in/the/machine"), "");
}

TEST_F(FilesTest, DrivesComeFromTheProfile) {
    const MachineProfile& p = Machine::Current().Profile();
    ASSERT_FALSE(p.drives.empty());
    std::vector<std::string> roots = GetLogicalDriveStrings();
    EXPECT_EQ(roots.front(), "C:\\");
    std::string device;
    ASSERT_TRUE(QueryDosDevice("C:", device));
    EXPECT_EQ(device, p.drives.front().device);
    EXPECT_FALSE(QueryDosDevice("Q:", device));
    EXPECT_EQ(GetDriveType("C:\\"), 3u);
    EXPECT_EQ(GetDriveType("Q:\\"), 1u);
    uint64_t freeBytes = 0, total = 0;
    ASSERT_TRUE(GetDiskFreeSpace("C:\\Windows", freeBytes, &total));
    EXPECT_GT(freeBytes, 0u);
    EXPECT_GE(total, freeBytes);
}

TEST(FilePathHelpers, SplitAndJoinWindowsPaths) {
    EXPECT_EQ(ExtractFilePath("C:\\a\\b.txt"), "C:\\a\\");
    EXPECT_EQ(ExtractFilePath("b.txt"), "");
    EXPECT_EQ(ExtractFileName("C:\\a\\b.txt"), "b.txt");
    EXPECT_EQ(ExtractFileName("C:b.txt"), "b.txt");
    EXPECT_EQ(ExtractFileExt("C:\\a.d\\b.tar.gz"), ".gz");
    EXPECT_EQ(ExtractFileExt("C:\\a.d\\b"), "");
    EXPECT_EQ(ChangeFileExt("C:\\a\\b.inf", ".cat"), "C:\\a\\b.cat");
    EXPECT_EQ(ChangeFileExt("C:\\a\\b", ".cat"), "C:\\a\\b.cat");
    EXPECT_EQ(IncludeTrailingBackslash("C:\\a"), "C:\\a\\");
    EXPECT_EQ(IncludeTrailingBackslash("C:\\a\\"), "C:\\a\\");
    EXPECT_EQ(ExcludeTrailingBackslash("C:\\a\\"), "C:\\a");
    EXPECT_EQ(CombinePath("C:\\a", "\\b"), "C:\\a\\b");
    EXPECT_EQ(CombinePath("", "b"), "b");
}
