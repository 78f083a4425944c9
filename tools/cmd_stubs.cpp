/*
 * Leaves three subcommand hooks empty, so calling them registers nothing, and ties "auto" progress
 * to descriptor 2 being a terminal.
 */
#include <CLI/CLI.hpp>
#include "tools/commands.h"
namespace devcmd::tool {
void AddFirmupCommand(CLI::App&, const Globals&, Runner&) {}
void AddSimCommand(CLI::App&, const Globals&, Runner&) {}
void AddDemoCommand(CLI::App&, const Globals&, Runner&) {}
bool Globals::ProgressWanted() const {
    return progress == "always" || (progress == "auto" && isatty(2));
}
}  // namespace devcmd::tool
