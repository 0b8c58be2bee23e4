// Cross-process objects: named mutexes, shared memory, registered messages, windows and posted messages.
// Second processes are platform_probe runs (probe_ipc.cpp) started through the platform's own Process.

#include "base/Text.h"
#include "platform/Errors.h"
#include "platform/Ipc.h"
#include "platform/Process.h"
#include "tests/support/TempMachine.h"

#include "tests/platform/conformance/Conformance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

namespace {

using platform::NamedMutex;
using platform::SharedMemory;
using platform::Window;

// A platform_probe run whose output is read line by line.
class Probe : public conformance::Probe {
public:
    // Passes the argument list to conformance::Probe together with the probe executable's name.
    // Line and Kill, used throughout the tests, come from that base class.
    explicit Probe(const std::vector<std::string>& args) : conformance::Probe(args, "platform_probe.exe") {}

    // Both forward to the process object the base class exposes. Wait's result is compared with
    // platform::WAIT_OBJECT_0 to mean the probe exited within the timeout.
    uint32_t Wait(uint32_t timeoutMs) { return Process().Wait(timeoutMs); }
    uint32_t Id() { return Process().Id(); }
};

// machine_ is built before each test body and destroyed after it. The tests expect to start with
// no named objects or windows, e.g. EnumWindows returning only what the test itself created, and
// one test checks machine_.Folder() for stray files.
class IpcTest : public ::testing::Test {
protected:
    testsupport::TempMachine machine_;
};

// ---------------------------------------------------------------------------------------------------
// Named mutexes

TEST_F(IpcTest, MutexCreateOpenExistsFollowHandles) {
    // Precondition: the name is unknown before anything is created. Last error is zeroed first, so
    // a stale ERROR_FILE_NOT_FOUND cannot satisfy the check after the failed Open.
    EXPECT_FALSE(NamedMutex::Exists("VNDriverCollect"));
    platform::SetLastError(0);
    EXPECT_EQ(NamedMutex::Open("VNDriverCollect"), nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);

    // existed starts true so the check below proves Create actually wrote false rather than
    // leaving the variable untouched.
    bool existed = true;
    auto first = NamedMutex::Create("VNDriverCollect", existed);
    ASSERT_NE(first, nullptr);
    EXPECT_FALSE(existed);
    EXPECT_EQ(first->Name(), "VNDriverCollect");
    EXPECT_TRUE(NamedMutex::Exists("VNDriverCollect"));
    EXPECT_FALSE(NamedMutex::Exists("vndrivercollect")) << "mutex names are case-sensitive";

    // A second Create on a live name returns a handle to the existing object, reports existed=true
    // and also leaves ERROR_ALREADY_EXISTS as last error.
    auto second = NamedMutex::Create("VNDriverCollect", existed);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(existed);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_ALREADY_EXISTS);

    // An opened handle keeps the mutex alive after the creators let go.
    auto opened = NamedMutex::Open("VNDriverCollect");
    ASSERT_NE(opened, nullptr);
    // The mutex lives as long as any handle does: with both creators dropped the opened handle
    // still keeps it, and dropping that last one removes the name so Open fails.
    first.reset();
    second.reset();
    EXPECT_TRUE(NamedMutex::Exists("VNDriverCollect"));
    opened.reset();
    EXPECT_FALSE(NamedMutex::Exists("VNDriverCollect"));
    EXPECT_EQ(NamedMutex::Open("VNDriverCollect"), nullptr);

    // Created again from nothing: a new mutex, not an echo of the old one.
    auto again = NamedMutex::Create("VNDriverCollect", existed);
    ASSERT_NE(again, nullptr);
    // existed=false shows the earlier object was fully removed rather than kept under its name.
    EXPECT_FALSE(existed);
}

TEST_F(IpcTest, MutexNamesAreDistinctAndStayInsideTheMachine) {
    // Names that look like paths, escapes, reserved files or are very long are each their own object.
    const std::vector<std::string> names = {
        "Global\\Vandrel",
        "Vandrel",
        "a/b",
        "a%2Fb",
        "..",
        ".",
        ".guard",
        "..\\..\\evil",
        "../evil",
        "caf\xC3\xA9",
        "tab\there",
        "line\nbreak",
        "%",
        std::string(300, 'x'),
        std::string(300, 'x') + "y",
    };
    // Every handle is held until after the existence checks, so each earlier object is live when
    // the next name is created. Any two names mapping to one object would show as existed=true.
    std::vector<std::unique_ptr<NamedMutex>> held;
    for (const std::string& name : names) {
        bool existed = true;
        held.push_back(NamedMutex::Create(name, existed));
        ASSERT_NE(held.back(), nullptr) << name;
        EXPECT_FALSE(existed) << "name collided with an earlier one: " << name;
    }
    for (const std::string& name : names)
        EXPECT_TRUE(NamedMutex::Exists(name)) << name;
    EXPECT_FALSE(NamedMutex::Exists("Global\\Other"));

    // "Local\" is the session namespace, the same object as the bare name.
    bool existed = false;
    // existed starts false so only Create can make it true. Local\Vandrel must land on the Vandrel
    // object created in the loop.
    auto local = NamedMutex::Create("Local\\Vandrel", existed);
    ASSERT_NE(local, nullptr);
    EXPECT_TRUE(existed);

    namespace fs = std::filesystem;
    // Path-like names such as ../evil and ..\..\evil must not create files. Neither the machine
    // folder, an objects subfolder nor the folder above it may contain an entry called evil.
    fs::path root = fs::path(machine_.Folder());
    for (const fs::path& p : {root / "evil", root / "objects" / "evil", root.parent_path() / "evil"})
        EXPECT_FALSE(fs::exists(p)) << p;

    // Dropping every handle, including local, which shares the bare Vandrel object, must leave
    // none of the names behind.
    held.clear();
    local.reset();
    for (const std::string& name : names)
        EXPECT_FALSE(NamedMutex::Exists(name)) << name;
}

TEST_F(IpcTest, MutexCreateIsAtomicAcrossThreads) {
    // Many rounds, each with eight threads released at once on one name: exactly one creator. A create
    // that tests first and creates afterwards loses this race within a few dozen rounds.
    for (int round = 0; round < 60; ++round) {
        // A fresh name per round keeps rounds independent. handles is declared inside the loop, so
        // each round's handles are released at the end of its iteration.
        const std::string name = "race-" + std::to_string(round);
        std::atomic<bool> go{false};
        std::atomic<int> creators{0};
        std::vector<std::unique_ptr<NamedMutex>> handles(8);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < handles.size(); ++i) {
            // Threads spin on go so all eight reach Create as close together as possible. i is
            // captured by value because the loop variable keeps changing.
            threads.emplace_back([&, i] {
                while (!go)
                    std::this_thread::yield();
                bool existed = true;
                handles[i] = NamedMutex::Create(name, existed);
                // Only a successful Create that reports existed=false counts as a creator.
                if (handles[i] && !existed)
                    ++creators;
            });
        }
        // Set only after all eight threads exist, so they are released together.
        go = true;
        for (auto& t : threads)
            t.join();
        EXPECT_EQ(creators, 1) << name;
        // The threads that lost the race must still get a handle to the winner's object, not null.
        EXPECT_TRUE(std::all_of(handles.begin(), handles.end(), [](auto& h) { return h != nullptr; }));
    }
}

TEST_F(IpcTest, MutexCreateIsAtomicAcrossProcesses) {
    // Two probes create the same 40 names from the same moment on; each name has exactly one creator.
    constexpr int kCount = 40;
    // A common start time 300 ms ahead, in milliseconds since the epoch, gives both probes time to
    // launch before the shared moment from which they create names.
    auto start = std::chrono::duration_cast<std::chrono::milliseconds>(
                     (std::chrono::system_clock::now() + std::chrono::milliseconds(300)).time_since_epoch())
                     .count();
    Probe a({"mutex-race", "m", std::to_string(kCount), std::to_string(start)});
    Probe b({"mutex-race", "m", std::to_string(kCount), std::to_string(start)});
    std::map<std::string, int> creators;
    // All of a's lines are read before b's. Each line is "<name> existed=<0 or 1>", and substr(sp
    // + 9) skips the nine characters of " existed=".
    for (Probe* probe : {&a, &b}) {
        for (int i = 0; i < kCount; ++i) {
            std::string line = probe->Line();
            size_t sp = line.find(" existed=");
            ASSERT_NE(sp, std::string::npos) << line;
            creators[line.substr(0, sp)] += line.substr(sp + 9) == "0" ? 1 : 0;
        }
        EXPECT_EQ(probe->Line(), "done");
    }
    // Both probes must report the same kCount names, and each name must have exactly one existed=0
    // across the two probes. A count of 0 or 2 fails.
    ASSERT_EQ(creators.size(), static_cast<size_t>(kCount));
    for (const auto& [name, count] : creators)
        EXPECT_EQ(count, 1) << name;
}

TEST_F(IpcTest, MutexLivesExactlyAsLongAsItsHolderProcess) {
    struct Case {
        const char* how;
        bool kill;
    };
    // The holder ends in one of two ways: it is killed from here, or it exits on its own after
    // this test creates the name-release mutex.
    for (const Case& c : {Case{"killed", true}, Case{"exited", false}}) {
        SCOPED_TRACE(c.how);
        const std::string name = std::string("Vandrel-") + c.how;
        Probe probe(c.kill ? std::vector<std::string>{"mutex-hold", name}
                           : std::vector<std::string>{"mutex-hold", name, name + "-release"});
        // existed=0 shows the probe itself created the mutex, so only its handle keeps the mutex
        // alive.
        ASSERT_EQ(probe.Line(), "existed=0");
        EXPECT_TRUE(NamedMutex::Exists(name));
        bool existed = false;
        // The returned unique_ptr is a temporary, so this process holds no handle afterwards. Only
        // the probe's handle remains.
        EXPECT_NE(NamedMutex::Create(name, existed), nullptr); // handle dropped at once
        EXPECT_TRUE(existed);
        if (c.kill) {
            probe.Kill();
        } else {
            // release stays alive until the end of the iteration, so the mutex is still there
            // while the probe waits for it and exits.
            auto release = NamedMutex::Create(name + "-release", existed);
            ASSERT_EQ(probe.Wait(3000), platform::WAIT_OBJECT_0);
        }
        // Either way the holder's handle is gone and no other handle exists. The name disappears
        // and a new Create reports existed=false.
        EXPECT_FALSE(NamedMutex::Exists(name));
        EXPECT_EQ(NamedMutex::Open(name), nullptr);
        auto fresh = NamedMutex::Create(name, existed);
        ASSERT_NE(fresh, nullptr);
        EXPECT_FALSE(existed);
    }
}

TEST_F(IpcTest, ObjectsOfAKilledProcessVanishEvenWhileItsChildRuns) {
    // The child must not inherit the handles: otherwise it would keep its parent's objects alive.
    Probe parent({"hold-all-spawn", "Vandrel"});
    // The probe first prints "child=<process id>". rfind(..., 0) == 0 tests the prefix, and
    // substr(6) skips "child=".
    std::string line = parent.Line();
    ASSERT_EQ(line.rfind("child=", 0), 0u) << line;
    uint32_t child = static_cast<uint32_t>(std::stoul(line.substr(6)));
    // The destructor terminates the child with exit code 1 however the test ends, including a
    // failed ASSERT, so the child does not outlive the test.
    struct ChildKiller {
        uint32_t id;
        ~ChildKiller() { platform::TerminateProcessById(id, 1); }
    } killer{child};

    // The parent probe holds three objects named Vandrel: a mutex, a shared block of at least 64
    // bytes and a window.
    EXPECT_TRUE(NamedMutex::Exists("Vandrel"));
    EXPECT_NE(SharedMemory::Open("Vandrel", 64), nullptr);
    auto window = platform::FindWindow("Vandrel", "Vandrel");
    ASSERT_TRUE(window.has_value());

    parent.Kill();
    EXPECT_FALSE(NamedMutex::Exists("Vandrel"));
    EXPECT_EQ(SharedMemory::Open("Vandrel", 64), nullptr);
    EXPECT_FALSE(platform::FindWindow("Vandrel", "Vandrel").has_value());
    // The handle saved before the kill must now be rejected by PostMessage.
    EXPECT_FALSE(platform::PostMessage(window->hwnd, platform::WM_USER, 0, 0));
    // The child holds Vandrel-child, so its existence shows the child is still running while every
    // object of its killed parent is gone.
    EXPECT_TRUE(NamedMutex::Exists("Vandrel-child")) << "the child should still run";
}

// ---------------------------------------------------------------------------------------------------
// Shared memory

TEST_F(IpcTest, SharedMemoryIsSharedZeroedAndSized) {
    platform::SetLastError(0);
    EXPECT_EQ(SharedMemory::Open("VNStub", 576), nullptr);
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_FILE_NOT_FOUND);

    bool existed = true;
    // existed starts true so the false below must come from Create.
    auto block = SharedMemory::Create("VNStub", 576, existed);
    ASSERT_NE(block, nullptr);
    EXPECT_FALSE(existed);
    ASSERT_EQ(block->Size(), 576u);
    // A newly created block reads as all zero bytes.
    EXPECT_TRUE(std::all_of(block->Data(), block->Data() + 576, [](uint8_t b) { return b == 0; }));
    // Filling with 0xAB gives the later views known contents to compare against.
    std::memset(block->Data(), 0xAB, 576);

    auto view = SharedMemory::Open("VNStub", 576);
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->Data()[575], 0xAB);
    view->Data()[0] = 1;
    EXPECT_EQ(block->Data()[0], 1) << "two views of one block must see each other's writes";

    // Create on a live name attaches to the existing 576 bytes instead of making a new block.
    auto second = SharedMemory::Create("VNStub", 576, existed);
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(existed);
    EXPECT_EQ(second->Data()[1], 0xAB) << "opening an existing block must not clear it";

    // Open asks for more than the block's 576 bytes and fails. A zero-sized Create fails too.
    EXPECT_EQ(SharedMemory::Open("VNStub", 577), nullptr) << "a view larger than the block";
    EXPECT_EQ(SharedMemory::Create("other", 0, existed), nullptr);

    // All three handles must go before the name disappears. A block created afterwards is zeroed
    // again, not carrying the old 0xAB bytes.
    block.reset();
    view.reset();
    second.reset();
    EXPECT_EQ(SharedMemory::Open("VNStub", 576), nullptr);
    auto fresh = SharedMemory::Create("VNStub", 576, existed);
    ASSERT_NE(fresh, nullptr);
    EXPECT_FALSE(existed);
    EXPECT_TRUE(std::all_of(fresh->Data(), fresh->Data() + 576, [](uint8_t b) { return b == 0; }));
}

TEST_F(IpcTest, SharedMemoryCrossesProcessesAndDiesWithTheKilledHolder) {
    Probe writer({"shm-write", "VNStub", "576", "hello from the probe"});
    // The writer prints two lines: "existed=0 zero=1" after creating the block, then "written"
    // once the text is copied in.
    ASSERT_EQ(writer.Line(), "existed=0 zero=1");
    ASSERT_EQ(writer.Line(), "written");

    auto view = SharedMemory::Open("VNStub", 576);
    ASSERT_NE(view, nullptr);
    // The string reads up to the first zero byte, which the zero-filled block supplies just after
    // the short text.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(view->Data())), "hello from the probe");
    // And the other way round, read by a third process.
    std::strcpy(reinterpret_cast<char*>(view->Data()), "reply");
    // The reader opens its own view and prints what it finds as "text=<contents>".
    Probe reader({"shm-read", "VNStub", "576"});
    EXPECT_EQ(reader.Line(), "text=reply");
    EXPECT_EQ(reader.Wait(3000), platform::WAIT_OBJECT_0); // its view is closed by then
    // The view is released so that, after the kill, no handle in this process keeps the block
    // alive.
    view.reset();

    writer.Kill();
    EXPECT_EQ(SharedMemory::Open("VNStub", 576), nullptr);
    // The killed holder's bytes are not handed to the next creator.
    Probe next({"shm-write", "VNStub", "576", "x"});
    // existed=0 zero=1 from a new writer shows the old block was removed and the new one starts
    // zeroed.
    EXPECT_EQ(next.Line(), "existed=0 zero=1");
}

// ---------------------------------------------------------------------------------------------------
// Registered window messages

TEST_F(IpcTest, RegisteredMessagesAreMachineWideAndIgnoreCase) {
    // The probe registers first, so equal numbers come from the shared table, not from a formula.
    Probe probe({"msg-register", "VNTrayC", "VNRestore", "vnrestore"});
    // The probe prints one "name=number" line per argument. theirs maps each spelling it used to
    // the number it got.
    std::map<std::string, uint32_t> theirs;
    for (int i = 0; i < 3; ++i) {
        std::string line = probe.Line();
        size_t eq = line.find('=');
        ASSERT_NE(eq, std::string::npos) << line;
        theirs[line.substr(0, eq)] = static_cast<uint32_t>(std::stoul(line.substr(eq + 1)));
    }
    // Two spellings that differ only in case share a number, while different names get different
    // numbers.
    EXPECT_EQ(theirs["VNRestore"], theirs["vnrestore"]);
    EXPECT_NE(theirs["VNRestore"], theirs["VNTrayC"]);

    for (const char* name : {"VNRestore", "VNRESTORE", "VNTrayC"}) {
        uint32_t mine = platform::RegisterWindowMessage(name);
        // VNRESTORE is looked up under VNRestore, because theirs holds only the probe's spellings.
        // Every registered number must lie between 0xC000 and 0xFFFF.
        EXPECT_EQ(mine, theirs[name == std::string("VNTrayC") ? "VNTrayC" : "VNRestore"]) << name;
        EXPECT_GE(mine, 0xC000u);
        EXPECT_LE(mine, 0xFFFFu);
    }
    // A name the probe never registered must get a number distinct from both of the probe's.
    uint32_t fresh = platform::RegisterWindowMessage("VNUninstall");
    EXPECT_NE(fresh, theirs["VNRestore"]);
    EXPECT_NE(fresh, theirs["VNTrayC"]);
    // The empty name registers nothing and returns 0.
    EXPECT_EQ(platform::RegisterWindowMessage(""), 0u);
}

TEST_F(IpcTest, RegisteredMessagesAgreeAcrossThreads) {
    std::vector<std::thread> threads;
    // One vector per thread, so each thread writes only its own entry while they run concurrently.
    std::vector<std::vector<uint32_t>> seen(4);
    for (size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i)
                seen[t].push_back(platform::RegisterWindowMessage("msg" + std::to_string(i)));
        });
    }
    for (auto& t : threads)
        t.join();
    // Every thread must see the same twenty numbers in the same order. The set size proves the
    // twenty names got twenty distinct numbers.
    for (size_t t = 1; t < seen.size(); ++t)
        EXPECT_EQ(seen[t], seen[0]);
    EXPECT_EQ(std::set<uint32_t>(seen[0].begin(), seen[0].end()).size(), 20u);
}

// ---------------------------------------------------------------------------------------------------
// Windows and posted messages

TEST_F(IpcTest, WindowIsFoundAndReceivesItsOwnMessagesInOrder) {
    // Arguments are caption, class name and initial visibility, as the FindWindow results below
    // confirm.
    auto window = Window::Create("Vandrel", "TForm1a", true);
    ASSERT_NE(window, nullptr);
    uint64_t hwnd = window->Handle();
    EXPECT_NE(hwnd, 0u);
    EXPECT_TRUE(platform::IsWindow(hwnd));

    struct Query {
        std::optional<std::string> className, caption;
        bool found;
    };
    // Class and caption compare ignoring case, and a missing value matches anything. Matching is
    // exact otherwise: "TForm1" does not match "TForm1a", and "Vandrel " with a trailing space
    // does not match "Vandrel".
    const Query queries[] = {
        {"TForm1a", "Vandrel", true},    {"tform1A", std::nullopt, true},
        {std::nullopt, "VANDREL", true}, {std::nullopt, std::nullopt, true},
        {"TForm1", std::nullopt, false}, {std::nullopt, "Vandrel ", false},
        {"TForm1a", "VNTray", false},
    };
    for (const Query& q : queries) {
        auto found = platform::FindWindow(q.className, q.caption);
        EXPECT_EQ(found.has_value(), q.found)
            << q.className.value_or("*") << " / " << q.caption.value_or("*");
        // On a match, the window's spelling is reported, not the query's, together with its
        // visibility and this process's id.
        if (found && q.found) {
            EXPECT_EQ(found->hwnd, hwnd);
            EXPECT_EQ(found->caption, "Vandrel");
            EXPECT_EQ(found->className, "TForm1a");
            EXPECT_TRUE(found->visible);
            EXPECT_EQ(found->processId, platform::GetCurrentProcessId());
        }
    }

    // With an empty queue, WaitForMessages returns false after its 20 ms timeout and TakeMessages
    // returns nothing.
    EXPECT_FALSE(window->WaitForMessages(20));
    EXPECT_TRUE(window->TakeMessages().empty());
    ASSERT_TRUE(platform::PostMessage(hwnd, platform::WM_USER + 1, 0, 0));
    // Parameters travel at full 64-bit width: -5 stays negative, and UINT64_MAX and INT64_MIN come
    // back unchanged. WM_CLOSE is only queued; the window still exists for SetCaption below.
    ASSERT_TRUE(platform::PostMessage(hwnd, 0xC001, 1026, -5));
    ASSERT_TRUE(platform::PostMessage(hwnd, platform::WM_CLOSE, UINT64_MAX, INT64_MIN));
    EXPECT_TRUE(window->WaitForMessages(1000));
    auto messages = window->TakeMessages();
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].message, platform::WM_USER + 1);
    EXPECT_EQ(messages[1].message, 0xC001u);
    EXPECT_EQ(messages[1].wParam, 1026u);
    EXPECT_EQ(messages[1].lParam, -5);
    EXPECT_EQ(messages[2].wParam, UINT64_MAX);
    EXPECT_EQ(messages[2].lParam, INT64_MIN);
    for (const auto& m : messages)
        EXPECT_EQ(m.hwnd, hwnd);

    // Renaming and hiding are visible to FindWindow, and the old caption no longer matches.
    window->SetCaption("Vandrel 2");
    window->SetVisible(false);
    auto renamed = platform::FindWindow(std::nullopt, "Vandrel 2");
    ASSERT_TRUE(renamed.has_value());
    EXPECT_FALSE(renamed->visible);
    EXPECT_FALSE(platform::FindWindow(std::nullopt, "Vandrel").has_value());

    window.reset();
    EXPECT_FALSE(platform::IsWindow(hwnd));
    EXPECT_FALSE(platform::FindWindow("TForm1a", std::nullopt).has_value());
    platform::SetLastError(0);
    // Once destroyed, the handle is rejected with ERROR_INVALID_WINDOW_HANDLE. Handle 0 is
    // rejected as well.
    EXPECT_FALSE(platform::PostMessage(hwnd, platform::WM_CLOSE, 0, 0));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_FALSE(platform::PostMessage(0, platform::WM_CLOSE, 0, 0));
}

TEST_F(IpcTest, WindowHandlesAreNeverReused) {
    std::set<uint64_t> handles;
    // Each window is destroyed at the end of its iteration before the next is created, so any
    // reuse of a freed handle value would show up as a duplicate.
    for (int i = 0; i < 20; ++i) {
        auto window = Window::Create("w", "C", false);
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(handles.insert(window->Handle()).second) << window->Handle();
    }
    // All twenty windows were destroyed, so none may be listed.
    EXPECT_TRUE(platform::EnumWindows().empty());
}

TEST_F(IpcTest, EnumWindowsListsEveryLiveWindowNewestFirst) {
    auto a = Window::Create("A", "VNTrayClass", true);
    auto b = Window::Create("B", "VNTrayClass", false);
    ASSERT_TRUE(a && b);
    auto all = platform::EnumWindows();
    ASSERT_EQ(all.size(), 2u);
    // Newest first: b was created after a, so b comes first.
    EXPECT_EQ(all[0].hwnd, b->Handle());
    EXPECT_EQ(all[1].hwnd, a->Handle());
    EXPECT_FALSE(all[0].visible);
    // With only the class given, FindWindow returns the first window in this order, b. The caption
    // "a" matches A ignoring case.
    EXPECT_EQ(platform::FindWindow("VNTrayClass", std::nullopt)->hwnd, b->Handle());
    EXPECT_EQ(platform::FindWindow("VNTrayClass", "a")->hwnd, a->Handle());
}

TEST_F(IpcTest, PostedMessagesAreNotLostUnderLoad) {
    // A burst much larger than any socket queue, drained by the owner's loop on another thread.
    auto window = Window::Create("sink", "Sink", false);
    ASSERT_NE(window, nullptr);
    constexpr int kCount = 2000;
    // received is touched only by the owner thread until join, so it needs no lock.
    std::vector<platform::WindowMessage> received;
    std::thread owner([&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // The owner stops once every message has arrived or after 10 s, so a lost message fails
        // the test instead of hanging it.
        while (received.size() < static_cast<size_t>(kCount) && std::chrono::steady_clock::now() < deadline) {
            if (window->WaitForMessages(100))
                for (const auto& m : window->TakeMessages())
                    received.push_back(m);
        }
    });
    // Posting runs on this thread while the owner drains concurrently, so the queue is filled and
    // emptied at the same time.
    int posted = 0;
    for (int i = 0; i < kCount; ++i)
        posted +=
            platform::PostMessage(window->Handle(), platform::WM_USER, static_cast<uint64_t>(i), -i) ? 1 : 0;
    owner.join();
    EXPECT_EQ(posted, kCount);
    // Order is kept: the i-th message carries wParam i and lParam -i.
    ASSERT_EQ(received.size(), static_cast<size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(received[static_cast<size_t>(i)].wParam, static_cast<uint64_t>(i));
        ASSERT_EQ(received[static_cast<size_t>(i)].lParam, -i);
    }
}

TEST_F(IpcTest, PostToAFullQueueFailsWithQuotaErrorAndKeepsWhatWasQueued) {
    auto window = Window::Create("stuck", "Stuck", false);
    ASSERT_NE(window, nullptr);
    int accepted = 0;
    // Nothing drains this window, so posting continues until the queue refuses. The 100000 cap
    // bounds the loop if it never does.
    while (accepted < 100000 && platform::PostMessage(window->Handle(), platform::WM_USER, accepted, 0))
        ++accepted;
    // The failing post is the one that set ERROR_NOT_ENOUGH_QUOTA.
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_NOT_ENOUGH_QUOTA);
    EXPECT_GT(accepted, 0);
    auto messages = window->TakeMessages();
    // Every accepted message is still queued, and the last one carries wParam accepted - 1.
    ASSERT_EQ(messages.size(), static_cast<size_t>(accepted));
    EXPECT_EQ(messages.back().wParam, static_cast<uint64_t>(accepted - 1));
    EXPECT_TRUE(platform::PostMessage(window->Handle(), platform::WM_USER, 0, 0))
        << "room again once drained";
}

TEST_F(IpcTest, MessagesReachAWindowOfAnotherProcessInOrder) {
    // Arguments are class name, caption and the number of messages this test posts before it waits
    // for the probe to exit.
    Probe probe({"window-echo", "TForm1", "VNTray", "3"});
    std::string hello = probe.Line();
    // The probe announces "hwnd=<handle>", and substr(5) skips "hwnd=".
    ASSERT_EQ(hello.rfind("hwnd=", 0), 0u) << hello;
    uint64_t hwnd = std::stoull(hello.substr(5));

    auto byCaption = platform::FindWindow(std::nullopt, "VNTray");
    auto byClass = platform::FindWindow("TForm1", std::nullopt);
    auto byBoth = platform::FindWindow("TForm1", "VNTray");
    ASSERT_TRUE(byCaption && byClass && byBoth);
    EXPECT_EQ(byCaption->hwnd, hwnd);
    EXPECT_EQ(byClass->hwnd, hwnd);
    EXPECT_EQ(byBoth->hwnd, hwnd);
    // The window reports the probe's process id, not this process's.
    EXPECT_EQ(byBoth->processId, probe.Id());
    EXPECT_TRUE(byBoth->visible);
    EXPECT_TRUE(platform::IsWindow(hwnd));

    uint32_t trayC = platform::RegisterWindowMessage("VNTrayC");
    ASSERT_TRUE(platform::PostMessage(hwnd, trayC, 1029, 0));
    ASSERT_TRUE(platform::PostMessage(hwnd, platform::WM_USER, 7, -1));
    ASSERT_TRUE(platform::PostMessage(hwnd, platform::WM_QUERYENDSESSION, 0, 123456789012345LL));
    // Each message is echoed as "msg <message> <wParam> <lParam>" in decimal, in posting order.
    // WM_USER prints as 1024 and WM_QUERYENDSESSION as 17.
    EXPECT_EQ(probe.Line(), "msg " + std::to_string(trayC) + " 1029 0");
    EXPECT_EQ(probe.Line(), "msg 1024 7 -1");
    EXPECT_EQ(probe.Line(), "msg 17 0 123456789012345");
    EXPECT_EQ(probe.Wait(3000), platform::WAIT_OBJECT_0);
    // The probe exited after its third message, and its window went with it.
    EXPECT_FALSE(platform::IsWindow(hwnd)) << "a window whose owner ended is gone";
}

TEST_F(IpcTest, CaptionAndVisibilityChangesAreSeenByOtherProcesses) {
    Probe probe({"window-echo", "TFormSch", "VNSchedule", "2"});
    std::string hello = probe.Line();
    ASSERT_EQ(hello.rfind("hwnd=", 0), 0u) << hello;
    uint64_t hwnd = std::stoull(hello.substr(5));
    ASSERT_TRUE(platform::PostMessage(hwnd, platform::WM_USER + 1, 7, 0)); // the probe renames and hides
    // 1025 is WM_USER + 1. The probe echoes only after renaming, so the FindWindow checks below
    // see the change.
    ASSERT_EQ(probe.Line(), "msg 1025 7 0");
    // The new caption is derived from the wParam 7 sent above.
    auto renamed = platform::FindWindow(std::nullopt, "renamed-7");
    ASSERT_TRUE(renamed.has_value());
    EXPECT_EQ(renamed->hwnd, hwnd);
    EXPECT_FALSE(renamed->visible);
    EXPECT_FALSE(platform::FindWindow(std::nullopt, "VNSchedule").has_value());
    ASSERT_TRUE(platform::PostMessage(hwnd, platform::WM_CLOSE, 0, 0));
    // WM_CLOSE is echoed as 16.
    EXPECT_EQ(probe.Line(), "msg 16 0 0");
}

TEST_F(IpcTest, AKilledOwnersWindowVanishes) {
    Probe probe({"window-hold", "TForm1", "VNTray"});
    std::string hello = probe.Line();
    ASSERT_EQ(hello.rfind("hwnd=", 0), 0u) << hello;
    uint64_t hwnd = std::stoull(hello.substr(5));
    // This window belongs to this process. The count of 2 shows EnumWindows lists other processes'
    // windows too, and after the kill only this one must remain.
    auto mine = Window::Create("mine", "Mine", true);
    ASSERT_NE(mine, nullptr);
    ASSERT_TRUE(platform::FindWindow("TForm1", "VNTray").has_value());
    EXPECT_EQ(platform::EnumWindows().size(), 2u);

    probe.Kill();
    EXPECT_FALSE(platform::FindWindow("TForm1", "VNTray").has_value());
    EXPECT_FALSE(platform::FindWindow(std::nullopt, "VNTray").has_value());
    EXPECT_FALSE(platform::IsWindow(hwnd));
    auto all = platform::EnumWindows();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].hwnd, mine->Handle());
    platform::SetLastError(0);
    // The dead probe's handle is rejected like a destroyed one, with ERROR_INVALID_WINDOW_HANDLE.
    EXPECT_FALSE(platform::PostMessage(hwnd, platform::WM_USER, 0, 0));
    EXPECT_EQ(platform::GetLastError(), platform::ERROR_INVALID_WINDOW_HANDLE);
}

} // namespace

// What the installer runners look at: visibility, the normal-position rectangle and the extended style
// of every top-level window, and whether a rectangle lies on a monitor.
TEST_F(IpcTest, WindowsShowTheirRectangleStyleAndVisibility) {
    using namespace platform;
    auto shown = Window::Create("Setup", "SetupClass", true);
    auto hidden = Window::Create("Helper", "SetupClass", false);
    ASSERT_TRUE(shown && hidden);
    // Rect holds left, top, right and bottom, so 10..410 by 20..320 gives 400 by 300.
    shown->SetRect(Rect{10, 20, 410, 320});
    shown->SetExStyle(WS_EX_TOPMOST | WS_EX_TRANSPARENT);
    // EnumWindows lists every live window, so results are keyed by handle rather than by position.
    std::map<uint64_t, WindowInfo> byHandle;
    for (const WindowInfo& w : EnumWindows())
        byHandle[w.hwnd] = w;
    ASSERT_TRUE(byHandle.count(shown->Handle()) && byHandle.count(hidden->Handle()));
    const WindowInfo& s = byHandle[shown->Handle()];
    EXPECT_TRUE(s.visible);
    EXPECT_EQ(s.processId, GetCurrentProcessId());
    EXPECT_EQ(s.rect.Width(), 400);
    EXPECT_EQ(s.rect.Height(), 300);
    EXPECT_EQ(s.exStyle, WS_EX_TOPMOST | WS_EX_TRANSPARENT);
    const WindowInfo& h = byHandle[hidden->Handle()];
    EXPECT_FALSE(h.visible);
    // hidden never had SetRect or SetExStyle called, so it shows the defaults: width 640 and no
    // extended style.
    EXPECT_EQ(h.rect.Width(), 640); // a new window's default
    EXPECT_EQ(h.exStyle, 0u);

    struct Case {
        Rect r;
        bool on;
    } cases[] = {{{0, 0, 100, 100}, true},      {{1900, 1000, 2100, 1200}, true},
                 {{-500, -500, -1, -1}, false}, {{1920, 0, 2400, 300}, false},
                 {{-100, 50, 1, 150}, true},    {{5000, 5000, 5400, 5300}, false}};
    // Any overlap with the monitor area counts. The rectangle from -100 to 1 reaches x=0 and is on
    // the monitor, while one starting exactly at x=1920 is not.
    for (const Case& c : cases)
        EXPECT_EQ(IsRectOnMonitor(c.r), c.on) << c.r.left << "," << c.r.top;
}
