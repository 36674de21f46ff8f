#include "journal/d1_sample_commands.hpp"

#include <variant>

#include "journal/d1_sample_journal.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"
#include "platform/paths.hpp"

namespace corvanta::d1_sample_journal {

namespace {

// One journal call at a time in this process, event included; journal.lock keeps other processes
// out of the same folder.
Guarded<std::monostate>& gate() {
  static Guarded<std::monostate> kGate;
  return kGate;
}

Result<Json> sample_journal(command::Call& call) {
  Json context = TRY(call.arg<Json>("context"));
  auto expected = TRY(call.opt<std::uint64_t>("expectedRevision"));
  auto patch = TRY(call.opt<Json>("patch"));

  AppHandle& app = call.app();
  if (!binding_allows(app.identity().identifier, context)) return fail(std::string(code::kRequestRefused));
  auto held = gate().lock(code::kLockFailed);
  if (!held) return fail(std::move(held).error());
  auto data = app.app_data_dir();
  if (!data) return fail(std::string(code::kStorageUnavailable));
  const std::string relative = TRY(relative_directory(context));
  Json doc = TRY(operate(paths::join(*data, relative), context, expected, patch));

  // Only a save of "working" concerns the other windows; a failed send changes nothing saved.
  if (patch && patch->is_object() && json::member(*patch, "working"))
    (void)app.shell().emit(kChangedEvent, Json{{"revision", *json::member(doc, "revision")}});
  return doc;
}

Result<Json> sample_identity(command::Call& call) {
  const AppIdentity& id = call.app().identity();
  return Json{{"identifier", id.identifier},
              {"productName", id.product_name ? Json(*id.product_name) : Json(nullptr)}};
}

}  // namespace

void register_commands(command::Catalogue& catalogue) {
  catalogue.add("native_d1_sample_journal", command::Kind::Sync, sample_journal);
  catalogue.add("native_d1_sample_identity", command::Kind::Sync, sample_identity);
}

}  // namespace corvanta::d1_sample_journal
