/*
 * Lets the operator choose a local file, checks that it is a non-empty regular file, and stores
 * its path, size and modification time in REPLACEMENTS under a new ticket. The command checks the
 * calling window, runs this as a blocking task and waits for the answer.
 */
#include "transfer/replacement_picker.hpp"

#include <cerrno>

#include <fmt/format.h>

#include "media/media_files.hpp"
#include "media/media_names.hpp"
#include "media/media_picker.hpp"
#include "platform/async.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/uuid.hpp"

namespace corvanta::media {

Result<Json> pick_replacement(AppHandle& app) {
  auto chosen = TRY(mac_media_picker::choose(app, kPickPrompt, std::nullopt));
  if (!chosen) return Json(nullptr);
  const std::string path = std::move(*chosen);
  auto st = fs::current().stat(path);
  if (!st) return fail(fmt::format("{}{}", kPickedUnreadable, st.error()));
  // stat reports a missing file as a success with exists unset, so the ENOENT message is built
  // here.
  if (!st->exists) return fail(fmt::format("{}{}", kPickedUnreadable, fs::errno_message(path, ENOENT)));
  if (st->kind != fs::Kind::file || st->size == 0) return fail(std::string(kPickNonEmpty));
  auto name = paths::file_name(path);
  if (!name || name->empty()) return fail(std::string(kPickMissingName));
  const std::string ticket = fmt::format("{}{}", kReplacementPrefix, uuid::new_v4());
  {
    // Locked after the chooser has closed, so an open dialog does not block other users of the
    // table. A full table refuses the new pick and drops no older ticket.
    auto table = TRY(REPLACEMENTS.lock(kSelectionUnavailable));
    if (table->size() >= kMaxReplacements) return fail(std::string(kTooManyPicks));
    table->insert_or_assign(ticket, SelectedFile{path, st->size, st->mtime_ns});
  }
  Json answer = Json::object();  // keys in the order the page reads them
  answer["url"] = ticket;
  answer["name"] = lossy_utf8(*name);
  answer["size"] = st->size;
  return answer;
}

Result<Json> native_pick_replacement_media(AppHandle& app, std::string_view window) {
  if (window != "main") return fail(std::string(kPickFromProducer));
  // Capturing app by reference relies on get() below waiting for the task before this function
  // returns.
  auto task = async::Runtime::get().blocking([&app] { return pick_replacement(app); });
  try {
    return task.get();
  } catch (const std::future_error& e) {
    return fail(fmt::format("The file chooser task did not finish: {}", e.what()));
  }
}

void register_transfer_commands(command::Catalogue& catalogue) {
  catalogue.add("native_pick_replacement_media", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    return native_pick_replacement_media(call.app(), call.window());
  });
}

}  // namespace corvanta::media
