/*
 * Extracts, lists, verifies and creates ZIP and 7z archives through libarchive. For 7z, the 7zz
 * console program serves as a fallback reader and, when installed, as the preferred writer of
 * folder archives. Extraction runs in two passes: ListChecked opens the archive, refuses links,
 * special entries and paths that could leave the target folder, and adds up the declared sizes;
 * only then does a second handle read the data, checking the size limit and the progress callback
 * on each block. Inside the anonymous namespace failures are thrown as ArchiveError: ReadError
 * marks data libarchive itself could not read, and Cancelled marks a stop asked for by the
 * progress callback. The public functions catch these, log through XLog and answer false. Writing
 * goes to a ".part" file beside the target, which is moved over the target only after the archive
 * is closed and flushed, and is deleted otherwise.
 */
#include "core/Archive.h"

#include "base/Text.h"
#include "core/FileUtils.h"
#include "core/Logger.h"
#include "platform/Clock.h"
#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/Process.h"

#include <archive.h>
#include <archive_entry.h>
#ifdef _WIN32
// archive_entry.h brings in windows.h, whose macros would shadow platform's names below.
#undef CREATE_ALWAYS
#undef CreateDirectory
#undef DeleteFile
#undef FILE_ATTRIBUTE_DIRECTORY
#undef FILE_ATTRIBUTE_NORMAL
#undef FILE_SHARE_READ
#undef FILE_SHARE_WRITE
#undef GENERIC_READ
#undef GENERIC_WRITE
#undef GetModuleFileName
#undef OPEN_EXISTING
#undef SetFileAttributes
#endif

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <unordered_set>

namespace {

// Failures inside this unit travel as exceptions to the public entry points, which log and answer false.
struct ArchiveError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// libarchive could not read the archive (unknown method, damaged data): the 7zz fallback may help.
struct ReadError : ArchiveError {
    using ArchiveError::ArchiveError;
};
// Thrown when the progress callback sets cancel. It is not a ReadError, so Extract never falls
// back to 7zz for it, and UnZipFile catches it before the general handler, so a cancel is never
// retried.
struct Cancelled : ArchiveError {
    Cancelled() : ArchiveError("Extraction cancelled") {}
};

// None comes only from KindOf; ListArchive and VerifyArchive read any non-".zip" name as SevenZip
// instead.
enum class Kind { None, Zip, SevenZip };

// The extension is lowered with AsciiLower, so "A.ZIP" and "a.Zip" both give Zip, while "a.tar"
// gives None.
Kind KindOf(const std::string& archive) {
    std::string ext = base::AsciiLower(platform::ExtractFileExt(archive));
    if (ext == ".zip")
        return Kind::Zip;
    if (ext == ".7z")
        return Kind::SevenZip;
    return Kind::None;
}

// ---- Reading through platform files ----

struct ReadSource {
    // Handle libarchive reads through the callbacks below; it stays open for as long as the owning
    // OpenArchive lives.
    platform::File file;
    // One block reused by every ReadCallback call. libarchive only looks at the returned pointer
    // until the next read, so the block is never reallocated.
    std::unique_ptr<char[]> buffer;
    // 1 << 20 is 1048576 bytes per read.
    static constexpr size_t kBufferSize = 1 << 20;
    // File size taken once at open; SkipCallback clamps to it, and ExtractWithLibarchive reports
    // it as the progress total.
    int64_t size = 0;
};

// Hands libarchive the next block of up to kBufferSize bytes. A Read result of 0 is passed through
// and read by libarchive as end of data; a negative one becomes -1 with the system error code in
// the archive error text.
la_ssize_t ReadCallback(struct archive* a, void* data, const void** out) {
    auto* src = static_cast<ReadSource*>(data);
    int64_t n = src->file.Read(src->buffer.get(), ReadSource::kBufferSize);
    if (n < 0) {
        archive_set_error(a, EIO, "read error %u", platform::GetLastError());
        return -1;
    }
    *out = src->buffer.get();
    return static_cast<la_ssize_t>(n);
}

// Returns the new absolute position, as libarchive expects, or ARCHIVE_FATAL when the seek fails.
// whence is passed to platform::File::Seek unchanged.
la_int64_t SeekCallback(struct archive*, void* data, la_int64_t offset, int whence) {
    auto* src = static_cast<ReadSource*>(data);
    if (!src->file.Seek(offset, whence))
        return ARCHIVE_FATAL;
    return src->file.Position();
}

// Clamps the target to the file size and reports how far the position really moved. Example: at
// 900 in a 1000-byte file, a request for 500 moves to 1000 and returns 100. A failed seek reports
// 0 bytes skipped.
la_int64_t SkipCallback(struct archive*, void* data, la_int64_t request) {
    auto* src = static_cast<ReadSource*>(data);
    int64_t before = src->file.Position();
    int64_t target = std::min<int64_t>(before + request, src->size);
    if (!src->file.Seek(target, 0))
        return 0;
    return src->file.Position() - before;
}

// Deleter for the read handle so every throw path below still frees it.
struct ArchiveReadFree {
    void operator()(struct archive* a) const { archive_read_free(a); }
};
using ReadHandle = std::unique_ptr<struct archive, ArchiveReadFree>;

// source is declared before handle, so on destruction the handle is freed first, while the
// callback data pointer into source still points at a live object. Keeping both in one heap object
// keeps that pointer stable.
struct OpenArchive {
    ReadSource source;
    ReadHandle handle;
};

// Falls back to the given text when libarchive set no message, or an empty one.
std::string ArchiveErrorText(struct archive* a, const char* fallback) {
    const char* text = archive_error_string(a);
    return text && *text ? text : fallback;
}

// Opens the archive for reading in the format its extension selects.
std::unique_ptr<OpenArchive> Open(const std::string& path, Kind kind) {
    // Heap object whose address is handed to libarchive as callback data; it must not move until
    // the handle is freed.
    auto oa = std::make_unique<OpenArchive>();
    if (!platform::File::Open(path, platform::GENERIC_READ, platform::FILE_SHARE_READ,
                              platform::OPEN_EXISTING, oa->source.file))
        throw ArchiveError("Cannot open archive: " + platform::SystemErrorMessage(platform::GetLastError()));
    oa->source.size = oa->source.file.Size();
    oa->source.buffer.reset(new char[ReadSource::kBufferSize]);
    oa->handle.reset(archive_read_new());
    struct archive* a = oa->handle.get();
    if (!a)
        throw ArchiveError("Out of memory");
    // Only the one format is enabled, so a ".zip" named file holding 7z data fails here with
    // ReadError instead of being read as 7z.
    if (kind == Kind::Zip)
        archive_read_support_format_zip_seekable(a);
    else
        archive_read_support_format_7zip(a);
    archive_read_set_callback_data(a, &oa->source);
    archive_read_set_read_callback(a, ReadCallback);
    archive_read_set_seek_callback(a, SeekCallback);
    archive_read_set_skip_callback(a, SkipCallback);
    // The read, seek and skip callbacks must all be set before archive_read_open1. A failure is a
    // ReadError so that Extract and ListArchive can try 7zz for 7z files.
    if (archive_read_open1(a) != ARCHIVE_OK)
        throw ReadError(ArchiveErrorText(a, "Cannot read archive"));
    return oa;
}

// Prefers the UTF-8 name; otherwise uses the raw name, and an empty string when the entry has
// neither.
std::string EntryName(struct archive_entry* entry) {
    const char* utf8 = archive_entry_pathname_utf8(entry);
    if (utf8)
        return utf8;
    const char* raw = archive_entry_pathname(entry);
    return raw ? raw : "";
}

// Relative path with backslashes, "." components dropped; empty when the name may not be written:
// absolute, with a drive or a stream (':'), or with a ".." component.
std::string SafeRelativePath(const std::string& name) {
    // Backslashes count as separators too, so "a\..\..\x" is caught by the ".." test just like
    // "a/../../x".
    std::string n = base::ReplaceAll(name, "\\", "/");
    if (n.empty() || n.front() == '/' || n.find(':') != std::string::npos)
        return {};
    std::string out;
    // Example: "a/./b//c.txt" splits to a, ., b, empty, c.txt and gives "a\b\c.txt".
    for (const std::string& part : base::Split(n, '/')) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return {};
        if (!out.empty())
            out += '\\';
        out += part;
    }
    return out;
}

// A filetype of 0 (not set by the archive) is accepted; any other type but a regular file or a
// folder counts as a link or special entry.
bool IsLinkEntry(struct archive_entry* entry) {
    auto type = archive_entry_filetype(entry);
    return archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
           (type != 0 && type != AE_IFREG && type != AE_IFDIR);
}

// rel receives the safe path. An empty rel is only accepted when the name was empty or consisted
// only of "." and empty components. Example: "./" gives "" but ".//x" gives "x", so it is skipped;
// "../a" gives "" and "../a/x" gives "" too, so it throws.
void CheckEntry(struct archive_entry* entry, const std::string& name, std::string& rel) {
    if (IsLinkEntry(entry))
        throw ArchiveError("Link or special entry refused: " + name);
    rel = SafeRelativePath(name);
    if (rel.empty() && !name.empty() && SafeRelativePath(name + "/x").empty())
        throw ArchiveError("Unsafe path refused: " + name);
}

// Lists every entry and refuses the archive when one of them could be written outside the folder.
std::vector<std::string> ListChecked(const std::string& archive, Kind kind, uint64_t* unpacked = nullptr) {
    // The whole archive is walked to the end before the caller writes anything. The first refused
    // entry throws, so a bad entry anywhere blocks all output.
    auto oa = Open(archive, kind);
    struct archive* a = oa->handle.get();
    std::vector<std::string> items;
    struct archive_entry* entry = nullptr;
    int r;
    if (unpacked != nullptr)
        *unpacked = 0;
    // ARCHIVE_WARN still yields a usable header, so it is treated like ARCHIVE_OK.
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
        std::string name = EntryName(entry), rel;
        CheckEntry(entry, name, rel);
        if (!rel.empty())
            items.push_back(rel);
        // Only set, positive sizes are added. These are header claims, so ExtractWithLibarchive
        // also counts the bytes it really writes.
        if (unpacked != nullptr && archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0)
            *unpacked += static_cast<uint64_t>(archive_entry_size(entry));
    }
    // Any end other than EOF means damaged or unreadable data, reported as ReadError so the 7zz
    // fallback may apply.
    if (r != ARCHIVE_EOF)
        throw ReadError(ArchiveErrorText(a, "Cannot list archive"));
    return items;
}

// Every folder from dir down to the file's folder must be a real folder, never a link out of dir.
void EnsureParents(const std::string& dir, const std::string& rel) {
    // Builds each parent in turn and checks it for a link before using or creating it. The last
    // part of rel, the file itself, is not touched. Example: "a\b\f.txt" checks and creates dir\a,
    // then dir\a\b.
    std::string path = platform::ExcludeTrailingBackslash(dir);
    std::vector<std::string> parts = base::Split(rel, '\\');
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        path += "\\" + parts[i];
        if (platform::IsSymbolicLink(path))
            throw ArchiveError("Link in target path refused: " + path);
        if (!platform::DirectoryExists(path) && !platform::CreateDirectory(path))
            throw ArchiveError("Cannot create folder: " + path);
    }
}

// Works in two passes over two separate handles: the first checks and sizes the archive, the
// second writes. The same CheckEntry runs again in the second pass on the entries it really meets.
void ExtractWithLibarchive(const std::string& archive, Kind kind, const std::string& dir,
                           const TArchiveProgress& progress, uint64_t maxUnpacked) {
    uint64_t declared = 0;
    ListChecked(archive, kind, &declared); // nothing is written unless every entry is safe
    if (maxUnpacked > 0 && declared > maxUnpacked)
        throw ArchiveError("Uncompressed size over the limit: " + std::to_string(declared));
    uint64_t unpacked = 0; // what is really written: the headers' sizes may lie
    // A fresh handle is opened because the listing pass has consumed the first one to EOF.
    auto oa = Open(archive, kind);
    struct archive* a = oa->handle.get();
    // The progress total is the archive's compressed size, matching archive_filter_bytes below,
    // not the unpacked size.
    const uint64_t total = static_cast<uint64_t>(oa->source.size);
    struct archive_entry* entry = nullptr;
    int r;
    while ((r = archive_read_next_header(a, &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
        std::string name = EntryName(entry), rel;
        CheckEntry(entry, name, rel);
        if (rel.empty())
            continue;
        std::string target = platform::IncludeTrailingBackslash(dir) + rel;
        // A folder entry creates the folder itself: the added "\x" makes EnsureParents treat every
        // part of rel as a parent. Example: "a\b" creates dir\a and dir\a\b.
        if (archive_entry_filetype(entry) == AE_IFDIR) {
            EnsureParents(dir, rel + "\\x");
            continue;
        }
        EnsureParents(dir, rel);
        // The file name itself may be an existing link in dir, which EnsureParents does not check.
        if (platform::IsSymbolicLink(target))
            throw ArchiveError("Link in target path refused: " + target);
        platform::File out;
        // On the first failure the attributes are reset to normal, which clears a read-only flag
        // on an existing file, and the open is tried once more.
        if (!platform::File::Open(target, platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS, out)) {
            platform::SetFileAttributes(target, platform::FILE_ATTRIBUTE_NORMAL);
            if (!platform::File::Open(target, platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS, out))
                throw ArchiveError("Cannot create file: " + target + ": " +
                                   platform::SystemErrorMessage(platform::GetLastError()));
        }
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        int64_t written = 0;
        int rd;
        while ((rd = archive_read_data_block(a, &block, &size, &offset)) == ARCHIVE_OK ||
               rd == ARCHIVE_WARN) {
            // Blocks may start past the bytes written so far, leaving a hole. Seeking there lets
            // the hole read back as zeros.
            if (offset != written && !out.Seek(offset, 0))
                throw ArchiveError("Cannot write file: " + target);
            // Counted before the write, so the limit stops the extraction before an over-limit
            // block reaches disk.
            unpacked += size;
            if (maxUnpacked > 0 && unpacked > maxUnpacked)
                throw ArchiveError("Uncompressed size over the limit: " + name);
            if (size && !out.Write(block, size))
                throw ArchiveError("Cannot write file: " + target + ": " +
                                   platform::SystemErrorMessage(platform::GetLastError()));
            written = offset + static_cast<int64_t>(size);
            if (progress) {
                bool cancel = false;
                // archive_filter_bytes with -1 gives the bytes read from the archive file itself,
                // so done and total are both compressed sizes.
                progress(static_cast<uint64_t>(archive_filter_bytes(a, -1)), total, cancel);
                if (cancel)
                    throw Cancelled();
            }
        }
        if (rd != ARCHIVE_EOF)
            throw ReadError(ArchiveErrorText(a, "Cannot extract") + ": " + name);
        // A trailing hole leaves the file shorter than the entry's size; SetEndOfFile at the
        // seeked position extends it. Example: a 4096-byte entry whose last data ends at 1000 is
        // grown to 4096.
        if (written < archive_entry_size(entry) && !out.SetEndOfFile())
            throw ArchiveError("Cannot write file: " + target);
        // Closed before the time is set, so a later write cannot change the modification time
        // again.
        out.Close();
        if (archive_entry_mtime_is_set(entry)) {
            // Seconds plus nanoseconds as a fraction. Example: 1700000000 s and 500000000 ns give
            // 1700000000.5.
            double unix =
                static_cast<double>(archive_entry_mtime(entry)) + archive_entry_mtime_nsec(entry) / 1e9;
            platform::SetFileTime(target, base::DateTimeToFileTime(base::UnixToDateTime(unix)));
        }
    }
    if (r != ARCHIVE_EOF)
        throw ReadError(ArchiveErrorText(a, "Cannot read archive"));
    // A final call with done equal to total, so the caller sees completion even when the last
    // block did not reach the full size.
    if (progress) {
        bool cancel = false;
        progress(total, total, cancel);
    }
}

// ---- 7zz, the 7-Zip console program of the system ----

bool Has7zz() {
    // The tool lookup runs once per process, on first use; later calls return the stored answer.
    static const bool has = platform::ToolExists("7zz");
    return has;
}

// "7zz l -slt" lists each item as "Key = value" lines; refuse what could leave the folder.
std::vector<std::string> ListWith7zz(const std::string& archive, uint64_t* unpacked = nullptr) {
    std::string out;
    // "--" ends the switches, so an archive path starting with '-' is not read as a switch.
    if (platform::RunTool("7zz", {"l", "-slt", "-sccUTF-8", "--", platform::ToolPathArg(archive)}, {},
                          &out) != 0)
        throw ArchiveError("7zz cannot list the archive");
    std::vector<std::string> items;
    if (unpacked != nullptr)
        *unpacked = 0;
    bool inItems = false;
    std::string path;
    // Closes the current item: refuses it if it is a link or an unsafe path, records it, and
    // clears path so a second call does nothing. Unlike CheckEntry, an empty safe path is always
    // refused here.
    auto finish = [&](const std::string& attributes) {
        if (path.empty())
            return;
        // Unix mode in the attributes: a link shows as "lrwxrwxrwx".
        if (attributes.find(" l") != std::string::npos || attributes.find("-l") == 0)
            throw ArchiveError("Link entry refused: " + path);
        std::string rel = SafeRelativePath(path);
        if (rel.empty())
            throw ArchiveError("Unsafe path refused: " + path);
        items.push_back(rel);
        path.clear();
    };
    std::string attributes;
    // Lines before the "----------" separator describe the archive itself, not items, so they are
    // skipped.
    for (const std::string& line : base::SplitLines(out)) {
        if (line.rfind("----------", 0) == 0) {
            inItems = true;
            continue;
        }
        if (!inItems)
            continue;
        // A new "Path = " line ends the previous item, so its Attributes line is checked against
        // the right path. The 7 and 13 below are the lengths of the two prefixes.
        if (line.rfind("Path = ", 0) == 0) {
            finish(attributes);
            attributes.clear();
            path = line.substr(7);
        } else if (line.rfind("Attributes = ", 0) == 0) {
            attributes = line.substr(13);
        } else if (line.rfind("Size = ", 0) == 0 && unpacked != nullptr) {
            *unpacked += std::strtoull(line.c_str() + 7, nullptr, 10);
        } else if (line.rfind("Symbolic Link = ", 0) == 0 || line.rfind("Hard Link = ", 0) == 0) {
            throw ArchiveError("Link entry refused: " + path);
        }
    }
    // The last item has no following "Path = " line and is closed here.
    finish(attributes);
    return items;
}

void ExtractWith7zz(const std::string& archive, const std::string& dir, const TArchiveProgress& progress,
                    uint64_t maxUnpacked) {
    uint64_t declared = 0;
    // Run only for its checks and the declared total; the item names are not used here.
    ListWith7zz(archive, &declared);
    if (maxUnpacked > 0 && declared > maxUnpacked)
        throw ArchiveError("Uncompressed size over the limit: " + std::to_string(declared));
    std::string output;
    // "-y" answers every prompt with yes, and "-bd" turns off the progress indicator in the
    // captured output.
    int code = platform::RunTool(
        "7zz",
        {"x", "-y", "-bd", "-snl-", platform::ToolPathArg(dir, "-o"), "--", platform::ToolPathArg(archive)},
        {}, &output);
    if (code != 0)
        throw ArchiveError("7zz extraction failed (" + std::to_string(code) + ")");
    // 7zz reports no progress while it runs, so progress is called once, after the fact, with the
    // archive size as both values; a cancel at that point has no effect.
    if (progress) {
        bool cancel = false;
        uint64_t size = static_cast<uint64_t>(std::max<int64_t>(platform::GetFileSize(archive), 0));
        progress(size, size, cancel);
    }
}

// Only a ReadError on a 7z archive falls back to 7zz. Refused entries, the size limit, write
// failures and Cancelled all propagate unchanged.
void Extract(const std::string& archive, Kind kind, const std::string& dir, const TArchiveProgress& progress,
             uint64_t maxUnpacked) {
    try {
        ExtractWithLibarchive(archive, kind, dir, progress, maxUnpacked);
    } catch (const ReadError& e) {
        if (kind != Kind::SevenZip || !Has7zz())
            throw;
        XLog::Info("UnZipFile", std::string("Using 7zz: ") + e.what());
        ExtractWith7zz(archive, dir, progress, maxUnpacked);
    }
}

// Lists the files of the running program's folder with their MD5, only for the final error log.
// Files over 8u << 20 (8388608) bytes get "-" instead of a hash. Folders are skipped.
std::string ProgramFolderFiles() {
    std::string folder = platform::ExtractFilePath(platform::GetModuleFileName());
    if (!platform::DirectoryExists(folder))
        return " The specified path was not found";
    std::string text;
    for (const platform::FindData& fd : platform::FindFiles(folder + "*")) {
        if (fd.attributes & platform::FILE_ATTRIBUTE_DIRECTORY)
            continue;
        // Hashing every large program of a development build would stall the error path.
        text += " " + fd.name + " " + (fd.size <= (8u << 20) ? GetMd5OfFile(folder + fd.name) : "-");
    }
    return text;
}

// ---- Writing ----

struct WriteTarget {
    platform::File file;
};

// Any failed write becomes -1 with the system error code, which makes the pending libarchive write
// call fail.
la_ssize_t WriteCallback(struct archive* a, void* data, const void* buffer, size_t length) {
    auto* t = static_cast<WriteTarget*>(data);
    if (!t->file.Write(buffer, length)) {
        archive_set_error(a, EIO, "write error %u", platform::GetLastError());
        return -1;
    }
    return static_cast<la_ssize_t>(length);
}

struct ArchiveWriteFree {
    void operator()(struct archive* a) const { archive_write_free(a); }
};

// Both fields are always filled: ZipFileImpl uses the bare file name, CollectFiles the relative
// path.
struct Item {
    std::string path; // file to add
    std::string name; // name inside the archive, '/' separated
};

// Writes the archive to a temporary file next to the target and moves it into place when complete.
void WriteArchive(const std::vector<Item>& items, const std::string& target, bool asZip) {
    // The target is replaced only by a complete archive; until the move succeeds, the guard
    // deletes the partial file on every throw.
    std::string temp = target + ".part";
    struct TempGuard {
        std::string path;
        bool keep = false;
        ~TempGuard() {
            if (!keep)
                platform::DeleteFile(path);
        }
    } guard{temp};
    {
        WriteTarget out;
        if (!platform::File::Open(temp, platform::GENERIC_WRITE, 0, platform::CREATE_ALWAYS, out.file))
            throw ArchiveError("Cannot create " + temp + ": " +
                               platform::SystemErrorMessage(platform::GetLastError()));
        std::unique_ptr<struct archive, ArchiveWriteFree> handle(archive_write_new());
        struct archive* a = handle.get();
        if (asZip) {
            archive_write_set_format_zip(a);
            archive_write_set_options(a, "zip:compression-level=5");
        } else {
            archive_write_set_format_7zip(a);
            archive_write_set_options(a, "7zip:compression=lzma2,7zip:compression-level=5");
        }
        // The last block is written without padding to a full block size.
        archive_write_set_bytes_in_last_block(a, 1);
        if (archive_write_open(a, &out, nullptr, WriteCallback, nullptr) != ARCHIVE_OK)
            throw ArchiveError(ArchiveErrorText(a, "Cannot create archive"));
        std::unique_ptr<char[]> buffer(new char[1 << 20]);
        for (const Item& item : items) {
            platform::File in;
            // FILE_SHARE_WRITE lets files that another process still has open for writing be read.
            if (!platform::File::Open(item.path, platform::GENERIC_READ,
                                      platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                      platform::OPEN_EXISTING, in))
                throw ArchiveError("Cannot open " + item.path);
            platform::FindData fd;
            platform::GetFileInfo(item.path, fd);
            std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                                       archive_entry_free);
            archive_entry_set_pathname_utf8(entry.get(), item.name.c_str());
            archive_entry_set_filetype(entry.get(), AE_IFREG);
            archive_entry_set_perm(entry.get(), 0644);
            // The size is taken before reading, and libarchive writes the header with it.
            archive_entry_set_size(entry.get(), in.Size());
            double unix = base::DateTimeToUnix(base::FileTimeToDateTime(fd.lastWriteTime));
            // The modification time is stored in whole seconds; any fraction is dropped.
            archive_entry_set_mtime(entry.get(), static_cast<time_t>(unix), 0);
            if (archive_write_header(a, entry.get()) != ARCHIVE_OK)
                throw ArchiveError(ArchiveErrorText(a, "Cannot add") + ": " + item.path);
            int64_t n;
            // Loop stops on 0 (end of file) or a negative read, which is checked right after.
            while ((n = in.Read(buffer.get(), 1 << 20)) > 0)
                if (archive_write_data(a, buffer.get(), static_cast<size_t>(n)) < 0)
                    throw ArchiveError(ArchiveErrorText(a, "Cannot add") + ": " + item.path);
            if (n < 0)
                throw ArchiveError("Cannot read " + item.path);
        }
        // Close writes the archive's trailing structures; Flush then pushes the file data out
        // before the move.
        if (archive_write_close(a) != ARCHIVE_OK)
            throw ArchiveError(ArchiveErrorText(a, "Cannot finish archive"));
        if (!out.file.Flush())
            throw ArchiveError("Cannot write " + temp);
    }
    if (!platform::MoveFileReplace(temp, target))
        throw ArchiveError("Cannot move " + temp + ": " +
                           platform::SystemErrorMessage(platform::GetLastError()));
    guard.keep = true;
}

// Throws on failure; false for the outcomes the callers answer without an exception.
bool ZipFileImpl(const std::vector<std::string>& files, const std::string& target, bool asZip) {
    // Files that do not exist are skipped without a message; only an empty result gives false.
    std::vector<Item> items;
    for (const std::string& f : files)
        if (platform::FileExists(f))
            items.push_back({f, platform::ExtractFileName(f)});
    if (items.empty())
        return false;
    // If the old target cannot be removed, the caller gets false without an exception and nothing
    // is written.
    if (!XFile::SafeDeleteFile(target)) {
        XLog::Error("ZipFile", "Cannot delete and rename file: " + target);
        return false;
    }
    WriteArchive(items, target, asZip);
    return true;
}

// Recursive walk. Links, to files or folders, are skipped, and folder names extend the '/'
// separated prefix. Example: prefix "Dir/" with sub\f.txt gives "Dir/sub/f.txt".
void CollectFiles(const std::string& dir, const std::string& prefix, std::vector<Item>& items) {
    for (const platform::FindData& fd : platform::FindFiles(platform::CombinePath(dir, "*"))) {
        std::string path = platform::CombinePath(dir, fd.name);
        if (platform::IsSymbolicLink(path))
            continue;
        if (fd.attributes & platform::FILE_ATTRIBUTE_DIRECTORY)
            CollectFiles(path, prefix + fd.name + "/", items);
        else
            items.push_back({path, prefix + fd.name});
    }
}

// A 7z archive with a dictionary of 2^21 bytes, which libarchive cannot set: 7zz packs the files named
// in a list file (so links skipped by CollectFiles stay out), paths relative to the folder's parent.
// False when 7zz failed; the target is then untouched.
bool WriteSevenZipWith7zz(const std::vector<Item>& items, const std::string& folder,
                          const std::string& target) {
    // 7zz runs in the folder's parent, so names starting with the folder's own name, like
    // "Dir/sub/f.txt", resolve. That is why ZipDirectoryImpl uses this only when underFolderName
    // is set.
    const std::string parent = platform::ExcludeTrailingBackslash(platform::ExtractFilePath(folder));
    std::string list;
    for (const Item& item : items)
        list += item.name + "\n";
    const std::string listFile = target + ".list", temp = target + ".part";
    // Both the list file and the temporary archive are removed on every exit; after a successful
    // move the temp path no longer exists.
    struct Cleanup {
        std::string list, temp;
        ~Cleanup() {
            platform::DeleteFile(list);
            platform::DeleteFile(temp);
        }
    } cleanup{listFile, temp};
    platform::DeleteFile(temp); // 7zz would add to an archive that is there
    if (!platform::WriteFileBytes(listFile, list))
        return false;
    std::string output;
    int code = platform::RunTool("7zz",
                                 {"a", "-t7z", "-mx=5", "-md=2m", "-spd", "-scsUTF-8", "-bd", "-y",
                                  platform::ToolPathArg(temp), platform::ToolPathArg(listFile, "@")},
                                 parent, &output);
    // Success needs exit code 0, the "Everything is Ok" line and a non-empty archive; anything
    // else returns false so the caller can write the archive with libarchive instead.
    if (code != 0 || output.find("Everything is Ok") == std::string::npos ||
        platform::GetFileSize(temp) <= 0) {
        XLog::Info("ZipDirectory", "7zz failed (" + std::to_string(code) + "): " + base::Trim(output));
        return false;
    }
    if (!platform::MoveFileReplace(temp, target))
        throw ArchiveError("Cannot move " + temp + ": " +
                           platform::SystemErrorMessage(platform::GetLastError()));
    return true;
}

bool ZipDirectoryImpl(const std::string& dir, const std::string& target, bool asZip, bool underFolderName) {
    std::string folder = platform::ExcludeTrailingBackslash(dir);
    if (!platform::DirectoryExists(folder))
        return false;
    std::vector<Item> items;
    // With underFolderName every name starts with the folder's own name; otherwise names are
    // relative to the folder itself.
    CollectFiles(folder, underFolderName ? platform::ExtractFileName(folder) + "/" : std::string(), items);
    if (!XFile::SafeDeleteFile(target)) {
        XLog::Error("ZipDirectory", "Cannot delete and rename file: " + target);
        return false;
    }
    // A false result from 7zz falls through to WriteArchive; a failed move in WriteSevenZipWith7zz
    // throws and ends the attempt.
    if (!asZip && underFolderName && !items.empty() && Has7zz() &&
        WriteSevenZipWith7zz(items, folder, target))
        return true;
    // An empty folder still gives an archive, with no entries.
    WriteArchive(items, target, asZip);
    return true;
}

} // namespace

bool UnZipFile(const std::string& archive, const std::string& dir, const TArchiveProgress& progress,
               bool isRetry, uint64_t maxUnpacked) {
    // Unknown extensions return before any folder is created or any message is logged.
    Kind kind = KindOf(archive);
    if (kind == Kind::None)
        return false;
    try {
        // CreateDirectory makes only the last level; a missing parent makes this throw.
        if (!platform::DirectoryExists(dir) && !platform::CreateDirectory(dir))
            throw ArchiveError("Cannot create folder: " + dir);
        // The pause after a cancel keeps the same timing as the other exits.
        Extract(archive, kind, dir, progress, maxUnpacked);
    } catch (const Cancelled& e) {
        XLog::Info("UnZipFile", e.what());
        platform::Sleep(1000);
        return false;
    } catch (const std::exception& e) {
        // Only the first failure retries. The partly filled dir is deleted first, unless it is the
        // folder holding the archive, compared without regard to case. The retry runs with isRetry
        // set, so at most two attempts are made.
        if (!isRetry) {
            XLog::Info("UnZipFile", std::string("Extraction failed: ") + e.what());
            std::string d = platform::ExcludeTrailingBackslash(dir);
            std::string own = platform::ExcludeTrailingBackslash(platform::ExtractFilePath(archive));
            if (platform::DirectoryExists(d) && !base::EqualsNoCase(d, own) && !XFile::SafeDeleteFile(d))
                XLog::Error("UnZipFile", "DeleteFolder fail", platform::ExtractFileName(archive));
            platform::Sleep(2000);
            return UnZipFile(archive, dir, progress, true, maxUnpacked);
        }
        // The second failure logs the program folder's files with their hashes, which is only
        // built on this path.
        XLog::Error("UnZipFile",
                    std::string("Common error: ") + e.what() + ", Files: " + ProgramFolderFiles(), archive);
        platform::Sleep(1000);
        return false;
    }
    // Lets scanners that open new files let go of them before the caller uses them.
    platform::Sleep(1000);
    return true;
}

bool ListArchive(const std::string& archive, std::vector<std::string>& items, std::string* why,
                 uint64_t* unpacked) {
    // Cleared first, so items stays empty on every false return.
    items.clear();
    // Any name not ending in ".zip" is read as 7z, unlike UnZipFile, which refuses other
    // extensions.
    Kind kind = KindOf(archive) == Kind::Zip ? Kind::Zip : Kind::SevenZip;
    try {
        // The inner handler takes only ReadError for the 7zz fallback; the outer one turns every
        // failure into false with its message in why.
        try {
            items = ListChecked(archive, kind, unpacked);
        } catch (const ReadError&) {
            if (kind != Kind::SevenZip || !Has7zz())
                throw;
            items = ListWith7zz(archive, unpacked);
        }
        return true;
    } catch (const std::exception& e) {
        if (why != nullptr)
            *why = e.what();
        return false;
    }
}

// Checks that dir holds no file that the archive does not list. Archive items missing from dir are
// not looked for.
bool VerifyArchive(const std::string& archive, const std::string& dir) {
    std::vector<std::string> items;
    Kind kind = KindOf(archive) == Kind::Zip ? Kind::Zip : Kind::SevenZip;
    try {
        // The same fallback as ListArchive, wrapped so it can be run twice.
        auto list = [&] {
            try {
                return ListChecked(archive, kind);
            } catch (const ReadError&) {
                if (kind != Kind::SevenZip || !Has7zz())
                    throw;
                return ListWith7zz(archive);
            }
        };
        try {
            // Any failure of the first listing, refused entries included, gets one more try after
            // 2 s; a second failure is logged and gives false.
            items = list();
        } catch (const std::exception&) {
            platform::Sleep(2000);
            items = list();
        }
    } catch (const std::exception& e) {
        XLog::Error("VerifyArchive", std::string("Common error: ") + e.what(), archive);
        return false;
    }
    if (items.empty()) {
        XLog::Error("VerifyArchive", "NumberOfItems = 0", archive);
        return false;
    }
    std::unordered_set<std::string> known;
    // Folder entries are stored too, but only file paths are looked up, so they never match by
    // mistake.
    for (const std::string& item : items)
        known.insert(base::ToLower(item));
    // Depth-first walk of dir; relative paths with backslashes.
    std::vector<std::string> pending{""};
    // root ends in a backslash and each pending rel is empty or ends in one, so root + rel + "*"
    // is always a valid pattern.
    std::string root = platform::IncludeTrailingBackslash(dir);
    while (!pending.empty()) {
        std::string rel = pending.back();
        pending.pop_back();
        for (const platform::FindData& fd : platform::FindFiles(root + rel + "*")) {
            std::string child = rel + fd.name;
            if (fd.attributes & platform::FILE_ATTRIBUTE_DIRECTORY) {
                // Linked folders are not entered, so a link cannot lead the walk out of dir or
                // into a loop.
                if (!platform::IsSymbolicLink(root + child))
                    pending.push_back(child + "\\");
                continue;
            }
            if (!known.count(base::ToLower(child))) {
                XLog::Error("VerifyArchive", "Not found: " + child, archive);
                return false;
            }
        }
    }
    return true;
}

// ZipFileImpl throws on write failures and returns false for a missing file list or an undeletable
// target; both end as false here, the first with a log entry.
bool ZipFile(const std::vector<std::string>& files, const std::string& target, bool asZip) {
    try {
        return ZipFileImpl(files, target, asZip);
    } catch (const std::exception& e) {
        XLog::Error("ZipFile", std::string("Common error: ") + e.what(), target);
        return false;
    }
}

bool ZipFile(const std::string& file, const std::string& target, bool asZip) {
    return ZipFile(std::vector<std::string>{file}, target, asZip);
}

// Only an exception gets the second attempt; a false result from the first attempt is returned at
// once. The second attempt goes through ZipFile, which logs its own failure.
bool TryZipFile(const std::vector<std::string>& files, const std::string& target, bool asZip) {
    XFile::SafeDeleteFile(target);
    try {
        return ZipFileImpl(files, target, asZip);
    } catch (const std::exception& e) {
        XLog::Info("TryZipFile", std::string("First attempt failed: ") + e.what());
    }
    platform::Sleep(1000);
    // The target may be a partial result of the first attempt, so it is deleted again; a failure
    // is logged, but the attempt still runs.
    if (!XFile::SafeDeleteFile(target))
        XLog::Error("TryZipFile", "Cannot delete", target);
    return ZipFile(files, target, asZip);
}

bool TryZipFile(const std::string& file, const std::string& target, bool asZip) {
    return TryZipFile(std::vector<std::string>{file}, target, asZip);
}

// The same split as ZipFile: exceptions are logged and become false, while a missing folder gives
// false without an exception.
bool ZipDirectory(const std::string& dir, const std::string& target, bool asZip, bool underFolderName) {
    try {
        return ZipDirectoryImpl(dir, target, asZip, underFolderName);
    } catch (const std::exception& e) {
        XLog::Error("ZipDirectory", std::string("Common error: ") + e.what(), target);
        return false;
    }
}

// Same shape as TryZipFile: only an exception retries, after 1 s and a second deletion of the
// target.
bool TryZipDirectory(const std::string& dir, const std::string& target, bool asZip, bool underFolderName) {
    XFile::SafeDeleteFile(target);
    try {
        return ZipDirectoryImpl(dir, target, asZip, underFolderName);
    } catch (const std::exception& e) {
        XLog::Info("TryZipDirectory", std::string("First attempt failed: ") + e.what());
    }
    platform::Sleep(1000);
    if (!XFile::SafeDeleteFile(target))
        XLog::Error("ZipDirectory", "Cannot delete", target);
    return ZipDirectory(dir, target, asZip, underFolderName);
}
