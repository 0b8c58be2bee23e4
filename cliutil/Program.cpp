#include "cliutil/Program.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <iostream>
#include <regex>
#include <sstream>

namespace cliutil {

namespace {

constexpr size_t kHelpWidth = 80;

// text folded at word boundaries to kHelpWidth; lines after the first start with indent blanks.
std::string Wrap(const std::string& text, size_t firstColumn, size_t indent) {
    std::string out;
    size_t column = firstColumn;
    bool lineStart = true;
    std::istringstream words(text);
    for (std::string w; words >> w;) {
        if (!lineStart && column + 1 + w.size() > kHelpWidth) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
            lineStart = true;
        }
        if (!lineStart) {
            out += ' ';
            ++column;
        }
        out += w;
        column += w.size();
        lineStart = false;
    }
    return out;
}

// A row of a two-column list: the name, then its text wrapped under itself.
std::string Row(const std::string& name, const std::string& text, size_t textColumn) {
    std::string head = "  " + name;
    head += head.size() + 1 < textColumn ? std::string(textColumn - head.size(), ' ') : " ";
    return head + Wrap(text, head.size(), textColumn) + "\n";
}

// Usage first, as the first line of `--help` is what people and tests read; lines fit 80 columns.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_subcommand(const CLI::App* sub) const override {
        return Row(sub->get_display_name(true), sub->get_description(), get_column_width());
    }

    std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
        if (mode == CLI::AppFormatMode::Sub)
            return make_expanded(app);
        std::stringstream out;
        out << make_usage(app, name);
        if (!app->get_description().empty())
            out << "\n" << Wrap(app->get_description(), 0, 0) << "\n";
        out << make_positionals(app);
        out << make_groups(app, mode);
        out << make_subcommands(app, mode);
        out << '\n' << make_footer(app);
        return out.str();
    }
};

std::string Footer(const ProgramInfo& info, const std::string& example) {
    std::string text;
    if (!example.empty())
        text += "Example:\n  " + example + "\n\n";
    if (!info.environment.empty()) {
        text += "Environment:\n";
        for (const auto& [name, meaning] : info.environment)
            text += Row(name, meaning, 20);
        text += "\n";
    }
    if (!info.exitCodes.empty()) {
        text += "Exit codes:\n";
        for (const auto& [code, meaning] : info.exitCodes)
            text += Row(std::to_string(code), meaning, 7);
    }
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// CLI11's wording, shortened to what a user needs: the option or argument and what is wrong with it.
std::string UsageMessage(const CLI::ParseError& e) {
    const std::string what = e.what();
    std::smatch m;
    if (std::regex_search(what, m, std::regex("^The following arguments? (was|were) not expected: (.*)$"))) {
        // An unknown option explains the stray values after it.
        std::istringstream words(m[2].str());
        std::string first, option;
        for (std::string w; words >> w;) {
            if (first.empty())
                first = w;
            if (option.empty() && w.size() > 1 && w[0] == '-')
                option = w;
        }
        return option.empty() ? "unexpected argument " + first : "unknown option " + option;
    }
    if (std::regex_search(what, m, std::regex("^Could not convert: (\\S+) = (.*)$")))
        return "bad value \"" + m[2].str() + "\" for " + m[1].str();
    if (std::regex_search(what, m, std::regex("^(\\S+): \\d+ required \\S+ missing$")))
        return m[1].str() + " needs a value";
    if (e.get_name() == "ValidationError" && std::regex_search(what, m, std::regex("^(\\S+): (.*)$")))
        return "bad value for " + m[1].str() + ": " + m[2].str();
    if (e.get_name() == "RequiredError" && what.starts_with("A subcommand"))
        return "a command is required";
    if (e.get_name() == "RequiredError" && what.find(" is required") != std::string::npos)
        return "missing " + what.substr(0, what.find(" is required"));
    std::string lower = what;
    if (!lower.empty())
        lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
    return lower;
}

} // namespace

std::unique_ptr<CLI::App> MakeApp(const ProgramInfo& info) {
    auto app = std::make_unique<CLI::App>(info.description, info.name);
    auto formatter = std::make_shared<HelpFormatter>();
    formatter->label("Usage", "usage");
    formatter->label("SUBCOMMAND", "COMMAND");
    formatter->label("Subcommands", "Commands");
    formatter->label("Positionals", "Arguments");
    formatter->column_width(26);
    app->formatter(formatter);
    app->set_help_flag("-h,--help", "print this help and exit");
    app->set_version_flag("--version", info.name + " " + VANDREL_VERSION, "print the version and exit");
    app->footer(Footer(info, info.example));
    app->require_subcommand(1);
    return app;
}

CLI::App* AddCommand(CLI::App& parent, const std::string& name, const std::string& summary,
                     const std::string& example) {
    CLI::App* cmd = parent.add_subcommand(name, summary);
    cmd->group("Commands");
    // The root's footer (environment, exit codes) with this command's example.
    const CLI::App* root = &parent;
    while (root->get_parent() != nullptr)
        root = root->get_parent();
    std::string footer = root->get_footer();
    if (!example.empty())
        footer =
            "Example:\n  " + example + "\n\n" +
            footer.substr(footer.find("Environment:") == std::string::npos ? 0 : footer.find("Environment:"));
    cmd->footer(footer);
    return cmd;
}

CLI::Validator WholeNumber(long long min, long long max) {
    return CLI::Validator(
        [min, max](std::string& value) -> std::string {
            try {
                size_t used = 0;
                long long n = std::stoll(value, &used);
                if (used == value.size() && n >= min && n <= max)
                    return {};
            } catch (const std::exception&) {
            }
            return "a whole number from " + std::to_string(min) + " to " + std::to_string(max) + " wanted";
        },
        "", "whole number");
}

CLI::Option* AddJsonFlag(CLI::App& cmd, bool& json) {
    return cmd.add_flag("--json", json, "print the result as JSON (see docs/json.md)");
}

std::string ParsedCommand(const CLI::App& app) {
    std::string words;
    const CLI::App* at = &app;
    for (;;) {
        auto subs = at->get_subcommands();
        if (subs.empty())
            break;
        at = subs.front();
        words += (words.empty() ? "" : " ") + at->get_name();
    }
    return words;
}

int Parse(CLI::App& app, const ProgramInfo& info, std::vector<std::string> args) {
    if (args.empty()) {
        std::fputs(app.help().c_str(), stderr);
        return kUsage;
    }
    if (args[0] == "help") {
        args.erase(args.begin());
        args.push_back("--help");
    }
    const bool json = std::find(args.begin(), args.end(), "--json") != args.end();
    // CLI11 takes the arguments last to first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        if (e.get_exit_code() == 0)
            return app.exit(e, std::cout, std::cerr);
        std::string command = ParsedCommand(app);
        std::string who = info.name + (command.empty() ? "" : " " + command);
        std::string message = UsageMessage(e);
        // A misspelt command is left over while its parent still waits for one.
        const CLI::App* at = &app;
        while (!at->get_subcommands().empty())
            at = at->get_subcommands().front();
        const std::vector<std::string> left = at->remaining();
        if (message == "a command is required" && !left.empty())
            message = "unknown command \"" + left.front() + "\"";
        // An unknown option explains more than the required one it may have displaced.
        for (const std::string& arg : left)
            if (arg.size() > 1 && arg[0] == '-' && e.get_name() == "RequiredError") {
                message = "unknown option " + arg;
                break;
            }
        Fail(who, json, kUsage, message + " (see " + who + " --help)");
        return kUsage;
    }
    return -1;
}

int Fail(const std::string& program, bool json, int code, const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), message.c_str());
    if (json) {
        nlohmann::ordered_json j;
        j["error"]["code"] = code;
        j["error"]["message"] = message;
        PrintJson(j.dump(2));
    }
    return code;
}

void PrintJson(const std::string& dumped) {
    std::fwrite(dumped.data(), 1, dumped.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace cliutil
