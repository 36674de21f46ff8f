#include "releases/media_package_zip.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platform/fs.hpp"

namespace corvanta::media_package {
namespace {

std::string zip_text(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string out = zip_error_strerror(&error);
  zip_error_fini(&error);
  return out;
}

std::string zip_text(zip_error_t* error) { return zip_error_strerror(error); }

}  // namespace

std::string zip_error_text(int code) { return zip_text(code); }

void ZipStream::Close::operator()(zip_file_t* f) const { zip_fclose(f); }
void ZipReader::Close::operator()(zip_t* z) const { zip_discard(z); }

Result<std::size_t> ZipStream::read(std::span<char> buffer) {
  const zip_int64_t n = zip_fread(file_.get(), buffer.data(), buffer.size());
  if (n < 0) return fail(zip_text(zip_file_get_error(file_.get())));
  return static_cast<std::size_t>(n);
}

Result<ZipReader> ZipReader::open(const std::string& path) {
  auto opened = TRY(fs::open_regular(path, /*follow_final_link=*/true));
  // libzip owns the descriptor it is given; the seam keeps its own.
  const int fd = ::fcntl(opened.file.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fail(fs::errno_message(path, errno));
  int code = 0;
  zip_t* z = zip_fdopen(fd, ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!z && code == ZIP_ER_EXISTS) {
    // The strict read refuses a directory that names one member twice. Such an archive is read
    // again without that check, so the member walk refuses it with its own sentence; it never
    // gets past that walk, so nothing is ever extracted from the lenient reading.
    if (::lseek(fd, 0, SEEK_SET) == 0) z = zip_fdopen(fd, ZIP_RDONLY, &code);
  }
  if (!z) {
    ::close(fd);
    return fail(zip_text(code));
  }
  ZipReader reader;
  reader.zip_.reset(z);
  return reader;
}

std::uint64_t ZipReader::count() const {
  const zip_int64_t n = zip_get_num_entries(zip_.get(), 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<ZipMember> ZipReader::member(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_.get(), index, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
    return fail(zip_text(zip_get_error(zip_.get())));
  ZipMember m;
  m.name = st.name;
  m.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip_.get(), index, 0, &opsys, &attributes) != 0)
    return fail(zip_text(zip_get_error(zip_.get())));
  if (opsys == ZIP_OPSYS_UNIX) m.unix_mode = attributes >> 16;
  return m;
}

std::optional<std::uint64_t> ZipReader::find(std::string_view raw_name) const {
  if (!names_) {
    names_.emplace();
    const std::uint64_t n = count();
    names_->reserve(n);
    for (std::uint64_t k = 0; k < n; ++k) {
      // A member whose header cannot be read matches no name.
      const char* name = zip_get_name(zip_.get(), k, ZIP_FL_ENC_RAW);
      if (name) names_->emplace(name, k);  // the first of equal names stays
    }
  }
  auto it = names_->find(std::string(raw_name));
  if (it == names_->end()) return std::nullopt;
  return it->second;
}

Result<ZipStream> ZipReader::open_member(std::uint64_t index) const {
  zip_file_t* f = zip_fopen_index(zip_.get(), index, 0);
  if (!f) return fail(zip_text(zip_get_error(zip_.get())));
  ZipStream s;
  s.file_.reset(f);
  return s;
}

Result<std::string> ZipReader::read_capped(std::uint64_t index, std::uint64_t limit,
                                           std::string_view too_large) const {
  ZipStream s = TRY(open_member(index));
  std::string out;
  char buffer[65536];
  for (;;) {
    const std::size_t n = TRY(s.read(buffer));
    if (n == 0) break;
    if (out.size() + n > limit) return fail(std::string(too_large));
    out.append(buffer, n);
  }
  return out;
}

}  // namespace corvanta::media_package
