/*
 * Turns requests from the Diagnostics page into show library transactions and archive catalogue
 * replies. The four show handlers read their arguments, check the window, and hand a closure to
 * off_thread; on the pool that closure goes through maintain, which supplies the store's root
 * folder and decides how the call ends. The archive catalogue takes a lighter path with no window
 * check and no maintenance, and its result is shared through LocalStoreState. On both paths the
 * writer is obtained first and the replica gate is locked before the writer is put to work.
 */
#include "local_store/show_library_commands.hpp"

#include <any>
#include <string>
#include <vector>

#include "archive/archive_begin.hpp"
#include "archive/archive_catalogue.hpp"
#include "archive/archive_library.hpp"
#include "local_store/local_store.hpp"
#include "local_store/local_store_state.hpp"
#include "local_store/replica_journal_command.hpp"
#include "local_store/store_measurements.hpp"
#include "store/store_split_scopes.hpp"

namespace corvanta::local_store {

namespace {

namespace archive = archive_transaction;
using store_writer::Data;
using store_writer::Layout;

// The frame every show command shares; `answer` (for the two that change the library, which
// retire the writer) receives the reply before the exit is asked for, so the caller always sees
// it before the program ends.
template <class Work>
Result<Json> maintain(AppHandle& app, shell::Promise* answer, Work&& work) {
  // The promise doubles as the switch: null for the two reads, set for the two changes. It decides
  // both the kind of maintenance and whether a success ends the program.
  const bool retires = answer != nullptr;
  std::shared_ptr<Store> writer = TRY(maintenance_store(app));
  // The gate is a local of this function, so it is still held while the reply is resolved and the
  // exit is asked for.
  auto gate = TRY(app.state<LocalStoreState>().replica_gate.lock(kReplicaGateFailed));
  auto result = writer->maintenance_kind(Layout::partitioned, retires,
                                         [&](Data&) { return work(writer->root()); });
  if (!retires) return result;
  if (result) {
    answer->resolve(*result);
    app.shell().request_exit(0);
    return result;
  }
  // A refusal before the writer was retired leaves it running: the message stands as it is.
  auto retired = writer->retired();
  // The plain message needs a definite answer that the writer is not retired. If the question
  // itself fails, the restart prefix is added, so doubt counts as retired.
  if (retired && !*retired) return result;
  return fail(std::string(kRestartPrefix) + std::move(result).error());
}

Status require_main(command::Call& call) {
  if (call.window() != "main") return fail(std::string(kDiagnosticsWindow));
  return ok();
}

// Takes the argument as raw JSON first, so that a missing argument fails in call.arg and a
// malformed one in the reader.
template <class T, class Reader>
Result<T> record_arg(command::Call& call, std::string_view key, Reader reader) {
  Json value = TRY(call.arg<Json>(key));
  auto read = reader(value);
  // The reader's message speaks of the value alone; argument_fault adds the command and the key. A
  // selection with a stray field "more" is thus reported with both "more" and "selection".
  if (!read) return fail(command::argument_fault(call.name(), key, read.error()));
  return std::move(*read);
}

Result<std::vector<archive::LibraryShow>> reviewed_arg(command::Call& call) {
  return record_arg<std::vector<archive::LibraryShow>>(
      call, "reviewed", [](const Json& value) -> Result<std::vector<archive::LibraryShow>> {
        if (!value.is_array()) return fail(json::invalid_type(value, "a sequence"));
        std::vector<archive::LibraryShow> out;
        // The first unreadable entry ends the whole argument, so a partly read list never reaches
        // the transaction. An empty array is accepted and gives an empty list.
        for (const Json& show : value) out.push_back(TRY(archive::read_library_show(show)));
        return out;
      });
}

Result<Json> catalogue_reply(AppHandle& app) {
  if (!uses_partitioned_layout(app)) return fail(std::string(kArchivesNeedStandardProfile));
  std::shared_ptr<Store> writer = TRY(store(app));
  LocalStoreState& state = app.state<LocalStoreState>();
  auto gate = TRY(state.replica_gate.lock(kReplicaGateFailed));
  // Asked before the kept result is looked up, so a retired writer refuses even when a catalogue
  // is already there.
  TRY(writer->require_active());
  const Result<std::any>* kept = state.show_catalogue.get();
  // The gate is held from this test to the offer below, so two first callers cannot both build the
  // catalogue.
  if (!kept) {
    auto built = archive::catalogue(writer->root(), store_split_scopes::scopes());
    // The value goes in as Json and must come out as exactly that type in the any_cast below. A
    // failed build is offered too, and is then answered again without another attempt.
    Result<std::any> offered = built ? Result<std::any>(std::any(archive::to_json(*built)))
                                     : Result<std::any>(fail(std::move(built).error()));
    kept = state.show_catalogue.offer(std::move(offered)).first;
  }
  if (!*kept) return fail(kept->error());
  return std::any_cast<Json>(**kept);
}

}  // namespace

// The closures capture the handlers' locals by reference. That holds because off_thread does not
// return until the work has finished or been dropped; work that outlived the handler would read
// dead variables.
void register_show_library_commands(command::Catalogue& catalogue) {
  catalogue.add("native_local_show_library", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    const std::string owner = TRY(call.arg<std::string>("owner"));
    TRY(require_main(call));
    AppHandle& app = call.app();
    // Two results are nested here: TRY takes off the outer one, which tells whether the task ran,
    // and the inner one, the library's own answer, is returned.
    return TRY(store_measurements::off_thread([&]() -> Result<Json> {
      return maintain(app, nullptr, [&](const std::string& root) -> Result<Json> {
        return archive::to_json(TRY(archive::library_locked(root, store_split_scopes::scopes(), owner)));
      });
    }));
  });
  catalogue.add("native_local_show_choices", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    const std::string owner = TRY(call.arg<std::string>("owner"));
    TRY(require_main(call));
    AppHandle& app = call.app();
    return TRY(store_measurements::off_thread([&]() -> Result<Json> {
      return maintain(app, nullptr, [&](const std::string& root) -> Result<Json> {
        return archive::to_json(TRY(archive::choices_locked(root, store_split_scopes::scopes(), owner)));
      });
    }));
  });
  catalogue.add("native_local_show_manage", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    const std::string owner = TRY(call.arg<std::string>("owner"));
    const archive::Choice selection =
        TRY(record_arg<archive::Choice>(call, "selection", archive::read_choice));
    const std::string operation = TRY(call.arg<std::string>("operation"));
    TRY(require_main(call));
    AppHandle& app = call.app();
    shell::Promise& promise = call.promise();
    return TRY(store_measurements::off_thread([&]() -> Result<Json> {
      // Passing the promise selects the retiring form, so a success here resolves the reply and
      // then ends the program.
      return maintain(app, &promise, [&](const std::string& root) -> Result<Json> {
        return Json(TRY(archive::manage_locked(root, owner, selection, operation)));
      });
    }));
  });
  catalogue.add("native_local_show_archive_all", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    const std::string owner = TRY(call.arg<std::string>("owner"));
    // The reviewed list is parsed in full before the window check and before any store work.
    const std::vector<archive::LibraryShow> reviewed = TRY(reviewed_arg(call));
    const std::vector<std::string> keep = TRY(call.arg<std::vector<std::string>>("keep"));
    TRY(require_main(call));
    AppHandle& app = call.app();
    shell::Promise& promise = call.promise();
    return TRY(store_measurements::off_thread([&]() -> Result<Json> {
      return maintain(app, &promise, [&](const std::string& root) -> Result<Json> {
        return Json(TRY(archive::archive_all_except_locked(root, owner, reviewed, keep)));
      });
    }));
  });
  catalogue.add("native_replica_archives", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    AppHandle& app = call.app();
    return TRY(store_measurements::off_thread([&] { return catalogue_reply(app); }));
  });
}

}  // namespace corvanta::local_store
