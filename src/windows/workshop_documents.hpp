#pragma once
// Workshop output documents: self-contained HTML boards that the workshop screens stage in memory
// and show in a page of their own through the kvworkshop: scheme, and in one output window per
// document. Nothing is written to disk; a document stays until the window that staged it releases
// it, whoever closes which window meanwhile.
//
// The scheme answers every document under a sandboxing content-security policy, so a board runs
// its own inline scripts and styles but reaches nothing of the web application, and no window
// showing one is given the command channel.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/guarded.hpp"
#include "platform/result.hpp"

namespace corvanta::workshop_output {

struct WorkshopDocument {
  std::string html;   // as the web application gave it; no size limit
  std::string owner;  // label of the window that staged it
};

inline constexpr std::string_view kUnavailable = "Workshop storage unavailable";
inline constexpr std::string_view kNotOwner = "Reopen the game card before opening its output.";
inline constexpr std::string_view kContentSecurityPolicy =
    "sandbox allow-scripts; default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "img-src data: blob:; media-src data: blob:; font-src data:; base-uri 'none'; form-action 'none'";

// What the output window is built with.
inline constexpr std::string_view kOutputLabelPrefix = "workshop-output-";
inline constexpr std::string_view kOutputPage = "workshop-output.html";
inline constexpr std::string_view kOutputTitle = "Corvanta · Workshop player output";
inline constexpr double kOutputWidth = 1280;  // logical points
inline constexpr double kOutputHeight = 720;

std::string output_label(std::string_view id);
// Tells the output page (top frame only) which document it shows. The id goes in as it stands:
// only ids made by stage() get this far, nothing but hex digits and hyphens.
std::string output_init_script(std::string_view id);

struct DocumentResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

class Boards {
 public:
  // A fresh random id under which `html` is staged for `owner`.
  Result<std::string> stage(std::string html, std::string_view owner);
  // Whether `caller` may open the document's output window: the owner of a staged document only.
  Status check_owner(std::string_view id, std::string_view caller);
  // Removes the document when `caller` owns it: true, and the caller then destroys its output
  // window. Anyone else, or an id not staged, gets false and nothing changes.
  Result<bool> release(std::string_view id, std::string_view caller);
  // The answer of the scheme for what its handler is given: the path after the host, query kept
  // ("/<id>?…"). Leading slashes are dropped; the rest up to the query must be a staged id.
  DocumentResponse serve(std::string_view path);

  // What a thread failing while holding the table's lock leaves behind.
  void poison() { table_.poison(); }

 private:
  Guarded<std::map<std::string, WorkshopDocument, std::less<>>> table_;
};

// The process-wide table, created empty on first use and never persisted.
Boards& boards();

}  // namespace corvanta::workshop_output
