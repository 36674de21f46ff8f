#include "releases/media_package.hpp"

#include <fmt/format.h>

#include <array>
#include <functional>
#include <span>

#include "platform/json_scan.hpp"

namespace corvanta::media_package {
namespace {

// Walks a text that json::parse has already accepted, so it can name the line and column of a
// member the record rules refuse (the parsed value keeps no positions).
class Walker {
 public:
  explicit Walker(std::string_view text, std::size_t pos = 0) : text_(text), pos_(pos) {}
  std::string_view text() const { return text_; }

  std::size_t pos() const { return pos_; }
  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r'))
      ++pos_;
  }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void expect(char) { ++pos_; }  // the text is valid: the character is there

  // One string token, quotes included.
  std::string_view string_token() {
    const std::size_t start = pos_++;
    while (text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
    return text_.substr(start, pos_ - start);
  }

  // One value of any kind; answers its text.
  std::string_view value() {
    const std::size_t start = pos_;
    const char c = peek();
    if (c == '"') {
      string_token();
    } else if (c == '{' || c == '[') {
      int depth = 0;
      do {
        const char d = text_[pos_];
        if (d == '"') {
          string_token();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++pos_;
      } while (depth > 0);
    } else {
      while (pos_ < text_.size() && std::string_view(",]} \t\r\n").find(text_[pos_]) == std::string_view::npos)
        ++pos_;
    }
    return text_.substr(start, pos_ - start);
  }

  // "<what> at line L column C", the parser's own form, at byte `index`.
  std::string at(std::string_view what, std::size_t index) const { return json::error_at(text_, index, what); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

Json parse_valid(std::string_view text) { return *json::parse(text); }

// `start` is the value's first byte in the whole text.
using MemberFn = std::function<Status(std::string_view key, std::string_view value, std::size_t start)>;

// Visits the members of the object at the walker, refusing a repeated key among `known` (other
// keys are ignored) and then any of `required` that did not come. `name` is the record's name in
// the wrong-type message.
Status walk_object(Walker& w, std::string_view name, std::span<const std::string_view> known,
                   std::span<const std::string_view> required, const MemberFn& on_member) {
  w.skip_ws();
  if (w.peek() != '{') {
    const std::size_t start = w.pos();
    const std::string_view text = w.value();
    return fail(w.at(json::invalid_type(parse_valid(text), fmt::format("struct {}", name)),
                     start + text.size()));
  }
  w.expect('{');
  std::vector<bool> seen(known.size(), false);
  w.skip_ws();
  while (w.peek() != '}') {
    const std::string key = json_scan::string_value(w.string_token());
    const std::size_t key_end = w.pos();
    w.skip_ws();
    w.expect(':');
    w.skip_ws();
    const std::size_t value_start = w.pos();
    const std::string_view value = w.value();
    for (std::size_t k = 0; k < known.size(); ++k) {
      if (known[k] != key) continue;
      if (seen[k]) return fail(w.at(fmt::format("duplicate field `{}`", key), key_end));
      seen[k] = true;
      TRY(on_member(key, value, value_start));
    }
    w.skip_ws();
    if (w.peek() == ',') {
      w.expect(',');
      w.skip_ws();
    }
  }
  w.expect('}');
  for (std::string_view r : required) {
    for (std::size_t k = 0; k < known.size(); ++k)
      if (known[k] == r && !seen[k]) return fail(w.at(fmt::format("missing field `{}`", r), w.pos()));
  }
  return ok();
}

// Faults are placed just after the value, where a streaming reader notices them.
template <class T>
Result<T> read_at(const Walker& w, std::string_view value, std::size_t start) {
  auto r = json::read<T>(parse_valid(value));
  if (!r) return fail(w.at(r.error(), start + value.size()));
  return std::move(*r);
}

constexpr std::array<std::string_view, 4> kEntryKeys{"relativePath", "sha256", "bytes", "references"};
constexpr std::array<std::string_view, 4> kManifestKeys{"format", "files", "missing", "showSetup"};
constexpr std::array<std::string_view, 3> kManifestRequired{"format", "files", "missing"};

Result<Entry> read_entry(Walker& w) {
  Entry e;
  TRY(walk_object(w, "Entry", kEntryKeys, kEntryKeys,
                  [&](std::string_view key, std::string_view value, std::size_t start) -> Status {
                    if (key == "relativePath") e.relative_path = TRY(read_at<std::string>(w, value, start));
                    else if (key == "sha256") e.sha256 = TRY(read_at<std::string>(w, value, start));
                    else if (key == "bytes") e.bytes = TRY(read_at<std::uint64_t>(w, value, start));
                    else e.references = TRY(read_at<std::vector<std::string>>(w, value, start));
                    return ok();
                  }));
  return e;
}

Result<std::vector<Entry>> read_entries(Walker& w, std::string_view value) {
  if (value.front() != '[')
    return fail(w.at(json::invalid_type(parse_valid(value), "a sequence"), w.pos() + value.size()));
  std::vector<Entry> out;
  w.expect('[');
  w.skip_ws();
  while (w.peek() != ']') {
    out.push_back(TRY(read_entry(w)));
    w.skip_ws();
    if (w.peek() == ',') {
      w.expect(',');
      w.skip_ws();
    }
  }
  w.expect(']');
  return out;
}

}  // namespace

Result<Manifest> read_manifest(std::string_view text) {
  TRY(json::parse(text));  // syntax, UTF-8 and trailing text, in the parser's own words
  Walker w(text);
  Manifest m;
  TRY(walk_object(w, "Manifest", kManifestKeys, kManifestRequired,
                  [&](std::string_view key, std::string_view value, std::size_t start) -> Status {
                    if (key == "format") {
                      m.format = TRY(read_at<std::string>(w, value, start));
                    } else if (key == "files") {
                      // Walked in place, so each entry's faults carry their own position.
                      Walker sub(text, start);
                      m.files = TRY(read_entries(sub, value));
                    } else if (key == "missing") {
                      m.missing = TRY(read_at<std::vector<std::string>>(w, value, start));
                    } else {
                      Json setup = parse_valid(value);
                      if (!setup.is_null()) m.show_setup = std::move(setup);
                    }
                    return ok();
                  }));
  return m;
}

std::string write_manifest(const Manifest& manifest) {
  Json files = Json::array();
  for (const Entry& e : manifest.files) {
    Json entry = Json::object();
    entry["relativePath"] = e.relative_path;
    entry["sha256"] = e.sha256;
    entry["bytes"] = e.bytes;
    entry["references"] = e.references;
    files.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["format"] = manifest.format;
  out["files"] = std::move(files);
  out["missing"] = manifest.missing;
  if (manifest.show_setup && !manifest.show_setup->is_null()) out["showSetup"] = *manifest.show_setup;
  return json::compact(out);
}

}  // namespace corvanta::media_package
