// Paired measurements for the summary table of `make bench`. Every measure has an anchor; both run in
// worker processes of this program (each set up once, on its own machine), alternately A B, B A, ...,
// so drift of the host hits both alike. The ratio of each pair gives the median and the minimum.
//   scan growth: the whole scan (inventory, matching, result files, ".pre" snapshots) at 100, 1,000 and
//     5,000 generated devices; half of the devices are offered a driver, each package serving 50 of them;
//   INF growth: parsing files of 1,000 / 8,000 / 64,000 hardware IDs; a manufacturer line of 45,000
//     decorations and a build section leaving out half of 8,000 IDs against ordinary files of their size;
//   XLog.Info from 4 threads against the floor of any locked logger (format, lock, append).
// Output: one row per measure, tab-separated: measure, anchor, median ratio, minimum ratio, value, goal.
// Appended to $VANDREL_BENCH_TABLE when set (scripts/bench.sh prints that file as one table), else
// printed. Usage: bench_table [--quick] [--only WORD]   (--quick: fewer pairs, no 5,000-device scan)
#include "base/IniFile.h"
#include "bench/support/ScanMachine.h"
#include "core/Logger.h"
#include "core/Params.h"
#include "driverinfo/InfParser.h"
#include "scan/CoreMatching.h"
#include "tests/support/TempMachine.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

[[noreturn]] void Fail(const std::string& what) {
    std::fprintf(stderr, "bench_table: %s\n", what.c_str());
    std::exit(1);
}

// ---- Workers ------------------------------------------------------------------------------------
// A worker answers each "run" line on stdin with "SECONDS [NOTE]" and ends at end of input.

using RunFn = std::function<std::string()>;

std::string Seconds(double s) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9f", s);
    return buf;
}

// The scan of a generated machine of `count` devices: half of them offered a driver, 50 to a package.
RunFn ScanWorker(size_t count) {
    static std::unique_ptr<benchsupport::ScanMachine> machine;
    machine =
        std::make_unique<benchsupport::ScanMachine>(benchsupport::ScanMachineOptions{count, 200000, 2, 50});
    matching::SetDriverQueryForTesting({});
    return [] {
        const auto start = Clock::now();
        if (!benchsupport::ScanMachine::RunScan())
            Fail("scan did not finish");
        return Seconds(Since(start));
    };
}

// INF texts. "ids": one models section of n IDs (the size anchor); "decorations": a manufacturer line
// with n decorations, half repeating others in other letter case; "release": a generic Windows 10
// section of n IDs and a build section keeping every second one.
std::string ModelLine(size_t i) {
    return "%Dev" + std::to_string(i % 97) + "%=Inst,PCI\\VEN_8086&DEV_" + std::to_string(10000 + i) +
           "&SUBSYS_00000000\r\n";
}

std::string InfHead(const std::string& manufacturer) {
    return "[Version]\r\nSignature=\"$WINDOWS "
           "NT$\"\r\nClass=Net\r\nProvider=%P%\r\nDriverVer=01/02/2020,1.2.3.4\r\n"
           "[Manufacturer]\r\n" +
           manufacturer + "\r\n[Inst.NTamd64]\r\nCopyFiles=F\r\n[Inst]\r\nCopyFiles=F\r\n[F]\r\na.sys\r\n";
}

std::string InfStrings() {
    std::string s = "[Strings]\r\nP=\"Kestrel\"\r\n";
    for (int i = 0; i < 97; ++i)
        s += "Dev" + std::to_string(i) + "=\"Kestrel adapter " + std::to_string(i) + "\"\r\n";
    return s;
}

std::string IdsInf(size_t n) {
    std::string text = InfHead("%P%=Models,NTamd64,NTx86") + "[Models.NTamd64]\r\n";
    for (size_t i = 0; i < n; ++i)
        text += ModelLine(i);
    return text + InfStrings();
}

// An ordinary file at least `bytes` long.
std::string IdsInfOfSize(size_t bytes) {
    size_t n = 1000;
    while (IdsInf(n).size() < bytes)
        n = n * 5 / 4;
    return IdsInf(n);
}

std::string DecorationsInf(size_t n) {
    std::string line = "%P%=Models";
    for (size_t i = 0; i < n; ++i)
        line += (i % 2 ? ",ntAMD64.6." : ",NTamd64.6.") + std::to_string(100 + i / 2);
    line += ",NTamd64.6.1";
    std::string text = InfHead(line) + "[Models.NTamd64.6.1]\r\n";
    for (size_t i = 0; i < 100; ++i)
        text += ModelLine(i);
    return text + InfStrings();
}

std::string ReleaseInf(size_t n) {
    std::string text = InfHead("%P%=Models,NTamd64.10.0,NTamd64.10.0...16299") + "[Models.NTamd64.10.0]\r\n";
    for (size_t i = 0; i < n; ++i)
        text += ModelLine(i);
    text += "[Models.NTamd64.10.0...16299]\r\n";
    for (size_t i = 0; i < n; i += 2)
        text += ModelLine(i);
    return text + InfStrings();
}

RunFn InfWorker(const std::string& kind, size_t n) {
    std::string text;
    if (kind == "ids")
        text = IdsInf(n);
    else if (kind == "decorations")
        text = DecorationsInf(n);
    else if (kind == "release")
        text = ReleaseInf(n);
    else if (kind == "size-of-decorations")
        text = IdsInfOfSize(DecorationsInf(n).size());
    else if (kind == "size-of-release")
        text = IdsInfOfSize(ReleaseInf(n).size());
    else
        Fail("unknown INF kind " + kind);
    auto shared = std::make_shared<std::string>(std::move(text));
    return [shared] {
        const auto start = Clock::now();
        base::IniFile inf;
        inf.LoadFromBytes(*shared, driverinfo::kInfEncoding);
        std::vector<driverinfo::TDriver> rows;
        driverinfo::ParseInfFile(inf, "bench.inf", driverinfo::DefaultOsKeys(), rows);
        const double s = Since(start);
        return Seconds(s) + " rows=" + std::to_string(rows.size()) +
               " bytes=" + std::to_string(shared->size());
    };
}

// 4 threads x 50,000 lines. The note carries the mean and the 99.9th percentile of one call.
constexpr int kLogThreads = 4, kLogCalls = 50000;

std::string TimeCalls(const std::function<void(int, int)>& call) {
    std::vector<std::vector<float>> perThread(kLogThreads, std::vector<float>(kLogCalls));
    std::atomic<int> ready{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kLogThreads; ++t)
        threads.emplace_back([&, t] {
            ++ready;
            while (ready.load() < kLogThreads) {
            }
            for (int i = 0; i < kLogCalls; ++i) {
                const auto s = Clock::now();
                call(t, i);
                perThread[t][i] = static_cast<float>(Since(s));
            }
        });
    for (auto& th : threads)
        th.join();
    const double wall = Since(start);
    std::vector<float> all;
    for (auto& v : perThread)
        all.insert(all.end(), v.begin(), v.end());
    double sum = 0;
    for (float v : all)
        sum += v;
    std::sort(all.begin(), all.end());
    char note[128];
    std::snprintf(note, sizeof note, " mean_us=%.2f p999_us=%.1f", sum / all.size() * 1e6,
                  all[all.size() * 999 / 1000] * 1e6);
    return Seconds(sum / all.size()) + note + " wall=" + Seconds(wall);
}

RunFn LogWorker(const std::string& kind) {
    static std::unique_ptr<testsupport::TempMachine> machine;
    machine = std::make_unique<testsupport::TempMachine>("minimal");
    if (kind == "info") {
        AssignFolders();
        StartLogger(Folders().Work);
        return [] {
            return TimeCalls([](int t, int i) {
                char message[64];
                std::snprintf(message, sizeof message, "Scan step %d.%d done", t, i);
                XLog::Info(message, "C:\\Users\\User\\Documents\\file.txt");
            });
        };
    }
    // What any logger that keeps lines in memory under one lock costs: format, lock, append to a list
    // kept for the whole run (as the run list is, so both pay for the memory they grow into).
    struct Floor {
        std::mutex mutex;
        std::deque<std::string> lines;
    };
    auto floor = std::make_shared<Floor>();
    return [floor] {
        return TimeCalls([&](int t, int i) {
            char message[64];
            std::snprintf(message, sizeof message, "Scan step %d.%d done", t, i);
            std::string line =
                "14.12.2026 11:00:00 " + std::string(message) + " C:\\Users\\User\\Documents\\file.txt";
            std::lock_guard<std::mutex> lock(floor->mutex);
            floor->lines.push_back(std::move(line));
        });
    };
}

int WorkerMain(const std::string& kind, const std::string& arg) {
    RunFn run;
    if (kind == "scan")
        run = ScanWorker(std::stoul(arg));
    else if (kind == "log")
        run = LogWorker(arg);
    else if (kind.rfind("inf-", 0) == 0)
        run = InfWorker(kind.substr(4), std::stoul(arg));
    else
        Fail("unknown worker " + kind);
    std::printf("ready\n");
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof line, stdin)) {
        // Process CPU time beside the wall time: on a busy host it shows what the run itself cost.
        timespec before{}, after{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
        std::string result = run();
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
        const double cpu =
            static_cast<double>(after.tv_sec - before.tv_sec) + (after.tv_nsec - before.tv_nsec) / 1e9;
        std::printf("%s cpu=%s\n", result.c_str(), Seconds(cpu).c_str());
        std::fflush(stdout);
    }
    std::fflush(nullptr);
    _exit(0); // machines and threads of the run are the process's; nothing to tear down one by one
}

// ---- Parent ---------------------------------------------------------------------------------------

class Worker {
public:
    Worker(const std::string& self, const std::string& kind, const std::string& arg) {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            Fail("pipe");
        pid_ = fork();
        if (pid_ < 0)
            Fail("fork");
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[0]), close(in[1]), close(out[0]), close(out[1]);
            execl(self.c_str(), self.c_str(), "--worker", kind.c_str(), arg.c_str(), nullptr);
            _exit(127);
        }
        close(in[0]), close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
        if (ReadLine() != "ready")
            Fail("worker " + kind + " " + arg + " did not start");
    }
    ~Worker() {
        fclose(to_);
        fclose(from_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    // Seconds of one run, and the note after them.
    double Run(std::string& note) {
        std::fputs("run\n", to_);
        std::fflush(to_);
        std::string line = ReadLine();
        if (line.empty())
            Fail("a worker ended early");
        const size_t blank = line.find(' ');
        note = blank == std::string::npos ? "" : line.substr(blank + 1);
        return std::stod(line.substr(0, blank));
    }

private:
    std::string ReadLine() {
        char buf[512];
        if (!std::fgets(buf, sizeof buf, from_))
            return {};
        std::string s = buf;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        return s;
    }
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

struct Pair {
    std::string measure, anchor;
    std::string kindA, argA, kindB, argB;
    std::string goal;
    // The value column from the measure's median seconds and its last note.
    std::function<std::string(double, const std::string&)> value;
    int pairs = 5;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string Fixed(double v, int digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

std::string NoteField(const std::string& note, const std::string& name) {
    const size_t at = note.find(name + "=");
    if (at == std::string::npos)
        return "?";
    const size_t start = at + name.size() + 1;
    return note.substr(start, note.find(' ', start) - start);
}

std::string SecondsValue(double s, const std::string&) {
    return s >= 1 ? Fixed(s, 2) + " s" : Fixed(s * 1000, 1) + " ms";
}

void Measure(const std::string& self, const Pair& p, FILE* out) {
    std::fprintf(stderr, "bench_table: %s against %s ...\n", p.measure.c_str(), p.anchor.c_str());
    Worker a(self, p.kindA, p.argA), b(self, p.kindB, p.argB);
    std::string note, ignored;
    // A first run of each warms caches and is not counted.
    a.Run(note);
    b.Run(ignored);
    std::vector<double> ratios, cpuRatios, measures, cpuMeasures;
    for (int i = 0; i < p.pairs; ++i) {
        double ta, tb;
        if (i % 2 == 0) {
            ta = a.Run(note);
            tb = b.Run(ignored);
        } else {
            tb = b.Run(ignored);
            ta = a.Run(note);
        }
        ratios.push_back(ta / tb);
        cpuRatios.push_back(std::stod(NoteField(note, "cpu")) / std::stod(NoteField(ignored, "cpu")));
        measures.push_back(ta);
        cpuMeasures.push_back(std::stod(NoteField(note, "cpu")));
    }
    std::fprintf(out, "%s\t%s\t%s\t%s\t%s\t%s\n", p.measure.c_str(), p.anchor.c_str(),
                 Fixed(Median(ratios), 2).c_str(),
                 Fixed(*std::min_element(ratios.begin(), ratios.end()), 2).c_str(),
                 (p.value(Median(measures), note) + "; CPU " + SecondsValue(Median(cpuMeasures), "") +
                  ", CPU-time ratio " + Fixed(Median(cpuRatios), 2))
                     .c_str(),
                 p.goal.c_str());
    std::fflush(out);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "--worker") == 0)
        return WorkerMain(argv[2], argv[3]);
    bool quick = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc)
            only = argv[++i];
    }
    char self[4096];
    const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
    if (len <= 0)
        Fail("cannot find this program");
    self[len] = '\0';

    auto rowsNote = [](double s, const std::string& note) {
        return SecondsValue(s, note) + ", " + NoteField(note, "rows") + " rows, " +
               Fixed(std::stod(NoteField(note, "bytes")) / 1048576.0, 2) + " MiB";
    };
    auto logNote = [](double, const std::string& note) {
        return "mean " + NoteField(note, "mean_us") + " us, p99.9 " + NoteField(note, "p999_us") + " us";
    };
    std::vector<Pair> pairs = {
        {"scan 1,000 devices", "scan 100 devices", "scan", "1000", "scan", "100",
         "<= 11x (linear); 1,000 devices <= 2 s", SecondsValue, 5},
        {"scan 5,000 devices", "scan 1,000 devices", "scan", "5000", "scan", "1000", "<= 5.5x (linear)",
         SecondsValue, 3},
        {"INF 8,000 IDs", "INF 1,000 IDs", "inf-ids", "8000", "inf-ids", "1000", "<= 8.8x (linear)", rowsNote,
         7},
        {"INF 64,000 IDs", "INF 8,000 IDs", "inf-ids", "64000", "inf-ids", "8000", "<= 8.8x (linear)",
         rowsNote, 5},
        {"INF 45,000 decorations", "ordinary INF, same size", "inf-decorations", "45000",
         "inf-size-of-decorations", "45000", "<= 2x", rowsNote, 5},
        {"INF build section drops half of 8,000 IDs", "ordinary INF, same size", "inf-release", "8000",
         "inf-size-of-release", "8000", "<= 3x (5 more OS keys of rows)", rowsNote, 5},
        {"XLog.Info, 4 threads", "format + lock + append", "log", "info", "log", "floor",
         "mean <= 2 us, p99.9 small", logNote, 5},
    };
    const char* tablePath = std::getenv("VANDREL_BENCH_TABLE");
    FILE* out = tablePath && *tablePath ? std::fopen(tablePath, "a") : stdout;
    if (!out)
        Fail("cannot open the table file");
    for (Pair& p : pairs) {
        if (!only.empty() && p.measure.find(only) == std::string::npos)
            continue;
        if (quick) {
            if (p.argA == "5000")
                continue;
            p.pairs = std::min(p.pairs, 3);
        }
        Measure(self, p, out);
    }
    if (out != stdout)
        std::fclose(out);
    return 0;
}
