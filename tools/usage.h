// Command-line mistakes reported as people expect: every message with the
// "devcmd:" prefix, a "did you mean" for a misspelt subcommand or option, and
// the help line that names the subcommand.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
class ParseError;
}  // namespace CLI

namespace devcmd::tool {

// The candidate closest to `word` (edit distance at most 2, a third of its
// length for longer words, or a prefix of at least 3 characters); "" when
// none is close.
std::string ClosestWord(const std::string& word, const std::vector<std::string>& candidates);

// Before parsing: the first word of the command line that is not a global
// option must be a subcommand. Prints the message and returns false when it
// is not.
bool CheckSubcommandWord(const CLI::App& app, int argc, char** argv);

// Prints a parse error the tool's way (standard error); returns exit status 2.
int ReportParseError(CLI::App& app, const CLI::ParseError& e);

// Appends the global options to the help of every subcommand.
void DescribeGlobalsInHelp(CLI::App& app);

}  // namespace devcmd::tool
