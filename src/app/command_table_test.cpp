/*
 * Pins the size and kinds of the command table, holds the program's real catalogue to it, and
 * shows that the comparison notices drift. The drift cases build their catalogues from the table
 * itself with one fault put in, so they exercise disagreements() and check_catalogue() without the
 * handlers of any subsystem.
 */
#include "app/command_table.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "app/catalogue.hpp"

namespace corvanta::app::command_table {
namespace {

using command::Kind;

TEST(CommandTable, HoldsEveryCommandOnceWithItsKind) {
  std::map<Kind, int> kinds;
  std::set<std::string_view> names;
  for (const Row& row : kRows) {
    ++kinds[row.kind];
    EXPECT_TRUE(names.insert(row.name).second) << row.name << " is in the table twice";
    std::set<std::string_view> keys;
    // Goes through arguments() because the raw array would fail here: a row with one argument has
    // four empty slots, whose equal keys would count as duplicates.
    for (const Arg& arg : row.arguments()) EXPECT_TRUE(keys.insert(arg.key).second) << row.name << " " << arg.key;
    EXPECT_GE(row.subsystem, 1) << row.name;
    EXPECT_LE(row.subsystem, 13) << row.name;
    EXPECT_FALSE(row.reply.empty()) << row.name;
  }
  // The three counts below add up to this total, 60 + 81 + 6 = 147. Adding or removing a command
  // changes the total and one of them.
  EXPECT_EQ(names.size(), 147u);
  EXPECT_EQ(kinds[Kind::Sync], 60);
  EXPECT_EQ(kinds[Kind::Async], 81);
  EXPECT_EQ(kinds[Kind::Router], 6);
}

TEST(CommandTable, EveryRegisteredNameIsARowOfTheSameKind) {
  // build_catalogue() runs the check itself, so a mismatch already ends the test here with an
  // exception listing the disagreements.
  const command::Catalogue catalogue = build_catalogue();
  for (const std::string& name : catalogue.names()) {
    const Row* row = find(name);
    // ASSERT rather than EXPECT, because the next line reads through the pointer.
    ASSERT_NE(row, nullptr) << name << " is registered but not in the table";
    EXPECT_EQ(catalogue.find(name)->kind, row->kind) << name;
  }
  for (const Row& row : kRows) {
    EXPECT_NE(catalogue.find(row.name), nullptr) << row.name << " has no handler";
  }
  EXPECT_EQ(disagreements(catalogue), std::vector<std::string>{});
}

// A catalogue made from the table itself, with one fault put in.
struct Drift {
  std::string name;
  std::string skip;      // a row left unregistered
  std::string rekind;    // a row registered as the other of sync and async
  std::string extra;     // a name registered that no row has
  std::string expected;  // the one disagreement found
};

command::Catalogue catalogue_with(const Drift& drift) {
  command::Catalogue catalogue;
  // One handler serves for all rows, since the comparison reads names and kinds and never calls
  // it.
  auto handler = [](command::Call&) { return command::nothing(); };
  for (const Row& row : kRows) {
    if (row.name == drift.skip) continue;
    Kind kind = row.kind;
    // Sync becomes Async and anything else becomes Sync, so a Router row named here would be
    // registered as Sync.
    if (row.name == drift.rekind) kind = kind == Kind::Sync ? Kind::Async : Kind::Sync;
    catalogue.add(std::string(row.name), kind, handler);
  }
  // Added only if the table lacks the name, so an existing command isn't registered twice.
  if (!drift.extra.empty() && !find(drift.extra)) catalogue.add(drift.extra, Kind::Sync, handler);
  return catalogue;
}

TEST(CommandTable, EachDriftBetweenHandlersAndTableIsFound) {
  const std::vector<Drift> drifts{
      {"agreement", "", "", "", ""},
      {"a row without a handler", "native_media_open", "", "",
       "The command native_media_open of the command table has no handler."},
      {"a sync command run as async", "", "native_media_open", "",
       "The command native_media_open is registered as async but the command table makes it sync."},
      {"an async command run as sync", "", "native_media_resolve", "",
       "The command native_media_resolve is registered as sync but the command table makes it async."},
      {"a name the table lacks", "", "", "native_media_opens",
       "The command native_media_opens is registered but is not in the command table."},
      {"a name in other letter case", "", "", "Native_media_open",
       "The command Native_media_open is registered but is not in the command table."},
  };
  for (const Drift& drift : drifts) {
    SCOPED_TRACE(drift.name);
    const command::Catalogue catalogue = catalogue_with(drift);
    const std::vector<std::string> found = disagreements(catalogue);
    if (drift.expected.empty()) {
      EXPECT_EQ(found, std::vector<std::string>{});
      EXPECT_NO_THROW(check_catalogue(catalogue));
    } else {
      // Compares the whole list, so a fault that set off a second sentence would fail too.
      EXPECT_EQ(found, std::vector<std::string>{drift.expected});
      // Caught by hand rather than with EXPECT_THROW, so that the message can be searched for the
      // expected sentence.
      try {
        check_catalogue(catalogue);
        ADD_FAILURE() << "the drift did not stop the program";
      } catch (const std::logic_error& e) {
        EXPECT_NE(std::string(e.what()).find(drift.expected), std::string::npos) << e.what();
      }
    }
  }
}

}  // namespace
}  // namespace corvanta::app::command_table
