/*
 * Describes a source file by its size and SHA-256, without reading it again while path, size and
 * modification time stay the same. describe asks the in-memory cache first, filling it from the
 * digest file on first use; on a miss it reads the whole file in chunks and hands the result to
 * remember_digest, which updates the cache and appends a line to the digest file. DigestLine::text
 * writes those lines and DigestLine::parse reads them back, a later line replacing an earlier one
 * with the same key. Trouble with the cache or its file costs a fresh read and does not fail the
 * description.
 */
#include "transfer/source_digests.hpp"

#include <fcntl.h>

#include <map>
#include <span>

#include "media/media_names.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "transfer/backup_source.hpp"
#include "transfer/checked_file.hpp"
#include "transfer/cloud_upload.hpp"

namespace corvanta::cloud_upload {
namespace {

// The digest file is ours, but a damaged one may be large; this bounds what one load reads.
constexpr std::size_t kDigestFileBound = std::size_t{64} << 20;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skip_ws(std::string_view s, std::size_t i) {
  while (i < s.size() && is_ws(s[i])) ++i;
  return i;
}

// Returns the index just past the closing quote. The character after a backslash is skipped
// unseen, so in "a\"b" the inner quote does not end the string; an unterminated string ends at
// s.size().
std::size_t string_end(std::string_view s, std::size_t i) {  // i at the opening quote
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// The end of the value that starts at i, in text that is already known to be valid JSON.
std::size_t value_end(std::string_view s, std::size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return string_end(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves braces and brackets, which is enough because valid JSON nests them
    // properly. Strings are jumped over whole, so the bracket inside ["]"] is not counted.
    int depth = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (c == '"') {
        i = string_end(s, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !is_ws(s[i]) && s[i] != ',' && s[i] != ']' && s[i] != '}') ++i;
  return i;
}

// The texts of the top-level values of a valid JSON object (by key) or array (by index), as
// they are written: the JSON reader turns an integer past 64 bits into a float, and `m` needs
// its digits.
std::optional<std::string_view> raw_member(std::string_view s, std::string_view key, std::size_t index) {
  // Walks the members from left to right: key and index pick the result for objects and arrays
  // respectively, and the other argument is ignored. For ["x",1,22,"y"] and index 2 it returns the
  // text 22.
  std::size_t i = skip_ws(s, 0);
  if (i >= s.size()) return std::nullopt;
  const bool object = s[i] == '{';
  std::size_t n = 0;
  ++i;
  while (true) {
    i = skip_ws(s, i);
    if (i >= s.size() || s[i] == '}' || s[i] == ']') return std::nullopt;
    std::optional<std::string> name;
    if (object) {
      const std::size_t end = string_end(s, i);
      auto parsed = json::parse(s.substr(i, end - i));
      if (!parsed || !parsed->is_string()) return std::nullopt;
      name = parsed->get<std::string>();
      i = skip_ws(s, end);
      if (i >= s.size() || s[i] != ':') return std::nullopt;
      i = skip_ws(s, i + 1);
    }
    const std::size_t end = value_end(s, i);
    if (object ? *name == key : n == index) return s.substr(i, end - i);
    ++n;
    i = skip_ws(s, end);
    if (i >= s.size() || s[i] != ',') return std::nullopt;
    ++i;
  }
}

// Accepts plain digits and nothing else: a sign, a point, an exponent, a quote or an empty text
// gives nullopt.
std::optional<u128> digits_u128(std::string_view text) {
  if (text.empty()) return std::nullopt;
  u128 v = 0;
  const u128 max = ~u128{0};
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, so v cannot wrap. With a maximum of 255 and v = 25, the digit 5
    // passes, since (255-5)/10 is 25, while 6 is refused, since (255-6)/10 is 24.
    if (v > (max - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

bool hex64(std::string_view d) { return media::is_hex_digest(d); }

// Reads the digest file into the cache (the lock is held by the caller).
void load(Digests& cache, const std::string& file) {
  auto text = fs::read_kept(file, {.max_bytes = kDigestFileBound});
  // An unreadable file, or one with invalid UTF-8 anywhere in it, adds nothing and stays on disk.
  if (!text || !utf8::valid(*text)) return;
  std::string_view rest = *text;
  // Counts lines, including refused and repeated ones, whereas entries counts distinct keys. A
  // long file of outdated lines for a few paths therefore goes over the limit too.
  std::size_t seen = 0;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    ++seen;
    // Stops when the cache is full and another line is waiting. Starting from an empty cache with
    // a limit of 3, three distinct lines load; a fourth makes seen 4, and the check after the loop
    // empties the cache and deletes the file.
    if (cache.entries.size() > kDigestLimit - 1) break;
    auto parsed = DigestLine::parse(line);
    if (!parsed || !hex64(parsed->d)) continue;
    cache.entries.insert_or_assign(DigestKey{parsed->p, parsed->s, parsed->m}, text::ascii_lower(parsed->d));
  }
  if (seen > kDigestLimit) {
    cache.entries.clear();
    (void)fs::current().unlink(file);
  }
}

}  // namespace

// Builds the decimal text from the last digit forward: 120 grows as "0", "20", "120". Zero is
// handled first because the loop would leave it empty.
std::string u128_text(u128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

namespace {

// Consumes the prefix on a match and leaves s untouched otherwise.
bool take(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// A lone "0" is accepted. On nullopt, s has not moved.
std::optional<std::string_view> take_digits(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  // JSON forbids leading zeros; such a line goes to the full reader, which refuses it.
  if (n == 0 || (n > 1 && s[0] == '0')) return std::nullopt;
  std::string_view digits = s.substr(0, n);
  s.remove_prefix(n);
  return digits;
}

// The form this program writes, read without the general JSON reader: loading 20,000 lines is
// on the path of the first description of every run. Anything else goes to the full reader.
std::optional<DigestLine> parse_written_form(std::string_view s) {
  if (!take(s, "{\"p\":\"")) return std::nullopt;
  std::size_t end = 0;
  while (end < s.size() && s[end] != '"') {
    // The unsigned cast matters where char is signed: the bytes of é would be negative, count as
    // control characters and send the line to the slower reader.
    const auto c = static_cast<unsigned char>(s[end]);
    if (c == '\\' || c < 0x20) return std::nullopt;
    ++end;
  }
  if (end == s.size()) return std::nullopt;
  DigestLine line;
  line.p = std::string(s.substr(0, end));
  s.remove_prefix(end + 1);
  if (!take(s, ",\"s\":")) return std::nullopt;
  auto size = take_digits(s);
  // UINT64_MAX has 20 digits, so a longer text cannot fit; the value check below handles 20-digit
  // numbers that are too large.
  if (!size || size->size() > 20) return std::nullopt;
  auto size_value = digits_u128(*size);
  if (!size_value || *size_value > UINT64_MAX) return std::nullopt;
  line.s = static_cast<std::uint64_t>(*size_value);
  if (!take(s, ",\"m\":")) return std::nullopt;
  auto m = take_digits(s);
  if (!m) return std::nullopt;
  auto m_value = digits_u128(*m);
  if (!m_value) return std::nullopt;
  line.m = *m_value;
  if (!take(s, ",\"d\":\"")) return std::nullopt;
  end = s.find('"');
  if (end == std::string_view::npos || s.substr(0, end).find('\\') != std::string_view::npos) return std::nullopt;
  line.d = std::string(s.substr(0, end));
  s.remove_prefix(end + 1);
  if (s != "}") return std::nullopt;
  return line;
}

}  // namespace

// Tries the written form first, then general JSON: an object with its keys in any order, or an
// array of exactly four values in the order p, s, m, d. Damaged lines give nullopt, and load skips
// them.
std::optional<DigestLine> DigestLine::parse(std::string_view line) {
  if (auto fast = parse_written_form(line)) return fast;
  auto value = json::parse(line);
  // raw_member takes the first m it meets, so a line that repeats a key would be ambiguous and is
  // refused.
  if (!value || json::has_duplicate_keys(*value)) return std::nullopt;
  const Json *p = nullptr, *s = nullptr, *d = nullptr;
  std::optional<std::string_view> m;
  if (value->is_object()) {
    p = json::member(*value, "p");
    s = json::member(*value, "s");
    d = json::member(*value, "d");
    if (json::member(*value, "m")) m = raw_member(line, "m", 0);
  } else if (value->is_array() && value->size() == 4) {
    p = &(*value)[0];
    s = &(*value)[1];
    d = &(*value)[3];
    m = raw_member(line, {}, 2);
  } else {
    return std::nullopt;
  }
  // m is not type-checked here because it is raw text: digits_u128 refuses "12" in quotes, 1.0 and
  // -1.
  if (!p || !s || !d || !m || !p->is_string() || !d->is_string()) return std::nullopt;
  auto size = json::read<std::uint64_t>(*s);
  auto nanos = digits_u128(*m);
  if (!size || !nanos) return std::nullopt;
  return DigestLine{p->get<std::string>(), *size, *nanos, d->get<std::string>()};
}

// Key order and spacing have to match parse_written_form exactly; otherwise the lines would still
// load, but through the slower general reader.
std::string DigestLine::text() const {
  return "{\"p\":" + json::compact(Json(p)) + ",\"s\":" + std::to_string(s) + ",\"m\":" + u128_text(m) +
         ",\"d\":" + json::compact(Json(d)) + "}";
}

// A time before 1970 gives no key, so such a file is read in full on each call.
std::optional<u128> modified_nanos(std::int64_t mtime_ns) {
  if (mtime_ns < 0) return std::nullopt;
  return static_cast<u128>(mtime_ns);
}

void remember_digest(Guarded<Digests>& cache, const DigestKey& key, const std::string& digest,
                     const std::optional<std::string>& digest_file) {
  // The lock is held until the function returns, so threads sharing this cache do not mix their
  // appends to the digest file.
  auto lock = cache.lock("");
  if (!lock) return;
  Digests& c = **lock;
  // A full cache starts over rather than evicting single entries. The file goes with it, or the
  // next load would bring the old lines back. The test comes before the insert, so updating a
  // known key also triggers it.
  if (c.entries.size() >= kDigestLimit) {
    c.entries.clear();
    if (digest_file) (void)fs::current().unlink(*digest_file);
  }
  c.entries.insert_or_assign(key, digest);
  // JSON text cannot carry a path that is not valid UTF-8, so such an entry lives in memory only.
  if (!digest_file || !utf8::valid(key.path)) return;
  const std::string line = DigestLine{key.path, key.size, key.modified, digest}.text() + "\n";
  (void)fs::make_dirs(fs::parent_dir(*digest_file));
  // Opened for reading too, because the last byte is inspected below; O_APPEND still puts the
  // write at the end.
  auto file = fs::current().open(*digest_file, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, fs::owner_only);
  if (!file) return;
  // After a torn last line (a crash mid-append) the new line starts on a line of its own, or it
  // would be glued to the torn one and lost with it.
  std::string bytes = line;
  if (auto st = fs::current().fstat(*file); st && st->size > 0) {
    char last = '\n';
    if (auto n = fs::current().pread(*file, std::span<char>(&last, 1), st->size - 1); n && *n == 1 && last != '\n')
      bytes.insert(bytes.begin(), '\n');
  }
  (void)fs::current().write_all(*file, bytes);
  (void)file->close();
}

Result<Description> describe(const std::string& path, const CheckProgress& progress,
                             const std::optional<std::string>& digest_file, const Token& token,
                             Guarded<Digests>& cache) {
  std::optional<DigestKey> key;
  // A missing, empty or irregular file, or a failed stat, gets no key and goes on to
  // CheckedFile::open, whose error is the one returned.
  if (auto st = fs::current().stat(path); st && st->exists && st->kind == fs::Kind::file && st->size > 0) {
    if (auto m = modified_nanos(st->mtime_ns)) key = DigestKey{path, st->size, *m};
  }
  if (key) {
    // The digest is copied out so that the lock is released before progress runs the caller's
    // code.
    std::optional<std::string> hit;
    if (auto lock = cache.lock(""); lock) {
      Digests& c = **lock;
      // insert reports true the first time a file name is seen, so each digest file is loaded once
      // per cache. The name is recorded before loading, so a failed load is not tried again.
      if (digest_file && c.loaded_files.insert(*digest_file).second) load(c, *digest_file);
      if (auto it = c.entries.find(*key); it != c.entries.end()) hit = it->second;
    }
    if (hit) {
      progress(key->size, key->size);
      return Description{key->size, *hit};
    }
  }

  CheckedFile file = TRY(CheckedFile::open(path));
  while (true) {
    if (token.aborted()) return fail(std::string(kCanceled));
    auto chunk = TRY(file.next_chunk(std::nullopt));
    if (!chunk) break;
    // Checked again after the read, so a cancellation during a chunk ends the work before more
    // progress is reported.
    if (token.aborted()) return fail(std::string(kCanceled));
    // Progress is reported when the byte count lands exactly on a multiple of kProgressStep, and
    // at the end. The chunk size therefore decides how many steps are seen.
    if (file.read() % kProgressStep == 0 || file.read() == file.size()) progress(file.read(), file.size());
  }
  if (!file.digest()) return fail(std::string(kCouldNotVerify));
  // The key uses the size and time reported by the opened file, not the earlier stat, so a file
  // replaced in between is not stored under the old values.
  if (file.modified()) {
    if (auto m = modified_nanos(*file.modified()))
      remember_digest(cache, DigestKey{path, file.size(), *m}, *file.digest(), digest_file);
  }
  return Description{file.size(), *file.digest()};
}

Result<Json> native_media_describe_source(AppHandle& app, const media::MediaBackupSourceRequest& request) {
  const std::function<Result<Json>(const Token&)> run = [&](const Token& token) -> Result<Json> {
    const std::string url = request.media.url.value_or("");
    const std::optional<std::string> request_id = request.request_id;
    // The task gets its own copy of the request.
    const std::string path = TRY(run_blocking<std::string>(
        token, [&app, source = request] { return media::backup_source_path(app, source); }));
    // Without an app data folder this stays empty, and digests are kept in memory only.
    std::optional<std::string> digest_file;
    if (auto data = app.app_data_dir())
      digest_file = paths::join(paths::join(*data, kDigestFolder), kDigestFileName);
    CheckProgress progress = [&app, request_id](std::uint64_t loaded, std::uint64_t total) {
      (void)app.shell().emit(kProgressEvent, progress_payload(request_id, "checking", loaded, total));
    };
    // Everything the lambda uses here is copied, including the token, which describe polls between
    // chunks. The cache argument is left to its default.
    const Description d = TRY(run_blocking<Description>(
        token, [=] { return describe(path, progress, digest_file, token); }));
    Json reply = Json::object();
    reply["url"] = url;
    auto name = paths::file_name(path);
    reply["name"] = name ? media::lossy_utf8(*name) : std::string();
    reply["size"] = d.size;
    reply["sha256"] = d.sha256;
    return reply;
  };
  return cancellable<Json>(transfers::ACTIVE, request.cancel_id, run);
}

void register_describe_commands(command::Catalogue& catalogue) {
  catalogue.add("native_media_describe_source", command::Kind::Async, [](command::Call& call) -> Result<Json> {
    // A request that cannot be read fails here, before a cancellable task is started.
    const auto request = TRY(call.arg<media::MediaBackupSourceRequest>("request"));
    return native_media_describe_source(call.app(), request);
  });
}

}  // namespace corvanta::cloud_upload
