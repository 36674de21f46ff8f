/*
 * Keeps staged HTML documents in one locked map, from a random id to the text and the label of the
 * window that owns it, and answers page requests from that map. The id returned by staging is what
 * the other calls take: opening and releasing also compare the caller with the recorded owner,
 * while serving looks up by id alone. Every operation on the map holds its lock. When the lock
 * fails, serving answers 404 and the others return the error.
 */
#include "windows/workshop_documents.hpp"

#include "platform/uuid.hpp"
#include "platform/web_text.hpp"

namespace corvanta::workshop_output {

std::string output_label(std::string_view id) { return std::string(kOutputLabelPrefix) + std::string(id); }

std::string output_init_script(std::string_view id) {
  return "if(window===window.top)window.__workshopChannel='" + std::string(id) + "';";
}

Result<std::string> Boards::stage(std::string html, std::string_view owner) {
  std::string id = uuid::new_v4();
  auto table = TRY(table_.lock(kUnavailable));
  (*table)[id] = WorkshopDocument{std::move(html), std::string(owner)};
  return id;
}

Status Boards::check_owner(std::string_view id, std::string_view caller) {
  auto table = TRY(table_.lock(kUnavailable));
  const auto it = table->find(id);
  // An unknown id and another window's id give the same message, so the caller cannot tell which
  // it was.
  if (it == table->end() || it->second.owner != caller) return fail(std::string(kNotOwner));
  return {};
}

Result<bool> Boards::release(std::string_view id, std::string_view caller) {
  auto table = TRY(table_.lock(kUnavailable));
  const auto it = table->find(id);
  // Not an error, so a repeated release is harmless; only a failed lock is reported as one.
  if (it == table->end() || it->second.owner != caller) return false;
  table->erase(it);
  return true;
}

DocumentResponse Boards::serve(std::string_view path) {
  // The query goes first, so nothing in it can count as the id: "//abc?v=2" gives "abc", and
  // "/?abc" gives an empty id. Without a query, npos keeps the whole path.
  path = path.substr(0, path.find_first_of("?#"));
  const size_t start = path.find_first_not_of('/');
  const std::string_view id = start == std::string_view::npos ? std::string_view{} : path.substr(start);

  DocumentResponse response;
  // Set before the lookup so that a 404 carries the same policy and no-store headers as a hit.
  response.headers = {{"Content-Type", std::string(web_text::kHtmlUtf8)},
                      {"Cache-Control", "no-store"},
                      {"Content-Security-Policy", std::string(kContentSecurityPolicy)}};
  // A table nobody can trust answers as if the document were gone: the page shows nothing rather
  // than a half-changed board.
  if (auto table = table_.lock(kUnavailable)) {
    if (const auto it = (*table)->find(id); it != (*table)->end()) {
      // Copied while the lock is held, so a release() on another thread cannot free the text
      // midway.
      response.body = it->second.html;
      return response;
    }
  }
  response.status = 404;
  return response;
}

Boards& boards() {
  static Boards table;
  return table;
}

}  // namespace corvanta::workshop_output
