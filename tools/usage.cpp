#include "tools/usage.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "tools/report.h"

namespace devcmd::tool {

namespace {

// Counts the insertions, deletions and substitutions that turn a into b, keeping one row of the
// table instead of all of it. Before row[j] is overwritten it holds the value for one letter less
// of a, and diag holds the value for one letter less of both. "--udpp" against "--udp" gives 1.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// Global options that take a value, so that the value is not taken for the
// subcommand.
bool TakesValue(const std::string& arg) {
    return arg == "--progress" || arg == "--access-id" || arg == "--access-id-file";
}

std::vector<std::string> SubcommandNames(const CLI::App& app) {
    std::vector<std::string> names;
    // The filter that accepts everything makes CLI11 list all defined subcommands; without it the
    // call returns those chosen by the parse.
    for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
        names.push_back(sub->get_name());
    return names;
}

std::vector<std::string> LongOptionNames(const CLI::App& app) {
    std::vector<std::string> names;
    for (const CLI::Option* opt : app.get_options())
        for (const std::string& n : opt->get_lnames()) names.push_back("--" + n);
    return names;
}

std::string Join(const std::vector<std::string>& words) {
    std::string out;
    for (const std::string& w : words) out += (out.empty() ? "" : ", ") + w;
    return out;
}

// "Could not convert: --timeout = 99999999999" as people read it: the
// option, the value, and that it is no whole number the option can hold.
std::string ConversionText(const std::string& text) {
    const std::string head = "Could not convert: ";
    const size_t eq = text.find(" = ");
    if (text.rfind(head, 0) != 0 || eq == std::string::npos) return text;
    const std::string option = text.substr(head.size(), eq - head.size());
    const std::string value = text.substr(eq + 3);
    return option + " " + value + ": not a number this option takes (a whole number, within its range)";
}

}  // namespace

// The limit is exclusive: a word of 6 characters gives max(2, 2) + 1 = 3 and accepts distance 2,
// one of 10 gives 5 and accepts 4. At equal distance the earlier candidate stays.
std::string ClosestWord(const std::string& word, const std::vector<std::string>& candidates) {
    std::string best;
    // Longer words may be further off and still be plainly meant.
    size_t bestDistance = std::max<size_t>(2, (word.size() + 2) / 3) + 1;
    for (const std::string& c : candidates) {
        // A prefix wins at once, even over a closer candidate. The dashes count, so "--p" is long
        // enough to match "--progress".
        if (word.size() >= 3 && c.rfind(word, 0) == 0) return c;
        const size_t d = EditDistance(word, c);
        if (d < bestDistance) {
            bestDistance = d;
            best = c;
        }
    }
    return best;
}

bool CheckSubcommandWord(const CLI::App& app, int argc, char** argv) {
    const CLI::App* sub = nullptr;
    std::vector<std::string> known = LongOptionNames(app);
    known.push_back("--help");
    known.push_back("--version");
    std::string path;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") break;
        if (arg.empty()) continue;
        // A subcommand that takes every word after it has none to misspell.
        if (sub != nullptr && sub->get_allow_extras()) break;
        if (arg.rfind("--", 0) == 0) {
            // A misspelt option is named as such, before CLI11 reports what
            // it then misses instead ("--vcid is required").
            const std::string name = arg.substr(0, arg.find('='));
            if (std::find(known.begin(), known.end(), name) == known.end() && sub != nullptr) {
                const std::string near = ClosestWord(name, known);
                UsageError(path + ": unknown option " + name +
                           (near.empty() ? "" : "; did you mean " + near + "?"));
                std::fprintf(stderr, "devcmd: run 'devcmd %s --help' for the options\n", path.c_str());
                return false;
            }
            if (TakesValue(arg)) ++i;
            continue;
        }
        if (arg[0] == '-') continue;
        if (sub != nullptr && sub->get_subcommands([](const CLI::App*) { return true; }).empty()) continue;
        const CLI::App& parent = sub != nullptr ? *sub : app;
        const std::vector<std::string> names = SubcommandNames(parent);
        if (std::find(names.begin(), names.end(), arg) != names.end()) {
            sub = parent.get_subcommand(arg);
            path += (path.empty() ? "" : " ") + arg;
            const std::vector<std::string> more = LongOptionNames(*sub);
            known.insert(known.end(), more.begin(), more.end());
            continue;
        }
        const std::string near = ClosestWord(arg, names);
        UsageError((path.empty() ? "" : path + ": ") + "'" + arg + "' is not a subcommand" +
                   (near.empty() ? "" : "; did you mean '" + near + "'?"));
        std::fprintf(stderr, "devcmd: subcommands: %s; run 'devcmd %s%s--help'\n", Join(names).c_str(),
                     path.c_str(), path.empty() ? "" : " ");
        return false;
    }
    return true;
}

int ReportParseError(CLI::App& app, const CLI::ParseError& e) {
    // The innermost subcommand that was chosen names the options.
    CLI::App* where = &app;
    std::string path;
    for (;;) {
        std::vector<CLI::App*> chosen = where->get_subcommands();
        if (chosen.empty()) break;
        where = chosen.front();
        path += (path.empty() ? "" : " ") + where->get_name();
    }
    std::string text = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        // "The following argument was not expected: --udpp"
        std::vector<std::string> names = LongOptionNames(*where);
        if (where != &app) {
            std::vector<std::string> globals = LongOptionNames(app);
            names.insert(names.end(), globals.begin(), globals.end());
        }
        const size_t colon = text.find(": ");
        std::string rest = colon == std::string::npos ? "" : text.substr(colon + 2);
        std::string hints;
        size_t at = 0;
        while (at < rest.size()) {
            size_t end = rest.find(' ', at);
            if (end == std::string::npos) end = rest.size();
            std::string word = rest.substr(at, end - at);
            at = end + 1;
            if (word.rfind("--", 0) != 0) continue;
            word = word.substr(0, word.find('='));
            const std::string near = ClosestWord(word, names);
            if (!near.empty()) hints += "; did you mean " + near + "?";
        }
        text = (path.empty() ? "" : path + ": ") + "unknown option or extra value: " + rest + hints;
    } else {
        if (dynamic_cast<const CLI::ConversionError*>(&e) != nullptr) text = ConversionText(text);
        if (!path.empty()) text = path + ": " + text;
    }
    UsageError(text);
    std::fprintf(stderr, "devcmd: run 'devcmd %s%s--help' for the options\n", path.c_str(),
                 path.empty() ? "" : " ");
    return kExitUsage;
}

void DescribeGlobalsInHelp(CLI::App& app) {
    const std::string globals =
        "Global options (before or after the subcommand):\n"
        "  --json                 one JSON document with every result on standard output\n"
        "  --progress MODE        progress bars on standard error: auto (on a terminal), always, never\n"
        "  --access-id-file FILE  Access ID for every command frame from FILE (mode 600), 0x12345678\n"
        "                         or decimal; or set DEVCMD_ACCESS_ID; --access-id ID shows it to\n"
        "                         every local user in the process list\n"
        "  --trace, -v, --verbose one line per frame on standard error: time, direction, carrier,\n"
        "                         length, VCID, attempt\n"
        "  --trace-hex, -vv       the same with the bytes of every frame\n";
    // Subcommands without a footer of their own inherited the application's;
    // its pointer to the subcommands' help is no use in there.
    const std::string inherited = app.get_footer();
    const std::string exits =
        "Exit status: 0 success; 1 the operation or a device failed; 2 bad command line;\n"
        "3 a local resource failed (file, simulator); 130 cancelled with Ctrl-C.";
    std::vector<CLI::App*> todo = app.get_subcommands([](const CLI::App*) { return true; });
    while (!todo.empty()) {
        CLI::App* sub = todo.back();
        todo.pop_back();
        std::string own = sub->get_footer();
        if (own == inherited) own.clear();
        // A subcommand that ends otherwise (sim) says so in its own footer.
        if (own.find("Exit status:") == std::string::npos) own += (own.empty() ? "" : "\n\n") + exits;
        sub->footer(own.empty() ? globals : own + "\n\n" + globals);
        for (CLI::App* inner : sub->get_subcommands([](const CLI::App*) { return true; }))
            todo.push_back(inner);
    }
}

}  // namespace devcmd::tool
