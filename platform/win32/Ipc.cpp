/*
 * Provides cross-process named mutexes and shared memory blocks, registered window messages, and a
 * message-only style Window whose own thread pumps messages. It can also enumerate monitors and
 * top-level windows and post messages. Create variants set alreadyExisted from GetLastError right
 * after a successful create, so an object of the same name made elsewhere is opened rather than
 * duplicated. Window::Create starts a thread that creates the window and signals ready. WindowProc
 * copies selected messages into a bounded queue, which the owner drains with TakeMessages after
 * WaitForMessages. The destructor posts kQuit and joins the thread.
 */
#include "platform/win32/Win.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {

using win32::Narrow;
using win32::Wide;

// ---- named mutexes ----

NamedMutex::~NamedMutex() {
    if (native_)
        ::CloseHandle(static_cast<HANDLE>(native_));
}

std::unique_ptr<NamedMutex> NamedMutex::Create(const std::string& name, bool& alreadyExisted) {
    // FALSE means the mutex is created without taking ownership.
    HANDLE h = ::CreateMutexW(nullptr, FALSE, Wide(name).c_str());
    if (!h) {
        win32::FailWin32();
        return nullptr;
    }
    // GetLastError is read right after the successful call. ERROR_ALREADY_EXISTS means an existing
    // mutex was opened.
    alreadyExisted = ::GetLastError() == ERROR_ALREADY_EXISTS;
    std::unique_ptr<NamedMutex> m(new NamedMutex);
    m->name_ = name;
    m->native_ = h;
    // Clears the recorded error, since the create succeeded.
    win32::Ok();
    return m;
}

std::unique_ptr<NamedMutex> NamedMutex::Open(const std::string& name) {
    // SYNCHRONIZE is only enough to wait on the mutex.
    HANDLE h = ::OpenMutexW(SYNCHRONIZE, FALSE, Wide(name).c_str());
    if (!h) {
        win32::FailWin32();
        return nullptr;
    }
    std::unique_ptr<NamedMutex> m(new NamedMutex);
    m->name_ = name;
    m->native_ = h;
    return m;
}

bool NamedMutex::Exists(const std::string& name) {
    // The opened handle is closed again at once by the destructor. Access denied counts as not
    // existing.
    return Open(name) != nullptr;
}

// ---- shared memory ----

SharedMemory::~SharedMemory() {
    if (data_)
        ::UnmapViewOfFile(data_);
    if (native_)
        ::CloseHandle(static_cast<HANDLE>(native_));
}

namespace {

// A view of the whole block; the mapping is closed when that fails.
uint8_t* MapView(HANDLE mapping, size_t size) {
    // A size of 0 maps the whole section.
    void* view = ::MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
    if (!view) {
        win32::FailWin32();
        ::CloseHandle(mapping);
    }
    return static_cast<uint8_t*>(view);
}

} // namespace

std::unique_ptr<SharedMemory> SharedMemory::Create(const std::string& name, size_t size,
                                                   bool& alreadyExisted) {
    // The section is backed by the paging file. The size is split into high and low DWORDs, so 5
    // GiB gives high 1 and low 1 GiB. If the name already exists, that existing section is opened.
    HANDLE h = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                    static_cast<DWORD>(uint64_t{size} >> 32), static_cast<DWORD>(size),
                                    Wide(name).c_str());
    if (!h) {
        win32::FailWin32();
        return nullptr;
    }
    alreadyExisted = ::GetLastError() == ERROR_ALREADY_EXISTS;
    std::unique_ptr<SharedMemory> m(new SharedMemory);
    // data_ is set before native_, so when MapView fails and closes the handle, native_ is still
    // null and the destructor does not close it again.
    if (!(m->data_ = MapView(h, size)))
        return nullptr;
    m->name_ = name;
    m->native_ = h;
    m->size_ = size;
    return m;
}

std::unique_ptr<SharedMemory> SharedMemory::Open(const std::string& name, size_t size) {
    HANDLE h = ::OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, Wide(name).c_str());
    if (!h) {
        win32::FailWin32();
        return nullptr;
    }
    std::unique_ptr<SharedMemory> m(new SharedMemory);
    // size is not compared with the real section, so it must not exceed the section's size.
    if (!(m->data_ = MapView(h, size)))
        return nullptr;
    m->name_ = name;
    m->native_ = h;
    m->size_ = size;
    return m;
}

uint32_t RegisterWindowMessage(const std::string& name) {
    // The same name gives the same id in every process; 0 means failure.
    UINT m = ::RegisterWindowMessageW(Wide(name).c_str());
    if (m == 0)
        win32::FailWin32();
    return m;
}

// ---- windows ----

namespace {

// Checked before Queued, although it lies above WM_USER.
constexpr UINT kQuit = WM_APP + 0x3FF; // ends the window's thread

// The window's thread and what arrived for it.
struct WindowState {
    std::thread thread;
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<WindowMessage> queue;
    HWND hwnd = nullptr;
    bool ready = false;
};

bool Queued(UINT msg) {
    // Covers WM_USER and above, which includes WM_APP and registered messages, plus close,
    // end-session and power messages. Everything else goes to DefWindowProcW.
    return msg >= WM_USER || msg == WM_CLOSE || msg == WM_QUERYENDSESSION || msg == WM_POWERBROADCAST;
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    // Null until Create stores it after CreateWindowExW, so messages sent during creation skip the
    // queue.
    auto* state = reinterpret_cast<WindowState*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (msg == kQuit) {
        ::DestroyWindow(hwnd);
        ::PostQuitMessage(0);
        return 0;
    }
    if (state && Queued(msg)) {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            constexpr size_t kMaxQueued = 4096; // a sender flooding us loses its oldest messages
            // At 4096 entries, the oldest entry is dropped before each new push.
            if (state->queue.size() >= kMaxQueued)
                state->queue.pop_front();
            state->queue.push_back({reinterpret_cast<uint64_t>(hwnd), msg, wParam, lParam});
        }
        // Notified after the lock is released.
        state->arrived.notify_all();
        // The owner decides what closing means; the session may end.
        return msg == WM_QUERYENDSESSION ? TRUE : 0;
    }
    return ::DefWindowProcW(hwnd, msg, wParam, lParam);
}

WindowInfo Describe(HWND w) {
    WindowInfo info;
    info.hwnd = reinterpret_cast<uint64_t>(w);
    DWORD pid = 0;
    ::GetWindowThreadProcessId(w, &pid);
    info.processId = pid;
    wchar_t buf[512];
    int n = ::GetWindowTextW(w, buf, 512);
    // A zero or negative count gives an empty string.
    info.caption = Narrow(std::wstring_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
    n = ::GetClassNameW(w, buf, 512);
    info.className = Narrow(std::wstring_view(buf, n > 0 ? static_cast<size_t>(n) : 0));
    info.visible = ::IsWindowVisible(w) != FALSE;
    info.exStyle = static_cast<uint32_t>(::GetWindowLongW(w, GWL_EXSTYLE));
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    // rcNormalPosition is the restored position, even for a minimized or maximized window. If the
    // call fails, rect keeps its default.
    if (::GetWindowPlacement(w, &wp))
        info.rect = {wp.rcNormalPosition.left, wp.rcNormalPosition.top, wp.rcNormalPosition.right,
                     wp.rcNormalPosition.bottom};
    return info;
}

} // namespace

Window::~Window() {
    auto* state = static_cast<WindowState*>(native_);
    if (!state)
        return;
    // If creation failed, hwnd is null and the thread has already returned, so join does not wait.
    if (state->hwnd)
        ::PostMessageW(state->hwnd, kQuit, 0, 0);
    if (state->thread.joinable())
        state->thread.join();
    delete state;
}

std::unique_ptr<Window> Window::Create(const std::string& caption, const std::string& className,
                                       bool visible) {
    std::unique_ptr<Window> w(new Window);
    auto* state = new WindowState;
    w->native_ = state;
    w->caption_ = caption;
    w->className_ = className;
    w->visible_ = visible;
    w->fd_ = -1;
    // Written by the thread before ready is set under the lock, and read here only after the wait
    // below.
    uint32_t error = ERROR_SUCCESS;
    // Messages go to the thread that made the window: one of its own keeps them flowing whatever the
    // owner does.
    state->thread = std::thread([state, caption, className, visible, &error] {
        std::wstring wclass = Wide(className), wcaption = Wide(caption);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = wclass.c_str();
        ::RegisterClassExW(&wc); // already registered by an earlier window: fine
        const Rect& r = kDefaultRect;
        // The window is created at kDefaultRect.
        HWND hwnd = ::CreateWindowExW(0, wclass.c_str(), wcaption.c_str(), WS_OVERLAPPEDWINDOW, r.left, r.top,
                                      r.Width(), r.Height(), nullptr, nullptr, wc.hInstance, nullptr);
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (hwnd) {
                ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(state));
                if (visible)
                    ::ShowWindow(hwnd, SW_SHOWNOACTIVATE);
            } else {
                error = ::GetLastError();
            }
            state->hwnd = hwnd;
            state->ready = true;
        }
        state->arrived.notify_all();
        if (!hwnd)
            return;
        MSG msg;
        // GetMessageW returns 0 on WM_QUIT and -1 on error, and both end the loop.
        while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    });
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        // Blocks until the thread has created the window or failed to, so hwnd is final.
        state->arrived.wait(lock, [state] { return state->ready; });
    }
    if (!state->hwnd) {
        win32::Fail(error);
        // Returning nullptr destroys w, whose destructor joins the thread that has already exited.
        return nullptr;
    }
    w->hwnd_ = reinterpret_cast<uint64_t>(state->hwnd);
    return w;
}

void Window::Publish() {}

void Window::SetCaption(const std::string& caption) {
    caption_ = caption;
    ::SetWindowTextW(reinterpret_cast<HWND>(hwnd_), Wide(caption).c_str());
}

void Window::SetVisible(bool visible) {
    visible_ = visible;
    ::ShowWindow(reinterpret_cast<HWND>(hwnd_), visible ? SW_SHOWNOACTIVATE : SW_HIDE);
}

void Window::SetRect(const Rect& rect) {
    rect_ = rect;
    WINDOWPLACEMENT wp{};
    wp.length = sizeof wp;
    HWND h = reinterpret_cast<HWND>(hwnd_);
    if (::GetWindowPlacement(h, &wp)) {
        // Only the normal position is changed, so a minimized or maximized window keeps that state
        // and gets this rect when restored.
        wp.rcNormalPosition = {rect.left, rect.top, rect.right, rect.bottom};
        ::SetWindowPlacement(h, &wp);
    }
}

void Window::SetExStyle(uint32_t exStyle) {
    exStyle_ = exStyle;
    ::SetWindowLongW(reinterpret_cast<HWND>(hwnd_), GWL_EXSTYLE, static_cast<LONG>(exStyle));
}

std::vector<WindowMessage> Window::TakeMessages() {
    auto* state = static_cast<WindowState*>(native_);
    std::lock_guard<std::mutex> lock(state->mutex);
    // Copy and clear happen under one lock, so no message is lost or taken twice.
    std::vector<WindowMessage> out(state->queue.begin(), state->queue.end());
    state->queue.clear();
    return out;
}

bool Window::WaitForMessages(uint32_t timeoutMs) {
    auto* state = static_cast<WindowState*>(native_);
    std::unique_lock<std::mutex> lock(state->mutex);
    auto has = [state] { return !state->queue.empty(); };
    // INFINITE gets its own untimed wait instead of a wait_for of about 49 days. The queue is not
    // drained here.
    if (timeoutMs == INFINITE) {
        state->arrived.wait(lock, has);
        return true;
    }
    // Returns true as soon as the queue is non-empty, including when it already was.
    return state->arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), has);
}

std::vector<Rect> GetMonitors() {
    std::vector<Rect> out;
    ::EnumDisplayMonitors(
        nullptr, nullptr,
        [](HMONITOR m, HDC, RECT*, LPARAM p) -> BOOL {
            MONITORINFO mi{};
            mi.cbSize = sizeof mi;
            if (::GetMonitorInfoW(m, &mi)) {
                auto* list = reinterpret_cast<std::vector<Rect>*>(p);
                Rect r{mi.rcMonitor.left, mi.rcMonitor.top, mi.rcMonitor.right, mi.rcMonitor.bottom};
                // The primary monitor goes first and the others follow in enumeration order.
                // rcMonitor is the full area.
                if (mi.dwFlags & MONITORINFOF_PRIMARY)
                    list->insert(list->begin(), r);
                else
                    list->push_back(r);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&out));
    return out;
}

bool IsRectOnMonitor(const Rect& rect) {
    RECT r{rect.left, rect.top, rect.right, rect.bottom};
    // True when the rect touches any monitor.
    return ::MonitorFromRect(&r, MONITOR_DEFAULTTONULL) != nullptr;
}

std::optional<WindowInfo> FindWindow(const std::optional<std::string>& className,
                                     const std::optional<std::string>& caption) {
    std::wstring wclass = className ? Wide(*className) : std::wstring();
    std::wstring wcaption = caption ? Wide(*caption) : std::wstring();
    // An absent criterion is passed as null and matches any top-level window. An empty string
    // matches only an empty value.
    HWND w = ::FindWindowW(className ? wclass.c_str() : nullptr, caption ? wcaption.c_str() : nullptr);
    if (!w)
        return std::nullopt;
    return Describe(w);
}

std::vector<WindowInfo> EnumWindows() {
    std::vector<HWND> handles;
    ::EnumWindows(
        [](HWND w, LPARAM p) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(p)->push_back(w);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&handles));
    std::vector<WindowInfo> out;
    out.reserve(handles.size());
    // Handles are gathered first and described afterwards, and a window can close in between.
    for (HWND w : handles)
        out.push_back(Describe(w));
    return out;
}

bool IsWindow(uint64_t hwnd) {
    return ::IsWindow(reinterpret_cast<HWND>(hwnd)) != FALSE;
}

bool PostMessage(uint64_t hwnd, uint32_t message, uint64_t wParam, int64_t lParam) {
    if (!::PostMessageW(reinterpret_cast<HWND>(hwnd), message, wParam, lParam))
        return win32::Fail(ERROR_INVALID_WINDOW_HANDLE);
    return win32::Ok();
}

} // namespace platform
