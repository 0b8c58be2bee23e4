#include "cli/Command.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

namespace {

struct Entry {
    std::vector<std::string> words;
    std::string usage, summary;
    CliFn fn;
};

std::vector<Entry>& Commands() {
    static std::vector<Entry> commands;
    return commands;
}

std::string Joined(const std::vector<std::string>& words) {
    std::string s;
    for (const auto& w : words)
        s += (s.empty() ? "" : " ") + w;
    return s;
}

void PrintUsage(FILE* out) {
    std::fprintf(out, "usage: vandrel-cli COMMAND [ARGS...] [--json]\n\ncommands:\n");
    auto sorted = Commands();
    std::sort(sorted.begin(), sorted.end(),
              [](const Entry& a, const Entry& b) { return Joined(a.words) < Joined(b.words); });
    for (const auto& e : sorted)
        std::fprintf(out, "  %s %s\n      %s\n", Joined(e.words).c_str(), e.usage.c_str(), e.summary.c_str());
}

} // namespace

bool CliArgs::Has(const std::string& name) const {
    return std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.first == name; });
}

std::string CliArgs::Get(const std::string& name, const std::string& def) const {
    for (const auto& o : options)
        if (o.first == name)
            return o.second;
    return def;
}

CliArgs ParseCliArgs(const std::vector<std::string>& raw, const std::vector<std::string>& valueOptions) {
    CliArgs a;
    for (size_t i = 0; i < raw.size(); ++i) {
        const std::string& s = raw[i];
        if (s.size() > 2 && s.compare(0, 2, "--") == 0) {
            auto eq = s.find('=');
            if (eq != std::string::npos) {
                a.options.emplace_back(s.substr(0, eq), s.substr(eq + 1));
            } else if (std::find(valueOptions.begin(), valueOptions.end(), s) != valueOptions.end() &&
                       i + 1 < raw.size()) {
                a.options.emplace_back(s, raw[++i]);
            } else {
                a.options.emplace_back(s, "");
            }
        } else {
            a.positional.push_back(s);
        }
    }
    return a;
}

CliCommand::CliCommand(std::vector<std::string> words, std::string usage, std::string summary, CliFn fn) {
    Commands().push_back({std::move(words), std::move(usage), std::move(summary), std::move(fn)});
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.empty() || args[0] == "--help" || args[0] == "-h" || args[0] == "help") {
        PrintUsage(args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    const Entry* best = nullptr;
    for (const auto& e : Commands()) {
        if (e.words.size() > args.size())
            continue;
        if (!std::equal(e.words.begin(), e.words.end(), args.begin()))
            continue;
        if (!best || e.words.size() > best->words.size())
            best = &e;
    }
    if (!best) {
        std::fprintf(stderr, "vandrel-cli: unknown command '%s' (try --help)\n", args[0].c_str());
        return 2;
    }
    std::vector<std::string> rest(args.begin() + static_cast<long>(best->words.size()), args.end());
    if (std::find(rest.begin(), rest.end(), "--help") != rest.end()) {
        std::printf("usage: vandrel-cli %s %s\n  %s\n", Joined(best->words).c_str(), best->usage.c_str(),
                    best->summary.c_str());
        return 0;
    }
    return best->fn(rest);
}
