#include "server/Pack.h"

#include "base/Hash.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace server {

namespace {

struct WriteArchive {
    archive* a = archive_write_new();
    ~WriteArchive() { archive_write_free(a); }
};

struct ReadArchive {
    archive* a = archive_read_new();
    ~ReadArchive() { archive_read_free(a); }
};

struct EntryPtr {
    archive_entry* e = archive_entry_new();
    ~EntryPtr() { archive_entry_free(e); }
};

bool SafeEntryName(const std::string& name) {
    if (name.empty() || name[0] == '/' || name[0] == '\\' || name.find(':') != std::string::npos)
        return false;
    std::string part;
    for (size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] == '/' || name[i] == '\\') {
            if (part == "..")
                return false;
            part.clear();
        } else {
            part += name[i];
        }
    }
    return true;
}

} // namespace

bool Pack7z(const std::vector<PackEntry>& entries, const std::string& target, int level, std::string& error) {
    WriteArchive w;
    std::string lvl = std::to_string(std::clamp(level, 0, 9));
    if (archive_write_set_format_7zip(w.a) != ARCHIVE_OK ||
        archive_write_set_format_option(w.a, "7zip", "compression", "lzma2") != ARCHIVE_OK ||
        archive_write_set_format_option(w.a, "7zip", "compression-level", lvl.c_str()) != ARCHIVE_OK ||
        archive_write_open_filename(w.a, target.c_str()) != ARCHIVE_OK) {
        error = target + ": " + archive_error_string(w.a);
        return false;
    }
    std::vector<char> buf(1 << 16);
    for (const PackEntry& pe : entries) {
        struct stat st {};
        if (::stat(pe.source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            error = pe.source + ": not a file";
            return false;
        }
        EntryPtr e;
        archive_entry_set_pathname(e.e, pe.name.c_str());
        archive_entry_set_filetype(e.e, AE_IFREG);
        archive_entry_set_perm(e.e, st.st_mode & 0777);
        archive_entry_set_size(e.e, st.st_size);
        archive_entry_set_mtime(e.e, 1600000000, 0); // fixed: identical input, identical archive
        if (archive_write_header(w.a, e.e) != ARCHIVE_OK) {
            error = pe.name + ": " + archive_error_string(w.a);
            return false;
        }
        std::ifstream in(pe.source, std::ios::binary);
        while (in) {
            in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
            std::streamsize n = in.gcount();
            if (n > 0 && archive_write_data(w.a, buf.data(), static_cast<size_t>(n)) < 0) {
                error = pe.name + ": " + archive_error_string(w.a);
                return false;
            }
        }
    }
    if (archive_write_close(w.a) != ARCHIVE_OK) {
        error = target + ": " + archive_error_string(w.a);
        return false;
    }
    return true;
}

bool Pack7zFast(const std::string& file, const std::string& entryName, const std::string& target, int level,
                std::string& error) {
    fs::path src(file);
    std::error_code ec;
    // 7zz names the entry after the file as given, so it runs in the file's folder.
    if (src.filename() == entryName && !fs::exists(target, ec)) {
        std::string lvl = "-mx" + std::to_string(std::clamp(level, 0, 9));
        std::string abs = fs::absolute(target, ec).string();
        std::string dir = src.parent_path().string();
        std::vector<std::string> argv = {"7zz", "a",     "-t7z",  lvl, "-mmt1",
                                         "-bd", "-bso0", "-bsp0", abs, entryName};
        std::vector<char*> args;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addchdir_np(&fa, dir.empty() ? "." : dir.c_str());
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        int rc = posix_spawnp(&pid, "7zz", &fa, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        int status = 0;
        if (rc == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return true;
        fs::remove(target, ec);
    }
    return Pack7z({{file, entryName}}, target, level, error);
}

std::vector<PackEntry> ListFolder(const std::string& dir) {
    std::vector<PackEntry> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec) && !it->is_symlink(ec))
            out.push_back({it->path().string(), fs::relative(it->path(), dir, ec).generic_string()});
    }
    std::sort(out.begin(), out.end(), [](const PackEntry& a, const PackEntry& b) { return a.name < b.name; });
    return out;
}

// A 7z or ZIP archive opened for reading; false with the reason in error.
static bool OpenForReading(ReadArchive& r, const std::string& archivePath, std::string& error) {
    archive_read_support_format_7zip(r.a);
    archive_read_support_format_zip(r.a);
    archive_read_support_filter_all(r.a);
    if (archive_read_open_filename(r.a, archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
        error = archivePath + ": " + archive_error_string(r.a);
        return false;
    }
    return true;
}

bool ExtractArchive(const std::string& archivePath, const std::string& dir, std::string& error) {
    // First pass: check every name, so a bad archive writes nothing.
    {
        ReadArchive r;
        if (!OpenForReading(r, archivePath, error))
            return false;
        archive_entry* e = nullptr;
        int rc;
        while ((rc = archive_read_next_header(r.a, &e)) == ARCHIVE_OK) {
            std::string name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
            auto type = archive_entry_filetype(e);
            if (!SafeEntryName(name) || (type != AE_IFREG && type != AE_IFDIR)) {
                error = archivePath + ": unsafe entry \"" + name + "\"";
                return false;
            }
        }
        if (rc != ARCHIVE_EOF) {
            error = archivePath + ": " + archive_error_string(r.a);
            return false;
        }
    }
    ReadArchive r;
    if (!OpenForReading(r, archivePath, error))
        return false;
    std::error_code ec;
    fs::create_directories(dir, ec);
    archive_entry* e = nullptr;
    std::vector<char> buf(1 << 16);
    while (archive_read_next_header(r.a, &e) == ARCHIVE_OK) {
        std::string name = archive_entry_pathname(e);
        std::replace(name.begin(), name.end(), '\\', '/');
        fs::path out = fs::path(dir) / name;
        if (archive_entry_filetype(e) == AE_IFDIR) {
            fs::create_directories(out, ec);
            continue;
        }
        fs::create_directories(out.parent_path(), ec);
        std::ofstream f(out, std::ios::binary | std::ios::trunc);
        if (!f) {
            error = out.string() + ": cannot write";
            return false;
        }
        la_ssize_t n;
        while ((n = archive_read_data(r.a, buf.data(), buf.size())) > 0)
            f.write(buf.data(), n);
        if (n < 0) {
            error = archivePath + ": " + archive_error_string(r.a);
            return false;
        }
        f.close();
        if (archive_entry_perm(e) & 0100)
            fs::permissions(out, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::add, ec);
    }
    return true;
}

bool DigestFile(const std::string& path, FileDigest& digest) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    base::Hasher sha1(base::HashKind::Sha1), md5(base::HashKind::Md5);
    std::vector<char> buf(1 << 16);
    int64_t size = 0;
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        std::streamsize n = in.gcount();
        if (n <= 0)
            break;
        sha1.Update(buf.data(), static_cast<size_t>(n));
        md5.Update(buf.data(), static_cast<size_t>(n));
        size += n;
    }
    if (in.bad())
        return false;
    digest.size = size;
    digest.sha1 = sha1.FinalHex(true);
    digest.md5 = md5.FinalHex(false);
    return true;
}

bool ReadWholeFile(const std::string& path, std::string& content) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool WriteWholeFile(const std::string& path, const std::string& content, bool executable) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        if (!out)
            return false;
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        if (!out)
            return false;
    }
    if (executable)
        fs::permissions(path, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                        fs::perm_options::add, ec);
    return true;
}

} // namespace server
