/*
 * Checks the platform's file functions against Windows behaviour. It covers path-splitting
 * helpers, whole-file read, write, move, copy and delete with their last-error codes, folder
 * creation and sorted listing, share modes across handles and processes, handle reads, seeks and
 * truncation, and folder change notification. Every case that touches disk works in its own
 * ScratchFolder, whose tree is removed when the test ends. The share-mode case also starts a Probe
 * to show that another process meets the same lock.
 */
#include "tests/platform/conformance/Conformance.h"

#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Notify.h"

using namespace platform;
using conformance::ScratchFolder;

namespace {

TEST(ConformanceFiles, PathHelpers) {
    struct Case {
        const char* path;
        const char* dir;
        const char* name;
        const char* ext;
    };
    // Forward slashes count as separators, and "C:file.txt" splits after the colon. Only the last
    // dot of the name gives the extension (".gz"), and a dot in a folder name gives none. The
    // folder part keeps its trailing separator.
    const Case cases[] = {
        {"C:\\Windows\\INF\\oem12.inf", "C:\\Windows\\INF\\", "oem12.inf", ".inf"},
        {"C:\\a.b\\noext", "C:\\a.b\\", "noext", ""},
        {"C:/mixed/sep.tar.gz", "C:/mixed/", "sep.tar.gz", ".gz"},
        {"C:file.txt", "C:", "file.txt", ".txt"},
        {"\\\\server\\share\\x.cat", "\\\\server\\share\\", "x.cat", ".cat"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExtractFilePath(c.path), c.dir) << c.path;
        EXPECT_EQ(ExtractFileName(c.path), c.name) << c.path;
        EXPECT_EQ(ExtractFileExt(c.path), c.ext) << c.path;
    }
    EXPECT_EQ(ChangeFileExt("C:\\x\\a.inf", ".cat"), "C:\\x\\a.cat");
    // A leading backslash on the second part still yields a single separator.
    EXPECT_EQ(CombinePath("C:\\x", "\\y.txt"), "C:\\x\\y.txt");
    EXPECT_EQ(IncludeTrailingBackslash("C:\\x"), "C:\\x\\");
    EXPECT_EQ(ExcludeTrailingBackslash("C:\\x\\"), "C:\\x");
}

TEST(ConformanceFiles, ReadWriteRenameDeleteWithWindowsErrors) {
    ScratchFolder dir;
    const std::string a = dir.File("a.txt"), b = dir.File("b.txt");
    ASSERT_TRUE(WriteFileBytes(a, "alpha"));
    ASSERT_TRUE(WriteFileBytes(b, "beta"));
    std::string text;
    ASSERT_TRUE(ReadFileBytes(dir.File("A.TXT"), text)); // names ignore case
    EXPECT_EQ(text, "alpha");
    // 5 is the byte count of "alpha"; a missing file gives -1.
    EXPECT_EQ(GetFileSize(a), 5);
    EXPECT_EQ(GetFileSize(dir.File("missing")), -1);

    // MoveFile refuses an existing target with ERROR_ALREADY_EXISTS, while MoveFileReplace
    // overwrites it and removes the source.
    EXPECT_FALSE(MoveFile(a, b));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(MoveFileReplace(a, b));
    ASSERT_TRUE(ReadFileBytes(b, text));
    EXPECT_EQ(text, "alpha");
    EXPECT_FALSE(FileExists(a));

    EXPECT_FALSE(CopyFile(dir.File("missing"), a, false));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    ASSERT_TRUE(CopyFile(b, a, false));
    // With true, an existing target is refused, this time with ERROR_FILE_EXISTS.
    EXPECT_FALSE(CopyFile(b, a, true));
    EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);

    ASSERT_TRUE(SetFileAttributes(a, FILE_ATTRIBUTE_READONLY));
    EXPECT_TRUE(GetFileAttributes(a) & FILE_ATTRIBUTE_READONLY);
    // A read-only file refuses deletion, so the attribute must be cleared first.
    EXPECT_FALSE(DeleteFile(a));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    ASSERT_TRUE(SetFileAttributes(a, FILE_ATTRIBUTE_NORMAL));
    EXPECT_TRUE(DeleteFile(a));
    EXPECT_FALSE(DeleteFile(a));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(GetFileAttributes(a), INVALID_FILE_ATTRIBUTES);
}

TEST(ConformanceFiles, FoldersAndListing) {
    ScratchFolder dir;
    // Creates every missing level, not only the last.
    ASSERT_TRUE(ForceDirectories(dir.File("x\\y\\z")));
    EXPECT_TRUE(DirectoryExists(dir.File("x\\y")));
    EXPECT_FALSE(CreateDirectory(dir.File("x")));
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    // A folder with contents cannot be removed.
    EXPECT_FALSE(RemoveDirectory(dir.File("x")));
    EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);

    for (const char* n : {"b.inf", "A.inf", "c.cat"})
        ASSERT_TRUE(WriteFileBytes(dir.File(n), n));
    std::vector<std::string> names;
    for (const auto& f : FindFiles(dir.File("*")))
        names.push_back(f.name);
    // Sorted without regard to case, with "A.inf" before "b.inf" and the folder x among the files;
    // no "." or ".." entries appear.
    EXPECT_EQ(names, (std::vector<std::string>{"A.inf", "b.inf", "c.cat", "x"}));
    auto infs = FindFiles(dir.File("*.inf"));
    ASSERT_EQ(infs.size(), 2u);
    // infs[1] is "b.inf" by that order, and its content is its own name, so its size is 5.
    EXPECT_EQ(infs[1].size, 5u);
    EXPECT_FALSE(infs[1].attributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_TRUE(FindFiles(dir.File("*.none")).empty());
    // A pattern with no match gives an empty list and ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(ConformanceFiles, ShareModesDecideWhoElseMayOpen) {
    ScratchFolder dir;
    const std::string path = dir.File("locked.bin");
    ASSERT_TRUE(WriteFileBytes(path, "data"));
    {
        File exclusive;
        // Share mode 0 lets no other handle open the file.
        ASSERT_TRUE(File::Open(path, GENERIC_READ, 0, OPEN_EXISTING, exclusive));
        File second;
        EXPECT_FALSE(
            File::Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING, second));
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        // Another process meets the same lock.
        conformance::Probe probe({"open-file", path, "read", "7"});
        // The probe prints the numeric code of the same sharing violation.
        EXPECT_EQ(probe.Line(), "error 32");
    }
    {
        File reader;
        ASSERT_TRUE(File::Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, reader));
        File otherReader, writer;
        EXPECT_TRUE(File::Open(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, otherReader));
        // Both open handles share only reading, so a writer is refused.
        EXPECT_FALSE(File::Open(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING, writer));
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
        EXPECT_FALSE(DeleteFile(path)); // no FILE_SHARE_DELETE
        EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    }
    // Once every handle is closed, deletion succeeds.
    EXPECT_TRUE(DeleteFile(path));
}

TEST(ConformanceFiles, HandleReadsWritesSeeksAndTruncates) {
    ScratchFolder dir;
    File f;
    // CREATE_NEW creates the file here, and the second CREATE_NEW fails because the file now
    // exists.
    ASSERT_TRUE(File::Open(dir.File("h.bin"), GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW, f));
    File again;
    EXPECT_FALSE(
        File::Open(dir.File("h.bin"), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, CREATE_NEW, again));
    ASSERT_TRUE(f.Write("0123456789"));
    EXPECT_EQ(f.Size(), 10);
    // Origin 0 counts from the start: reading 3 bytes from offset 4 gives "456" and leaves the
    // position at 7.
    ASSERT_TRUE(f.Seek(4, 0));
    char buf[3] = {};
    EXPECT_EQ(f.Read(buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "456");
    EXPECT_EQ(f.Position(), 7);
    ASSERT_TRUE(f.Seek(5, 0));
    // Truncates at the current position 5, leaving "01234".
    ASSERT_TRUE(f.SetEndOfFile());
    std::string all;
    // Reads the whole file even though the position was at its end.
    ASSERT_TRUE(f.ReadAll(all));
    EXPECT_EQ(all, "01234");
    EXPECT_EQ(f.Read(buf, 3), 0); // end of file
}

TEST(ConformanceFiles, FolderChangeNotification) {
    ScratchFolder dir;
    auto watch = FindFirstChangeNotification(dir.Path(), false, FILE_NOTIFY_CHANGE_FILE_NAME);
    ASSERT_TRUE(watch);
    // No change yet, so a short wait times out.
    EXPECT_EQ(watch->Wait(50), WAIT_TIMEOUT);
    ASSERT_TRUE(WriteFileBytes(dir.File("new.txt"), "x"));
    EXPECT_EQ(watch->Wait(5000), WAIT_OBJECT_0);
    EXPECT_EQ(watch->Wait(0), WAIT_OBJECT_0); // stays signalled until rearmed
    ASSERT_TRUE(watch->Rearm());
    EXPECT_EQ(watch->Wait(50), WAIT_TIMEOUT);

    // A missing folder gives no watch and ERROR_PATH_NOT_FOUND.
    EXPECT_FALSE(FindFirstChangeNotification(dir.File("missing"), false, FILE_NOTIFY_CHANGE_FILE_NAME));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

} // namespace
