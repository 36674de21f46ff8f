/*
 * Holds the fixed table of tool windows, picks the entry a route may open, and fills in the
 * builder for a new window. A new window takes two calls, `new_builder` and then
 * `configure_new_tool_window`, so that the caller can apply its own configuration in between.
 * Separately, `external_link` turns a pasted link into a normalized https address: it trims the
 * text, checks the scheme, and passes the rest through `parse_special`, which splits it and hands
 * the host and path to their own parsers. A refusal at any stage ends the parse and becomes the
 * reply.
 */
#include "windows/tool_windows.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/text.hpp"
#include "platform/url.hpp"
#include "windows/viewer_rules.hpp"

namespace corvanta::tool_windows {
namespace {

using enum Step;

// `tool_window` indexes this table by the numeric value of Kind, so the rows must stay in the
// order of that enum. Steps run from left to right. Only the hopper has minimum sizes and a saved
// placement, which is applied after creation and so overrides the 650 by 850 given here.
const std::array<ToolWindow, 5> kWindows = {{
    {Kind::LiveStudio, kLiveStudioLabel, "Corva Live Director", 1180, 820, {}, {}, {Show, Maximize, Focus},
     {Show, Unminimize, Maximize, Focus}},
    {Kind::LivePreview, kLivePreviewLabel, "Corva Live Audience Preview", 430, 860, {}, {}, {Unminimize, Show, Focus},
     {Show, Focus}},
    {Kind::ScoreEditor, kScoreEditorLabel, "Corvanta Scoreboard Editor", 850, 740, {}, {}, {},
     {Show, Unminimize, Focus}},
    {Kind::ScoreViewer, kScoreViewerLabel, "Corvanta Scoreboard", 1280, 740, {}, {}, {}, {Show, Unminimize, Focus}},
    {Kind::Hopper, kHopperLabel, "Corvanta Hopper", 650, 850, 420, 350, {SavedPlacement}, {Show, Unminimize, Focus}},
}};

// ---- URL parsing, for the one kind of address the opener accepts ----
//
// A link goes to the system exactly as a browser would read it, so the parse follows the web's URL
// rules for special schemes: tabs and line breaks dropped, scheme and host lower-cased, the
// default port dropped, backslashes as slashes, dot segments resolved, and the characters a URL
// may not hold percent-encoded. Only the parts an https address needs are implemented; a host
// outside ASCII is refused rather than guessed at.

Result<std::string> invalid(std::string_view why) { return fail("Invalid URL: " + std::string(why)); }

// Takes an unsigned char so that UTF-8 bytes from 0x80 up compare as large values, not as negative
// ones that would count as space.
bool c0_or_space(unsigned char c) { return c <= 0x20; }

// The length of the white space character (beyond ASCII) that `s` begins with, or 0.
size_t wide_space_at(std::string_view s) {
  // Entries are two or three bytes long. `trim_link` tries just those two lengths from the end, so
  // a longer entry would also need a change there.
  static constexpr std::string_view kSpaces[] = {
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
      "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view sp : kSpaces)
    if (s.starts_with(sp)) return sp.size();
  // U+2000 to U+200A
  if (s.size() >= 3 && s[0] == '\xE2' && s[1] == '\x80' && static_cast<unsigned char>(s[2]) >= 0x80 &&
      static_cast<unsigned char>(s[2]) <= 0x8A)
    return 3;
  return 0;
}

// Links arrive from pasted text, so white space of any kind around them is not part of the link.
std::string_view trim_link(std::string_view s) {
  // Repeats until a pass removes nothing, because ASCII and wider spaces can alternate: after a
  // wide one is removed, a plain one may be in front again.
  for (bool more = true; more;) {
    more = false;
    while (!s.empty() && c0_or_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1), more = true;
    if (size_t n = wide_space_at(s)) s.remove_prefix(n), more = true;
  }
  for (bool more = true; more;) {
    more = false;
    while (!s.empty() && c0_or_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1), more = true;
    // A UTF-8 character cannot be measured from its end, so both lengths are tried. The match must
    // fill the whole suffix: a two-byte space followed by a letter matches with length 2, not 3,
    // and stays.
    for (size_t n : {2u, 3u})
      if (s.size() >= n && wide_space_at(s.substr(s.size() - n)) == n) {
        s.remove_suffix(n);
        more = true;
        break;
      }
  }
  // Still a view into the caller's text, so it is valid only as long as that text is.
  return s;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The part of the address being written; each part has its own characters that must be escaped.
enum class Set { Userinfo, Path, Query, Fragment };

// The percent sign is in no set, so existing escapes pass through unchanged: `%20` stays `%20` and
// does not become `%2520`.
bool encoded_in(Set set, unsigned char c) {
  if (c < 0x20 || c > 0x7E || c == ' ' || c == '"' || c == '<' || c == '>') return true;
  switch (set) {
    case Set::Fragment: return c == '`';
    case Set::Query: return c == '#' || c == '\'';
    case Set::Path: return c == '#' || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
    case Set::Userinfo:
      return c == '#' || c == '?' || c == '^' || c == '`' || c == '{' || c == '}' || c == '/' || c == ':' ||
             c == ';' || c == '=' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '|';
  }
  return false;
}

// Works byte by byte, so a two-byte UTF-8 character becomes two escapes, such as `%C3%A9`. The
// unsigned loop variable keeps both hex indexes between 0 and 15.
std::string encode(std::string_view s, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (encoded_in(set, c)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Decodes once and keeps a malformed escape as written: `%41` gives `A`, while `%zz` stays and is
// then refused by `parse_host` for its percent sign.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t k = 0; k < s.size(); ++k) {
    if (s[k] == '%' && k + 2 < s.size() && text::hex_value(s[k + 1]) >= 0 && text::hex_value(s[k + 2]) >= 0) {
      out += static_cast<char>(text::hex_value(s[k + 1]) * 16 + text::hex_value(s[k + 2]));
      k += 2;
    } else {
      out += s[k];
    }
  }
  return out;
}

// One part of a dotted IPv4 address: decimal, 0x hexadecimal or 0-led octal; nothing when the
// part is not a number at all.
std::optional<uint64_t> ipv4_number(std::string_view part) {
  // `127`, `0x7f` and `0177` all give 127. A bare `0x` gives 0, and `08` is no number because 8 is
  // not an octal digit. The caller has already refused empty parts.
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : part) {
    const int d = text::hex_value(c);
    if (d < 0 || d >= base) return std::nullopt;
    value = value * base + d;
    // The clamped value is over the limit again after any further digit, so it stays put and
    // cannot wrap however long the part is.
    if (value > 0xFFFFFFFFull) value = 0x100000000ull;  // too large either way; stop growing
  }
  return value;
}

// A host whose last label is a number is an IPv4 address, written back in dotted decimal.
std::optional<Result<std::string>> as_ipv4(std::string_view host) {
  // There are three outcomes: nothing means an ordinary host name, an error means the host must be
  // refused, and a string is the dotted address.
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // One trailing dot is allowed, so `127.0.0.1.` counts as four parts.
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string_view last = parts.back();
  const bool numeric_last = !last.empty() && (std::ranges::all_of(last, ascii_digit) ||
                                              ((last.starts_with("0x") || last.starts_with("0X")) &&
                                               std::ranges::all_of(last.substr(2), [](char c) {
                                                 return text::hex_value(c) >= 0;
                                               })));
  // From here on the host must be a valid address or it is refused: `a.b.5` does not fall back to
  // being a name.
  if (!numeric_last) return std::nullopt;
  if (parts.size() > 4) return invalid("bad IPv4 address");
  std::vector<uint64_t> numbers;
  for (std::string_view p : parts) {
    if (p.empty()) return invalid("bad IPv4 address");
    auto n = ipv4_number(p);
    if (!n) return invalid("bad IPv4 address");
    numbers.push_back(*n);
  }
  for (size_t k = 0; k + 1 < numbers.size(); ++k)
    if (numbers[k] > 255) return invalid("bad IPv4 address");
  // The last part fills all the bytes the others leave: with four parts it must be below 256, with
  // two below 2^24, with one below 2^32. The clamp in `ipv4_number` equals that largest limit, so
  // it always fails here.
  const uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return invalid("bad IPv4 address");
  uint64_t address = numbers.back();
  for (size_t k = 0; k + 1 < numbers.size(); ++k) address += numbers[k] << (8 * (3 - k));
  return std::string(std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
                     std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF));
}

Result<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return invalid("empty host");
  // The brackets stay in the result. They also let `parse_special` tell the colons of an address
  // from the one before a port.
  if (raw.front() == '[') {
    if (raw.back() != ']' || raw.size() < 3) return invalid("bad IPv6 address");
    const std::string_view inner = raw.substr(1, raw.size() - 2);
    if (!std::ranges::all_of(inner, [](char c) { return text::hex_value(c) >= 0 || c == ':' || c == '.'; }))
      return invalid("bad IPv6 address");
    return text::ascii_lower(raw);
  }
  // Decoding comes first so that the later steps see the real characters: `%41` ends as `a`, and
  // `a%2Fb` is refused for its slash.
  const std::string host = text::ascii_lower(percent_decode(raw));
  if (host.empty()) return invalid("empty host");
  for (unsigned char c : host) {
    if (c >= 0x80) return invalid("host names outside ASCII are not supported");
    if (c < 0x20 || c == 0x7F || std::string_view(" #%/:<>?@[\\]^|").find(static_cast<char>(c)) !=
                                     std::string_view::npos)
      return invalid("forbidden character in host");
  }
  // A numeric host returns here either way, as its dotted form or as the refusal.
  if (auto ipv4 = as_ipv4(host)) return std::move(*ipv4);
  return host;
}

// The escaped spellings count as dots too. They are tested on the raw segment, because `encode`
// would leave `%2e` as it is.
bool single_dot(std::string_view s) { return s == "." || text::iequals_ascii(s, "%2e"); }
bool double_dot(std::string_view s) {
  return s == ".." || text::iequals_ascii(s, ".%2e") || text::iequals_ascii(s, "%2e.") ||
         text::iequals_ascii(s, "%2e%2e");
}

std::string parse_path(std::string path) {
  for (char& c : path)
    if (c == '\\') c = '/';
  // Without this, the split would yield an empty first segment and the result would begin with two
  // slashes.
  if (path.starts_with('/')) path.erase(0, 1);
  std::vector<std::string> segments;
  for (size_t start = 0;;) {
    const size_t slash = path.find('/', start);
    const bool last = slash == std::string::npos;
    const std::string_view seg = std::string_view(path).substr(start, last ? std::string::npos : slash - start);
    // A `..` removes the segment before it and is ignored at the root: `/a/b/../c` gives `/a/c`.
    if (double_dot(seg)) {
      if (!segments.empty()) segments.pop_back();
      // A final dot segment names a directory, so an empty segment keeps the closing slash:
      // `/a/b/..` gives `/a/`.
      if (last) segments.emplace_back();
    } else if (single_dot(seg)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(encode(seg, Set::Path));
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (const std::string& s : segments) out += "/" + s;
  return out.empty() ? "/" : out;
}

// The address as a browser would serialize it, for a special scheme with a host; `rest` is what
// follows "scheme:".
Result<std::string> parse_special(const std::string& scheme, std::string_view rest, std::string_view default_port) {
  size_t k = 0;
  while (k < rest.size() && (rest[k] == '/' || rest[k] == '\\')) ++k;
  rest.remove_prefix(k);
  const size_t end_authority = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end_authority);
  rest.remove_prefix(authority.size());

  std::string userinfo;
  // The last `@` separates the credentials; earlier ones belong to them and are escaped, so
  // `a@b@host` gives `a%40b@host`.
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // The first colon splits name from password; later colons are escaped as part of the password.
    const size_t colon = info.find(':');
    const std::string user = encode(info.substr(0, colon), Set::Userinfo);
    const std::string pass = colon == std::string_view::npos ? "" : encode(info.substr(colon + 1), Set::Userinfo);
    // Empty credentials vanish, so `:@host` becomes `host`, and `user:@host` loses just its colon.
    if (!user.empty() || !pass.empty()) userinfo = user + (pass.empty() ? "" : ":" + pass) + "@";
    if (authority.empty()) return invalid("credentials without a host");
  }

  std::string_view host_text = authority;
  std::string port;
  const size_t bracket = authority.rfind(']');
  const size_t colon = authority.rfind(':');
  // A colon counts as the port separator only after the closing bracket, so `[::1]` has no port
  // and `[::1]:8443` has one.
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host_text = authority.substr(0, colon);
    const std::string_view digits = authority.substr(colon + 1);
    if (!std::ranges::all_of(digits, ascii_digit)) return invalid("bad port");
    if (!digits.empty()) {
      uint64_t value = 0;
      for (char c : digits) {
        value = value * 10 + (c - '0');
        // Checked after each digit, so a long run of digits is refused before the value can
        // overflow.
        if (value > 65535) return invalid("port out of range");
      }
      // Compared and written as a number, which drops leading zeros: `0443` disappears as the
      // default and `08080` becomes `:8080`.
      if (std::to_string(value) != default_port) port = ":" + std::to_string(value);
    }
  }
  std::string host = TRY(parse_host(host_text));

  const size_t query_at = rest.find('?');
  const size_t hash_at = rest.find('#');
  // A missing mark is npos, the largest value, so the smaller of the two is where the path ends,
  // or npos when it runs to the end.
  const size_t path_end = std::min(query_at, hash_at);
  std::string out = scheme + "://" + userinfo + host + port + parse_path(std::string(rest.substr(0, path_end)));
  // A question mark after the `#` belongs to the fragment, so `/p#a?b` has no query.
  if (query_at != std::string_view::npos && query_at < hash_at)
    out += "?" + encode(rest.substr(query_at + 1, hash_at == std::string_view::npos ? std::string_view::npos
                                                                                    : hash_at - query_at - 1),
                        Set::Query);
  if (hash_at != std::string_view::npos) out += "#" + encode(rest.substr(hash_at + 1), Set::Fragment);
  return out;
}

}  // namespace

const ToolWindow& tool_window(Kind kind) { return kWindows[static_cast<size_t>(kind)]; }

// Both the checks and the returned route use the text from `safe_internal_route`, so the window
// opens on exactly what was checked. Prefixes that name `sessionId` require it as the first query
// parameter.
Result<RoutedOpen> routed_window(Opener opener, std::string_view route) {
  std::string trimmed = TRY(viewer::safe_internal_route(route));
  switch (opener) {
    case Opener::LivePreview:
      if (!trimmed.starts_with("/live-show/")) return fail(std::string(kLivePreviewRouteMessage));
      return RoutedOpen{&tool_window(Kind::LivePreview), std::move(trimmed)};
    case Opener::Scoreboard:
      if (!trimmed.starts_with("/producer/scoreboard?sessionId=") && !trimmed.starts_with("/cast/scoreboard?sessionId="))
        return fail(std::string(kScoreRouteMessage));
      // Braced initializers run from left to right, so the route is read to pick the window before
      // it is moved into the result. The shorter prefix is enough here because the full one was
      // checked above.
      return RoutedOpen{&tool_window(trimmed.starts_with("/cast/scoreboard?") ? Kind::ScoreViewer : Kind::ScoreEditor),
                        std::move(trimmed)};
    case Opener::Hopper:
      if (!trimmed.starts_with("/producer/panel/hopper?sessionId=")) return fail(std::string(kHopperRouteMessage));
      return RoutedOpen{&tool_window(Kind::Hopper), std::move(trimmed)};
  }
  return fail(std::string(kHopperRouteMessage));
}

// The scripts act only in the top frame and replace the history entry, which changes the address
// without loading a page. `js_string` has to supply the quotes around the route, since none are
// written here.
std::string init_script(Kind kind, std::string_view route) {
  switch (kind) {
    case Kind::LiveStudio:
      // The window name and the route are written out by hand, so they must be kept equal to
      // kLiveStudioLabel and kLiveStudioRoute.
      return "(function () { if (window.top !== window.self) return; window.name = 'corva-live-studio'; "
             "window.__KVX_LIVE_STUDIO_NATIVE__ = true; try { history.replaceState(null, '', '/producer/live'); } "
             "catch (_) {} })();";
    case Kind::LivePreview:
      return "(function () { if (window.top !== window.self) return; window.name = 'corva-live-preview'; "
             "try { history.replaceState(null, '', " +
             viewer::js_string(route) + "); } catch (_) {} })();";
    case Kind::ScoreEditor:
    case Kind::ScoreViewer:
    case Kind::Hopper:
      return "if (window.top === window.self) history.replaceState(null, '', " + viewer::js_string(route) + ");";
  }
  return {};
}

shell::WindowBuilder new_builder(const ToolWindow& window) {
  shell::WindowConfig c;
  c.label = std::string(window.label);
  c.url = std::string(kEntryPage);
  return shell::WindowBuilder::from(std::move(c));
}

void configure_new_tool_window(shell::WindowBuilder& builder, const ToolWindow& window, std::string_view route) {
  shell::WindowConfig& c = builder.config;
  c.title = std::string(window.title);
  c.width = window.width;
  c.height = window.height;
  // Left alone when the table has no minimum, so a value already in the builder's configuration
  // stays.
  if (window.min_width) c.min_width = *window.min_width;
  if (window.min_height) c.min_height = *window.min_height;
  c.resizable = true;
  c.decorations = true;
  c.always_on_top = false;
  c.visible = true;
  c.focus = true;
  // Drops a parent the configuration may have set, so the tool window stands on its own.
  c.parent.reset();
  builder.init_scripts.push_back(init_script(window.kind, route));
}

Result<std::string> external_link(std::string_view url) {
  url = trim_link(url);
  std::string input;
  // Tabs and line breaks are dropped inside the link as well, and before the scheme is read, so a
  // link broken across two lines still parses.
  for (char c : url)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  // The parameter `url` does not hide the namespace here, because a name before `::` is looked up
  // only among namespaces and types.
  const auto written_scheme = url::scheme_of(input);
  if (!written_scheme) return invalid("relative URL without a base");
  const std::string scheme = text::ascii_lower(*written_scheme);
  // Comes before the parse, so another scheme gets this message even if the rest of the link is
  // malformed.
  if (scheme != "https") return fail(std::string(kHttpsOnlyMessage));
  // The extra 1 skips the colon after the scheme.
  return parse_special(scheme, std::string_view(input).substr(written_scheme->size() + 1), "443");
}

}  // namespace corvanta::tool_windows
