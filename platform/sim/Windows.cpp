// Top-level windows and window messages of the simulated machine.
//
// Each window is three things: a liveness lock <hwnd>.lock under objects/windows (held exclusively by the
// owner, so a killed owner's window vanishes), an info file <hwnd>.info (caption, class, visibility,
// replaced atomically by rename) and a Unix datagram socket in the abstract namespace, named after the
// machine and the hwnd, on which posted messages queue for the owner's event loop.

#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/Ipc.h"
#include "platform/Process.h"
#include "platform/sim/IpcObjects.h"
#include "platform/sim/Machine.h"
#include "platform/sim/State.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

namespace {

// Folder name handed to sim::ObjectsDir, which holds the lock, info and .next files.
constexpr const char* kKind = "windows";
// NextHwnd hands out 0x10010, 0x10012, 0x10014 and so on. It also restarts here whenever the
// counter file holds anything below the first value.
constexpr uint64_t kFirstHwnd = 0x10010;
constexpr uint64_t kHwndStep = 2;
constexpr uint32_t kPacketMagic = 0x47534D56; // "VMSG"
// How long PostMessage waits for room in a full queue before giving up.
constexpr int kPostRetryMs = 250;

// One message is one datagram of exactly this size. TakeMessages drops datagrams of any other
// length or with the wrong magic.
struct Packet {
    uint32_t magic;
    uint32_t message;
    uint64_t hwnd;
    uint64_t wParam;
    int64_t lParam;
};

// Serialises changes to Window members (caption, visibility) made from several threads.
std::mutex g_windowMutex;

// Lowercase hex padded to at least 8 digits, for example 0x10010 gives "00010010". File names,
// socket names and the .next counter all use this form, and ParseHwnd reads it back.
std::string HwndText(uint64_t hwnd) {
    char text[24];
    std::snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(hwnd));
    return text;
}

// Rejects empty text, text over 16 characters (more than 64 bits of hex), and text with anything
// left over after the hex number.
bool ParseHwnd(const std::string& text, uint64_t& hwnd) {
    if (text.empty() || text.size() > 16)
        return false;
    char* end = nullptr;
    unsigned long long value = std::strtoull(text.c_str(), &end, 16);
    if (*end != '\0')
        return false;
    hwnd = value;
    return true;
}

// Sockets live in one host-wide namespace: the machine's canonical folder keeps machines apart.
std::string MachineTag() {
    // Remembers the last folder, so realpath and the hash run again only when the current
    // machine's folder text changes.
    static std::mutex mu;
    static std::string folder, tag;
    std::lock_guard<std::mutex> lock(mu);
    const std::string& current = Machine::Current().Folder();
    if (current != folder || tag.empty()) {
        std::string canonical = current;
        // If realpath fails, the folder text is hashed as given.
        if (char* real = ::realpath(current.c_str(), nullptr)) {
            canonical = real;
            std::free(real);
        }
        char text[24];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(sim::Fnv1a64(canonical)));
        folder = current;
        tag = text;
    }
    return tag;
}

// Abstract socket names are exactly the given length with no terminator. The length is therefore
// the sun_path offset plus the leading NUL plus the printed characters. For example, "vandrel-" (8
// characters), a 16-digit tag, a dash and "00010010" make 33 characters, so the offset plus 34.
socklen_t SocketAddress(uint64_t hwnd, sockaddr_un& addr) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    // Leading NUL: the abstract namespace, no file, gone when the owner's socket closes.
    int n = std::snprintf(addr.sun_path + 1, sizeof addr.sun_path - 1, "vandrel-%s-%s", MachineTag().c_str(),
                          HwndText(hwnd).c_str());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + static_cast<size_t>(n));
}

// Hands out hwnds from a machine-wide counter so none is reused while the machine runs.
uint64_t NextHwnd(const std::string& dir) {
    // Holds the exclusive flock while it reads and rewrites .next, so processes creating windows
    // at once never receive the same number. Returns 0 on any failure and leaves errno for the
    // caller.
    sim::UniqueFd fd(::open((dir + "/.next").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!fd.Valid() || sim::FlockRetry(fd.Get(), LOCK_EX) != 0)
        return 0;
    char text[32] = {};
    ssize_t n = ::pread(fd.Get(), text, sizeof text - 1, 0);
    uint64_t hwnd = 0;
    // An empty, unparsable or too-small counter falls back to the first hwnd.
    if (n <= 0 || !ParseHwnd(std::string(text, static_cast<size_t>(n)), hwnd) || hwnd < kFirstHwnd)
        hwnd = kFirstHwnd;
    // Writes the successor before returning. The ftruncate drops leftover digits when the old text
    // was longer.
    std::string next = HwndText(hwnd + kHwndStep);
    if (::pwrite(fd.Get(), next.data(), next.size(), 0) != static_cast<ssize_t>(next.size()) ||
        ::ftruncate(fd.Get(), static_cast<off_t>(next.size())) != 0)
        return 0;
    return hwnd;
}

struct InfoFields {
    std::string caption, className;
    bool visible = false;
    Rect rect;
    uint32_t exStyle = 0;
};

// Writes key=value lines, with the writing process's pid. Class and caption are percent-escaped so
// a newline in them cannot split a line. The text goes to a .tmp file that is renamed over .info.
// On failure the .tmp file is removed and the last error comes from errno.
bool WriteInfo(const std::string& dir, uint64_t hwnd, const InfoFields& f) {
    std::string text = "pid=" + std::to_string(GetCurrentProcessId()) +
                       "\nvisible=" + (f.visible ? "1" : "0") + "\nclass=" + sim::PercentEscape(f.className) +
                       "\ncaption=" + sim::PercentEscape(f.caption) +
                       "\nrect=" + std::to_string(f.rect.left) + "," + std::to_string(f.rect.top) + "," +
                       std::to_string(f.rect.right) + "," + std::to_string(f.rect.bottom) +
                       "\nexstyle=" + std::to_string(f.exStyle) + "\n";
    std::string name = dir + "/" + HwndText(hwnd);
    std::string tmp = name + ".tmp";
    {
        sim::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!fd.Valid() || ::write(fd.Get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
            SetLastError(sim::ErrnoToWindows(errno));
            ::unlink(tmp.c_str());
            return false;
        }
    }
    // rename: readers see the old or the new description, never half of one.
    if (::rename(tmp.c_str(), (name + ".info").c_str()) != 0) {
        SetLastError(sim::ErrnoToWindows(errno));
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// Starts from an empty WindowInfo, so missing keys keep their defaults, and unknown keys and lines
// without '=' are ignored. The rect changes only when it has exactly four comma-separated parts.
// Returns true only if a pid line was seen, so a missing or empty file counts as no window.
bool ReadInfo(const std::string& dir, uint64_t hwnd, WindowInfo& info) {
    sim::UniqueFd fd(::open((dir + "/" + HwndText(hwnd) + ".info").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        return false;
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd.Get(), buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    info = WindowInfo{};
    info.hwnd = hwnd;
    bool sawPid = false;
    for (const std::string& line : base::Split(text, '\n')) {
        size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "pid") {
            // Numbers that do not parse become 0 through strtoul.
            info.processId = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
            sawPid = true;
        } else if (key == "visible") {
            info.visible = value == "1";
        } else if (key == "class") {
            info.className = sim::PercentUnescape(value);
        } else if (key == "caption") {
            info.caption = sim::PercentUnescape(value);
        } else if (key == "exstyle") {
            info.exStyle = static_cast<uint32_t>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (key == "rect") {
            std::vector<std::string> parts = base::Split(value, ',');
            if (parts.size() == 4) {
                auto at = [&](size_t i) {
                    return static_cast<int32_t>(std::strtol(parts[i].c_str(), nullptr, 10));
                };
                info.rect = Rect{at(0), at(1), at(2), at(3)};
            }
        }
    }
    return sawPid;
}

// The owner holds <hwnd>.lock exclusively for the window's whole life; the kernel drops it when the
// owner dies, however it dies.
bool OwnerAlive(const std::string& dir, uint64_t hwnd) {
    sim::UniqueFd fd(::open((dir + "/" + HwndText(hwnd) + ".lock").c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid())
        return false;
    // A shared non-blocking lock fails with EWOULDBLOCK only while someone holds the exclusive
    // lock. If the shared lock succeeds, or the file is missing, the owner is treated as gone.
    return sim::FlockRetry(fd.Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// Removes the info file first, because listing finds windows by their .info files.
void RemoveWindowFiles(const std::string& dir, uint64_t hwnd) {
    std::string base = dir + "/" + HwndText(hwnd);
    ::unlink((base + ".info").c_str());
    ::unlink((base + ".lock").c_str());
}

// The hwnds that have an info file, newest first (the top of the Z order).
std::vector<uint64_t> ListedHwnds(const std::string& dir) {
    // Only names of the form <hex>.info are taken. .tmp, .lock and .next files are skipped.
    // Sorting the hwnds from highest down puts the most recently numbered window first.
    std::vector<uint64_t> hwnds;
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return hwnds;
    while (dirent* entry = ::readdir(d)) {
        std::string name = entry->d_name;
        static const std::string suffix = ".info";
        uint64_t hwnd = 0;
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            ParseHwnd(name.substr(0, name.size() - suffix.size()), hwnd))
            hwnds.push_back(hwnd);
    }
    ::closedir(d);
    std::sort(hwnds.rbegin(), hwnds.rend());
    return hwnds;
}

// Live windows, newest first; windows of dead owners are swept away on the way.
std::vector<WindowInfo> LiveWindows() {
    // Windows whose lock is no longer held are deleted while listing. A window whose info file
    // cannot be read or lacks a pid is skipped but left in place.
    std::vector<WindowInfo> windows;
    std::string dir = sim::ObjectsDir(kKind);
    if (dir.empty())
        return windows;
    for (uint64_t hwnd : ListedHwnds(dir)) {
        if (!OwnerAlive(dir, hwnd)) {
            RemoveWindowFiles(dir, hwnd);
            continue;
        }
        WindowInfo info;
        if (ReadInfo(dir, hwnd, info))
            windows.push_back(std::move(info));
    }
    return windows;
}

std::string FoldCase(const std::string& text) {
    return base::ToLower(text);
}

} // namespace

// ---------------------------------------------------------------------------------------------------
// RegisterWindowMessage

uint32_t RegisterWindowMessage(const std::string& name) {
    // An empty name fails with ERROR_INVALID_PARAMETER, like every other failure here returning 0.
    // Names are matched after lowercasing, so "Foo" and "FOO" share one number.
    if (name.empty()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // Numbers never change while a machine runs, so each process remembers what it has looked up.
    static std::mutex cacheMutex;
    // The key includes the machine generation, so entries from an earlier machine never match and
    // no clearing is needed.
    static std::map<std::pair<uint64_t, std::string>, uint32_t> cache;
    std::string folded = FoldCase(name);
    uint64_t generation = sim::MachineGeneration();
    {
        std::lock_guard<std::mutex> lock(cacheMutex);
        auto it = cache.find({generation, folded});
        if (it != cache.end())
            return it->second;
    }

    sim::StateDb st;
    if (!st) {
        SetLastError(ERROR_CANTOPEN);
        return 0;
    }
    // The UNIQUE folded column keeps one row per case-insensitive name across all processes that
    // share the state database.
    if (st->Exec("CREATE TABLE IF NOT EXISTS window_messages(id INTEGER PRIMARY KEY, name TEXT NOT NULL, "
                 "folded TEXT NOT NULL UNIQUE)") != SQLITE_OK) {
        SetLastError(ERROR_CANTWRITE);
        return 0;
    }
    // The range allows 0xFFFF - 0xC000 + 1 = 16384 registered names per machine.
    constexpr int64_t kFirst = 0xC000, kLast = 0xFFFF;
    int64_t id = 0;
    bool full = false;
    // Lookup and insert run in one transaction, so two processes registering the same new name get
    // the same id.
    int rc = st->Transaction([&] {
        auto find = st->Prepare("SELECT id FROM window_messages WHERE folded = ?");
        find.Bind(1, folded);
        int step = find.Step();
        if (step == SQLITE_ROW) {
            id = find.Int64(0);
            return SQLITE_OK;
        }
        if (step != SQLITE_DONE)
            return find.Code();
        auto top = st->Prepare("SELECT MAX(id) FROM window_messages");
        step = top.Step();
        if (step != SQLITE_ROW)
            return top.Code();
        // An empty table gives 0xC000. A table whose highest id is 0xC005 gives 0xC006.
        id = top.IsNull(0) ? kFirst : top.Int64(0) + 1;
        if (id > kLast) {
            full = true;
            // Running out of ids is reported to the caller as ERROR_NOT_ENOUGH_MEMORY.
            return SQLITE_FULL;
        }
        auto insert = st->Prepare("INSERT INTO window_messages(id, name, folded) VALUES(?, ?, ?)");
        // The spelling of the first registration is kept in name. Later spellings only match
        // through folded.
        insert.Bind(1, id).Bind(2, name).Bind(3, folded);
        step = insert.Step();
        return step == SQLITE_DONE ? SQLITE_OK : insert.Code();
    });
    // An id found in the table that lies outside the range also yields 0.
    if (rc != SQLITE_OK || id < kFirst || id > kLast) {
        SetLastError(full ? ERROR_NOT_ENOUGH_MEMORY : ERROR_CANTWRITE);
        return 0;
    }
    std::lock_guard<std::mutex> lock(cacheMutex);
    // Only successful lookups are cached, so a failure is retried in full on the next call.
    cache[{generation, folded}] = static_cast<uint32_t>(id);
    return static_cast<uint32_t>(id);
}

// ---------------------------------------------------------------------------------------------------
// Window

Window::~Window() {
    // The files are removed while the exclusive lock is still held, and only then are the socket
    // and lock descriptors closed.
    LastErrorKeeper keep; // closing a handle leaves the caller's last error alone
    std::string dir = sim::ObjectsDir(kKind);
    if (!dir.empty() && hwnd_ != 0)
        RemoveWindowFiles(dir, hwnd_);
    if (fd_ >= 0)
        ::close(fd_);
    if (lockFd_ >= 0)
        sim::CloseUnlocked(lockFd_);
}

// Makes up to 16 tries. Each takes a fresh hwnd, creates its lock file with O_EXCL, takes the
// exclusive lock and binds the socket name. Any of these finding the hwnd taken moves on to the
// next number. On any failure the lock file is removed.
std::unique_ptr<Window> Window::Create(const std::string& caption, const std::string& className,
                                       bool visible) {
    std::string dir = sim::ObjectsDir(kKind);
    if (dir.empty())
        return nullptr;
    // A socket name still bound by a process of an earlier session (the counter restarted) is skipped.
    for (int attempt = 0; attempt < 16; ++attempt) {
        uint64_t hwnd = NextHwnd(dir);
        if (hwnd == 0) {
            SetLastError(sim::ErrnoToWindows(errno));
            return nullptr;
        }
        std::string lockPath = dir + "/" + HwndText(hwnd) + ".lock";
        sim::UniqueFd lockFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!lockFd.Valid()) {
            if (errno == EEXIST)
                continue;
            SetLastError(sim::ErrnoToWindows(errno));
            return nullptr;
        }
        // If the exclusive lock cannot be taken, the lock file is dropped and the next hwnd is
        // tried.
        if (sim::FlockRetry(lockFd.Get(), LOCK_EX | LOCK_NB) != 0) {
            ::unlink(lockPath.c_str());
            continue;
        }
        sim::UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!sock.Valid()) {
            ::unlink(lockPath.c_str());
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        sockaddr_un addr;
        socklen_t len = SocketAddress(hwnd, addr);
        // EADDRINUSE means a socket with this name is still bound, so the next hwnd is tried.
        if (::bind(sock.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
            ::unlink(lockPath.c_str());
            if (errno == EADDRINUSE)
                continue;
            SetLastError(sim::ErrnoToWindows(errno));
            return nullptr;
        }
        // Published last: whoever finds the window can post to it at once.
        InfoFields fields;
        fields.caption = caption;
        fields.className = className;
        fields.visible = visible;
        fields.rect = Window::kDefaultRect;
        if (!WriteInfo(dir, hwnd, fields)) {
            ::unlink(lockPath.c_str());
            return nullptr;
        }
        // The Window takes over both descriptors. Its destructor closes them and removes the
        // files.
        std::unique_ptr<Window> window(new Window());
        window->hwnd_ = hwnd;
        window->fd_ = sock.Release();
        window->lockFd_ = lockFd.Release();
        window->caption_ = caption;
        window->className_ = className;
        window->visible_ = visible;
        SetLastError(ERROR_SUCCESS);
        return window;
    }
    // Sixteen tries without a usable hwnd end here.
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
}

// Rewrites the whole info file from the current members. A write failure is ignored. Each setter
// holds g_windowMutex around it, so two setters never publish interleaved fields.
void Window::Publish() {
    std::string dir = sim::ObjectsDir(kKind);
    if (!dir.empty())
        WriteInfo(dir, hwnd_, InfoFields{caption_, className_, visible_, rect_, exStyle_});
}

void Window::SetCaption(const std::string& caption) {
    std::lock_guard<std::mutex> lock(g_windowMutex);
    caption_ = caption;
    Publish();
}

void Window::SetVisible(bool visible) {
    std::lock_guard<std::mutex> lock(g_windowMutex);
    visible_ = visible;
    Publish();
}

void Window::SetRect(const Rect& rect) {
    std::lock_guard<std::mutex> lock(g_windowMutex);
    rect_ = rect;
    Publish();
}

void Window::SetExStyle(uint32_t exStyle) {
    std::lock_guard<std::mutex> lock(g_windowMutex);
    exStyle_ = exStyle;
    Publish();
}

// Reads without blocking until the queue is empty. MSG_TRUNC makes recv return the datagram's real
// length, so oversized datagrams are recognised and dropped. Each message carries this window's
// hwnd, not the one in the packet.
std::vector<WindowMessage> Window::TakeMessages() {
    // One taker at a time keeps the batch in arrival order.
    std::lock_guard<std::mutex> lock(g_windowMutex);
    std::vector<WindowMessage> messages;
    for (;;) {
        Packet packet{};
        ssize_t n = ::recv(fd_, &packet, sizeof packet, MSG_DONTWAIT | MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break; // EAGAIN: the queue is empty
        }
        if (n != static_cast<ssize_t>(sizeof packet) || packet.magic != kPacketMagic)
            continue; // not one of ours
        messages.push_back(WindowMessage{hwnd_, packet.message, packet.wParam, packet.lParam});
    }
    return messages;
}

// 0xFFFFFFFF waits without limit. Any other timeout is measured against a fixed deadline, so
// retries after EINTR do not extend it, and 0 checks once. Returns true only when data is
// readable.
bool Window::WaitForMessages(uint32_t timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int waitMs = -1; // INFINITE
        if (timeoutMs != 0xFFFFFFFF) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // A deadline already passed gives 0, which makes poll return at once. Very long waits
            // are capped at INT32_MAX milliseconds.
            waitMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
        }
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, waitMs);
        if (rc > 0)
            return (p.revents & POLLIN) != 0;
        if (rc == 0 || errno != EINTR)
            return false;
    }
}

// ---------------------------------------------------------------------------------------------------
// Finding windows and posting to them

std::optional<WindowInfo> FindWindow(const std::optional<std::string>& className,
                                     const std::optional<std::string>& caption) {
    // Windows compares both without regard to case.
    std::string wantClass = className ? FoldCase(*className) : std::string();
    // An absent filter matches every window. A present but empty one matches only an empty class
    // or caption.
    std::string wantCaption = caption ? FoldCase(*caption) : std::string();
    // The first match in the list wins, which is the window with the highest hwnd.
    for (WindowInfo& info : LiveWindows()) {
        if (className && FoldCase(info.className) != wantClass)
            continue;
        if (caption && FoldCase(info.caption) != wantCaption)
            continue;
        SetLastError(ERROR_SUCCESS);
        return std::move(info);
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return std::nullopt;
}

std::vector<WindowInfo> EnumWindows() {
    return LiveWindows();
}

// A single fixed 1920x1080 monitor at the origin.
std::vector<Rect> GetMonitors() {
    return {Rect{0, 0, 1920, 1080}};
}

// Edges only touching do not count. For example, {1920, 0, 2000, 100} has left 1920, which is not
// below the monitor's right edge of 1920, so it is off-screen.
bool IsRectOnMonitor(const Rect& rect) {
    for (const Rect& m : GetMonitors())
        if (rect.left < m.right && rect.right > m.left && rect.top < m.bottom && rect.bottom > m.top)
            return true;
    return false;
}

// Requires both a readable info file with a pid and a held owner lock. The files of a dead owner
// are swept.
bool IsWindow(uint64_t hwnd) {
    if (hwnd == 0)
        return false;
    std::string dir = sim::ObjectsDir(kKind);
    if (dir.empty())
        return false;
    WindowInfo info;
    if (!ReadInfo(dir, hwnd, info))
        return false;
    if (!OwnerAlive(dir, hwnd)) {
        RemoveWindowFiles(dir, hwnd);
        return false;
    }
    return true;
}

// Opens a new socket for each post. Connecting fails when no socket is bound to the hwnd's name. A
// full receiver queue is waited on with POLLOUT for up to kPostRetryMs in total, after which the
// post fails with ERROR_NOT_ENOUGH_QUOTA. MSG_NOSIGNAL prevents SIGPIPE.
bool PostMessage(uint64_t hwnd, uint32_t message, uint64_t wParam, int64_t lParam) {
    if (hwnd == 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    sim::UniqueFd sock(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!sock.Valid()) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    // Connected, so poll() can wait for room in the receiver's queue.
    sockaddr_un addr;
    socklen_t len = SocketAddress(hwnd, addr);
    if (::connect(sock.Get(), reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    Packet packet{kPacketMagic, message, hwnd, wParam, lParam};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPostRetryMs);
    for (;;) {
        ssize_t n = ::send(sock.Get(), &packet, sizeof packet, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(sizeof packet)) {
            SetLastError(ERROR_SUCCESS);
            return true;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE); // the owner closed the window or died
            return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            SetLastError(ERROR_NOT_ENOUGH_QUOTA);
            return false;
        }
        pollfd p{sock.Get(), POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
}

} // namespace platform
