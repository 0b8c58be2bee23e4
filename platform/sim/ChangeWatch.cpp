#include "platform/sim/ChangeWatch.h"

#include "platform/Errors.h"
#include "platform/Files.h"
#include "platform/sim/Host.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

namespace platform {

namespace sim {

void Digest::Add(std::string_view bytes) {
    for (unsigned char c : bytes) {
        h_ ^= c;
        h_ *= 1099511628211ull;
    }
    h_ ^= 0xFF;
    h_ *= 1099511628211ull;
}

void Digest::Add(uint64_t value) {
    char bytes[8];
    for (int i = 0; i < 8; ++i)
        bytes[i] = static_cast<char>(value >> (8 * i));
    Add(std::string_view(bytes, 8));
}

PolledNotification::PolledNotification(std::function<uint64_t()> digest, std::function<bool()> unchanged)
    : digest_(std::move(digest)), unchanged_(std::move(unchanged)) {
    Rearm();
}

bool PolledNotification::Rearm() {
    if (unchanged_)
        unchanged_(); // take the current stamp as the new starting point
    baseline_ = digest_();
    signalled_ = false;
    return true;
}

bool PolledNotification::Changed() {
    if (signalled_)
        return true;
    if (unchanged_ && unchanged_())
        return false;
    signalled_ = digest_() != baseline_;
    return signalled_;
}

uint32_t PolledNotification::Wait(uint32_t timeoutMs) {
    // Real time, not the program's clock: a fake clock would turn the wait into a busy loop.
    using namespace std::chrono;
    auto deadline = steady_clock::now() + milliseconds(timeoutMs);
    for (;;) {
        if (Changed())
            return WAIT_OBJECT_0;
        auto now = steady_clock::now();
        if (now >= deadline)
            return WAIT_TIMEOUT;
        std::this_thread::sleep_for(std::min<steady_clock::duration>(milliseconds(50), deadline - now));
    }
}

} // namespace sim

namespace {

namespace fs = std::filesystem;

// A huge tree must not make each poll unbounded.
constexpr size_t kMaxWatchedEntries = 100000;

uint64_t FolderDigest(const fs::path& root, bool subtree, uint32_t filter) {
    sim::Digest d;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) {
        d.Add("(gone)");
        return d.Value();
    }
    auto add = [&](const fs::directory_entry& e) {
        std::error_code ec2;
        bool dir = e.is_directory(ec2) && !e.is_symlink(ec2);
        if (dir ? !(filter & FILE_NOTIFY_CHANGE_DIR_NAME) && !(filter & FILE_NOTIFY_CHANGE_LAST_WRITE)
                : !(filter &
                    (FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE)))
            return;
        d.Add(e.path().lexically_relative(root).string());
        if (!dir && (filter & FILE_NOTIFY_CHANGE_SIZE))
            d.Add(static_cast<uint64_t>(e.file_size(ec2)));
        if (filter & FILE_NOTIFY_CHANGE_LAST_WRITE)
            d.Add(static_cast<uint64_t>(e.last_write_time(ec2).time_since_epoch().count()));
    };
    // Sorted, so the digest does not depend on the order the host lists entries in.
    std::vector<fs::directory_entry> entries;
    if (subtree) {
        for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
             end;
             !ec && it != end && entries.size() < kMaxWatchedEntries; it.increment(ec))
            entries.push_back(*it);
    } else {
        for (fs::directory_iterator it(root, ec), end;
             !ec && it != end && entries.size() < kMaxWatchedEntries; it.increment(ec))
            entries.push_back(*it);
    }
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const auto& e : entries)
        add(e);
    return d.Value();
}

} // namespace

std::unique_ptr<ChangeNotification> FindFirstChangeNotification(std::string_view folder, bool watchSubtree,
                                                                uint32_t filter) {
    if (!DirectoryExists(folder)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return nullptr;
    }
    fs::path host = ToHostPath(folder);
    return std::make_unique<sim::PolledNotification>(
        [host, watchSubtree, filter] { return FolderDigest(host, watchSubtree, filter); });
}

} // namespace platform
