#pragma once
// Cross-process objects of one machine: named mutexes, named shared memory, top-level windows and
// registered window messages. All live exactly as long as the processes that hold them, also when a
// process is killed.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A named mutex handle. The mutex exists while any process holds a handle to it.
class NamedMutex {
public:
    ~NamedMutex();
    // CreateMutex: creates the mutex or opens the existing one; `alreadyExisted` tells which, decided
    // atomically (two creators at the same moment: exactly one sees false).
    static std::unique_ptr<NamedMutex> Create(const std::string& name, bool& alreadyExisted);
    // OpenMutex: a handle when the mutex exists, nullptr (ERROR_FILE_NOT_FOUND) otherwise.
    static std::unique_ptr<NamedMutex> Open(const std::string& name);
    static bool Exists(const std::string& name);
    const std::string& Name() const { return name_; }

private:
    NamedMutex() = default;
    std::string name_;
    int fd_ = -1;
    void* native_ = nullptr; // the Windows backend's handle
};

// A named block of shared memory of fixed size (CreateFileMapping on the paging file + MapViewOfFile).
// A block whose last holder went away starts zeroed at the next Create.
class SharedMemory {
public:
    ~SharedMemory();
    static std::unique_ptr<SharedMemory> Create(const std::string& name, size_t size, bool& alreadyExisted);
    static std::unique_ptr<SharedMemory> Open(const std::string& name, size_t size);
    uint8_t* Data() const { return data_; }
    size_t Size() const { return size_; }

private:
    SharedMemory() = default;
    std::string name_;
    int fd_ = -1;
    void* native_ = nullptr; // the Windows backend's mapping handle
    uint8_t* data_ = nullptr;
    size_t size_ = 0;
};

// RegisterWindowMessage: the same name gives the same number (0xC000..0xFFFF) in every process.
uint32_t RegisterWindowMessage(const std::string& name);

constexpr uint32_t WM_USER = 0x0400;
constexpr uint32_t WM_CLOSE = 0x0010;
constexpr uint32_t WM_QUERYENDSESSION = 0x0011;

constexpr uint32_t WS_EX_TOPMOST = 0x00000008;
constexpr uint32_t WS_EX_TRANSPARENT = 0x00000020;

struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int32_t Width() const { return right - left; }
    int32_t Height() const { return bottom - top; }
};

struct WindowMessage {
    uint64_t hwnd = 0;
    uint32_t message = 0;
    uint64_t wParam = 0;
    int64_t lParam = 0;
};

// A top-level window owned by this process. Messages posted to it from any process arrive on a file
// descriptor that the owner's event loop watches (Qt: QSocketNotifier; else WaitForMessages). On Windows
// the window has a thread of its own that queues them; NotifyFd is -1 there.
class Window {
public:
    ~Window();
    static std::unique_ptr<Window> Create(const std::string& caption, const std::string& className,
                                          bool visible);
    uint64_t Handle() const { return hwnd_; }
    void SetCaption(const std::string& caption);
    void SetVisible(bool visible);
    // The normal-position rectangle (a new window gets kDefaultRect) and the extended style.
    static constexpr Rect kDefaultRect{100, 100, 740, 580};
    void SetRect(const Rect& rect);
    void SetExStyle(uint32_t exStyle);
    int NotifyFd() const { return fd_; }
    // Takes the messages that arrived, in order, without blocking.
    std::vector<WindowMessage> TakeMessages();
    // Waits up to timeoutMs for at least one message.
    bool WaitForMessages(uint32_t timeoutMs);

private:
    Window() = default;
    void Publish();
    uint64_t hwnd_ = 0;
    int fd_ = -1;
    int lockFd_ = -1;
    std::string caption_, className_;
    bool visible_ = false;
    Rect rect_ = kDefaultRect;
    uint32_t exStyle_ = 0;
    void* native_ = nullptr; // the Windows backend's window thread and message queue
};

struct WindowInfo {
    uint64_t hwnd = 0;
    uint32_t processId = 0;
    std::string caption, className;
    bool visible = false;
    uint32_t exStyle = 0;
    Rect rect; // GetWindowPlacement's normal position
};

// The machine's monitors (the primary first), as EnumDisplayMonitors gives them.
std::vector<Rect> GetMonitors();
// MonitorFromRect with MONITOR_DEFAULTTONULL: whether the rectangle touches any monitor.
bool IsRectOnMonitor(const Rect& rect);

// FindWindow: an empty optional matches any class / any caption. Only live windows are found.
std::optional<WindowInfo> FindWindow(const std::optional<std::string>& className,
                                     const std::optional<std::string>& caption);
// EnumWindows: every live top-level window, visible or not, the newest first.
std::vector<WindowInfo> EnumWindows();
bool IsWindow(uint64_t hwnd);
// PostMessage: queues the message to the window's owner; false (ERROR_INVALID_WINDOW_HANDLE) when gone.
bool PostMessage(uint64_t hwnd, uint32_t message, uint64_t wParam, int64_t lParam);

} // namespace platform
