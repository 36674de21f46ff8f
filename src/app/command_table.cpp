/*
 * Compares the registered handlers with the command table in both directions. disagreements()
 * walks the catalogue for unknown names and differing kinds, then the table for rows without a
 * handler, and collects one sentence per finding. check_catalogue() throws them together, so a
 * single failed start lists them all.
 */
#include "app/command_table.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace corvanta::app::command_table {

namespace {

std::string_view kind_word(command::Kind kind) {
  switch (kind) {
    case command::Kind::Sync:
      return "sync";
    case command::Kind::Async:
      return "async";
    case command::Kind::Router:
      return "router";
  }
  // Reached only by a value outside the three kinds above.
  return "unknown";
}

}  // namespace

std::vector<std::string> disagreements(const command::Catalogue& catalogue) {
  std::vector<std::string> out;
  for (const std::string& name : catalogue.names()) {
    const Row* row = find(name);
    if (!row) {
      out.push_back(fmt::format("The command {} is registered but is not in the command table.", name));
      continue;
    }
    // Needs no null check, because the name was taken from this same catalogue.
    const command::Kind kind = catalogue.find(name)->kind;
    if (kind != row->kind)
      out.push_back(fmt::format("The command {} is registered as {} but the command table makes it {}.", name,
                                kind_word(kind), kind_word(row->kind)));
  }
  // A renamed command gives two sentences: its new name from the loop above and its old name from
  // this one.
  for (const Row& row : kRows) {
    if (!catalogue.find(row.name))
      out.push_back(fmt::format("The command {} of the command table has no handler.", row.name));
  }
  return out;
}

void check_catalogue(const command::Catalogue& catalogue) {
  const std::vector<std::string> found = disagreements(catalogue);
  if (found.empty()) return;
  std::string text = "The registered commands do not match the command table:";
  for (const std::string& line : found) text += "\n  " + line;
  throw std::logic_error(text);
}

}  // namespace corvanta::app::command_table
